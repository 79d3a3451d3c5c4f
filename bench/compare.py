#!/usr/bin/env python3
"""Runs velm's benchmarks against its peers and prints tables of medians, ratios and
peak memory. bench/run prepares everything and then calls this with the groups to run.

usage: compare.py [--runs N] [GROUP...]     groups: json toml interp startup python origins

Whole commands are timed as spawned, from the spawn to the reaping of the process;
their peak resident set comes from three more runs of each under GNU time (whose own
start-up, about 2 ms, is kept out of the timings). The commands of a table run in turn (one run of
each, then the next round, which starts one command further on), so that a
disturbance from the rest of the machine spreads over all of them rather than
landing on one. Every command writes its output to a file (in memory where the
machine allows, see output_dir), removed before each run; after the runs the outputs are
read back and compared, so that a table only stands when the peers produced the
same document as velm.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import sysconfig
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
DATA = BENCH / "data"


def output_dir() -> Path:
    """Where the commands write their outputs: VELM_BENCH_OUT when set, else a directory
    in memory (/dev/shm) when the machine has one with room, else bench/data/out. On
    disk, the write-back of earlier runs' outputs stalls later writers at random (see
    bench/README.md): noise of the file system, not work of the command."""
    if os.environ.get("VELM_BENCH_OUT"):
        return Path(os.environ["VELM_BENCH_OUT"])
    shm = Path("/dev/shm")
    try:
        st = os.statvfs(shm)
        if os.access(shm, os.W_OK) and st.f_bavail * st.f_frsize >= 1 << 30:
            return shm / f"velm-bench-{os.getuid()}"
    except OSError:
        pass
    return DATA / "out"


OUT = output_dir()
CORE_BENCH = ROOT / "build" / "bench" / "cpp" / "velm_core_bench"
PY = sys.executable
VELM = str(Path(sysconfig.get_path("scripts")) / "velm")
TIME = "/usr/bin/time"
JQ_MERGE = "reduce .[] as $x ({}; . * $x)"
GROUPS = ["json", "toml", "interp", "startup", "python", "origins"]
INTERP_SIZES = [("10k", 10_000), ("100k", 100_000), ("1m", 1_000_000)]
STARTUP_RUNS = 30
# The json table is the headline comparison and its rounds take about 2 s: at least
# this many, so that its medians stand on more than a few runs of a noisy machine
# (velm's run, most of it spent on fresh memory, moves the most with the load).
JSON_RUNS = 31
RSS_RUNS = 3  # runs of each command under GNU time, for its peak memory
ENV = {**os.environ, "VELM_BENCH_ROOT": "/srv/bench"}
# A peer whose next size is projected (linearly) to need more than this many seconds
# per run is not run at that size.
PEER_LIMIT_S = float(os.environ.get("VELM_BENCH_PEER_LIMIT", "60"))

sys.path.insert(0, str(BENCH))
from pyapi import first_difference  # noqa: E402


# --- running commands ---------------------------------------------------------------


@dataclass
class Command:
    label: str
    argv: list[str]
    warmup: bool = True
    input_bytes: int = 0  # text handled per run, where a throughput is shown
    seconds: list[float] = field(default_factory=list)
    rss_kib: list[int] = field(default_factory=list)
    failure: str | None = None
    status: int = 0  # the exit status a run must end with

    @property
    def out(self) -> Path:
        slug = "".join(c if c.isalnum() else "_" for c in self.label)
        return OUT / f"{slug}.out"

    @property
    def median(self) -> float:
        return statistics.median(self.seconds)


def spawn(argv: list[str], stdout: Path, stderr: Path, rss: bool) -> tuple[float, int, int]:
    """Runs one command; returns wall seconds, peak RSS in KiB (0 unless `rss`) and
    exit status.

    With `rss` the command runs under GNU time, which reports its peak RSS. Reading
    ru_maxrss from our own wait4 would not do: Linux carries the peak of the process
    image that exec replaces into the child's figure, which would be this harness's
    size. Under time, that image is time's own, about 2 MiB. Timed runs are spawned
    directly: time's own start-up would add about 2 ms to every command."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    rss_file = stderr.with_suffix(".rss")
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, str(stdout), flags, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, str(stderr), flags, 0o644),
    ]
    full = [TIME, "-f", "%M", "-o", str(rss_file), *argv] if rss else argv
    start = time.perf_counter()
    pid = os.posix_spawn(full[0], full, ENV, file_actions=actions)
    _, status, _ = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    peak = 0
    if rss:
        lines = rss_file.read_text().split()
        peak = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    return elapsed, peak, os.waitstatus_to_exitcode(status)


def run_one(cmd: Command, timed: bool, rss: bool = False) -> None:
    err = cmd.out.with_suffix(".err")
    if not os.access(cmd.argv[0], os.X_OK):
        cmd.failure = f"cannot run {cmd.argv[0]}"
        return
    # The previous run's output goes before the clock starts: truncating a file
    # of 20 MB when the command opens it takes the file system about 5 ms, which
    # is no part of the command's work.
    cmd.out.unlink(missing_ok=True)
    seconds, peak, status = spawn(cmd.argv, cmd.out, err, rss)
    if status != cmd.status:
        tail = err.read_text(errors="replace").strip().splitlines()[-6:]
        cmd.failure = f"exit status {status}: " + " | ".join(tail)
    elif rss:
        cmd.rss_kib.append(peak)
    elif timed:
        cmd.seconds.append(seconds)


def run_commands(commands: list[Command], runs: int) -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    for cmd in commands:
        if cmd.warmup:
            run_one(cmd, timed=False)
    # Each round starts one command further on, so that every command follows
    # every other equally often (a run can find the memory and caches as the
    # previous command left them).
    for round_ in range(runs):
        shift = round_ % len(commands)
        for cmd in commands[shift:] + commands[:shift]:
            if cmd.failure is None:
                run_one(cmd, timed=True)
    # Peak memory, from runs of their own under GNU time.
    for _ in range(RSS_RUNS):
        for cmd in commands:
            if cmd.failure is None:
                run_one(cmd, timed=False, rss=True)


# --- tables ---------------------------------------------------------------------------

FAILURES: list[str] = []
RESULTS: dict[str, list[dict]] = {}


def fmt_time(s: float) -> str:
    return f"{s * 1e3:.1f} ms" if s < 1 else f"{s:.2f} s"


def print_table(title: str, rows: list[Command], baseline: Command, extra=None,
                ratio_title: str = "vs velm", in_rounds: bool = True) -> None:
    """`extra` maps a column title to a function of the row giving its text.
    `in_rounds`: the rows' runs were taken in rounds (run_commands), which the
    paired ratio needs."""
    extra = extra or {}
    print(f"\n{title}")
    header = (f"  {'command':<44} {'median':>10} {'min':>10} {'max':>10} {ratio_title:>8} {'paired':>8}"
              f" {'peak RSS':>10}")
    header += "".join(f" {name:>12}" for name in extra)
    print(header)
    for row in rows:
        if row.failure or not row.seconds:
            print(f"  {row.label:<44} FAILED: {row.failure or 'no run'}")
            FAILURES.append(f"{row.label}: {row.failure or 'no run'}")
            continue
        ratio = paired = ""
        if baseline.seconds and not baseline.failure:
            ratio = f"{row.median / baseline.median:.2f}x"
            # The two commands' runs of the same round, one after the other,
            # saw much the same machine: the median of their ratios is steadier
            # than the ratio of medians while the machine's load drifts.
            if in_rounds and len(row.seconds) == len(baseline.seconds):
                paired = f"{statistics.median(r / b for r, b in zip(row.seconds, baseline.seconds)):.2f}x"
        rss = f"{statistics.median(row.rss_kib) / 1024:.0f} MiB"
        line = (f"  {row.label:<44} {fmt_time(row.median):>10} {fmt_time(min(row.seconds)):>10}"
                f" {fmt_time(max(row.seconds)):>10} {ratio:>8} {paired:>8} {rss:>10}")
        line += "".join(f" {fn(row):>12}" for fn in extra.values())
        print(line)
        RESULTS.setdefault(title, []).append({
            "command": row.label, "argv": row.argv, "seconds": row.seconds,
            "median_s": row.median, "peak_rss_kib": max(row.rss_kib),
        })
    sys.stdout.flush()


def load_output(cmd: Command):
    with open(cmd.out, "rb") as f:
        return json.load(f)


def as_floats(doc):
    """jq holds every number as a double; compare its output that way."""
    if isinstance(doc, dict):
        return {k: as_floats(v) for k, v in doc.items()}
    if isinstance(doc, list):
        return [as_floats(v) for v in doc]
    if isinstance(doc, (int, float)) and not isinstance(doc, bool):
        return float(doc)
    return doc


def same_json(reference: Command, cmd: Command) -> str | None:
    return first_difference(load_output(reference), load_output(cmd))


def same_as_doubles(reference: Command, cmd: Command) -> str | None:
    return first_difference(as_floats(load_output(reference)), as_floats(load_output(cmd)))


def check_same(what: str, reference: Command, others: list[tuple[Command, callable]]) -> None:
    """Compares the last output of each of `others` with the reference's, each with
    its own comparison; reports the first difference."""
    if reference.failure:
        return
    compared = []
    for cmd, compare in others:
        if cmd.failure:
            continue
        problem = compare(reference, cmd)
        if problem:
            FAILURES.append(f"{what}: {cmd.label} differs from {reference.label} at {problem}")
            print(f"  CHECK FAILED: {cmd.label} differs from {reference.label} at {problem}")
        compared.append(cmd.label)
    if compared:
        print(f"  checked: the output of {', '.join(compared)} equals that of {reference.label}")


def core_bench(kind: str, runs: int) -> None:
    print(f"\n== velm core, in process: {kind} ==", flush=True)
    if not CORE_BENCH.exists():
        FAILURES.append(f"{CORE_BENCH} was not built")
        print(f"  FAILED: {CORE_BENCH} was not built")
        return
    status = subprocess.run([str(CORE_BENCH), "--runs", str(max(runs, 11)), kind, str(DATA)]).returncode
    if status != 0:
        FAILURES.append(f"velm_core_bench {kind}: exit status {status}")


def mb(path: Path) -> str:
    size = path.stat().st_size
    return f"{size / 1e3:.1f} KB" if size < 100_000 else f"{size / 1e6:.2f} MB"


# --- groups -----------------------------------------------------------------------------


def json_merge_table(what: str, base: Path, over: Path, peers: list[str], rounds: int, note: str = "",
                     suffix: str = "") -> None:
    """velm against the named peers ("json", "orjson", "jq") on one pair of JSON layers,
    pretty JSON out; `suffix` keeps the peers' labels (and output files) apart between tables."""
    files = [str(base), str(over)]
    velm = Command(f"velm {base.name} {over.name}", [VELM, *files])
    made = {
        "json": (Command("python json + merge + dumps(indent=2)" + suffix,
                         [PY, str(BENCH / "peers.py"), "json", *files]), same_json),
        "orjson": (Command("orjson + merge + dumps(OPT_INDENT_2)" + suffix,
                           [PY, str(BENCH / "peers.py"), "orjson", *files]), same_json),
        "jq": (Command("jq -s '" + JQ_MERGE + "'" + suffix, [shutil.which("jq") or "jq", "-s", JQ_MERGE, *files]),
               same_as_doubles),
    }
    others = [made[name] for name in peers]
    rows = [velm, *(cmd for cmd, _ in others)]
    run_commands(rows, rounds)
    print_table(f"== merge {base.name} ({mb(base)}) + {over.name} ({mb(over)}){note}, pretty JSON out, "
                f"{rounds} runs ==", rows, velm)
    check_same(what, velm, others)


def group_json(runs: int) -> None:
    core_bench("json", runs)
    rounds = max(runs, JSON_RUNS)
    json_merge_table("json", DATA / "big.json", DATA / "over.json", ["json", "orjson", "jq"], rounds)
    # Objects of a hundred thousand keys: lookups and new keys in large objects.
    json_merge_table("json (wide)", DATA / "wide.json", DATA / "wide_over.json", ["orjson", "jq"], rounds,
                     note=": objects of 100,000 keys", suffix=", wide pair")


def group_toml(runs: int) -> None:
    core_bench("toml", runs)
    big, over = DATA / "big.toml", DATA / "over.toml"
    files = [str(big), str(over)]
    velm = Command("velm big.toml over.toml (TOML out)", [VELM, *files])
    velm_json = Command("velm -f json big.toml over.toml", [VELM, "-f", "json", *files])
    peer = Command("tomllib + merge + json.dumps(indent=2)", [PY, str(BENCH / "peers.py"), "tomllib", *files])
    rows = [velm, velm_json, peer]
    run_commands(rows, runs)
    print_table(f"== merge {big.name} ({mb(big)}) + {over.name} ({mb(over)}) ==", rows, velm)

    def same_as_toml(reference: Command, cmd: Command) -> str | None:
        with open(cmd.out, "rb") as f:
            # velm's writer puts a table's scalars before its sub-tables, so keys
            # that the overlay appended may move: compare without order.
            return first_difference(load_output(reference), tomllib.load(f), ordered=False)

    check_same("toml", peer, [(velm_json, same_json), (velm, same_as_toml)])


def group_interp(runs: int) -> None:
    core_bench("interp", runs)
    per_ref: list[tuple[str, float]] = []
    peer_median = None
    previous_n = None
    for label, n in INTERP_SIZES:
        doc, oc_doc = DATA / f"interp_{label}.json", DATA / f"interp_{label}.oc.json"
        velm = Command(f"velm --interpolate interp_{label}.json", [VELM, "--interpolate", str(doc)])
        plain = Command(f"velm interp_{label}.json (no --interpolate)", [VELM, str(doc)])
        rows = [velm, plain]
        skipped = None
        if peer_median is not None and peer_median * n / previous_n > PEER_LIMIT_S:
            skipped = (f"  OmegaConf not run at {label}: projected {peer_median * n / previous_n:.0f} s "
                       f"per run from the previous size (limit {PEER_LIMIT_S:.0f} s, VELM_BENCH_PEER_LIMIT)")
            peer = None
        else:
            peer = Command(f"OmegaConf to_container(resolve=True) {label}",
                           [PY, str(BENCH / "peers.py"), "omegaconf", str(oc_doc)],
                           warmup=peer_median is None or peer_median * n / previous_n < 10)
            rows.append(peer)
        run_commands(rows, runs)

        def us_per_ref(row: Command, n=n) -> str:
            return f"{row.median / n * 1e6:.2f} us"

        print_table(f"== interpolation, {n:,} references ({mb(doc)}) ==", rows, velm,
                    {"per ref": us_per_ref})
        if skipped:
            print(skipped)
        if peer is not None:
            check_same("interp", velm, [(peer, same_json)])
            if not peer.failure and peer.seconds:
                peer_median, previous_n = peer.median, n
        if velm.seconds and plain.seconds:
            per_ref.append((label, (velm.median - plain.median) / n * 1e6))
    if per_ref:
        print("\n  cost of the interpolation pass alone (median with --interpolate minus without), per reference:")
        print("  " + ", ".join(f"{label}: {us:.3f} us" for label, us in per_ref))


def group_startup(runs: int) -> None:
    files = [str(DATA / "small1.json"), str(DATA / "small2.json")]
    velm = Command("velm small1.json small2.json", [VELM, *files])
    rows = [
        velm,
        # The installed script is pip's wrapper, which imports re before calling cli().
        Command("python -m velm small1.json small2.json", [PY, "-m", "velm", *files]),
        Command("python -c pass", [PY, "-c", "pass"]),
        Command("python -c 'import velm'", [PY, "-c", "import velm"]),
        Command("jq -s '" + JQ_MERGE + "'", [shutil.which("jq") or "jq", "-s", JQ_MERGE, *files]),
    ]
    run_commands(rows, max(runs, STARTUP_RUNS))
    print_table(f"== start-up: small1.json ({mb(DATA / 'small1.json')}) + small2.json "
                f"({mb(DATA / 'small2.json')}), {max(runs, STARTUP_RUNS)} runs ==", rows, velm)
    check_same("startup", velm, [(rows[1], same_json), (rows[4], same_as_doubles)])


def group_python(runs: int) -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    check = Command("check", [PY, str(BENCH / "pyapi.py"), "check", "0", str(DATA)], warmup=False)
    run_one(check, timed=False)
    problem = check.failure or json.loads(check.out.read_text())["problem"]
    if problem:
        FAILURES.append(f"python: deep_merge disagrees with its peers: {problem}")
        print(f"  CHECK FAILED: {problem}")

    def measured(label: str, mode: str) -> Command:
        cmd = Command(label, [PY, str(BENCH / "pyapi.py"), mode, str(runs), str(DATA)])
        run_one(cmd, timed=False, rss=True)  # one process; the timings come from its report
        if cmd.failure is None:
            report = json.loads(cmd.out.read_text())
            cmd.seconds, cmd.input_bytes = report["seconds"], report["bytes"]
        return cmd

    def throughput(row: Command) -> str:
        return f"{row.input_bytes / 1e6 / row.median:.1f} MB/s"

    rows = [measured("velm.deep_merge([big.json, over.json])", "velm-json"),
            measured("orjson.loads + merge", "orjson"),
            measured("json.load + merge", "json")]
    print_table("== Python API, JSON pair (in process; peak RSS of the whole process) ==", rows, rows[0],
                {"throughput": throughput}, in_rounds=False)
    rows = [measured("velm.deep_merge([big.toml, over.toml])", "velm-toml"),
            measured("tomllib.load + merge", "tomllib")]
    print_table("== Python API, TOML pair ==", rows, rows[0], {"throughput": throughput}, in_rounds=False)
    rows = [measured("1 thread, 4 calls of deep_merge (JSON pair)", "threads-1"),
            measured("2 threads, 2 calls each", "threads-2")]
    print_table("== deep_merge on threads (the interpreter lock is released while loading and merging) ==",
                rows, rows[0], {"throughput": throughput}, ratio_title="vs 1", in_rounds=False)
    if all(r.seconds for r in rows):
        print(f"  2 threads deliver {rows[0].median / rows[1].median:.2f}x the throughput of 1")


def count_leaves(doc) -> int:
    """Values that are not non-empty objects: what --show-origin writes a line for."""
    count, stack = 0, [doc]
    while stack:
        value = stack.pop()
        if isinstance(value, dict) and value:
            stack.extend(value.values())
        else:
            count += 1
    return count


def group_origins(runs: int) -> None:
    """--show-origin and --explain beside the plain merge of the same pair: what
    tracing origins costs in time and memory."""
    files = [str(DATA / "big.json"), str(DATA / "over.json")]
    velm = Command("velm big.json over.json", [VELM, *files])
    origins = Command("velm --show-origin big.json over.json", [VELM, "--show-origin", *files])
    explain = Command("velm --explain (one path) big.json over.json", [VELM, "--explain", "tenant_0000.yield_0.quota_0.xenon", *files])
    rows = [velm, origins, explain]
    rounds = max(runs, JSON_RUNS)
    run_commands(rows, rounds)
    print_table(f"== origins of big.json + over.json, {rounds} runs ==", rows, velm)
    if velm.failure or origins.failure:
        return
    leaves = count_leaves(load_output(velm))
    lines = origins.out.read_bytes().count(b"\n")
    if lines != leaves:
        FAILURES.append(f"origins: {lines} origin lines for {leaves} leaves")
        print(f"  CHECK FAILED: {lines} origin lines for {leaves} leaves")
    else:
        print(f"  checked: one origin line for each of the {leaves} leaves of velm's output")
    origin_shapes(runs)


def write_origin_shapes() -> dict[str, Path]:
    """The documents whose shape once made origins cost the square of their
    size: written when missing (they are small to make)."""
    files = {name: DATA / f"origins_{name}.json" for name in
             ("chain", "deep", "tiny_a", "tiny_b", "long_keys")}
    if all(f.exists() for f in files.values()):
        return files
    chain = {"c0": {"v": 1}, **{f"c{i}": f"${{c{i - 1}}}" for i in range(1, 40_001)}}
    deep = {"d0": {"n": 1}, **{f"d{i}": {"n": f"${{d{i - 1}}}"} for i in range(1, 998)}}
    tiny_a = {f"o{i}": {"a": i} for i in range(1_000_000)}
    tiny_b = {f"o{i}": {"b": i} for i in range(1_000_000)}
    long_keys = {"".join(chr(97 + (i * 7 + j) % 26) for j in range(10_000 - 4)) + f"{1000 + i}": i
                 for i in range(1000)}
    for name, doc in (("chain", chain), ("deep", deep), ("tiny_a", tiny_a), ("tiny_b", tiny_b),
                      ("long_keys", long_keys)):
        files[name].write_text(json.dumps(doc, indent=1))
    return files


def origin_shapes(runs: int) -> None:
    """Origins on the shapes that once cost the square of their size, each beside
    the normal run of the same inputs (the ratios are the figures to watch:
    within 3x in time and 2x in memory)."""
    f = {name: str(path) for name, path in write_origin_shapes().items()}
    rounds = max(runs, 11)
    for title, plain, traced in [
        ("reference chain of 40,000 links", [VELM, "--interpolate", f["chain"]],
         [VELM, "--interpolate", "--show-origin", f["chain"]]),
        ("object chain 998 deep", [VELM, "--interpolate", f["deep"]],
         [VELM, "--interpolate", "--show-origin", f["deep"]]),
        ("1,000,000 tiny objects in two layers", [VELM, f["tiny_a"], f["tiny_b"]],
         [VELM, "--show-origin", f["tiny_a"], f["tiny_b"]]),
    ]:
        rows = [Command(f"normal: {title}", plain), Command(f"--show-origin: {title}", traced)]
        run_commands(rows, rounds)
        print_table(f"== origins on a {title}, {rounds} runs ==", rows, rows[0])
    missing = "z" * 10_000
    rows = [Command("velm long_keys.json", [VELM, f["long_keys"]]),
            Command("--explain (10k-char path not there)", [VELM, "--explain", missing, f["long_keys"]], status=1)]
    run_commands(rows, rounds)
    print_table(f"== the hint among 1000 keys of 10,000 characters, {rounds} runs ==", rows, rows[0])


def main() -> None:
    parser = argparse.ArgumentParser(description="velm benchmarks")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per command (default 5)")
    parser.add_argument("groups", nargs="*", metavar="GROUP", help=" ".join(GROUPS) + " (default: all)")
    args = parser.parse_args()
    groups = args.groups or GROUPS
    unknown = [g for g in groups if g not in GROUPS]
    if unknown:
        parser.error(f"unknown group {unknown[0]!r}; the groups are {', '.join(GROUPS)}")
    print(f"velm benchmarks: {', '.join(groups)}; {args.runs} timed runs per command, medians shown;"
          f" 'vs velm' is a command's median over velm's (above 1: velm is faster)")
    print(f"machine: {os.cpu_count()} CPUs, Python {sys.version.split()[0]}, jq {jq_version()};"
          f" outputs written to {OUT}")
    for group in groups:
        globals()[f"group_{group}"](args.runs)
    results = DATA / "results.json"
    results.write_text(json.dumps(RESULTS, indent=1))
    print(f"\nall runs written to {results.relative_to(ROOT)}")
    if FAILURES:
        print(f"\noutputs kept in {OUT}")
        print("\nFAILURES:")
        for failure in FAILURES:
            print(f"  {failure}")
        sys.exit(1)
    if not OUT.is_relative_to(ROOT) and "VELM_BENCH_OUT" not in os.environ:
        shutil.rmtree(OUT, ignore_errors=True)  # they hold memory


def jq_version() -> str:
    jq = shutil.which("jq")
    if not jq:
        return "missing"
    return subprocess.run([jq, "--version"], capture_output=True, text=True).stdout.strip()


if __name__ == "__main__":
    main()
