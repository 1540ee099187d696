#!/usr/bin/env python3
"""Instructions per call of the processing chain's hot paths and of their peers, counted
by callgrind: one run per benchmark, so a loaded machine does not move the figures.

Usage: bench/audio-processing/instruction_counts.py [build-dir] [name-regex]

Each row runs one Google Benchmark case under `valgrind --tool=callgrind` and divides the
inclusive instruction count of the function named in the row by the number of calls
callgrind saw. Ours and the peer come from two runs of the same benchmark program.
FFTW picks its plan by timing (FFTW_MEASURE), also under valgrind, so its counts can
differ from run to run by the plan it chose.
"""
import os
import re
import subprocess
import sys
import tempfile

# (row name, benchmark program, our case, our functions, peer case, peer function). Our
# figure is the sum over the functions listed with "+" (each per call); "|" lists names
# of which the first found counts.
ROWS = [
    ("PackedFft real 480 (canonical)", "tambrel_numeric_bench",
     "BM_PackedFftReal/n:480/ordered:1", "PackedFft::transform_forward|PackedFft::forward", "BM_FftwReal/480", "fftwf_execute"),
    ("PackedFft real 512 (internal)", "tambrel_numeric_bench",
     "BM_PackedFftReal/n:512/ordered:0", "PackedFft::transform_forward|PackedFft::forward", "BM_FftwReal/512", "fftwf_execute"),
    ("Fft4g 256", "tambrel_numeric_bench",
     "BM_Fft4g/256", "Fft4g::rdft", "BM_FftwReal/256", "fftwf_execute"),
    ("fixed 128-point transform", "tambrel_numeric_bench",
     "BM_Fft128", "fft128::forward", "BM_FftwReal/128", "fftwf_execute"),
    ("resampler 16->48 kHz, 10 ms", "tambrel_numeric_bench",
     "BM_Resample_Tambrel/pair:0", "PushSincResampler::resample",
     "BM_Resample_SpeexDefault/pair:0", "speex_resampler_process_float"),
    ("noise suppressor level 2, 10 ms", "tambrel_chain_bench",
     "BM_NoiseSuppressorLevel2/0/0", "NoiseSuppressor::analyze+NoiseSuppressor::process(",
     "BM_SpeexPreprocess/0/0", "speex_preprocess_run"),
    ("echo canceller 16 kHz mono, 10 ms", "tambrel_aec_bench",
     "BM_EchoCanceller3_16kMono", "EchoCanceller3::process_capture",
     "BM_SpeexEcho250ms_16kMono", "speex_echo_cancellation"),
]

PROGRAM_DIRS = {
    "tambrel_numeric_bench": "bench/audio-processing",
    "tambrel_chain_bench": "bench/audio-processing/chain",
    "tambrel_aec_bench": "bench/audio-processing/aec",
}


def per_call(out_file, func):
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--tree=caller", out_file],
                          capture_output=True, text=True, check=True).stdout.splitlines()
    best = None
    for i, line in enumerate(text):
        if "*" not in line or func not in line or not re.match(r"\s*[\d,]+ ", line):
            continue
        ir = int(line.split()[0].replace(",", ""))
        calls = 0
        j = i - 1
        while j >= 0 and "<" in text[j]:
            m = re.search(r"\((\d[\d,]*)x\)", text[j])
            if m:
                calls += int(m.group(1).replace(",", ""))
            j -= 1
        if calls and (best is None or ir > best[0]):
            best = (ir, calls)
    return None if best is None else best[0] / best[1]


def count(build, program, case, funcs):
    exe = os.path.join(build, PROGRAM_DIRS[program], program)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", exe,
                        f"--benchmark_filter=^{re.escape(case)}$", "--benchmark_min_time=0.2"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        total = 0.0
        for part in funcs.split("+"):
            value = None
            for name in part.split("|"):
                value = per_call(out, name)
                if value is not None:
                    break
            if value is None:
                return None
            total += value
        return total


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    pick = re.compile(sys.argv[2] if len(sys.argv) > 2 else ".")
    print(f"{'path':36} {'ours Ir/call':>13} {'peer Ir/call':>13} {'ratio':>7}")
    for name, program, case, func, peer_case, peer_func in ROWS:
        if not pick.search(name):
            continue
        ours = count(build, program, case, func)
        peer = count(build, program, peer_case, peer_func)
        ratio = f"{ours / peer:.2f}" if ours and peer else "?"
        fmt = lambda v: f"{v:,.0f}" if v else "?"
        print(f"{name:36} {fmt(ours):>13} {fmt(peer):>13} {ratio:>7}", flush=True)


if __name__ == "__main__":
    main()
