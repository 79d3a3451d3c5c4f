#!/usr/bin/env python3
"""Deterministic benchmark inputs for velm.

Writes into the output directory (bench/data by default):

  big.json / big.toml       ~20 MB document: objects nested 7 levels deep (the top
                            level included), arrays of objects, inline arrays, strings
                            with escapes and non-ASCII text, integers and floats
  over.json / over.toml     ~2.5 MB overlay: replaces about 10% of the base's leaf
                            values (walking every object) and adds new keys
  small1.json, small2.json  ~2 KB and ~0.5 KB layers for start-up timing
  interp_<n>.json           documents with n references in velm's syntax, n = 10k,
                            100k, 1m, and 3m for the in-process timing only
  interp_<n>.oc.json        the same documents in OmegaConf's syntax (not 3m)

The JSON and TOML forms hold the same documents, key order included: every object
lists its scalars and inline arrays before its sub-objects and arrays of objects,
which is the order a TOML text can express. There are no nulls (TOML has none),
no datetimes (JSON has none), and integers stay within 2**53 so that peers that
read numbers as doubles (jq) hold them exactly.

Each artefact is regenerated only when it is missing or was made by another version
of this script (a stamp file records the script's hash).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import sys
from pathlib import Path

SEED = 20240611
BIG_TARGET_BYTES = 20_000_000
MAX_DEPTH = 7  # levels of objects, counting the top level
INTERP_SIZES = {"10k": 10_000, "100k": 100_000, "1m": 1_000_000}
# Timed in process only, in velm's syntax only: the point past which the time per
# reference no longer grows as the working set leaves the caches.
INTERP_EXTRA_SIZES = {"3m": 3_000_000}
ENV_NAME = "VELM_BENCH_ROOT"
WIDE_KEYS = 100_000  # keys of each wide object

WORDS = [
    "alpha", "bravo", "cache", "delta", "edge", "fleet", "gateway", "harbor", "ingress",
    "jitter", "kernel", "ledger", "mirror", "node", "orbit", "proxy", "quota", "relay",
    "shard", "tenant", "uplink", "vault", "worker", "xenon", "yield", "zone",
]
# Text that exercises the string paths of readers and writers: quotes, backslashes,
# control characters, two-, three- and four-byte UTF-8.
SPICE = [
    'say "hello"', "C:\\Program Files\\velm", "line one\nline two", "tab\tseparated",
    "bell\x07and\x1bescape", "café", "naïve façade", "Zürich", "東京の設定", "Ωμέγα",
    "emoji 🚀 rocket", "slash/path/segment", "back\\slash \"mixed\" 'quotes'",
]
ODD_KEYS = ["display name", "clé", "a.b", "quoted\"key", "日本", "with\ttab", "x-y_z"]


# --- the big document and its overlay ------------------------------------------------


def gen_string(rng: random.Random) -> str:
    r = rng.random()
    if r < 0.55:
        return "-".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
    if r < 0.85:
        return f"{rng.choice(WORDS)} {rng.choice(SPICE)} {rng.randint(0, 9999)}"
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(8, 24)))


def gen_float(rng: random.Random) -> float:
    r = rng.random()
    if r < 0.7:
        return round(rng.uniform(-1000, 1000), rng.randint(1, 6))
    if r < 0.85:
        return rng.uniform(0, 1)  # full 17-digit doubles
    return rng.choice([1e-7, 6.02214076e23, 1.5e-12, 2.5e16, 0.1, 100.0, -0.5])


def gen_int(rng: random.Random) -> int:
    r = rng.random()
    if r < 0.6:
        return rng.randint(0, 1000)
    if r < 0.9:
        return rng.randint(-100_000, 10_000_000)
    return rng.randint(-(2**53), 2**53)


def gen_scalar(rng: random.Random):
    r = rng.random()
    if r < 0.45:
        return gen_string(rng)
    if r < 0.75:
        return gen_int(rng)
    if r < 0.92:
        return gen_float(rng)
    return rng.random() < 0.5


def gen_inline_array(rng: random.Random) -> list:
    kind = rng.randrange(4)
    n = rng.randint(0, 8)
    if kind == 0:
        return [gen_int(rng) for _ in range(n)]
    if kind == 1:
        return [gen_string(rng) for _ in range(n)]
    if kind == 2:
        return [gen_float(rng) for _ in range(n)]
    return [[rng.randint(0, 99) for _ in range(3)] for _ in range(rng.randint(1, 3))]


def scalar_keys(rng: random.Random, n: int) -> list[str]:
    keys = rng.sample(WORDS, n)
    if rng.random() < 0.08:
        keys[0] = rng.choice(ODD_KEYS)
    return keys


def gen_leaf_object(rng: random.Random) -> dict:
    """An element of an array of objects: scalars, maybe one inline array."""
    obj = {k: gen_scalar(rng) for k in scalar_keys(rng, rng.randint(2, 5))}
    if rng.random() < 0.3:
        obj["list"] = gen_inline_array(rng)
    return obj


def gen_object(rng: random.Random, depth: int) -> dict:
    """An object at `depth` (1 is the top level's child); scalars first, tables last."""
    obj: dict = {k: gen_scalar(rng) for k in scalar_keys(rng, rng.randint(3, 7))}
    for i in range(rng.randint(0, 2)):
        obj[f"items_{i}"] = gen_inline_array(rng)
    if depth < MAX_DEPTH - 1:
        fanout = rng.randint(2, 3) if depth > 1 else 4
        for i in range(fanout):
            obj[f"{rng.choice(WORDS)}_{i}"] = gen_object(rng, depth + 1)
    if rng.random() < 0.3:
        obj["entries"] = [gen_leaf_object(rng) for _ in range(rng.randint(1, 4))]
    return obj


def approx_pretty_size(value, indent_level: int) -> int:
    text = json.dumps(value, indent=2, ensure_ascii=False)
    return len(text.encode()) + text.count("\n") * 2 * indent_level


def gen_big(rng: random.Random, target: int) -> dict:
    doc: dict = {"name": "velm benchmark document", "version": 3, "ratio": 0.75}
    size = 0
    i = 0
    while size < target:
        entry = gen_object(rng, 1)
        doc[f"tenant_{i:04d}"] = entry
        size += approx_pretty_size(entry, 1)
        i += 1
    return doc


def is_table(v) -> bool:
    return isinstance(v, dict)


def is_table_array(v) -> bool:
    return isinstance(v, list) and len(v) > 0 and all(isinstance(x, dict) for x in v)


def like(rng: random.Random, old):
    """A new value of the same kind as `old`."""
    if isinstance(old, bool):
        return not old
    if isinstance(old, int):
        return gen_int(rng)
    if isinstance(old, float):
        return gen_float(rng)
    if isinstance(old, str):
        return gen_string(rng)
    if is_table_array(old):
        return [gen_leaf_object(rng) for _ in range(rng.randint(1, 3))]
    return gen_inline_array(rng)


def gen_overlay(rng: random.Random, base: dict, depth: int) -> dict:
    """Replaces ~10% of the leaf values under `base` and adds new keys; every
    sub-object is visited, so the overlay reaches all depths."""
    inline: dict = {}
    tables: dict = {}
    for key, value in base.items():
        if is_table(value):
            sub = gen_overlay(rng, value, depth + 1)
            if sub:
                tables[key] = sub
        elif rng.random() < 0.10:
            new = like(rng, value)
            (tables if is_table_array(new) else inline)[key] = new
    if rng.random() < 0.05:
        inline[f"added_{rng.choice(WORDS)}"] = gen_scalar(rng)
    if depth < MAX_DEPTH - 1 and rng.random() < 0.004:
        tables[f"added_{rng.choice(WORDS)}_table"] = gen_object(rng, max(depth + 1, MAX_DEPTH - 2))
    return {**inline, **tables}


# --- TOML text -------------------------------------------------------------------------


def toml_string(s: str) -> str:
    # JSON's escapes are a subset of TOML's basic-string escapes; DEL, the one
    # character TOML also wants escaped, never occurs in the generated text.
    assert "\x7f" not in s
    return json.dumps(s, ensure_ascii=False)


def toml_key(k: str) -> str:
    if k and all(c.isascii() and (c.isalnum() or c in "-_") for c in k):
        return k
    return toml_string(k)


def toml_inline(v) -> str:
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        text = repr(v)
        assert text not in ("inf", "-inf", "nan")
        return text  # repr always has a '.' or an exponent, as TOML floats need
    if isinstance(v, str):
        return toml_string(v)
    if isinstance(v, list):
        return "[" + ", ".join(toml_inline(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join(f"{toml_key(k)} = {toml_inline(x)}" for k, x in v.items()) + "}"
    raise TypeError(f"no TOML form for {type(v).__name__}")


def write_toml_table(out: list[str], path: list[str], table: dict, array_element: bool) -> None:
    order_ok = True
    seen_table = False
    for value in table.values():
        nested = is_table(value) or is_table_array(value)
        if seen_table and not nested:
            order_ok = False
        seen_table = seen_table or nested
    assert order_ok, "key/value lines must precede sub-tables to keep the key order"

    if path:
        header = ".".join(toml_key(k) for k in path)
        out.append(f"\n[[{header}]]\n" if array_element else f"\n[{header}]\n")
    for key, value in table.items():
        if not (is_table(value) or is_table_array(value)):
            out.append(f"{toml_key(key)} = {toml_inline(value)}\n")
    for key, value in table.items():
        if is_table(value):
            write_toml_table(out, path + [key], value, False)
        elif is_table_array(value):
            for element in value:
                write_toml_table(out, path + [key], element, True)


def to_toml(doc: dict) -> str:
    out: list[str] = []
    write_toml_table(out, [], doc, False)
    return "".join(out).lstrip("\n")


# --- start-up layers -------------------------------------------------------------------


def gen_wide(rng: random.Random) -> tuple[dict, dict]:
    """A document whose top level holds WIDE_KEYS hosts and an object of WIDE_KEYS
    labels, and an overlay that changes about 10% of the hosts and labels and adds
    about 10% new ones, their keys falling between those of the document."""
    def host(n: int) -> dict:
        return {"addr": f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}", "port": 1024 + rng.randrange(60000),
                "up": rng.random() < 0.9}

    # The document's keys are the even numbers, the new keys odd ones.
    base = {f"host-{n:06d}": host(n) for n in range(0, 2 * WIDE_KEYS, 2)}
    base["labels"] = {f"label-{n:06d}": rng.choice(WORDS) for n in range(0, 2 * WIDE_KEYS, 2)}
    over: dict = {}
    labels: dict = {}
    for n in range(2 * WIDE_KEYS):
        if rng.random() < 0.1:
            over[f"host-{n:06d}"] = {"port": 1024 + rng.randrange(60000)} if n % 2 == 0 else host(n)
        if rng.random() < 0.1:
            labels[f"label-{n:06d}"] = rng.choice(WORDS) + "-" + rng.choice(WORDS)
    over["labels"] = labels
    return base, over


def small_layers() -> tuple[dict, dict]:
    base = {
        "app": {"name": "storefront", "version": "4.12.0", "debug": False, "workers": 8,
                "timeout_s": 30.0, "locale": "fr-FR", "motd": "Bienvenue — café ouvert"},
        "server": {"host": "0.0.0.0", "port": 8080, "tls": {"enabled": True,
                   "cert": "/etc/ssl/store.pem", "key": "/etc/ssl/store.key",
                   "ciphers": ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"]}},
        "database": {"primary": {"host": "db1.internal", "port": 5432, "name": "store",
                                 "user": "app", "pool": {"min": 2, "max": 32, "idle_s": 300}},
                     "replicas": [{"host": f"db{i}.internal", "port": 5432, "weight": 0.5}
                                  for i in range(2, 5)]},
        "cache": {"backend": "redis", "url": "redis://cache.internal:6379/0", "ttl_s": 600,
                  "prefixes": ["cart:", "session:", "catalog:"]},
        "logging": {"level": "info", "format": "json", "sinks": [
            {"kind": "stdout", "level": "info"},
            {"kind": "file", "path": "/var/log/store/app.log", "rotate_mb": 64}]},
        "features": {f"flag_{name}": i % 3 == 0 for i, name in enumerate(WORDS[:16])},
        "limits": {"requests_per_s": 1200, "burst": 300, "max_body_kb": 512,
                   "blocked_paths": ["/admin", "/internal", "/debug/pprof"]},
        "i18n": {"fallback": "en", "supported": ["en", "fr", "de", "ja", "el"],
                 "greetings": {"en": "Hello", "fr": "Bonjour", "de": "Grüß Gott",
                               "ja": "こんにちは", "el": "Γειά σου"}},
    }
    over = {
        "app": {"debug": True, "workers": 2},
        "server": {"port": 9090, "tls": {"enabled": False}},
        "database": {"primary": {"host": "localhost", "pool": {"max": 4}},
                     "replicas": []},
        "logging": {"level": "debug"},
        "features": {"flag_alpha": False, "flag_new_checkout": True},
    }
    return base, over


# --- interpolation documents -------------------------------------------------------------

REFS_PER_SERVICE = 10


def interp_doc(n_refs: int, env_ref: str) -> dict:
    """n_refs references over n_refs/10 services; `env_ref` renders ${env:NAME}
    in the target syntax. Every reference resolves, in either syntax, to the same
    text or value, so the two resolvers' outputs can be compared."""
    rng = random.Random(SEED + n_refs)
    count = n_refs // REFS_PER_SERVICE
    env = env_ref.format(name=ENV_NAME)
    services: dict = {}
    for i in range(count):
        me = f"services.s{i}"
        other = f"services.s{rng.randrange(count)}"  # anywhere, later ones too
        services[f"s{i}"] = {
            "name": f"svc-{i}",
            "host": f"h{i}.internal",
            "port": 8000 + i % 1000,
            "limits": {"cpu": 1 + i % 4, "memory": f"{256 * (1 + i % 8)}Mi"},
            "url": f"http://${{{me}.host}}:${{{me}.port}}/v1",  # 2 embedded refs
            "health": f"${{{me}.url}}/health",  # embedded ref to a templated string
            "alias": f"${{{me}.health}}",  # whole-string ref: a chain of three hops
            "upstream": f"${{{other}.url}}",  # cross reference, resolved out of order
            "data_dir": f"{env}/s{i}/data",  # environment ref
            "log_file": f"{env}/logs/${{{me}.name}}.log",  # environment + key ref
            "policy": f"${{{me}.limits}}",  # whole-string ref to an object
            "listen": f"${{{me}.port}}",  # whole-string ref keeps the integer
        }
    return {"env": "bench", "services": services}


# --- output ----------------------------------------------------------------------------


class Stamps:
    """Regenerate an artefact only when this script or its parameters changed."""

    def __init__(self, out: Path):
        self.path = out / ".stamps.json"
        self.stamps = json.loads(self.path.read_text()) if self.path.exists() else {}
        self.script = hashlib.sha256(Path(__file__).read_bytes()).hexdigest()[:16]

    def fresh(self, name: str, files: list[Path]) -> bool:
        return self.stamps.get(name) == self.script and all(f.exists() for f in files)

    def mark(self, name: str) -> None:
        self.stamps[name] = self.script
        self.path.write_text(json.dumps(self.stamps, indent=1))


def write_json_file(path: Path, doc, pretty: bool = True) -> None:
    with open(path, "w", encoding="utf-8") as f:
        if pretty:
            json.dump(doc, f, indent=2, ensure_ascii=False)
        else:
            json.dump(doc, f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")


def mb(path: Path) -> str:
    return f"{path.stat().st_size / 1e6:.2f} MB"


def generate(out: Path, groups: set[str], check_toml: bool) -> None:
    out.mkdir(parents=True, exist_ok=True)
    stamps = Stamps(out)

    big_files = [out / n for n in ("big.json", "over.json", "big.toml", "over.toml")]
    if groups & {"json", "toml", "python", "origins", "schema"} and not stamps.fresh("big", big_files):
        rng = random.Random(SEED)
        big = gen_big(rng, BIG_TARGET_BYTES)
        over = gen_overlay(rng, big, 0)
        write_json_file(out / "big.json", big)
        write_json_file(out / "over.json", over)
        for name, doc in (("big", big), ("over", over)):
            (out / f"{name}.toml").write_text(to_toml(doc), encoding="utf-8")
        stamps.mark("big")
        print("generated " + ", ".join(f"{f.name} ({mb(f)})" for f in big_files), file=sys.stderr)
    wide_files = [out / "wide.json", out / "wide_over.json"]
    if "json" in groups and not stamps.fresh("wide", wide_files):
        for path, doc in zip(wide_files, gen_wide(random.Random(SEED))):
            write_json_file(path, doc)
        stamps.mark("wide")
        print("generated " + ", ".join(f"{f.name} ({mb(f)})" for f in wide_files), file=sys.stderr)
    if check_toml:
        import tomllib

        for name in ("big", "over"):
            from_json = json.loads((out / f"{name}.json").read_text(encoding="utf-8"))
            with open(out / f"{name}.toml", "rb") as f:
                from_toml = tomllib.load(f)
            if from_toml != from_json or list(from_toml) != list(from_json):
                sys.exit(f"{name}.toml does not hold the document of {name}.json")
        print("checked: the TOML forms hold the JSON documents", file=sys.stderr)

    small_files = [out / "small1.json", out / "small2.json"]
    if "startup" in groups and not stamps.fresh("small", small_files):
        base, over = small_layers()
        write_json_file(small_files[0], base)
        write_json_file(small_files[1], over)
        stamps.mark("small")

    if "interp" in groups:
        for label, n in {**INTERP_SIZES, **INTERP_EXTRA_SIZES}.items():
            files = [out / f"interp_{label}.json"]
            if label in INTERP_SIZES:
                files.append(out / f"interp_{label}.oc.json")
            if stamps.fresh(f"interp_{label}", files):
                continue
            write_json_file(files[0], interp_doc(n, "${{env:{name}}}"), pretty=False)
            if len(files) > 1:
                write_json_file(files[1], interp_doc(n, "${{oc.env:{name}}}"), pretty=False)
            stamps.mark(f"interp_{label}")
            print(f"generated {', '.join(f'{f.name} ({mb(f)})' for f in files)}", file=sys.stderr)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "data")
    parser.add_argument("--check-toml", action="store_true",
                        help="parse the TOML forms with tomllib and compare them with the JSON forms")
    parser.add_argument("groups", nargs="*", default=["json", "toml", "interp", "startup", "python", "origins"])
    args = parser.parse_args()
    generate(args.out, set(args.groups), args.check_toml)


if __name__ == "__main__":
    os.umask(0o022)
    main()
