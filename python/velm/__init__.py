"""Merge layered JSON and TOML configuration files into one document."""

from velm._velm import InterpolationError, ParseError, SchemaError, cli, deep_merge, origins, validate_merge
from velm._velm import __version__ as __version__

__all__ = ["deep_merge", "cli", "ParseError", "InterpolationError", "origins", "validate_merge", "SchemaError"]

# Type checkers see the types of origins() here; at run time they are imported
# when first asked for (below), so that the command starts without them.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from velm._origins import Change as Change
    from velm._origins import Origins as Origins
    from velm._origins import Reference as Reference
    from velm._origins import path_of as path_of
    from velm._schema import Violation as Violation


def __getattr__(name: str) -> object:
    if name in ("Origins", "Change", "Reference", "path_of"):
        from velm import _origins

        return getattr(_origins, name)
    if name == "Violation":
        from velm import _schema

        return _schema.Violation
    raise AttributeError(f"module 'velm' has no attribute {name!r}")
