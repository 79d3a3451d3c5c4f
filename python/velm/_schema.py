"""The violations a `velm.SchemaError` carries."""

from __future__ import annotations

from typing import NamedTuple


class Violation(NamedTuple):
    """One place where the merged document breaks the schema."""

    path: str
    """The offending value's path as `velm.origins` writes paths (the object's, for a missing
    property); "" for the document."""
    origin: str | None
    """Where the value was set: FILE:LINE:COLUMN, `override`, with ` via ` for a
    value built from references; None when it has no single origin."""
    schema_location: str
    """The failing keyword: `FILE#/json/pointer` (`<schema>#/...` for a dict)."""
    message: str
    """What was expected and what was found."""


def _error(
    error_type: type[ValueError], message: str, records: list[tuple[str, str | None, str, str]], total: int
) -> ValueError:
    error = error_type(message)
    error.violations = [Violation(*r) for r in records]  # type: ignore[attr-defined]
    error.total = total  # type: ignore[attr-defined]
    return error
