import errno
import json
import os
import pathlib
import subprocess
import sys

import pytest
from conftest import SANITIZED, run_velm, unix_only

import velm


def test_files_and_override_merge_in_order(write):
    a = write("a.json", {"b": 1, "a": {"x": 1, "y": 2}})
    b = write("b.json", {"a": {"y": 3}, "c": [1]})
    result = velm.deep_merge([a, pathlib.Path(b)], override={"a": {"z": None}, "d.e": 1.5})
    assert result == {"b": 1, "a": {"x": 1, "y": 3, "z": None}, "c": [1], "d.e": 1.5}
    assert list(result) == ["b", "a", "c", "d.e"]
    assert list(result["a"]) == ["x", "y", "z"]


def test_empty_inputs(write):
    assert velm.deep_merge([]) == {}
    assert velm.deep_merge((), override={"a": [1, (2, 3)]}) == {"a": [1, [2, 3]]}


def test_numbers_keep_their_representation(write):
    a = write("n.json", '{"i": 9223372036854775807, "u": 18446744073709551615, "f": 1.0, "neg0": -0}')
    result = velm.deep_merge([a], override={"big": 2**63, "on": True})
    assert result["u"] == 2**64 - 1 and result["big"] == 2**63
    assert isinstance(result["f"], float) and str(result["neg0"]) == "-0.0"
    assert result["on"] is True


def test_load_failures_map_to_exceptions(write, tmp_path):
    missing = str(tmp_path / "missing.json")
    with pytest.raises(FileNotFoundError) as info:
        velm.deep_merge([missing])
    assert info.value.errno == errno.ENOENT and info.value.filename == missing
    (tmp_path / "d.json").mkdir()
    with pytest.raises(IsADirectoryError) as info:
        velm.deep_merge([str(tmp_path / "d.json")])
    assert info.value.errno == errno.EISDIR
    with pytest.raises(ValueError, match=r"^`-` reads stdin, which has no extension$"):
        velm.deep_merge(["-"])
    bad = write("bad.json", "[1,]")
    with pytest.raises(velm.ParseError) as info:
        velm.deep_merge([bad])
    assert str(info.value) == f"{bad}: invalid JSON: trailing comma at line 1 column 4"
    feed = write("feed.json", '{"a":tr\nue}')  # a line feed that is the fault stays on its line
    with pytest.raises(velm.ParseError, match=r": invalid JSON: expected ident at line 1 column 8$"):
        velm.deep_merge([feed])
    assert isinstance(info.value, ValueError)
    a = write("a.json", {})
    with pytest.raises(ValueError, match="cannot infer a format from `.*b.yaml`"):
        velm.deep_merge([a, str(tmp_path / "b.yaml")])
    latin = write("l.json", b'{"a": "\xe9"}')
    with pytest.raises(velm.ParseError, match="stream did not contain valid UTF-8"):
        velm.deep_merge([latin])


@unix_only("file modes that refuse reading")
@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root reads every file")
def test_unreadable_file_is_a_permission_error(write):
    path = write("secret.json", {})
    os.chmod(path, 0)
    with pytest.raises(PermissionError) as info:
        velm.deep_merge([path])
    assert info.value.errno == errno.EACCES


def test_module_surface():
    names = ["deep_merge", "cli", "ParseError", "InterpolationError", "origins", "validate_merge", "SchemaError"]
    assert velm.__all__ == names
    assert velm._velm.__all__ == names
    assert velm.ParseError.__module__ == "velm" and velm.ParseError.__name__ == "ParseError"
    assert velm.ParseError.__doc__ == "A file is not valid JSON or TOML, or is not an object at the top level."
    assert velm.InterpolationError.__doc__ == "A configuration reference cannot be resolved."
    assert issubclass(velm.InterpolationError, ValueError)
    assert velm.deep_merge.__module__ == "velm._velm"
    import inspect

    assert str(inspect.signature(velm.deep_merge)) == "(files, *, override=None, interpolate=False)"
    assert str(inspect.signature(velm.cli)) == "()"


def test_large_documents_come_back_exactly(write):
    # Many distinct keys at every level: regression for reused key objects being
    # released while the value under them was still being built.
    doc = {f"k{i}": {f"inner{i}_{j}": [j, {f"x{i}{j}": "v" * (j % 50)}] for j in range(30)} for i in range(400)}
    doc["floats"] = [0.1, -0.0, 1e300, 5e-324]
    path = write("many.json", doc)
    assert velm.deep_merge([path]) == json.loads(pathlib.Path(path).read_text())


def test_large_pretty_documents_split_across_threads(write):
    # Texts of several MB laid out one member per line are read in two halves,
    # parsed and written by two threads: the results must be those of one.
    doc = {f"m{i}": {"id": i, "name": f"n{i}\u00e9", "values": [i, i / 3, None, True]} for i in range(40000)}
    big = write("big.json", json.dumps(doc, indent=2, ensure_ascii=False))
    assert os.path.getsize(big) > 4 * 1024 * 1024
    over = write("over.json", {"m7": {"id": -7}, "m39999": {"extra": 1}, "new": 1})
    expected = {k: dict(v) for k, v in doc.items()}
    expected["m7"]["id"] = -7
    expected["m39999"]["extra"] = 1
    expected["new"] = 1
    merged = velm.deep_merge([big, over])
    assert merged == expected
    assert list(merged) == list(expected) and list(merged["m39999"]) == list(expected["m39999"])
    status, out, err = run_velm(big, over)
    assert (status, err) == (0, "")
    assert out.decode() == json.dumps(expected, indent=2, ensure_ascii=False) + "\n"


@unix_only("an address-space limit and /dev/zero")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit a lowered address-space limit")
def test_exhausted_memory_is_an_internal_fault(tmp_path):
    os.symlink("/dev/zero", tmp_path / "z.json")
    code = ("import velm\ntry:\n    velm.deep_merge(['z.json'])\n"
            "except BaseException as e:\n    print(type(e).__name__, type(e).__mro__[1].__name__, e)\n")

    def limit_memory():
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, cwd=tmp_path, preexec_fn=limit_memory,
                          timeout=120)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout == b"InternalError BaseException out of memory reading `z.json`\n"
