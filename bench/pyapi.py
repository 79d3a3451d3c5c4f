#!/usr/bin/env python3
"""In-process timings of velm.deep_merge and of the Python peers that do the same work.

usage: pyapi.py MODE RUNS DATA_DIR

Each mode runs in a process of its own, so that the parent can read its peak memory;
it times RUNS repetitions after one untimed run and prints {"seconds": [...], "bytes": N}
on stdout, N being the input text handled per repetition. Imports happen before the
clock starts; each result is dropped after the clock has stopped.

  velm-json      velm.deep_merge([big.json, over.json])
  json           json.load of both files + the recursive dict merge
  orjson         orjson.loads of both files + the same merge
  velm-toml      velm.deep_merge([big.toml, over.toml])
  tomllib        tomllib.load of both files + the same merge
  threads-1      4 deep_merge calls on the JSON pair, one after another on one thread
  threads-2      the same 4 calls, 2 on each of two threads
  check          deep_merge agrees with the json peer, and the TOML pair merges to the
                 same document as the JSON pair (prints the first difference, or null)
"""

from __future__ import annotations

import json
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers import load_json, load_orjson, load_tomllib, merge_all  # noqa: E402

CALLS_PER_BATCH = 4


def timed(runs: int, work) -> list[float]:
    seconds = []
    for i in range(runs + 1):
        start = time.perf_counter()
        result = work()
        stop = time.perf_counter()
        del result
        if i > 0:
            seconds.append(stop - start)
    return seconds


def threaded(runs: int, threads: int, call) -> list[float]:
    per_thread = CALLS_PER_BATCH // threads

    def batch():
        start_line = threading.Barrier(threads + 1)

        def worker():
            start_line.wait()
            for _ in range(per_thread):
                call()

        pool = [threading.Thread(target=worker) for _ in range(threads)]
        for t in pool:
            t.start()
        start_line.wait()
        start = time.perf_counter()
        for t in pool:
            t.join()
        return time.perf_counter() - start

    batch()
    return [batch() for _ in range(runs)]


def first_difference(a, b, path: str = "", ordered: bool = True) -> str | None:
    """Where two parsed documents differ, ints and floats told apart; with `ordered`
    false, objects may list their keys in different orders."""
    where = path or "<root>"
    if type(a) is not type(b):
        return f"{where}: {type(a).__name__} vs {type(b).__name__}"
    if isinstance(a, dict):
        if (list(a) != list(b)) if ordered else (a.keys() != b.keys()):
            return f"{where}: keys differ"
        for k in a:
            found = first_difference(a[k], b[k], f"{path}.{k}" if path else k, ordered)
            if found:
                return found
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{where}: lengths {len(a)} vs {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            found = first_difference(x, y, f"{path}[{i}]", ordered)
            if found:
                return found
        return None
    return None if a == b else f"{where}: {a!r} vs {b!r}"


def main(mode: str, runs: int, data: Path) -> None:
    import velm

    json_pair = [str(data / "big.json"), str(data / "over.json")]
    toml_pair = [str(data / "big.toml"), str(data / "over.toml")]
    json_bytes = sum(Path(p).stat().st_size for p in json_pair)
    toml_bytes = sum(Path(p).stat().st_size for p in toml_pair)

    if mode == "check":
        merged = velm.deep_merge(json_pair)
        problem = first_difference(merged, merge_all(load_json(p) for p in json_pair))
        if problem is None:
            # Key order may differ: a TOML text lists a table's scalars first.
            problem = first_difference(velm.deep_merge(toml_pair), merged, ordered=False)
        print(json.dumps({"problem": problem}))
        return

    modes = {
        "velm-json": (json_bytes, lambda: velm.deep_merge(json_pair)),
        "json": (json_bytes, lambda: merge_all(load_json(p) for p in json_pair)),
        "orjson": (json_bytes, lambda: merge_all(load_orjson(p) for p in json_pair)),
        "velm-toml": (toml_bytes, lambda: velm.deep_merge(toml_pair)),
        "tomllib": (toml_bytes, lambda: merge_all(load_tomllib(p) for p in toml_pair)),
    }
    if mode in modes:
        size, work = modes[mode]
        seconds = timed(runs, work)
    elif mode in ("threads-1", "threads-2"):
        size = json_bytes * CALLS_PER_BATCH
        seconds = threaded(runs, int(mode[-1]), lambda: velm.deep_merge(json_pair))
    else:
        sys.exit(f"unknown mode {mode!r}")
    print(json.dumps({"seconds": seconds, "bytes": size}))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]), Path(sys.argv[3]))
