"""Merge layered JSON and TOML configuration files into one document."""

from velm._velm import InterpolationError, ParseError, cli, deep_merge, origins
from velm._velm import __version__ as __version__

__all__ = ["deep_merge", "cli", "ParseError", "InterpolationError", "origins"]


def __getattr__(name: str) -> object:
    # The types of origins() are imported when first asked for: the command
    # starts without them.
    if name in ("Origins", "Change", "Reference"):
        from velm import _origins

        return getattr(_origins, name)
    raise AttributeError(f"module 'velm' has no attribute {name!r}")
