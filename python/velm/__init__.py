"""Merge layered JSON and TOML configuration files into one document."""

from velm._origins import Change, Origins, Reference
from velm._velm import InterpolationError, ParseError, cli, deep_merge, origins
from velm._velm import __version__ as __version__

__all__ = ["deep_merge", "cli", "ParseError", "InterpolationError", "origins"]
