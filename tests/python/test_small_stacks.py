"""The deepest legal input of every stage, and one level more, on the smallest
stacks velm must run on: deep_merge on a 64 KiB thread and the command under a
256 KiB stack limit. Every legal input must succeed there and every illegal one
fail with its message."""

import os
import pickle
import subprocess
import sys
import tomllib

import pytest

from conftest import SMALL_MAIN_STACK_KIB, run_velm

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_FILE = 128  # levels of arrays and objects a file may nest, the top level included
MAX_OVERRIDE = 128  # containers the override may nest, the top dict included
MAX_DOC = 1000  # levels any document may nest, whatever built it


def nested_json(levels, inner):
    """`levels` objects nested under the key k, the innermost one being `inner` (JSON text of an object)."""
    return '{"k":' * (levels - 1) + inner + "}" * (levels - 1)


def nested_toml(levels, body):
    """The same shape in TOML: one header naming the innermost table."""
    return "[" + ".".join(["k"] * (levels - 1)) + "]\n" + body + "\n"


def nested_dict(levels, inner):
    for _ in range(levels - 1):
        inner = {"k": inner}
    return inner


def chain_json(steps):
    """s0 = {"v": "${s1}"}, s1 = {"v": "${s2}"}, ... s<steps> = 0: interpolation nests
    the value of s0 `steps` objects deep, although the file is three levels deep."""
    members = [f'"s{i}":{{"v":"${{s{i + 1}}}"}}' for i in range(steps)] + [f'"s{steps}":0']
    return "{" + ",".join(members) + "}"


def chain_result(steps):
    members = [f'"s{i}":' + '{"v":' * (steps - i) + "0" + "}" * (steps - i) for i in range(steps + 1)]
    return "{" + ",".join(members) + "}"


DEEPEST_MERGED = nested_json(MAX_FILE, '{"x":1,"y":2}')
TOO_DEEP_RESULT = "references in `s0.v` would nest the document deeper than 1000 levels"


@pytest.fixture
def deep_files(tmp_path):
    files = {
        "a.json": nested_json(MAX_FILE, '{"x":1}'),
        "b.json": nested_json(MAX_FILE, '{"y":2}'),
        "c.json": nested_json(MAX_FILE, '{"x":"s"}'),
        "over.json": nested_json(MAX_FILE + 1, '{"x":1}'),
        "a.toml": nested_toml(MAX_FILE, "x = 1"),
        "b.toml": nested_toml(MAX_FILE, "y = 2"),
        "over.toml": nested_toml(MAX_FILE + 1, "x = 1"),
        "chain.json": chain_json(MAX_DOC - 1),
        "chain_over.json": chain_json(MAX_DOC),
    }
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    return tmp_path


# deep_merge runs in a child process, on a small thread there, so that a crash
# fails its own case and the run goes on. The result comes back as compact JSON
# (the child's main thread has the stack to write it).
CHILD = r"""
import json, pickle, sys
sys.path.insert(0, sys.argv[1])
sys.setrecursionlimit(20000)
from conftest import on_small_stack
import velm
files, override, interpolate = pickle.load(sys.stdin.buffer)
try:
    result = on_small_stack(lambda: velm.deep_merge(files, override=override, interpolate=interpolate))
    out = ("ok", json.dumps(result, separators=(",", ":")))
except Exception as e:
    out = (type(e).__name__, str(e))
sys.stdout.buffer.write(pickle.dumps(out))
"""


def deep_merge_on_small_stack(cwd, files, override=None, interpolate=False):
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, HERE],
        input=pickle.dumps((files, override, interpolate)),
        capture_output=True,
        cwd=cwd,
    )
    assert proc.returncode == 0, f"deep_merge died (status {proc.returncode})\n{proc.stderr.decode()[-3000:]}"
    return pickle.loads(proc.stdout)


def override_cycle():
    inner = {}
    inner["self"] = inner
    return nested_dict(MAX_OVERRIDE, inner)


@pytest.mark.parametrize(
    "files,override,interpolate,expected",
    [
        # readers and merge
        (["a.json", "b.json"], None, False, ("ok", DEEPEST_MERGED)),
        (["a.toml", "b.toml"], None, False, ("ok", DEEPEST_MERGED)),
        (["over.json"], None, False, ("ParseError", "over.json: invalid JSON: recursion limit exceeded at line 1 column 641")),
        # override conversion, and the result's conversion back
        ([], nested_dict(MAX_OVERRIDE - 1, {"z": [3]}), False, ("ok", nested_json(MAX_OVERRIDE - 1, '{"z":[3]}'))),
        ([], nested_dict(MAX_OVERRIDE + 1, {}), False, ("ValueError", "override: nests deeper than 128 levels")),
        (
            [],
            override_cycle(),
            False,
            ("ValueError", "override: `" + "k." * (MAX_OVERRIDE - 1) + "self` refers back to a value that contains it (a cycle)"),
        ),
        # interpolation
        (["chain.json"], None, True, ("ok", chain_result(MAX_DOC - 1))),
        (["chain_over.json"], None, True, ("InterpolationError", TOO_DEEP_RESULT)),
    ],
    ids=["json", "toml", "json-too-deep", "override", "override-too-deep", "override-cycle", "interp", "interp-too-deep"],
)
def test_deep_merge_at_the_deepest_nesting(deep_files, files, override, interpolate, expected):
    assert deep_merge_on_small_stack(deep_files, files, override, interpolate) == expected


def test_deep_merge_reports_too_deep_toml_on_small_stack(deep_files):
    kind, message = deep_merge_on_small_stack(deep_files, ["over.toml"])
    assert kind == "ParseError"
    assert message.startswith("over.toml: invalid TOML: TOML parse error at line 1")
    assert message.endswith("nesting deeper than 128 levels of tables and arrays\n")


SET_DEEPEST = "--set=" + ".".join(["k"] * (MAX_DOC - 1)) + "={}"


@pytest.mark.parametrize(
    "args,status,stdout,stderr",
    [
        # readers, merge and writers
        (["a.json", "b.json", "--compact"], 0, DEEPEST_MERGED, ""),
        (["a.toml", "b.toml", "-f", "json", "--compact"], 0, DEEPEST_MERGED, ""),
        (["a.json", "b.json", "-f", "toml"], 0, "toml", ""),
        (["a.toml", "b.toml"], 0, "toml", ""),
        (["a.json", "c.json", "--strict"], 1, "", "error: type conflict at `" + "k." * (MAX_FILE - 1) + "x`: number would be replaced by string\n"),
        (["over.json"], 1, "", "error: over.json: invalid JSON\n  caused by: recursion limit exceeded at line 1 column 641\n"),
        (["over.toml"], 1, "", "nesting deeper than 128 levels of tables and arrays\n"),
        # interpolation
        (["chain.json", "--interpolate", "--compact"], 0, chain_result(MAX_DOC - 1), ""),
        (["chain_over.json", "--interpolate"], 1, "", "error: " + TOO_DEEP_RESULT + "\n"),
        # an inline layer as deep as a document may be
        ([SET_DEEPEST, "--compact"], 0, '{"k":' * (MAX_DOC - 1) + "{}" + "}" * (MAX_DOC - 1), ""),
    ],
    ids=["json", "toml-as-json", "json-as-toml", "toml", "strict", "json-too-deep", "toml-too-deep", "interp", "interp-too-deep", "set"],
)
def test_command_at_the_deepest_nesting(deep_files, args, status, stdout, stderr):
    code, out, err = run_velm(*args, cwd=deep_files, stack_kib=SMALL_MAIN_STACK_KIB)
    assert code == status, err[-3000:]
    if stdout == "toml":
        assert tomllib.loads(out.decode()) == nested_dict(MAX_FILE, {"x": 1, "y": 2})
    else:
        assert out.decode() == (stdout + "\n" if stdout else "")
    if status == 0:
        assert err == ""
    elif stderr.startswith("error:"):
        assert err.startswith(stderr)
    else:
        assert stderr in err
