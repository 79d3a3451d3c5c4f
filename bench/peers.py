#!/usr/bin/env python3
"""The Python peers of the whole-command benchmarks: each mode does what one velm
command does, with a well-known library, and writes its result to stdout.

  json     FILE...   json.load each layer, deep merge, json.dumps(indent=2)
  orjson   FILE...   orjson.loads each layer, deep merge, orjson.dumps(OPT_INDENT_2)
  tomllib  FILE...   tomllib.load each layer, deep merge, json.dumps(indent=2)
                     (the merged TOML document is printed as JSON: the standard
                     library has no TOML writer)
  omegaconf FILE     OmegaConf.create on the JSON document, to_container(resolve=True),
                     json.dumps(indent=2)
"""

from __future__ import annotations

import json
import sys


def deep_merge(target: dict, layer: dict) -> dict:
    """velm's merge rule: objects merge key by key, everything else is replaced."""
    for key, value in layer.items():
        old = target.get(key)
        if isinstance(old, dict) and isinstance(value, dict):
            deep_merge(old, value)
        else:
            target[key] = value
    return target


def merge_all(layers) -> dict:
    result: dict = {}
    for layer in layers:
        deep_merge(result, layer)
    return result


def load_json(path: str):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def load_orjson(path: str):
    import orjson

    with open(path, "rb") as f:
        return orjson.loads(f.read())


def load_tomllib(path: str):
    import tomllib

    with open(path, "rb") as f:
        return tomllib.load(f)


def dumps_json(doc) -> bytes:
    return json.dumps(doc, indent=2, ensure_ascii=False).encode() + b"\n"


def main(argv: list[str]) -> None:
    mode, files = argv[0], argv[1:]
    out = sys.stdout.buffer
    if mode == "json":
        out.write(dumps_json(merge_all(load_json(f) for f in files)))
    elif mode == "orjson":
        import orjson

        doc = merge_all(load_orjson(f) for f in files)
        out.write(orjson.dumps(doc, option=orjson.OPT_INDENT_2 | orjson.OPT_APPEND_NEWLINE))
    elif mode == "tomllib":
        out.write(dumps_json(merge_all(load_tomllib(f) for f in files)))
    elif mode == "omegaconf":
        from omegaconf import OmegaConf

        (path,) = files
        cfg = OmegaConf.create(load_json(path))
        out.write(dumps_json(OmegaConf.to_container(cfg, resolve=True)))
    else:
        sys.exit(f"unknown mode {mode!r}")


if __name__ == "__main__":
    main(sys.argv[1:])
