#!/usr/bin/env bash
# Runs one fuzz target under libFuzzer for a while and prints what it did.
# Usage: fuzz/run.sh TARGET SECONDS        (TARGET: hook_frame, url, ...; see fuzz/targets)
# Builds the fuzz preset's target first (build-fuzz/), makes its seed corpus from the
# tests' fixtures, and keeps the corpus it grows in build-fuzz/fuzz/corpus/TARGET.
# Findings (crash-*, leak-*, timeout-*, oom-*) land in build-fuzz/fuzz/findings/.
# FUZZ_CPUS (default 2-7) pins the run, at the lowest priority; FUZZ_JOBS=N runs N
# fuzzing processes at once; FUZZ_NO_BUILD=1 runs the target as it was last built.
# The longest input is the target's own (fuzz/max_len.sh). fuzz/run_all.sh runs every
# target to a number of inputs. FUZZ_TIMEOUT (default 120) is the seconds of wall time
# one input may take (the run has the lowest priority; on a busy machine it waits).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -ne 2 ]]; then
  echo "usage: fuzz/run.sh TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
cd "$top"
if ! command -v clang++-16 >/dev/null || ! ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz/run.sh: installing clang-16 and libclang-rt-16-dev" >&2
  apt-get install -y --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
fi
export CCACHE_BASEDIR="$top"
# Several runs may start at once: one build at a time in the tree.
mkdir -p build-fuzz
[[ -n "${FUZZ_NO_BUILD:-}" && -x "build-fuzz/fuzz/fuzz_$target" ]] || (
  flock 9
  [[ -f build-fuzz/build.ninja ]] || cmake --preset fuzz >/dev/null
  cmake --build build-fuzz --target "fuzz_$target" >/dev/null
) 9>build-fuzz/.build.lock
out=build-fuzz/fuzz
python3 fuzz/make_seeds.py --root "$top" --out "$out/seeds" "$target" >/dev/null
mkdir -p "$out/corpus/$target" "$out/findings"
log="$out/$target.log"
jobs=()
if [[ -n "${FUZZ_JOBS:-}" ]]; then jobs=(-fork="$FUZZ_JOBS"); fi
set +e
nice -n 19 taskset -c "${FUZZ_CPUS:-2-7}" "$out/fuzz_$target" "${jobs[@]}" -max_total_time="$seconds" -print_final_stats=1 \
  -timeout="${FUZZ_TIMEOUT:-120}" -rss_limit_mb=2048 -max_len="$(fuzz/max_len.sh "$target")" -artifact_prefix="$out/findings/$target-" \
  "$out/corpus/$target" "$out/seeds/$target" >"$log" 2>&1
status=$?
set -e
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
if [[ -z "$runs" ]]; then  # fork mode prints no final stats: the last status line
  runs=$(grep -oE '#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
  rate=$(grep -oE 'exec/s: [0-9]+' "$log" | tail -1 | grep -o '[0-9]*$' || true)
fi
findings=$(find "$out/findings" -name "$target-*" | wc -l)
printf '%s: %s s, %s inputs, %s exec/s, coverage %s edges (%s features), %s findings, exit %s (log %s)\n' \
  "$target" "$seconds" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$findings" "$status" "$log"
exit "$status"
