#!/usr/bin/env python3
"""Times the processing chain's hot paths side by side with their peers and prints one
table: ours, the peer, and the ratio (ours / peer, lower is better).

Usage: bench/audio-processing/compare.py [build-dir] [name-regex] [repetitions (5)]

Each benchmark program runs once with every case of the table, the cases interleaved in
random order and repeated, so ours and the peer share the same machine load; the figure
is the median CPU time per iteration over the repetitions. Our vector loops run at the
processor's widest lanes; MURMEX_SIMD=sse2 in the environment keeps them at SSE2's four
(same results). Run it under
`taskset -c <cores>` on a shared machine. For figures that do not move with the load,
see instruction_counts.py next to this script.
"""
import json
import os
import re
import subprocess
import sys

# (row name, program, our case, peer case, goal: largest ratio ours / peer)
RESAMPLER_PAIRS = [(0, "16->48"), (1, "48->16"), (2, "44.1->32")]
ROWS = [
    ("PackedFft real 480 canonical, ns", "tambrel_numeric_bench",
     "BM_PackedFftReal/n:480/ordered:1", "BM_FftwReal/480", 1.0),
    ("PackedFft real 512 internal, ns", "tambrel_numeric_bench",
     "BM_PackedFftReal/n:512/ordered:0", "BM_FftwReal/512", 1.0),
    ("Fft4g 256, ns", "tambrel_numeric_bench", "BM_Fft4g/256", "BM_FftwReal/256", 1.2),
    ("fixed 128-point transform, ns", "tambrel_numeric_bench",
     "BM_Fft128", "BM_FftwReal/128", 1.3),
] + [
    row
    for pair, rates in RESAMPLER_PAIRS
    for row in (
        (f"resampler {rates} kHz per 10 ms, ns", "tambrel_numeric_bench",
         f"BM_Resample_Tambrel/pair:{pair}", f"BM_Resample_SpeexDefault/pair:{pair}", 1.0),
        (f"resampler {rates} kHz vs soxr HQ, ns", "tambrel_numeric_bench",
         f"BM_Resample_Tambrel/pair:{pair}", f"BM_Resample_SoxrHQ/pair:{pair}", 1.5),
    )
] + [
    ("noise suppressor level 2 per 10 ms, ns", "tambrel_chain_bench",
     "BM_NoiseSuppressorLevel2/0/0", "BM_SpeexPreprocess/0/0", 0.6),
    ("echo canceller 16 kHz mono per 10 ms, ns", "tambrel_aec_bench",
     "BM_EchoCanceller3_16kMono", "BM_SpeexEcho250ms_16kMono", 0.8),
]

PROGRAM_DIRS = {
    "tambrel_numeric_bench": "bench/audio-processing",
    "tambrel_chain_bench": "bench/audio-processing/chain",
    "tambrel_aec_bench": "bench/audio-processing/aec",
}


def run(build, program, cases, repetitions):
    exe = os.path.join(build, PROGRAM_DIRS[program], program)
    pattern = "^(" + "|".join(re.escape(c) for c in cases) + ")$"
    out = subprocess.run(
        [exe, f"--benchmark_filter={pattern}", f"--benchmark_repetitions={repetitions}",
         "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.05",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
        capture_output=True, text=True, check=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            medians[b["run_name"]] = b["cpu_time"] * scale
    return medians


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    pick = re.compile(sys.argv[2] if len(sys.argv) > 2 else ".")
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    rows = [r for r in ROWS if pick.search(r[0])]
    by_program = {}
    for r in rows:
        by_program.setdefault(r[1], set()).update((r[2], r[3]))
    medians = {}
    for program, cases in by_program.items():
        medians.update(run(build, program, sorted(cases), repetitions))
    print(f"{'path':42} {'ours':>10} {'peer':>10} {'ratio':>6} {'goal':>6}")
    for name, _, ours, peer, goal in rows:
        a, b = medians.get(ours), medians.get(peer)
        ratio = f"{a / b:.2f}" if a and b else "?"
        fmt = lambda v: f"{v:,.0f}" if v else "?"
        print(f"{name:42} {fmt(a):>10} {fmt(b):>10} {ratio:>6} {goal:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
