"""The result of `velm.origins`: where each value of a merged document was set."""

from __future__ import annotations

from typing import Any, Literal, NamedTuple


class Change(NamedTuple):
    """One layer's part in a path's history."""

    origin: str
    """Where the layer set it: FILE:LINE:COLUMN, or `override`."""
    how: Literal["sets", "replaces", "replaces-whole"]
    """`sets` the path itself; `replaces` an ancestor with something that is
    not an object; `replaces-whole` its top-level key (a shallow merge)."""
    path: str
    """The path the layer set: the one asked about, or the ancestor."""
    value: Any
    """What the layer set there."""
    holds: bool
    """Whether this is the value the merged document has."""


class Reference(NamedTuple):
    """One reference met while resolving a value built from references."""

    depth: int
    """0 for the value's own references, one more for each referent's."""
    reference: str
    """The target's path, or `env:NAME`."""
    origin: str | None
    """Where the target was set; None for an environment variable."""
    value: Any
    """What the reference resolved to."""


class Origins(dict[str, str]):
    """A dict from the path of every leaf of the merged document (any value but
    a non-empty object, so an array is one leaf), in document order, to where
    its value was set."""

    document: dict[str, Any]
    """The merged document, as `deep_merge` returns it."""

    def __init__(
        self,
        leaves: dict[str, str],
        document: dict[str, Any],
        histories: dict[str, list[Change]],
        resolutions: dict[str, list[Reference]],
    ) -> None:
        super().__init__(leaves)
        self.document = document
        self._histories = histories
        self._resolutions = resolutions

    def _explained(self, table: dict[str, Any], path: str) -> Any:
        try:
            return table[path]
        except KeyError:
            raise KeyError(f"{path!r} was not asked about: pass explain=[{path!r}] to origins()") from None

    def history(self, path: str) -> list[Change]:
        """The changes the layers made to a path given in `explain`, newest first."""
        return list(self._explained(self._histories, path))

    def resolution(self, path: str) -> list[Reference]:
        """With `interpolate`, the references that built the value at a path given
        in `explain`, depth first; empty when it holds none."""
        return list(self._explained(self._resolutions, path))


def _build(
    leaves: dict[str, str],
    document: dict[str, Any],
    histories: dict[str, list[tuple[Any, ...]]],
    resolutions: dict[str, list[tuple[Any, ...]]],
) -> Origins:
    return Origins(
        leaves,
        document,
        {path: [Change(*c) for c in changes] for path, changes in histories.items()},
        {path: [Reference(*r) for r in steps] for path, steps in resolutions.items()},
    )
