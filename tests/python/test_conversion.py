import enum
import math
import pathlib

import pytest

import velm


def notes(exc):
    return getattr(exc, "__notes__", [])


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: velm.deep_merge(), "deep_merge() missing 1 required positional argument: 'files'"),
        (lambda: velm.deep_merge([], [], []), "deep_merge() takes 1 positional arguments but 3 were given"),
        (lambda: velm.deep_merge([], bogus=1), "deep_merge() got an unexpected keyword argument 'bogus'"),
        (lambda: velm.deep_merge([], files=[]), "deep_merge() got multiple values for argument 'files'"),
        (lambda: velm.deep_merge([], None), "deep_merge() takes 1 positional arguments but 2 were given"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_files_must_be_a_sequence_of_str_paths(tmp_path):
    with pytest.raises(TypeError) as info:
        velm.deep_merge("a.json")
    assert "str" in str(info.value) and notes(info.value) == ["while processing 'files'"]
    for files, message in [
        ({"a.json": 1}, "'dict' object is not an instance of 'Sequence'"),
        ({"a.json"}, "'set' object is not an instance of 'Sequence'"),
        ([b"a.json"], "'bytes' object is not an instance of 'str'"),
    ]:
        with pytest.raises(TypeError) as info:
            velm.deep_merge(files)
        assert str(info.value) == message
        assert notes(info.value) == ["while processing 'files'"]
    with pytest.raises(TypeError) as info:
        velm.deep_merge([3])
    assert notes(info.value) == ["while processing 'files'"]
    (tmp_path / "a.json").write_text('{"a": 1}')
    assert velm.deep_merge(files=[tmp_path / "a.json"]) == {"a": 1}


def test_interpolate_must_be_a_bool():
    for value, message in [
        (1, "'int' object is not an instance of 'bool'"),
        (None, "'None' is not an instance of 'bool'"),
        ("yes", "'str' object is not an instance of 'bool'"),
    ]:
        with pytest.raises(TypeError) as info:
            velm.deep_merge([], interpolate=value)
        assert str(info.value) == message
        assert notes(info.value) == ["while processing 'interpolate'"]
    assert velm.deep_merge([], interpolate=False) == {}


def test_numpy_bool_is_accepted():
    numpy = pytest.importorskip("numpy")
    assert velm.deep_merge([], override={"a": 1}, interpolate=numpy.bool_(True)) == {"a": 1}


def test_override_must_be_a_dict(tmp_path):
    missing = str(tmp_path / "never-opened.json")
    with pytest.raises(TypeError) as info:
        velm.deep_merge([missing], override=[("a", 1)])
    assert str(info.value) == "'list' object is not an instance of 'dict'"
    assert notes(info.value) == ["while processing 'override'"]

    class Config(dict):
        pass

    assert velm.deep_merge([], override=Config(a=1)) == {"a": 1}


class Color(enum.IntEnum):
    RED = 1


@pytest.mark.parametrize(
    "override,error,message",
    [
        ({"n": 2**64}, ValueError, "override: integer at `n` does not fit in 64 bits"),
        ({"a": [0, {"n": -(2**63) - 1}]}, ValueError, "override: integer at `a[1].n` does not fit in 64 bits"),
        ({"tags": {1, 2}}, TypeError, "override: `tags` is a set, which has no place in a config"),
        ({"servers": [1, 2, b"x"]}, TypeError, "override: `servers[2]` is a bytes, which has no place in a config"),
        ({"when": pathlib.Path("x")}, TypeError, "override: `when` is a PosixPath, which has no place in a config"),
        ({1: "x"}, TypeError, "override: keys must be str, got int under ``"),
        ({"a": {"b": {None: 1}}}, TypeError, "override: keys must be str, got NoneType under `a.b`"),
    ],
)
def test_override_values_are_refused_with_their_path(override, error, message):
    with pytest.raises(error) as info:
        velm.deep_merge([], override=override)
    assert str(info.value) == message
    assert notes(info.value) == []


def test_override_values_convert_by_type():
    result = velm.deep_merge(
        [],
        override={"port": 8080, "ratio": 0.5, "on": True, "none": None, "c": Color.RED, "t": (1, [2]),
                  "big": 2**63, "min": -(2**63), "inf": math.inf, "a.b": "x", "s": "\u00e9"},
    )
    assert result == {"port": 8080, "ratio": 0.5, "on": True, "none": None, "c": 1, "t": [1, [2]],
                      "big": 2**63, "min": -(2**63), "inf": math.inf, "a.b": "x", "s": "\u00e9"}
    assert result["on"] is True and type(result["c"]) is int
    assert math.isnan(velm.deep_merge([], override={"n": math.nan})["n"])


def test_override_cycles_and_depth():
    looped = {}
    looped["self"] = looped
    with pytest.raises(ValueError, match=r"^override: `self` refers back to a value that contains it \(a cycle\)$"):
        velm.deep_merge([], override=looped)
    shared = [1]
    assert velm.deep_merge([], override={"a": shared, "b": shared}) == {"a": [1], "b": [1]}

    def nested(levels):
        d = {}
        for _ in range(levels - 1):
            d = {"k": d}
        return d

    assert velm.deep_merge([], override=nested(128))
    with pytest.raises(ValueError, match=r"^override: nests deeper than 128 levels$"):
        velm.deep_merge([], override=nested(129))


def test_lone_surrogates_are_refused():
    with pytest.raises(UnicodeEncodeError):
        velm.deep_merge([], override={"s": "\ud800"})


def test_cli_refuses_non_string_argv(monkeypatch, capsys):
    import sys

    monkeypatch.setattr(sys, "argv", ["velm", 3])
    with pytest.raises(TypeError):
        velm.cli()
    assert capsys.readouterr() == ("", "")
    with pytest.raises(TypeError):
        velm.cli(1)


def test_paths_with_a_nul_are_refused_before_reading(tmp_path, monkeypatch, capsys):
    # The system would stop at the NUL and read `plain`, a file that exists.
    (tmp_path / "plain").write_text('{"read": true}')
    named = str(tmp_path / "plain") + "\0.json"
    for files in ([named], [pathlib.PurePosixPath(str(tmp_path)) / "plain\0.json"]):
        with pytest.raises(ValueError) as info:
            velm.deep_merge(files)
        assert str(info.value) == "embedded null byte"
        assert notes(info.value) == ["while processing 'files'"]
    import sys

    monkeypatch.setattr(sys, "argv", ["velm", named])
    with pytest.raises(ValueError, match="^embedded null byte$"):
        velm.cli()
    assert capsys.readouterr() == ("", "")


def test_exception_texts_keep_every_character(tmp_path):
    for override, error, message in [
        ({"k\0z": 2**64}, ValueError, "override: integer at `k\0z` does not fit in 64 bits"),
        ({"a\0": {"b": {1, 2}}}, TypeError, "override: `a\0.b` is a set, which has no place in a config"),
        ({"a\0b": {2: 1}}, TypeError, "override: keys must be str, got int under `a\0b`"),
    ]:
        with pytest.raises(error) as info:
            velm.deep_merge([], override=override)
        assert str(info.value) == message
    (tmp_path / "a.json").write_text('{"a": "${x\\u0000y}"}')
    with pytest.raises(velm.InterpolationError) as info:
        velm.deep_merge([str(tmp_path / "a.json")], interpolate=True)
    assert "`x\0y`" in str(info.value)
