#!/usr/bin/env python3
"""Schema checks against their peers, on the large JSON pair (bench/data/big.json and
over.json, from gen_data.py) with a schema inferred from their merge (gen_schema.py).

usage: schema.py [--runs N] [--core-bench PATH] [--skip-slow]

Prints, from one run:
  - validation alone: velm's verdict walk over the merged document (velm_schema_bench,
    the core library, median of N) against jsonschema-rs's `is_valid` on the same
    document loaded by orjson, in this process;
  - whole commands, in rounds (one run of each per round): `velm big.json over.json`
    without and with `--schema`, and one Python process doing the same with orjson
    (load, merge, dump) and jsonschema-rs; and once, the same with the `jsonschema`
    package (it takes many seconds), unless --skip-slow;
  - the peak resident set of each command (from wait4).
Needs velm installed in this Python, and jsonschema-rs, jsonschema and orjson.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
DATA = BENCH / "data"
sys.path.insert(0, str(BENCH))

import gen_schema  # noqa: E402

PEER = r"""
import sys, orjson
sys.path.insert(0, {bench!r})
from peers import merge_all
validator_kind, schema_path, out, *files = sys.argv[1:]
layers = []
for path in files:
    with open(path, "rb") as f:
        layers.append(orjson.loads(f.read()))
doc = merge_all(layers)
with open(schema_path, "rb") as f:
    schema = orjson.loads(f.read())
if validator_kind == "rs":
    import jsonschema_rs
    ok = jsonschema_rs.validator_for(schema).is_valid(doc)
else:
    import jsonschema
    ok = jsonschema.Draft202012Validator(schema).is_valid(doc)
if not ok:
    sys.exit(1)
with open(out, "wb") as f:
    f.write(orjson.dumps(doc, option=orjson.OPT_INDENT_2) + b"\n")
"""


def out_dir() -> Path:
    shm = Path("/dev/shm")
    d = shm / f"velm-schema-bench-{os.getuid()}" if shm.is_dir() else DATA / "out"
    d.mkdir(parents=True, exist_ok=True)
    return d


def run(command: list[str], stdout_path: Path | None) -> tuple[float, int, int]:
    """Wall seconds, peak RSS in KiB and status of one run."""
    if stdout_path is not None and stdout_path.exists():
        stdout_path.unlink()
    out = open(stdout_path, "wb") if stdout_path is not None else subprocess.DEVNULL
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdout=out, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if stdout_path is not None:
        out.close()
    return elapsed, usage.ru_maxrss, proc.returncode


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--core-bench", default=str(BENCH.parent / "build/bench/cpp/velm_schema_bench"))
    parser.add_argument("--skip-slow", action="store_true")
    args = parser.parse_args()

    import jsonschema_rs
    import orjson

    import velm

    big, over = str(DATA / "big.json"), str(DATA / "over.json")
    schema_path = DATA / "schema.json"
    merged = velm.deep_merge([big, over])
    schema = {"$schema": "https://json-schema.org/draft/2020-12/schema", **gen_schema.infer_all([merged])}
    schema_path.write_bytes(orjson.dumps(schema))
    print(f"schema: {schema_path} ({schema_path.stat().st_size / 1024:.0f} KiB, inferred from the merge)")

    # Validation alone.
    core = subprocess.run(
        [args.core_bench, str(schema_path), str(args.runs), big, over], capture_output=True, text=True, check=True
    )
    velm_alone = json.loads(core.stdout)
    start = time.perf_counter()
    validator = jsonschema_rs.validator_for(schema)
    rs_compile = (time.perf_counter() - start) * 1000
    times = []
    for _ in range(args.runs):
        start = time.perf_counter()
        assert validator.is_valid(merged)
        times.append((time.perf_counter() - start) * 1000)
    rs_valid = statistics.median(times)
    print("\nvalidation alone (ms, median)      compile   verdict")
    print(f"  velm (core library)            {velm_alone['compile_ms']:9.2f} {velm_alone['is_valid_ms']:9.2f}")
    print(f"  jsonschema-rs is_valid         {rs_compile:9.2f} {rs_valid:9.2f}")
    print(f"  ratio jsonschema-rs / velm               {rs_valid / velm_alone['is_valid_ms']:9.2f}x")

    # Whole commands, in rounds.
    out = out_dir()
    velm_cmd = [sys.executable, "-c", "import velm; velm.cli()"]
    velm_bin = Path(sys.executable).with_name("velm")
    if velm_bin.exists():
        velm_cmd = [str(velm_bin)]
    peer = PEER.format(bench=str(BENCH))
    commands = {
        "velm": (velm_cmd + [big, over], out / "velm.json"),
        "velm --schema": (velm_cmd + [big, over, "--schema", str(schema_path)], out / "velm-schema.json"),
        "orjson + jsonschema-rs": ([sys.executable, "-c", peer, "rs", str(schema_path), str(out / "rs.json"), big, over], None),
    }
    results: dict[str, list[tuple[float, int]]] = {name: [] for name in commands}
    names = list(commands)
    for round_ in range(args.runs + 1):
        for i in range(len(names)):
            name = names[(round_ + i) % len(names)]
            command, stdout_path = commands[name]
            elapsed, rss, status = run(command, stdout_path)
            if status != 0:
                print(f"{name} failed with status {status}", file=sys.stderr)
                return 1
            if round_ > 0:  # the first round warms the caches
                results[name].append((elapsed, rss))
    if not args.skip_slow:
        command = [sys.executable, "-c", peer, "py", str(schema_path), str(out / "py.json"), big, over]
        elapsed, rss, status = run(command, None)
        if status != 0:
            print("orjson + jsonschema failed", file=sys.stderr)
            return 1
        results["orjson + jsonschema (one run)"] = [(elapsed, rss)]
    base = statistics.median(t for t, _ in results["velm --schema"])
    print("\nwhole command                      median s   peak RSS MiB   vs velm --schema")
    for name, runs in results.items():
        t = statistics.median(r[0] for r in runs)
        rss = statistics.median(r[1] for r in runs) / 1024
        print(f"  {name:30} {t:9.3f} {rss:12.1f} {t / base:14.2f}x")
    plain = statistics.median(r[1] for r in results["velm"])
    checked = statistics.median(r[1] for r in results["velm --schema"])
    print(f"\nmemory of velm --schema / velm: {checked / plain:.2f}")
    same = (out / "velm.json").read_bytes() == (out / "velm-schema.json").read_bytes()
    print(f"velm --schema writes what velm writes: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
