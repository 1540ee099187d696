#!/usr/bin/env python3
"""Runs every hot-path benchmark on the product build and prints one table: each figure,
its peer (or its goal where the figure has no peer), the ratio and whether the goal is met.

Rows:
  - the processing chain's transforms, resampler, noise suppressor and echo canceller
    against FFTW and speexdsp (audio-processing/compare.py, same program and run);
  - the hook bridge's whole process for a non-approval event against spawning /bin/true
    (kivo_hook_bridge_bench), median and 95th percentile;
  - the streaming chat parse of the generated 1 MiB stream (kivo_llm_stream_bench);
  - `murmex` start to every start-up service settled (murmex_startup.py);
  - the loopback API's POST /rpc/system/info under wrk with 8 connections
    (local_api/load_system_info.sh against a running `murmex`), with its RSS.

Usage: bench/run_all.py [--build build] [--only REGEX] [--repetitions 5] [--api-seconds 10]
                        [--sse2]
The figures come from the build tree given (by default build/, the `default` preset that
the README's run command builds: RelWithDebInfo, -O2 with debug information); the header
says which flags it was built with and the load average. Every row is the median of
--repetitions runs (5). wrk runs on cores 0 to 3 (taskset, a thread per core), as the
load generator of the API row, and `murmex` on the other cores this script may use; pin this script
elsewhere on a shared machine. --sse2 sets MURMEX_SIMD=sse2 for every program, which
keeps the processing chain's vector loops at SSE2's four lanes.
"""
import argparse
import importlib.util
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Table:
    def __init__(self):
        self.rows = []

    # lower: smaller figures are better. goal_ratio bounds ours / peer; goal_value bounds
    # the figure itself when there is no peer.
    def add(self, name, ours, peer=None, goal_ratio=None, goal_value=None, lower=True, unit=""):
        ratio = ours / peer if ours is not None and peer else None
        met = None
        if ours is not None:
            if goal_ratio is not None and ratio is not None:
                met = ratio <= goal_ratio
            elif goal_value is not None:
                met = ours <= goal_value if lower else ours >= goal_value
        self.rows.append((name, ours, peer, ratio, goal_ratio, goal_value, lower, met))
        print(self.format(self.rows[-1]), flush=True)

    @staticmethod
    def header():
        return f"{'path':48} {'ours':>11} {'peer':>11} {'ratio':>6} {'goal':>11} {'met':>4}"

    @staticmethod
    def format(row):
        name, ours, peer, ratio, goal_ratio, goal_value, lower, met = row
        num = lambda v: "?" if v is None else (f"{v:,.0f}" if abs(v) >= 100 else f"{v:,.2f}")
        if goal_ratio is not None:
            goal = f"<= {goal_ratio:.2f}x"
        elif goal_value is not None:
            goal = ("<= " if lower else ">= ") + num(goal_value)
        else:
            goal = "-"
        return (f"{name:48} {num(ours):>11} {num(peer) if peer else '-':>11} "
                f"{(f'{ratio:.2f}' if ratio is not None else '-'):>6} {goal:>11} "
                f"{'-' if met is None else ('yes' if met else 'NO'):>4}")


def build_flags(build):
    cache = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^([A-Za-z_]+):[A-Z]+=(.*)$", line.strip())
            if m:
                cache[m.group(1)] = m.group(2)
    kind = cache.get("CMAKE_BUILD_TYPE", "?")
    flags = cache.get(f"CMAKE_CXX_FLAGS_{kind.upper()}", "?")
    return kind, flags


WRK_CORES = {0, 1, 2, 3}


def median(values):
    values = sorted(v for v in values if v is not None)
    return values[len(values) // 2] if values else None


def load_average():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def google_bench(exe, flt, extra=()):
    out = subprocess.run([exe, f"--benchmark_filter={flt}", "--benchmark_format=json", *extra],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)["benchmarks"]


def dsp_rows(table, build, only, repetitions):
    compare = load("compare", "audio-processing/compare.py")
    rows = [r for r in compare.ROWS if only.search(r[0])]
    by_program = {}
    for r in rows:
        by_program.setdefault(r[1], set()).update((r[2], r[3]))
    medians = {}
    for program, cases in by_program.items():
        medians.update(compare.run(build, program, sorted(cases), repetitions))
    for name, _, ours, peer, goal in rows:
        table.add(name, medians.get(ours), medians.get(peer), goal_ratio=goal)


def bridge_rows(table, build, repetitions):
    exe = os.path.join(build, "bench", "agents", "bridge", "kivo_hook_bridge_bench")
    runs = google_bench(exe, "BM_BridgeStopEventVsTrue", [f"--benchmark_repetitions={repetitions}",
                                                         "--benchmark_report_aggregates_only=true"])
    b = next((r for r in runs if r.get("aggregate_name") == "median"), runs[0])
    table.add("hook bridge stop event vs /bin/true, median us", b["bridge_median_us"], b["true_median_us"],
              goal_ratio=1.3)
    table.add("hook bridge stop event vs /bin/true, p95 us", b["bridge_p95_us"], b["true_p95_us"])


def stream_rows(table, build, repetitions):
    exe = os.path.join(build, "bench", "voice", "llm", "kivo_llm_stream_bench")
    runs = google_bench(exe, "BM_ParseSse", ["--benchmark_min_time=0.2", f"--benchmark_repetitions={repetitions}",
                                             "--benchmark_report_aggregates_only=true"])
    for b in (r for r in runs if r.get("aggregate_name") == "median"):
        chunk = b["run_name"].split("/")[-1]
        table.add(f"stream chat parse 1 MiB, {int(chunk) // 1024} KiB chunks, MB/s", b["bytes_per_second"] / 1e6,
                  goal_value=500, lower=False)


def startup_rows(table, build, runs):
    startup = load("murmex_startup", "murmex_startup.py")
    murmex = os.path.join(build, "src", "murmex")
    settled, hooks = [], []
    for _ in range(runs):
        at, hook, _count = startup.one_run(murmex, False)
        settled.append(at * 1000)
        if hook is not None:
            hooks.append(hook * 1000)
    table.add("murmex start to services settled, median ms", median(settled), goal_value=100)
    if hooks:
        table.add("murmex start to hook socket ready, median ms", median(hooks))


def murmex_cores():
    """The cores this script may use but wrk's, for `murmex` under the API's load."""
    cores = os.sched_getaffinity(0) - WRK_CORES or set(range(os.cpu_count() or 1)) - WRK_CORES
    if not cores:
        # Sharing wrk's cores would measure the two taking turns, not the server.
        raise RuntimeError(f"no core left for murmex beside wrk's cores {sorted(WRK_CORES)}")
    return cores


def api_rows(table, build, seconds, repetitions):
    rps, p99, rss_before, rss_after = [], [], [], []
    for repetition in range(repetitions):
        load = load_average()
        r, p, rss = api_run(build, seconds)
        rps.append(r)
        p99.append(p)
        # Each repetition with its load: the tail moves with whatever else runs on the cores.
        print(f"  api repetition {repetition + 1}: {r} req/s, p99 {p} ms, load average {load} before", flush=True)
        if len(rss) == 2:
            rss_before.append(rss[0])
            rss_after.append(rss[1])
    table.add("local API POST /rpc/system/info, 8 conn, req/s", median(rps), goal_value=100000, lower=False)
    table.add("local API POST /rpc/system/info, p99 ms", median(p99), goal_value=1.0)
    if rss_before:
        table.add("local API murmex RSS after / before load, kB", median(rss_after), median(rss_before))


def api_run(build, seconds):
    murmex = os.path.join(build, "src", "murmex")
    home = tempfile.mkdtemp(prefix="murmex-api-")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "MURMEX_LOCAL_API_PORT": str(port), "MURMEX_LOG_LEVEL": "warn"}
    if "MURMEX_SIMD" in os.environ:
        env["MURMEX_SIMD"] = os.environ["MURMEX_SIMD"]
    cores = murmex_cores()
    proc = subprocess.Popen([murmex], env=env, cwd=home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    token = os.path.join(home, ".config", "com.murmex.app", "local-api.token")
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(token) or os.path.getsize(token) == 0:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("murmex wrote no API token")
            time.sleep(0.05)
        script_env = dict(os.environ, MURMEX_LOCAL_API_TOKEN_FILE=token)
        # wrk on cores 0 to 3; murmex on the others.
        out = subprocess.run(["taskset", "-c", ",".join(map(str, sorted(WRK_CORES))), os.path.join(HERE, "local_api", "load_system_info.sh"),
                              f"http://127.0.0.1:{port}", str(seconds), "8", str(proc.pid)],
                             capture_output=True, text=True, env=script_env, check=True).stdout
    finally:
        load("murmex_startup", "murmex_startup.py").stop(proc)
        shutil.rmtree(home, ignore_errors=True)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    rss = re.findall(r"rss (?:before|after): (\d+) kB", out)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    return (float(rps.group(1)) if rps else None,
            float(p99.group(1)) * scale[p99.group(2)] if p99 else None,
            [float(v) for v in rss])


def main():
    top = os.path.dirname(HERE)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(top, "build"))
    parser.add_argument("--only", default=".", help="regex over the group names: dsp, bridge, stream, startup, api")
    parser.add_argument("--repetitions", type=int, default=5, help="runs per row; each row is their median")
    parser.add_argument("--api-seconds", type=int, default=10)
    parser.add_argument("--sse2", action="store_true", help="MURMEX_SIMD=sse2: the 4-lane SSE2 vector loops")
    args = parser.parse_args()
    if args.sse2:
        os.environ["MURMEX_SIMD"] = "sse2"
    build = os.path.abspath(args.build)
    only = re.compile(args.only)
    kind, flags = build_flags(build)
    lanes = "SSE2 (MURMEX_SIMD=sse2)" if os.environ.get("MURMEX_SIMD") == "sse2" else "widest the CPU has"
    print(f"build {build}: {kind} ({flags}); {os.cpu_count()} cores, load average {load_average()}; "
          f"vector loops {lanes}; medians of {args.repetitions}; {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
    table = Table()
    print(Table.header(), flush=True)
    groups = [("dsp", lambda: dsp_rows(table, build, re.compile("."), args.repetitions)),
              ("bridge", lambda: bridge_rows(table, build, args.repetitions)),
              ("stream", lambda: stream_rows(table, build, args.repetitions)),
              ("startup", lambda: startup_rows(table, build, args.repetitions)),
              ("api", lambda: api_rows(table, build, args.api_seconds, args.repetitions))]
    failed = []
    for name, run in groups:
        if not only.search(name):
            continue
        try:
            run()
        except (OSError, RuntimeError, subprocess.CalledProcessError, ValueError, KeyError) as error:
            failed.append(name)
            print(f"{name}: not measured: {error}", file=sys.stderr, flush=True)
    print()
    print(f"load average at the end {load_average()}")
    print(Table.header())
    for row in table.rows:
        print(Table.format(row))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
