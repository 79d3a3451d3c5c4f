"""--show-origin, --explain and velm.origins: where each value was set."""

import json
import subprocess

import pytest

import velm
from conftest import VELM, run_velm


def at(text, needle, nth=0):
    """LINE:COLUMN of the nth occurrence of `needle` in `text`, the column in characters."""
    offset = -1
    for _ in range(nth + 1):
        offset = text.index(needle, offset + 1)
    line_start = text.rfind("\n", 0, offset) + 1
    return f"{text.count(chr(10), 0, offset) + 1}:{offset - line_start + 1}"


def origin_lines(tmp_path, files, *args, input=None):
    """{path: (origin, value)} from --show-origin, run on `files` (name -> text) in tmp_path."""
    for name, text in files.items():
        (tmp_path / name).write_bytes(text.encode())
    status, out, err = run_velm(*[n for n in files if n != "-"], *args, "--show-origin", cwd=tmp_path, input=input)
    assert status == 0, err
    lines = {}
    for line in out.decode().splitlines():
        origin, rest = line.split("\t", 1)
        path, value = rest.split(" = ", 1)
        lines[path] = (origin, value)
    return lines


# Each case: files in layer order, and for each leaf path the file whose key set it
# and the text that starts at that key in that file.
JSON_BASE = """{
  "name": "svc",
\t"server": {"host": "h", "port": 80, "tls": {"on": false}},
  "ünïcödé": {"ключ": 1, "k2": [1, {"inner": 2}]},
  "dup": 1, "dup": {"x": 1}, "dup": 3,
  "esc\\u0061ped": "v",
  "empty": {}
}
"""
JSON_OVER = '{"server":{"port":8080,"tls":{"on":true,"cert":"c"}},"ünïcödé":{"k2":"flat"},"added":null}'


def test_json_positions_follow_every_layer(tmp_path):
    files = {"base.json": JSON_BASE, "over.json": JSON_OVER}
    lines = origin_lines(tmp_path, files)
    expected = {
        "name": ("base.json", '"name"', 0),
        "server.host": ("base.json", '"host"', 0),
        "server.port": ("over.json", '"port"', 0),
        "server.tls.on": ("over.json", '"on"', 0),
        "server.tls.cert": ("over.json", '"cert"', 0),
        "ünïcödé.ключ": ("base.json", '"ключ"', 0),
        "ünïcödé.k2": ("over.json", '"k2"', 0),
        "dup": ("base.json", '"dup"', 2),  # the last of a repeated key set the value
        "escaped": ("base.json", '"esc\\u0061ped"', 0),
        "empty": ("base.json", '"empty"', 0),
        "added": ("over.json", '"added"', 0),
    }
    assert list(lines) == list(expected)
    for path, (name, needle, nth) in expected.items():
        assert lines[path][0] == f"{name}:{at(files[name], needle, nth)}", path
    assert lines["ünïcödé.k2"][1] == '"flat"'
    assert lines["server.tls.on"][1] == "true"
    assert lines["empty"][1] == "{}"


TOML_BASE = """# layer one\r
title = "t"\r
a . b . c = 1\r
\tpoint = { x = 1, y.z = 2, deep = { q = 3 } }\r
"quoted key" = 'lit'\r
'lit.key' = 0\r
text = \"\"\"\r
a = "not a key"\r
\"\"\"\r
"ü" = "ü"; \r
mb = { "é" = "ü", later = 2 }\r
[[fruits]]\r
name = "apple"\r
[[fruits]]\r
name = "pear"\r
[owner.sub]\r
deep = 1\r
[owner]\r
after = 2\r
[owner.empty]\r
["é".x]\r
y = 1\r
"""
TOML_OVER = """[a.b]
c = 10
d = 11
[point]
y.z = 20
"""


def test_toml_positions_follow_every_layer(tmp_path):
    files = {"base.toml": TOML_BASE.replace("; ", "").replace("\r\n", "\r\n"), "over.toml": TOML_OVER}
    lines = origin_lines(tmp_path, files)
    base, over = files["base.toml"], files["over.toml"]
    expected = {
        "title": ("base.toml", base, "title", 0),
        "a.b.c": ("over.toml", over, "c =", 0),
        "a.b.d": ("over.toml", over, "d =", 0),
        "point.x": ("base.toml", base, "x =", 0),
        "point.y.z": ("over.toml", over, "z =", 0),
        "point.deep.q": ("base.toml", base, "q =", 0),
        '"quoted key"': ("base.toml", base, '"quoted key"', 0),
        '"lit.key"': ("base.toml", base, "'lit.key'", 0),
        "text": ("base.toml", base, "text", 0),
        "ü": ("base.toml", base, '"ü" =', 0),
        "mb.é": ("base.toml", base, '"é" =', 0),
        "mb.later": ("base.toml", base, "later", 0),  # after two-byte characters on its line
        "fruits": ("base.toml", base, "fruits", 0),  # an array of tables: its first header
        "owner.sub.deep": ("base.toml", base, "deep = 1", 0),
        "owner.after": ("base.toml", base, "after", 0),
        "owner.empty": ("base.toml", base, "empty", 0),
        "é.x.y": ("base.toml", base, "y = 1", 0),
    }
    assert set(lines) == set(expected)
    for path, (name, text, needle, nth) in expected.items():
        assert lines[path][0] == f"{name}:{at(text, needle, nth)}", path
    assert lines["fruits"][1] == '[{"name":"apple"},{"name":"pear"}]'


def test_explain_names_the_header_that_defines_a_table(tmp_path):
    # [owner.sub] makes owner first; [owner] defines it later.
    text = "[owner.sub]\nx = 1\n[owner]\ny = 2\n"
    (tmp_path / "t.toml").write_text(text)
    status, out, err = run_velm("t.toml", "--explain", "owner", cwd=tmp_path)
    assert status == 0, err
    assert f"t.toml:{at(text, 'owner]')}  sets " in out.decode()


def test_stdin_set_and_shallow_origins(tmp_path):
    a = '{"db": {"host": "a", "port": 1}, "keep": 1}'
    (tmp_path / "a.json").write_text(a)
    stdin = '{\n  "db": {"port": 2}\n}'
    status, out, err = run_velm("a.json", "-", "--input-format", "json", "--set", "keep=2", "--show-origin",
                                cwd=tmp_path, input=stdin.encode())
    assert status == 0, err
    host, port, keep = at(a, '"host"'), at(stdin, '"port"'), at(a, '"keep"')
    assert out.decode().splitlines() == [
        f'a.json:{host}\tdb.host = "a"',
        f"<stdin>:{port}\tdb.port = 2",
        "--set keep=2\tkeep = 2",
    ]
    status, out, err = run_velm("a.json", "-", "--input-format", "json", "--shallow", "--show-origin",
                                cwd=tmp_path, input=stdin.encode())
    assert out.decode().splitlines() == [f"<stdin>:{port}\tdb.port = 2", f"a.json:{keep}\tkeep = 1"]


def test_interpolated_values_name_their_references(tmp_path):
    (tmp_path / "a.toml").write_text(
        'root = "/srv"\n'
        'data = "${root}/data"\n'
        'port = "${env:VELM_TEST_PORT}"\n'
        'copy = "${tbl}"\n'
        'alias = "${copy}"\n'
        '[tbl]\n'
        'j = "w"\n'
        'k = "v"\n'
    )
    status, out, err = run_velm("a.toml", "--interpolate", "--show-origin", cwd=tmp_path,
                                env={"VELM_TEST_PORT": "8080"})
    assert status == 0, err
    assert out.decode().splitlines() == [
        'a.toml:1:1\troot = "/srv"',
        'a.toml:2:1 via root (a.toml:1:1)\tdata = "/srv/data"',
        "a.toml:3:1 via env:VELM_TEST_PORT\tport = 8080",
        'a.toml:4:1 via tbl.j (a.toml:7:1)\tcopy.j = "w"',
        'a.toml:4:1 via tbl.k (a.toml:8:1)\tcopy.k = "v"',
        'a.toml:5:1 via copy.j (a.toml:7:1)\talias.j = "w"',
        'a.toml:5:1 via copy.k (a.toml:8:1)\talias.k = "v"',
        'a.toml:7:1\ttbl.j = "w"',
        'a.toml:8:1\ttbl.k = "v"',
    ]
    status, out, err = run_velm("a.toml", "--interpolate", "--explain", "data", cwd=tmp_path,
                                env={"VELM_TEST_PORT": "8080"})
    assert status == 0, err
    assert out.decode().splitlines() == [
        'data = "/srv/data"',
        '  a.toml:2:1  sets "${root}/data"  (holds)',
        '  resolved from "${root}/data" at a.toml:2:1:',
        '    root = "/srv"  at a.toml:1:1',
    ]


def test_explain_lists_every_layer_newest_first(tmp_path):
    # Every key of these one-line files is at column 2 (s) or 8 (p); q at 16.
    (tmp_path / "a.json").write_text('{"s": {"p": 1}}')
    (tmp_path / "b.json").write_text('{"s": "off"}')
    (tmp_path / "c.json").write_text('{"s": {"p": 3, "q": [1, 2]}}')
    status, out, err = run_velm("a.json", "b.json", "c.json", "--set", "s.p=4", "--explain", "s.p",
                                "--explain", "s.q[1]", cwd=tmp_path)
    assert status == 0, err
    assert out.decode() == (
        "s.p = 4\n"
        "  --set s.p=4  sets 4  (holds)\n"
        "  c.json:1:8   sets 3\n"
        "  b.json:1:2   replaces `s` with \"off\"\n"
        "  a.json:1:8   sets 1\n"
        "\n"
        "s.q[1] = 2\n"
        "  history of `s.q`:\n"
        "  c.json:1:16  sets [1,2]  (holds)\n"
        "  b.json:1:2   replaces `s` with \"off\"\n"
    )
    status, out, err = run_velm("a.json", "c.json", "--shallow", "--explain", "s.q", cwd=tmp_path)
    assert status == 0, err
    assert "c.json:1:16  sets [1,2]  (holds)" in out.decode()
    (tmp_path / "d.json").write_text('{"s": {"r": 0}}')
    status, out, err = run_velm("c.json", "d.json", "a.json", "--shallow", "--explain", "s.p", cwd=tmp_path)
    assert out.decode().splitlines()[1:] == [
        "  a.json:1:8  sets 1  (holds)",
        "  d.json:1:2  replaces `s` of c.json:1:2 whole (--shallow) with {\"r\":0}",
        "  c.json:1:8  sets 3",
    ]


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--explain", "s.x"], 1, "error: `s.x` is not in the merged document\n"
                                  "help: the nearest paths that are: `s.p`, `s.q`\n"),
        (["--explain", "s.p[0]"], 1, "error: `s.p[0]` is not in the merged document\n"
                                     "help: the nearest paths that are: `s.p`\n"),
        (["--explain", "s..p"], 2, "error: invalid value 's..p' for '--explain <KEY.PATH>': "
                                   "empty segment in path `s..p`\n"),
        # The merge's own errors come first, as in a normal run.
        (["--strict", "--set", "s=1", "--show-origin"], 1,
         "error: type conflict at `s`: object would be replaced by number\n"),
        (["missing.json", "--show-origin"], 1, None),
    ],
)
def test_origin_errors(tmp_path, args, status, message):
    (tmp_path / "c.json").write_text('{"s": {"p": 3, "q": [1, 2]}}')
    got_status, out, err = run_velm("c.json", *args, cwd=tmp_path)
    assert (got_status, out) == (status, b"")
    if message is not None:
        assert err.startswith(message), err
    else:
        _, _, normal = run_velm("c.json", *[a for a in args if a != "--show-origin"], cwd=tmp_path)
        assert err == normal


def test_mixed_formats_need_no_output_format(tmp_path):
    (tmp_path / "a.json").write_text('{"x": null}')
    (tmp_path / "b.toml").write_text("y = 1\n")
    status, out, err = run_velm("a.json", "b.toml", "--show-origin", cwd=tmp_path)
    assert (status, out.decode()) == (0, "a.json:1:2\tx = null\nb.toml:1:1\ty = 1\n")


def test_python_origins_match_the_command(tmp_path):
    (tmp_path / "a.json").write_text('{"s": {"p": 1, "u": "${s.p}"}}')
    (tmp_path / "b.toml").write_text("[s]\np = 2\n")
    o = velm.origins([tmp_path / "a.json", tmp_path / "b.toml"], override={"s": {"o": [1]}}, interpolate=True,
                     explain=["s.p", "s.u"])
    a, b = str(tmp_path / "a.json"), str(tmp_path / "b.toml")
    assert isinstance(o, velm.Origins) and isinstance(o, dict)
    assert dict(o) == {"s.p": f"{b}:2:1", "s.u": f"{a}:1:16 via s.p ({b}:2:1)", "s.o": "override"}
    assert o.document == velm.deep_merge([a, b], override={"s": {"o": [1]}}, interpolate=True)
    assert o.history("s.p") == [velm.Change(f"{b}:2:1", "sets", "s.p", 2, "whole", None, False),
                                velm.Change(f"{a}:1:8", "sets", "s.p", 1, None, None, False)]
    assert o.resolution("s.u") == [velm.Reference(0, "s.p", f"{b}:2:1", 2)]
    with pytest.raises(KeyError, match="explain"):
        o.history("s.o")
    with pytest.raises(ValueError, match="is not in the merged document"):
        velm.origins([a], explain="nope")
    with pytest.raises(ValueError, match="empty segment"):
        velm.origins([a], explain=["a..b"])
    with pytest.raises(TypeError, match=r"origins\(\) got an unexpected keyword argument 'strict'"):
        velm.origins([a], strict=True)


def test_large_document_origins_cover_every_leaf(tmp_path):
    # Over a megabyte: the lines are made by two threads in chunks of top-level
    # members, and must come out in order.
    doc = {f"k{i}": {"n": i, "list": [i], "o": {"deep": str(i)}} for i in range(15000)}
    text = json.dumps(doc, indent=1)
    assert len(text) > 1 << 20
    (tmp_path / "big.json").write_text(text)
    lines = origin_lines(tmp_path, {"big.json": text})
    assert list(lines)[::3] == [f"k{i}.n" for i in range(15000)]
    for i in (0, 7499, 7500, 14999):
        deep = at(text, '"deep"', i)
        assert lines[f"k{i}.o.deep"] == (f"big.json:{deep}", f'"{i}"')
    # A reader that leaves early ends the run quietly, whichever thread made
    # the lines it would have read next.
    proc = subprocess.Popen([VELM, "big.json", "--show-origin"], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.read(100_000)
    proc.stdout.close()
    assert proc.wait(timeout=60) == 0
    assert proc.stderr.read() == b""


def test_readme_shows_what_the_command_prints():
    # The README's origin examples, run in examples/ as it shows them.
    import shlex
    from pathlib import Path

    root = Path(__file__).resolve().parents[2]
    readme = (root / "README.md").read_text()
    blocks = [b for b in readme.split("```") if "$ velm " in b and ("--show-origin" in b or "--explain" in b)]
    assert len(blocks) == 2
    for block in blocks:
        lines = block.strip("\n").splitlines()
        command = next(line for line in lines if line.startswith("$ velm "))
        shown = "\n".join(lines[lines.index(command) + 1:]) + "\n"
        status, out, err = run_velm(*shlex.split(command)[2:], cwd=root / "examples")
        assert (status, out.decode()) == (0, shown), err


def test_python_entries_are_exact(tmp_path):
    # Keys that a dotted path cannot tell apart, and keys with characters that
    # an escape would hide, each have their own entry; lookups by keys find
    # them, and histories take either form.
    doc = {"p.q": 3, "p": {"q": 4}, "": 5, "a\tb": 6, "a\\x09b": 7, "s": {"p": 1, "r": {"x": 1}}}
    (tmp_path / "a.json").write_text(json.dumps(doc))
    (tmp_path / "b.json").write_text('{"s": {"r": {"y": 2}}}')
    a, b = str(tmp_path / "a.json"), str(tmp_path / "b.json")
    o = velm.origins([a, b], explain=["\"p.q\"", ("a\tb",), ("s", "r")])
    assert list(o) == ['"p.q"', "p.q", '""', '"a\\tb"', '"a\\\\x09b"', "s.p", "s.r.x", "s.r.y"]
    assert o.of(("p.q",)) != o.of(("p", "q"))
    assert o.of(("a\tb",)) == o['"a\\tb"'] and o.of(("a\\x09b",)) != o.of(("a\tb",))
    assert velm.path_of(("hosts", "db.example.com", "port")) == 'hosts."db.example.com".port'
    assert velm.path_of(("l", 0)) == "l[0]"
    assert o.history(("p.q",)) == o.history('"p.q"') and o.history(("p.q",))[0].value == 3
    assert o.history(("a\tb",))[0].value == 6
    # An object that merged two layers holds members of both.
    assert [c.holds for c in o.history(("s", "r"))] == ["members", "members"]
    with pytest.raises(KeyError):
        o.history(("p", "q"))
    with pytest.raises(TypeError):
        velm.origins([a], explain=[("s", 1.5)])


def test_removed_paths_and_shallow_replacements_are_explained(tmp_path):
    (tmp_path / "c.json").write_text('{"s": {"p": 3}}')
    (tmp_path / "d.json").write_text('{"s": {"r": 0}}')
    status, out, err = run_velm("c.json", "d.json", "--shallow", "--explain", "s.p", cwd=tmp_path)
    assert (status, out.decode()) == (0, (
        "s.p: not in the merged document\n"
        "  d.json:1:2  replaces `s` of c.json:1:2 whole (--shallow) with {\"r\":0}  (removes it)\n"
        "  c.json:1:8  sets 3\n")), err
    status, out, err = run_velm("c.json", "d.json", "--set", "s.q={}", "--explain", "s", cwd=tmp_path)
    assert (status, out.decode()) == (0, (
        's = {"p":3,"r":0,"q":{}}\n'
        '  --set s.q={}  sets {"q":{}}  (holds members)\n'
        '  d.json:1:2    sets {"r":0}  (holds members)\n'
        '  c.json:1:2    sets {"p":3}  (holds members)\n')), err
    o = velm.origins([tmp_path / "c.json"], override={"s": 1}, explain="s.p")
    assert o.history("s.p")[0] == velm.Change("override", "replaces", "s", 1, None, None, True)
    status, out, err = run_velm("c.json", "d.json", "--explain", "s.x", cwd=tmp_path)
    assert status == 1 and "`s.x` is not in the merged document" in err


def test_reports_escape_reordering_characters(tmp_path):
    # A key with a right-to-left override would make the line read backwards.
    (tmp_path / "a.json").write_text('{"ab\u202ecd": 1, "x\u2028y": 2, "ok": "\u2066"}')
    status, out, err = run_velm("a.json", "--show-origin", cwd=tmp_path)
    assert status == 0, err
    assert out.decode().splitlines() == ['a.json:1:2\t"ab\\u202ecd" = 1', 'a.json:1:14\t"x\\u2028y" = 2',
                                         'a.json:1:24\tok = "\\u2066"']
    status, out, err = run_velm("a.json", "--explain", "x", cwd=tmp_path)
    assert status == 1 and "\u202e" not in err and '`"ab\\u202ecd"`' in err, err
    # Other reports escape them as they escape control characters.
    status, out, err = run_velm("a.json", "--strict", "--set", "ab\u202ecd.x=1", cwd=tmp_path)
    assert status == 1 and "\u202e" not in err and "ab\\u{202e}cd" in err, err
