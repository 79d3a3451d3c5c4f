"""velm's schema checks against a second implementation, the `jsonschema` package, on generated
schemas and documents: the same verdict and the same set of failing instance paths."""

import json
import random

import pytest

import velm

jsonschema = pytest.importorskip("jsonschema")

KEYS = ["a", "b", "c", "port", "host"]
STRINGS = ["", "a", "ab", "abc", "host-1", "A1", "αβ"]
PATTERNS = ["^a", "b$", "^[a-z]+$", "[0-9]", "^.{2,3}$", "^(ab|a)*$"]


def gen_value(rng, depth):
    kind = rng.randrange(8 if depth < 3 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.choice([0, 1, -1, 2, 3, 7, 10, 100, 1.0, 2.5, 0.5, -3.25, 1e3])
    if kind in (3, 4):
        return rng.choice(STRINGS)
    if kind == 5:
        return [gen_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {k: gen_value(rng, depth + 1) for k in rng.sample(KEYS, rng.randrange(4))}


def gen_schema(rng, depth, defs):
    if depth > 3 or rng.random() < 0.15:
        return rng.choice([True, False, {}, {"type": "integer"}, {"$ref": "#/$defs/d0"} if defs else {}])
    schema = {}
    for _ in range(rng.randrange(1, 4)):
        keyword = rng.choice(
            [
                "type", "properties", "required", "additionalProperties", "items", "prefixItems", "minItems",
                "maxItems", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf", "enum",
                "const", "anyOf", "oneOf", "allOf", "not", "pattern", "minLength", "maxLength", "uniqueItems",
                "contains", "minProperties", "maxProperties", "if", "ref", "patternProperties",
                "dependentRequired", "dependentSchemas", "propertyNames", "unevaluatedProperties",
                "unevaluatedItems", "minContains",
            ]
        )
        sub = lambda: gen_schema(rng, depth + 1, defs)  # noqa: E731
        if keyword == "type":
            types = ["null", "boolean", "integer", "number", "string", "array", "object"]
            schema["type"] = rng.choice(types) if rng.random() < 0.7 else rng.sample(types, 2)
        elif keyword == "properties":
            schema["properties"] = {k: sub() for k in rng.sample(KEYS, rng.randrange(1, 3))}
        elif keyword == "required":
            schema["required"] = rng.sample(KEYS, rng.randrange(1, 3))
        elif keyword == "additionalProperties":
            schema["additionalProperties"] = rng.choice([False, sub()])
        elif keyword == "items":
            schema["items"] = rng.choice([False, sub()])
        elif keyword == "prefixItems":
            schema["prefixItems"] = [sub() for _ in range(rng.randrange(1, 3))]
        elif keyword in ("minItems", "maxItems", "minLength", "maxLength", "minProperties", "maxProperties"):
            schema[keyword] = rng.randrange(4)
        elif keyword in ("minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"):
            schema[keyword] = rng.choice([0, 1, 2.5, -1, 10])
        elif keyword == "multipleOf":
            schema["multipleOf"] = rng.choice([1, 2, 0.5, 0.25, 3])
        elif keyword == "enum":
            schema["enum"] = [gen_value(rng, 2) for _ in range(rng.randrange(1, 4))]
        elif keyword == "const":
            schema["const"] = gen_value(rng, 2)
        elif keyword in ("anyOf", "oneOf", "allOf"):
            schema[keyword] = [sub() for _ in range(rng.randrange(1, 4))]
        elif keyword == "not":
            schema["not"] = sub()
        elif keyword == "pattern":
            schema["pattern"] = rng.choice(PATTERNS)
        elif keyword == "patternProperties":
            schema["patternProperties"] = {rng.choice(PATTERNS): sub()}
        elif keyword == "uniqueItems":
            schema["uniqueItems"] = rng.choice([True, False])
        elif keyword == "contains":
            schema["contains"] = sub()
        elif keyword == "minContains":
            schema["contains"] = sub()
            schema["minContains"] = rng.randrange(3)
            schema["maxContains"] = rng.randrange(1, 4)
        elif keyword == "if":
            schema["if"] = sub()
            if rng.random() < 0.7:
                schema["then"] = sub()
            if rng.random() < 0.7:
                schema["else"] = sub()
        elif keyword == "ref" and defs:
            schema["$ref"] = "#/$defs/" + rng.choice(list(defs))
        elif keyword == "dependentRequired":
            schema["dependentRequired"] = {rng.choice(KEYS): rng.sample(KEYS, 2)}
        elif keyword == "dependentSchemas":
            schema["dependentSchemas"] = {rng.choice(KEYS): sub()}
        elif keyword == "propertyNames":
            schema["propertyNames"] = rng.choice([{"pattern": rng.choice(PATTERNS)}, {"maxLength": 3}, {"enum": KEYS[:3]}])
        elif keyword in ("unevaluatedProperties", "unevaluatedItems"):
            # Schemas that do not descend: the other implementation names the
            # container for any failure below these keywords.
            schema[keyword] = rng.choice([False, {"type": "integer"}, {"minimum": 1}, {"maxLength": 2}])
    return schema


def display(path):
    out = ""
    for step in path:
        out += f"[{step}]" if isinstance(step, int) else ("." if out else "") + step
    return out


# Where a failure stands differs by convention in three cases, each brought to
# the container here: velm names each unknown member, extra item or bad
# property name where the other names the container once; and the other names
# the container for a `false` schema met right below a keyword that descends.
CONTAINER_KEYWORDS = ("/unevaluatedProperties", "/unevaluatedItems", "/propertyNames")


def velm_paths(violations):
    paths = set()
    for v in violations:
        path, location = v.path, v.schema_location
        tokens = location.split("#", 1)[1].split("/")
        false_below = v.message.startswith("no value is allowed here") and (
            tokens[-2] in ("properties", "patternProperties", "prefixItems")
            or tokens[-1] in ("items", "additionalProperties")
        )
        if (
            false_below
            or any(k + "/" in location or location.endswith(k) for k in CONTAINER_KEYWORDS)
            or location.endswith("/additionalProperties")
            or v.message.startswith("the array may hold at most")
        ):
            cut = max(path.rfind("."), path.rfind("["))
            path = path[: max(cut, 0)]
        paths.add(path)
    return paths


def reference_paths(validator, doc):
    paths = set()
    for error in validator.iter_errors(doc):
        paths.add(display(error.absolute_path))
    return paths


def test_same_verdicts_and_failing_paths_as_a_second_implementation(tmp_path):
    rng = random.Random(20241214)
    cases = valid = 0
    for case in range(600):
        defs = {"d0": gen_schema(rng, 2, {})}
        schema = gen_schema(rng, 0, defs)
        if isinstance(schema, dict):
            schema["$defs"] = defs
        else:
            schema = {"allOf": [schema], "$defs": defs}
        reference = jsonschema.Draft202012Validator(schema)
        for _ in range(5):
            doc = {k: gen_value(rng, 1) for k in rng.sample(KEYS, rng.randrange(5))}
            path = tmp_path / f"doc{case}.json"
            path.write_text(json.dumps(doc))
            expected = reference_paths(reference, doc)
            try:
                velm.validate_merge([str(path)], schema)
                got = set()
            except velm.SchemaError as e:
                got = velm_paths(e.violations)
            cases += 1
            valid += not expected
            assert (not got) == (not expected), (schema, doc, got, expected)
            assert got == expected, (schema, doc, got, expected)
    # Both verdicts were met often enough to mean something.
    assert cases * 0.2 < valid < cases * 0.8
