import json

import pytest

import velm as velm_pkg

HINT_SYNTAX = "help: a reference is `${key.path}` (with `[n]` for array elements) or `${env:NAME}`; write `$$` for a literal `$`\n"
HINT_UNRESOLVED = "help: `${key.path}` names a key in the merged document, `${env:NAME}` an environment variable\n"
HINT_WHOLE = "help: an object or array reference must be the whole string, not embedded in one\n"
HINT_DROP = "help: drop --interpolate to pass `${...}` through untouched\n"


def test_references_resolve_after_the_merge(velm, write):
    base = write("base.json", {"root": "/srv", "data": "${root}/data", "port": "${env:PORT}",
                               "url": "x:${env:PORT}", "lit": "$${NOT_A_REF}", "usd": "USD $5",
                               "db": {"host": "${servers[1]}"}, "servers": ["a", "b"], "copy": "${db}"})
    over = write("over.json", {"root": "/opt"})
    status, out, err = velm(base, over, "--interpolate", "--compact", env={"PORT": "8080"})
    assert (status, err) == (0, "")
    assert json.loads(out) == {"root": "/opt", "data": "/opt/data", "port": 8080, "url": "x:8080",
                               "lit": "${NOT_A_REF}", "usd": "USD $5", "db": {"host": "b"},
                               "servers": ["a", "b"], "copy": {"host": "b"}}
    # Without the flag, references are ordinary text.
    assert json.loads(velm(base, "--compact")[1])["data"] == "${root}/data"


def test_problems_are_reported_together_with_their_hints(velm, write):
    doc = write("d.json", {"a": "x${y", "b": "${env:VELM_NO_SUCH}", "c": "${nope}", "d": "url: ${db}", "db": {}})
    assert velm(doc, "--interpolate") == (
        1,
        b"",
        "error: invalid reference\n  --> a: unterminated `${` at offset 1\n"
        "unresolved reference\n  --> b: `env:VELM_NO_SUCH`\n  --> c: `nope`\n"
        "reference cannot be rendered into a string\n  --> d: `db` is an object\n"
        + HINT_SYNTAX + HINT_UNRESOLVED + HINT_WHOLE + HINT_DROP,
    )
    only_whole = write("w.json", {"n": None, "s": "x ${n}"})
    assert velm(only_whole, "--interpolate")[2] == (
        "error: reference cannot be rendered into a string\n  --> s: `n` is a null\n" + HINT_WHOLE)
    with pytest.raises(velm_pkg.InterpolationError) as info:
        velm_pkg.deep_merge([doc], interpolate=True)
    assert str(info.value).startswith("invalid reference\n  --> a: unterminated `${` at offset 1\n")
    assert "help:" not in str(info.value)


def test_cycles_stop_the_pass(velm, write):
    doc = write("c.json", {"a": "${b}", "b": "${a}", "x": "${missing}"})
    assert velm(doc, "--interpolate") == (
        1, b"", "error: reference cycle: `a` -> `b` -> `a`\n"
                "help: a reference may not resolve, directly or indirectly, to itself\n")
    with pytest.raises(velm_pkg.InterpolationError, match=r"^reference cycle: `a` -> `b` -> `a`$"):
        velm_pkg.deep_merge([doc], interpolate=True)


def test_references_that_multiply_copies_are_refused(velm, write):
    doc = {"l0": "leaf"}
    for i in range(1, 64):
        doc[f"l{i}"] = {"x": f"${{l{i - 1}}}", "y": f"${{l{i - 1}}}"}
    path = write("bomb.json", doc)
    status, out, err = velm(path, "--interpolate")
    assert (status, out) == (1, b"")
    assert err.startswith("error: references in ") and "would copy more than" in err
    with pytest.raises(velm_pkg.InterpolationError, match="would copy more than"):
        velm_pkg.deep_merge([path], interpolate=True)


def test_long_reference_chains_resolve(velm, write):
    n = 100000
    doc = {f"a{i}": f"${{a{i + 1}}}" for i in range(n)}
    doc[f"a{n}"] = 7
    path = write("chain.json", doc)
    status, out, _ = velm(path, "--interpolate", "--compact")
    assert status == 0
    assert json.loads(out)["a0"] == 7
