import json
import pathlib

import pytest

import velm

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def parse_report(err):
    """The violations of a schema report as (path, origin or None, schema location, message)."""
    lines = err.splitlines()
    assert lines[0].startswith("error: the merged document does not match the schema: ")
    out = []
    for line in lines[1:]:
        if line.startswith("    origin: "):
            out[-1][1] = line[len("    origin: ") :]
        elif line.startswith("    schema: "):
            out[-1][2] = line[len("    schema: ") :]
        elif line.startswith("  ... and "):
            continue
        else:
            path, _, message = line[2:].partition(": ")
            out.append([path, None, None, message])
    return [tuple(v) for v in out]


def show_origin(velm, *args, input=None):
    status, out, err = velm(*args, "--show-origin", input=input)
    assert (status, err) == (0, "")
    shown = {}
    for line in out.decode().splitlines():
        origin, rest = line.split("\t", 1)
        shown[rest.split(" = ", 1)[0]] = origin
    return shown


def spot(path, text, needle):
    """FILE:LINE:COLUMN of the first `needle` in `text`."""
    offset = text.index(needle)
    line = text.count("\n", 0, offset) + 1
    column = offset - (text.rfind("\n", 0, offset) + 1) + 1
    return f"{path}:{line}:{column}"


def test_every_violation_names_its_value_origin_keyword_and_reason(velm, write, tmp_path):
    base_text = '{\n  "server": {"host": "h", "port": 8080},\n  "name": 5\n}\n'
    over_text = '# on top\n[server]\nport = 70000\nworkers = "fifty"\n'
    base = write("base.json", base_text)
    over = write("over.toml", over_text)
    schema = write(
        "schema.json",
        {
            "properties": {
                "server": {
                    "type": "object",
                    "additionalProperties": False,
                    "required": ["host", "port", "tls"],
                    "properties": {
                        "host": {"type": "string"},
                        "port": {"$ref": "#/$defs/port"},
                        "workers": {"type": "integer"},
                        "tls": {},
                    },
                },
                "name": {"type": "string"},
                "log": {"properties": {"level": {"enum": ["debug", "info"]}}},
                "url": {"type": "string", "pattern": "^https?://"},
            },
            "$defs": {"port": {"type": "integer", "maximum": 65535}},
        },
    )
    args = [base, over, "--set", "server.prot=1", "--set", "log.level=loud", "--set", "url=${server.host}"]
    status, out, err = velm(*args, "-f", "json", "--interpolate", "--schema", schema)
    assert (status, out) == (1, b"")
    violations = parse_report(err)
    assert err.splitlines()[0] == "error: the merged document does not match the schema: 7 violations"
    loc = schema + "#/properties/"
    assert [(p, loc_, m) for p, _, loc_, m in violations] == [
        ("server", loc + "server/required", 'missing required property "tls"'),
        ("server.port", schema + "#/$defs/port/maximum", "70000 is greater than the maximum 65535"),
        ("server.workers", loc + "server/properties/workers/type", 'expected integer, found string "fifty"'),
        ("server.prot", loc + "server/additionalProperties", 'unknown property "prot" (did you mean "port"?)'),
        ("name", loc + "name/type", "expected string, found integer 5"),
        ("log.level", loc + "log/properties/level/enum", 'expected one of "debug", "info", found string "loud"'),
        ("url", loc + "url/pattern", '"h" does not match the pattern "^https?://"'),
    ]
    origins = {p: o for p, o, _, _ in violations}
    # Each origin is where the key stands in its layer's text, or the layer that set it.
    assert origins["server.port"] == spot(over, over_text, "port")
    assert origins["server.workers"] == spot(over, over_text, "workers")
    assert origins["name"] == spot(base, base_text, '"name"')
    assert origins["log.level"] == "--set log.level=loud"
    assert origins["server.prot"] == "--set server.prot=1"
    assert origins["url"].startswith("--set url=${server.host} via server.host (")
    # Leaves are named exactly as --show-origin names them.
    shown = show_origin(velm, *args, "--interpolate")
    for path in ("server.port", "server.workers", "server.prot", "name", "log.level", "url"):
        assert origins[path] == shown[path]
    # The object that lacks a property is named by the newest layer that set it.
    assert origins["server"] is not None


def test_origins_of_stdin_come_from_its_text(velm, write):
    base_text = '{"a": {"b": 1}}'
    stdin_text = '{\n  "a": {"c": "x"},\n  "d": [1, 2]\n}'
    base = write("base.json", base_text)
    schema = write("schema.json", {"properties": {"a": {"additionalProperties": {"type": "string"}},
                                                  "d": {"items": {"maximum": 1}}}})
    status, out, err = velm(base, "-", "--input-format", "json", "--schema", schema, input=stdin_text.encode())
    assert (status, out) == (1, b"")
    assert [(p, o) for p, o, _, _ in parse_report(err)] == [
        ("a.b", spot(base, base_text, '"b"')),
        ("d[1]", spot("<stdin>", stdin_text, '"d"')),
    ]


def test_a_document_that_passes_is_written_as_without_the_schema(velm):
    files = [str(EXAMPLES / "base.json"), str(EXAMPLES / "prod.json")]
    plain = velm(*files)
    assert plain[0] == 0
    assert velm(*files, "--schema", str(EXAMPLES / "schema.json")) == plain
    assert velm(*files, "--schema", str(EXAMPLES / "schema.json"), "--schema-formats") == plain
    toml = velm(*files, "-f", "toml", "--compact")
    assert velm(*files, "-f", "toml", "--compact", "--schema", str(EXAMPLES / "schema.json")) == toml


def test_the_example_schema_catches_a_bad_layer(velm, write):
    bad = write("bad.toml", '[server]\nport = 70000\nprot = 1\n\n[log]\nlevel = "loud"\n')
    schema = str(EXAMPLES / "schema.json")
    status, out, err = velm(str(EXAMPLES / "base.json"), bad, "-f", "json", "--schema", schema)
    assert (status, out) == (1, b"")
    assert parse_report(err) == [
        ("server.port", f"{bad}:2:1", f"{schema}#/$defs/port/maximum", "70000 is greater than the maximum 65535"),
        ("server.prot", f"{bad}:3:1", f"{schema}#/properties/server/additionalProperties",
         'unknown property "prot" (did you mean "port"?)'),
        ("log.level", f"{bad}:6:1", f"{schema}#/properties/log/properties/level/enum",
         'expected one of "debug", "info", "warn", "error", found string "loud"'),
    ]


def test_schema_files_fail_as_layers_do(velm, write, tmp_path):
    a = write("a.json", {"a": 1})
    missing = str(tmp_path / "missing.json")
    layer_error = velm(missing)
    schema_error = velm(a, "--schema", missing)
    assert schema_error == layer_error
    malformed = write("bad.json", "{")
    assert velm(a, "--schema", malformed) == velm(malformed)
    unknown = write("schema.yaml", "{}")
    assert velm(a, "--schema", unknown)[0] == 1


@pytest.mark.parametrize(
    ("schema", "message"),
    [
        ({"properties": {"a": {"minimum": "1"}}}, "#/properties/a/minimum: expected a number"),
        ({"pattern": "(("}, "#/pattern: invalid regular expression"),
        ({"$ref": "other.json"}, "#/$ref: cannot resolve"),
        ({"$ref": "https://example.com/x.json"}, 'no loaded schema declares "https://example.com/x.json"'),
        ({"$schema": "https://example.com/meta"}, 'unknown meta-schema "https://example.com/meta"'),
    ],
)
def test_bad_schemas_are_errors_naming_the_place(velm, write, schema, message):
    a = write("a.json", {"a": 1})
    path = write("schema.json", schema)
    status, out, err = velm(a, "--schema", path)
    assert (status, out) == (1, b"")
    assert err.startswith(f"error: invalid schema at {path}")
    assert message in err


def test_formats_are_checked_only_when_asked(velm, write):
    a = write("a.toml", "when = 2024-01-01\naddress = '300.1.1.1'\n")
    schema = write("schema.json", {"properties": {"when": {"format": "date-time"}, "address": {"format": "ipv4"}}})
    assert velm(a, "--schema", schema)[0] == 0
    status, _, err = velm(a, "--schema", schema, "--schema-formats")
    assert status == 1
    assert [m for _, _, _, m in parse_report(err)] == [
        '"2024-01-01" is not a valid date-time',
        '"300.1.1.1" is not a valid ipv4',
    ]
    status, _, err = velm(a, "--schema-formats")
    assert status == 2
    assert err.startswith("error: the argument '--schema-formats' cannot be used without '--schema <FILE>'")


def test_thousands_of_violations_are_counted_and_cut(velm, write):
    a = write("a.json", {"items": list(range(5000))})
    schema = write("schema.json", {"properties": {"items": {"items": {"type": "string"}}}})
    status, _, err = velm(a, "--schema", schema)
    assert status == 1
    lines = err.splitlines()
    assert lines[0] == "error: the merged document does not match the schema: 5000 violations"
    assert lines[-1] == "  ... and 4900 more"
    assert lines[1] == "  items[0]: expected string, found integer 0"
    assert lines[2] == f"    origin: {a}:1:2"


def test_validate_merge_returns_the_document_or_raises_with_violations(write, tmp_path):
    base = write("base.json", {"server": {"port": 8080, "host": "h"}})
    over = write("over.toml", "[server]\nport = 70000\n")
    schema = {
        "properties": {
            "server": {"properties": {"port": {"maximum": 65535}, "host": {"type": "string"}}, "required": ["host"]}
        }
    }
    assert velm.validate_merge([base], schema) == velm.deep_merge([base])
    with pytest.raises(velm.SchemaError) as caught:
        velm.validate_merge([base, over], schema, override={"server": {"host": None}})
    error = caught.value
    assert isinstance(error, ValueError)
    assert error.violations == [
        velm.Violation("server.port", f"{over}:2:1", "<schema>#/properties/server/properties/port/maximum",
                       "70000 is greater than the maximum 65535"),
        velm.Violation("server.host", "override", "<schema>#/properties/server/properties/host/type",
                       "expected string, found null"),
    ]
    assert error.total == 2
    assert str(error).startswith("the merged document does not match the schema: 2 violations\n")
    path = write("schema.toml", "[properties.server.properties.port]\nmaximum = 65535\n")
    with pytest.raises(velm.SchemaError) as caught:
        velm.validate_merge([base, over], pathlib.Path(path))
    assert caught.value.violations[0].schema_location == f"{path}#/properties/server/properties/port/maximum"


def test_validate_merge_options_and_faults(write, tmp_path):
    a = write("a.json", {"when": "yesterday", "n": "${x}", "x": 3})
    assert velm.validate_merge([a], {"properties": {"when": {"format": "date"}}})["when"] == "yesterday"
    with pytest.raises(velm.SchemaError):
        velm.validate_merge([a], {"properties": {"when": {"format": "date"}}}, formats=True)
    assert velm.validate_merge([a], {"properties": {"n": {"type": "integer"}}}, interpolate=True)["n"] == 3
    with pytest.raises(velm.SchemaError) as caught:
        velm.validate_merge([a], {"properties": {"n": {"type": "integer"}}})
    assert caught.value.violations[0].message == 'expected integer, found string "${x}"'
    with pytest.raises(ValueError, match=r"invalid schema at <schema>#/type: unknown type"):
        velm.validate_merge([a], {"type": "text"})
    with pytest.raises(FileNotFoundError):
        velm.validate_merge([a], str(tmp_path / "missing.json"))
    with pytest.raises(TypeError):
        velm.validate_merge([a])
    with pytest.raises(TypeError):
        velm.validate_merge([a], {}, strict=True)


def test_the_function_and_its_exception_are_typed_and_named():
    import inspect

    assert str(inspect.signature(velm.validate_merge)) == (
        "(files, schema, *, override=None, interpolate=False, formats=False)"
    )
    assert velm.SchemaError.__module__ == "velm" and issubclass(velm.SchemaError, ValueError)
    assert velm.Violation._fields == ("path", "origin", "schema_location", "message")


def test_origins_runs_check_the_schema_too(velm, write):
    base = write("base.json", {"a": 1, "b": {"c": "x"}})
    schema = write("schema.json", {"properties": {"a": {"maximum": 0}, "b": {"required": ["d"]}}})
    status, out, err = velm(base, "--show-origin", "--schema", schema)
    assert (status, out) == (1, b"")
    # The object that lacks a property is named by the spot of its key.
    assert [(p, o) for p, o, _, _ in parse_report(err)] == [("a", f"{base}:1:2"), ("b", f"{base}:1:10")]
    status, _, err = velm(base, "--explain", "b", "--schema", schema)
    assert status == 1
    assert [(p, o) for p, o, _, _ in parse_report(err)] == [("a", f"{base}:1:2"), ("b", f"{base}:1:10")]
    loose = write("loose.json", {})
    assert velm(base, "--show-origin", "--schema", loose) == velm(base, "--show-origin")


def test_deep_documents_and_schemas_on_a_small_thread_stack(write):
    from conftest import on_small_stack

    deep = {"a": 1}
    for _ in range(120):
        deep = {"a": deep}
    path = write("deep.json", deep)
    schema = {"$defs": {"n": {"anyOf": [{"type": "integer"}, {"properties": {"a": {"$ref": "#/$defs/n"}}}]}},
              "$ref": "#/$defs/n", "properties": {"a": {"not": {"type": "string"}}}}
    assert on_small_stack(lambda: velm.validate_merge([path], schema)) == deep
    nested = {"type": "integer"}
    for _ in range(60):
        nested = {"properties": {"a": nested}}
    with pytest.raises(velm.SchemaError) as caught:
        on_small_stack(lambda: velm.validate_merge([path], nested))
    assert caught.value.violations[0].path == ".".join(["a"] * 60)
    # A dict deeper than a document may be is refused as `override` is, named as the schema.
    for _ in range(70):
        nested = {"properties": {"a": nested}}
    with pytest.raises(ValueError, match=r"^schema: nests deeper than 128 levels"):
        velm.validate_merge([path], nested)


def test_readme_shows_what_a_schema_check_prints():
    import shlex

    from conftest import run_velm

    readme = (EXAMPLES.parent / "README.md").read_text()
    (block,) = [b for b in readme.split("```") if "$ velm " in b and "--schema" in b]
    lines = block.strip("\n").splitlines()
    command = next(line for line in lines if line.startswith("$ velm "))
    shown = "\n".join(lines[lines.index(command) + 1 :]) + "\n"
    assert run_velm(*shlex.split(command)[2:], cwd=EXAMPLES) == (1, b"", shown)
