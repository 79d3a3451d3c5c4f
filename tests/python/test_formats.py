import math

import pytest

import velm

TOML = 'title = "demo"\nwhen = 1979-05-27 07:32:00Z\n\n[owner]\nname = "x"\n'


def test_toml_in_gives_toml_out(velm, write, tmp_path):
    a = write("a.toml", TOML)
    b = write("b.toml", '[owner]\nname = "y"\n\n[[servers]]\nhost = "a"\n')
    assert velm(a, b) == (
        0,
        b'title = "demo"\nwhen = 1979-05-27T07:32:00Z\n\n[owner]\nname = "y"\n\n[[servers]]\nhost = "a"\n',
        "",
    )
    status, out, _ = velm(a, "-f", "json", "--compact")
    assert out == b'{"title":"demo","when":"1979-05-27T07:32:00Z","owner":{"name":"x"}}\n'


def test_mixed_inputs_need_a_format(velm, write):
    t = write("a.toml", TOML)
    j = write("b.json", {"k": 1})
    help_line = "help: pass -f json or -f toml\n"
    assert velm(t, j) == (
        1, b"", "error: inputs mix toml and json formats; -f is required to choose the output format\n" + help_line)
    assert velm(j, t)[2] == (
        "error: inputs mix json and toml formats; -f is required to choose the output format\n" + help_line)
    assert velm(t, j, "-f", "toml")[0] == 0
    # Inline layers take no part in the choice.
    assert velm(t, "--set", "a=1")[1].startswith(b'title = "demo"\nwhen = 1979-05-27T07:32:00Z\na = 1\n')


def test_input_format_applies_to_every_input(velm, write):
    j = write("a.json", 'x = 1\n')
    status, out, err = velm("--input-format", "toml", "-", j, input=b"y = 2\n")
    assert (status, out, err) == (0, b"y = 2\nx = 1\n", "")
    assert velm("--input-format", "toml", "-", input=b"") == (0, b"\n", "")


def test_toml_output_check_reports_every_offender(velm, write):
    j = write("a.json", '{"b": null, "db": {"password": null}, "tags": [1, null], "u": 18446744073709551615}')
    assert velm(j, "-f", "toml") == (
        1,
        b"",
        "error: cannot serialize null to TOML\n  --> b\n  --> db.password\n  --> tags[1]\n"
        "help: emit JSON with -f json, substitute with --null-as, or remove the null\n",
    )
    status, out, _ = velm(j, "-f", "toml", "--null-as", "none")
    assert status == 1
    u = write("u.json", '{"a": 18446744073709551615, "s": [{"p": 9223372036854775808}]}')
    assert velm(u, "-f", "toml")[2] == (
        "error: cannot serialize integer to TOML\n  --> a: `18446744073709551615`\n"
        "  --> s[0].p: `9223372036854775808`\n"
        "help: TOML integers are signed 64-bit; emit JSON with -f json\n"
    )
    n = write("n.json", '{"arr": [1, null, 3], "e": null}')
    assert velm(n, "-f", "toml", "--null-as=x") == (0, b'arr = [\n    1,\n    "x",\n    3,\n]\ne = "x"\n', "")
    assert velm(n, "-f", "toml", "--null-as=", "--compact") == (0, b'arr = [1, "", 3]\ne = ""\n', "")
    assert velm(n, "--null-as=x", "--compact") == (0, b'{"arr":[1,null,3],"e":null}\n', "")


def test_json_output_refuses_non_finite_floats(velm, write):
    t = write("f.toml", "x = inf\ny = -inf\nz = nan\n")
    assert velm(t, "-f", "json") == (
        1,
        b"",
        "error: cannot serialize non-finite number to JSON\n  --> x: `inf`\n  --> y: `-inf`\n  --> z: `nan`\n"
        "help: emit TOML with -f toml, which can represent inf and nan\n",
    )
    assert velm(t) == (0, b"x = inf\ny = -inf\nz = nan\n", "")


def test_toml_syntax_errors_are_framed(velm, write, tmp_path):
    write("dup.toml", "a = 1\na = 2\n")
    status, out, err = velm("dup.toml", cwd=tmp_path)
    assert (status, out) == (1, b"")
    assert err.startswith(
        "error: dup.toml: invalid TOML\n  caused by: TOML parse error at line 2, column 1\n  |\n2 | a = 2\n  | ^\n"
    )


def test_deep_merge_reads_toml_and_returns_datetimes_as_text(write):
    t = write("a.toml", "inf = inf\n" + TOML)
    result = velm.deep_merge([t], override={"owner": {"age": 3}})
    assert result["when"] == "1979-05-27T07:32:00Z"
    assert result["owner"] == {"name": "x", "age": 3}
    assert math.isinf(result["inf"])
    bad = write("bad.toml", "a = \n")
    with pytest.raises(velm.ParseError, match=r"bad.toml: invalid TOML: TOML parse error at line 1, column 5"):
        velm.deep_merge([bad])
