import os
from collections.abc import Iterable, Sequence
from typing import Any

from velm._origins import Origins
from velm._schema import Violation

__all__ = ["deep_merge", "cli", "ParseError", "InterpolationError", "origins", "validate_merge", "SchemaError"]

__version__: str

class ParseError(ValueError):
    """A file is not valid JSON or TOML, or is not an object at the top level."""

class InterpolationError(ValueError):
    """A configuration reference cannot be resolved."""

def deep_merge(
    files: Sequence[str | os.PathLike[str]],
    *,
    override: dict[str, Any] | None = None,
    interpolate: bool = False,
) -> dict[str, Any]:
    """Merge layered JSON and TOML files into one `dict`."""

def origins(
    files: Sequence[str | os.PathLike[str]],
    *,
    override: dict[str, Any] | None = None,
    interpolate: bool = False,
    explain: str | Iterable[str | tuple[str | int, ...]] | None = None,
) -> Origins:
    """Merge as `deep_merge` does and tell where each value was set."""

def _origin_path(keys: tuple[str | int, ...], /) -> str:
    """The origin path of a tuple of keys and indexes."""
class SchemaError(ValueError):
    """The merged document does not match the schema."""

    violations: list[Violation]
    """Each violation, in document order (at most 10,000)."""
    total: int
    """How many violations were found."""

def validate_merge(
    files: Sequence[str | os.PathLike[str]],
    schema: str | os.PathLike[str] | dict[str, Any],
    *,
    override: dict[str, Any] | None = None,
    interpolate: bool = False,
    formats: bool = False,
) -> dict[str, Any]:
    """Merge as `deep_merge` does and check the result against a JSON Schema."""

def cli() -> None:
    """Run the `velm` command line and exit."""
