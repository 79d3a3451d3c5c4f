"""The result of `velm.origins`: where each value of a merged document was set."""

from __future__ import annotations

from typing import Any, Literal, NamedTuple, Union

from velm import _velm

PathLike = Union[str, tuple[Union[str, int], ...]]
"""A path: a string as `--show-origin` writes it (`a.b[0]`, `hosts."db.example.com".port`),
or a tuple of the keys (and indexes) themselves (`("hosts", "db.example.com", "port")`)."""


class Change(NamedTuple):
    """One layer's part in a path's history."""

    origin: str
    """Where the layer set it: FILE:LINE:COLUMN, or `override`."""
    how: Literal["sets", "replaces", "replaces-whole"]
    """`sets` the path itself; `replaces` an ancestor with something that is
    not an object; `replaces-whole` its top-level key, which an earlier layer
    set (a shallow merge)."""
    path: str
    """The path the layer set: the one asked about, or the ancestor."""
    value: Any
    """What the layer set there."""
    holds: Literal["whole", "members"] | None
    """What the merged document keeps of it: `whole` when the path's value is
    this layer's, `members` when it is an object that merged layers and some of
    its members are this layer's, None when nothing."""
    replaced: str | None
    """For `replaces-whole`: where the layer it replaced set the top-level key."""
    removes: bool
    """The path is not in the merged document and this change removed it."""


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


def path_of(keys: tuple[str | int, ...]) -> str:
    """The path string of a tuple of keys and indexes, as `--show-origin` writes
    it: the key under which `Origins` holds the leaf those keys lead to."""
    return _velm._origin_path(tuple(keys))


def _path_key(path: PathLike) -> str:
    return path if isinstance(path, str) else path_of(path)


class Origins(dict[str, str]):
    """A dict from the path of every leaf of the merged document (any value but
    a non-empty object, so an array is one leaf), in document order, to where
    its value was set. Each leaf has its own entry: a path is written as
    `--show-origin` writes it, so keys holding `.`, quotes or spaces are quoted
    (`path_of` makes that string from the keys, and `of` looks a leaf up by
    them)."""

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

    def of(self, keys: tuple[str | int, ...]) -> str:
        """Where the leaf that the keys lead to was set; KeyError when they lead
        to none."""
        return self[path_of(keys)]

    def _explained(self, table: dict[str, Any], path: PathLike) -> Any:
        key = _path_key(path)
        try:
            return table[key]
        except KeyError:
            raise KeyError(f"{key!r} was not asked about: pass explain=[{path!r}] to origins()") from None

    def history(self, path: PathLike) -> list[Change]:
        """The changes the layers made to a path given in `explain`, newest first.
        For a path that a later layer removed, the newest change is the one that
        removed it (`removes`)."""
        return list(self._explained(self._histories, path))

    def resolution(self, path: PathLike) -> list[Reference]:
        """With `interpolate`, every reference that built the value at a path
        given in `explain`, depth first; empty when it holds none."""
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
