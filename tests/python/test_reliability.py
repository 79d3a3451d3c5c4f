import json
import threading

import pytest

import velm
from conftest import SANITIZED


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine holds freed memory on purpose")
def test_repeated_calls_do_not_leak(write, tmp_path):
    good = write("good.json", {"a": {"b": [1, 2, "x" * 40]}, "s": "y" * 100})
    bad = write("bad.json", '{"a": ')
    arr = write("arr.json", "[1]")
    missing = str(tmp_path / "missing.json")
    calls = [
        lambda: velm.deep_merge([good], override={"a": {"c": [1.5, None, "z" * 30]}}),
        lambda: velm.deep_merge([bad]),
        lambda: velm.deep_merge([arr]),
        lambda: velm.deep_merge([missing]),
        lambda: velm.deep_merge([good, "x.yaml"]),
        lambda: velm.deep_merge([], override={"n": 2**70}),
        lambda: velm.deep_merge([], override={"s": {1}}),
        lambda: velm.deep_merge("nope"),
        lambda: velm.deep_merge([], bogus=1),
        lambda: velm.deep_merge([], interpolate=1),
    ]

    def round(n):
        for i in range(n):
            try:
                calls[i % len(calls)]()
            except (ValueError, TypeError, OSError):
                pass

    round(20000)  # warm up caches and allocator pools
    before = rss_kib()
    round(100000)
    grown = rss_kib() - before
    assert grown < 2048, f"memory grew by {grown} KiB over 100,000 calls"


def test_threads_merge_their_own_files(write):
    files = []
    for t in range(8):
        base = write(f"base{t}.json", {"thread": t, "items": list(range(t, t + 500)), "nested": {"k": t}})
        over = write(f"over{t}.json", {"nested": {"extra": "x" * t}})
        files.append((base, over))
    results = [None] * 8
    errors = []
    start = threading.Barrier(8)

    def work(t):
        try:
            start.wait()
            for _ in range(50):
                results[t] = velm.deep_merge(list(files[t]), override={"t": t})
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    for t in range(8):
        assert results[t] == {
            "thread": t,
            "items": list(range(t, t + 500)),
            "nested": {"k": t, "extra": "x" * t},
            "t": t,
        }
