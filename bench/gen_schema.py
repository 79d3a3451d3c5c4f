#!/usr/bin/env python3
"""Infers a JSON Schema from a document, for the schema benchmark.

usage: gen_schema.py DOC.json [OUT.json]

The schema describes the document exactly as it stands, so the document passes it:
objects get `properties`, `required` and `additionalProperties`; the items of an array
one schema (an `anyOf` when they differ in type); strings `maxLength` (and a `pattern`
when they all start with a letter); integers `minimum`; floats `type: number`. Objects
met at one place (the items of an array, the members that share a schema) merge into
one schema: their FIELDS most frequent keys become `properties` (`required` those that
all of them have), and the rarer keys share one schema under `additionalProperties`
(`false` when there are none). The benchmark's document draws its keys from a small
vocabulary at random, so listing every key met would describe it whole (a schema as
large as the document), and taking wide objects for maps would leave no `properties` at
all; FIELDS = 7 gives a schema of about 150 KB with some 200 `properties` keywords.
"""

from __future__ import annotations

import json
import sys


# Keys of the objects met at one place that become its `properties`, the most frequent first.
FIELDS = 7


def kind(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        return "array"
    return "object"


def infer_all(values: list[object], depth: int = 0) -> dict:
    """One schema that every value of `values` passes."""
    by_kind: dict[str, list[object]] = {}
    for v in values:
        by_kind.setdefault(kind(v), []).append(v)
    branches = [infer_kind(k, vs, depth) for k, vs in by_kind.items()]
    if not branches:
        return {}
    return branches[0] if len(branches) == 1 else {"anyOf": branches}


def infer_kind(k: str, values: list, depth: int) -> dict:
    if k in ("null", "boolean"):
        return {"type": k}
    if k == "integer":
        return {"type": "integer", "minimum": min(values)}
    if k == "number":
        return {"type": "number"}
    if k == "string":
        schema: dict = {"type": "string", "maxLength": max(len(v) for v in values)}
        if all(v[:1].isalpha() for v in values):
            schema["pattern"] = "^[^\\s]"
        return schema
    if k == "array":
        items = [item for v in values for item in v]
        schema = {"type": "array"}
        if items:
            schema["items"] = infer_all(items, depth + 1)
        return schema
    keys: dict[str, list] = {}
    for obj in values:
        for key, v in obj.items():
            keys.setdefault(key, []).append(v)
    counts = sorted(keys, key=lambda key: -len(keys[key]))  # stable: ties keep the document's order
    chosen = set(counts[:FIELDS])
    fields = [key for key in keys if key in chosen]
    rest = [v for key, vs in keys.items() if key not in chosen for v in vs]
    return {
        "type": "object",
        "properties": {key: infer_all(keys[key], depth + 1) for key in fields},
        "required": [key for key in fields if len(keys[key]) == len(values)],
        "additionalProperties": infer_all(rest, depth + 1) if rest else False,
    }


def main() -> None:
    with open(sys.argv[1], "rb") as f:
        doc = json.load(f)
    schema = {"$schema": "https://json-schema.org/draft/2020-12/schema", **infer_all([doc])}
    text = json.dumps(schema, ensure_ascii=False)
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
