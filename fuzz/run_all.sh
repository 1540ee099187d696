#!/usr/bin/env bash
# Runs fuzz targets one after the other, each to INPUTS inputs or SECONDS seconds,
# whichever comes first, and prints one table row per target.
# Usage: fuzz/run_all.sh INPUTS SECONDS [TARGET...]     (no TARGET: every target)
# Each target runs as FUZZ_PROCS (default 6) libFuzzer processes at once, each taking
# its share of INPUTS, all growing the one corpus build-fuzz/fuzz/corpus/TARGET (they
# reload it, so each finds what the others found). The processes float over FUZZ_CPUS
# (default 2-7) at the lowest priority. Inputs are summed over the processes, exec/s is
# the sum of their rates, coverage the best any process reached. Findings land in
# build-fuzz/fuzz/findings/, logs in build-fuzz/fuzz/logs/, the rows are appended to
# build-fuzz/fuzz/table.txt. FUZZ_NO_BUILD=1 runs the targets as last built.
# FUZZ_TIMEOUT (default 120) is the seconds of wall time one input may take: at the
# lowest priority on a busy machine an input that needs 0.2 s of CPU can wait 30 s.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -lt 2 ]]; then
  echo "usage: fuzz/run_all.sh INPUTS SECONDS [TARGET...]" >&2
  exit 2
fi
inputs=$1
seconds=$2
shift 2
cd "$top"
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for f in fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
procs=${FUZZ_PROCS:-6}
cpus=${FUZZ_CPUS:-2-7}
out=build-fuzz/fuzz
export CCACHE_BASEDIR="$top"
if [[ -z "${FUZZ_NO_BUILD:-}" ]]; then
  [[ -f build-fuzz/build.ninja ]] || cmake --preset fuzz >/dev/null
  nice -n 19 taskset -c "$cpus" cmake --build build-fuzz --target fuzz_all -j4 >/dev/null
fi
mkdir -p "$out/findings" "$out/logs"
per_proc=$(((inputs + procs - 1) / procs))
header=$(printf '%-22s %9s %11s %7s %6s %7s %s' target exec/s inputs seconds cov ft findings)
echo "$header"
for target in "${targets[@]}"; do
  python3 fuzz/make_seeds.py --root "$top" --out "$out/seeds" "$target" >/dev/null
  mkdir -p "$out/corpus/$target"
  max_len=$(fuzz/max_len.sh "$target")
  before=$(find "$out/findings" -name "$target-*" | wc -l)
  start=$(date +%s)
  pids=()
  for ((k = 0; k < procs; k++)); do
    nice -n 19 taskset -c "$cpus" "$out/fuzz_$target" -runs="$per_proc" -max_total_time="$seconds" \
      -print_final_stats=1 -timeout="${FUZZ_TIMEOUT:-120}" -rss_limit_mb=2048 -max_len="$max_len" \
      -artifact_prefix="$out/findings/$target-" "$out/corpus/$target" "$out/seeds/$target" \
      >"$out/logs/$target.$k.log" 2>&1 &
    pids+=($!)
  done
  status=0
  for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
  elapsed=$(($(date +%s) - start))
  runs=0 rate=0 cov=0 ft=0
  for ((k = 0; k < procs; k++)); do
    log="$out/logs/$target.$k.log"
    r=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
    if [[ -z "$r" ]]; then  # stopped by a finding: its last status line
      r=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
    fi
    e=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
    c=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
    f=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
    runs=$((runs + ${r:-0}))
    rate=$((rate + ${e:-0}))
    ((${c:-0} > cov)) && cov=$c
    ((${f:-0} > ft)) && ft=$f
  done
  found=$(($(find "$out/findings" -name "$target-*" | wc -l) - before))
  row=$(printf '%-22s %9s %11s %7s %6s %7s %s' "$target" "$rate" "$runs" "$elapsed" "$cov" "$ft" "$found")
  [[ $status -ne 0 ]] && row+=" (exit $status, logs $out/logs/$target.*.log)"
  echo "$row"
  echo "$(date -u +%FT%TZ) max_len=$max_len $row" >>"$out/table.txt"
done
