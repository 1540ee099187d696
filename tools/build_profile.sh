#!/usr/bin/env bash
# Build-time profile of the tree.
#   tools/build_profile.sh report [BUILD_DIR|NINJA_LOG] [N]
#       the wall-clock span, the sum of step times and the N (20) slowest steps of the
#       last build recorded in a Ninja log (default: build/.ninja_log)
#   tools/build_profile.sh run [BUILD_DIR] [CPUS]
#       a clean, timed build and test run as CI runs it, limited to the CPU list CPUS
#       (default 0,1) with ccache off, in BUILD_DIR (default build-profile/, wiped first);
#       then the report. The times land in BUILD_DIR/profile.txt.
#   tools/build_profile.sh ci [REF] [DIR] [CPUS]
#       CI's own run from a clean clone: clones REF (default: the current branch) of this
#       repository into DIR (default /tmp/murmex-ci-<REF>, wiped first) and runs .ci/run
#       there limited to CPUS (default 0,1) with ccache off; then the total time, the
#       count of CTest entries and the 20 slowest steps. .ci/run's output lands in
#       DIR.log, the summary in DIR.txt.
#   tools/build_profile.sh memory PRESET [REF] [DIR]
#       the memory of a clean build of PRESET at its default parallelism: clones REF
#       (default: the current branch) into DIR (default /tmp/murmex-mem-<PRESET>, wiped
#       first) and runs tools/build.sh PRESET there with ccache off, sampling every
#       compiler and linker (tools/build_memory.py); the build's output lands in DIR.log,
#       the summary (the largest units, the build's largest total) in DIR.txt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

report() {
  local log=${1:-$top/build/.ninja_log} n=${2:-20}
  [[ -d "$log" ]] && log=$log/.ninja_log
  # A Ninja log holds several builds. Lines are written as steps finish, so within one
  # build the end times only grow; a build starts where they fall back. Only the last
  # build counts. Steps that share one command (several outputs) are counted once.
  awk -v n="$n" '
    /^#/ { next }
    { start = $1; end = $2
      if (m > 0 && end < prev_end) { split("", seen); m = 0 }
      prev_end = end
      if ($5 in seen) next
      seen[$5] = 1
      m++; s[m] = start; e[m] = end; name[m] = $4 }
    END {
      lo = -1; hi = 0; sum = 0
      for (i = 1; i <= m; i++) {
        if (lo < 0 || s[i] < lo) lo = s[i]
        if (e[i] > hi) hi = e[i]
        sum += e[i] - s[i]
        printf "%.1f\t%s\n", (e[i] - s[i]) / 1000, name[i] > "/dev/stderr"
      }
      printf "steps %d, wall %.1f s, sum of step times %.1f s\n", m, (hi - lo) / 1000, sum / 1000
    }' "$log" 2> >(sort -rn | head -n "$n" | awk -F'\t' '{ printf "%8.1f s  %s\n", $1, $2 }' >&2)
  sleep 0.2
}

run() {
  local dir=${1:-$top/build-profile} cpus=${2:-0,1}
  local ncpu
  ncpu=$(taskset -c "$cpus" nproc)
  rm -rf "$dir"
  mkdir -p "$dir"
  export CCACHE_DISABLE=1
  "$top/tools/bootstrap.sh"
  local t0 t1 t2
  t0=$(date +%s.%N)
  taskset -c "$cpus" cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log"
  taskset -c "$cpus" cmake --build "$dir" -- -k 0 >"$dir/build.log" 2>&1
  t1=$(date +%s.%N)
  local rc=0
  taskset -c "$cpus" ctest --test-dir "$dir" -j"$ncpu" --output-on-failure >"$dir/ctest.log" 2>&1 || rc=$?
  t2=$(date +%s.%N)
  {
    echo "cpus $cpus ($ncpu), ccache off"
    printf 'configure + build %.0f s\n' "$(echo "$t1 - $t0" | bc)"
    printf 'tests %.0f s (ctest exit %d)\n' "$(echo "$t2 - $t1" | bc)" "$rc"
    printf 'total %.0f s\n' "$(echo "$t2 - $t0" | bc)"
    tail -n 3 "$dir/ctest.log" | head -n 1
    ctest --test-dir "$dir" -N | tail -n 1
  } | tee "$dir/profile.txt"
  report "$dir" 20 2>&1 | tee -a "$dir/profile.txt"
  return "$rc"
}

ci() {
  local ref=${1:-$(git -C "$top" branch --show-current)}
  local dir=${2:-/tmp/murmex-ci-${ref//\//-}} cpus=${3:-0,1}
  rm -rf "$dir"
  git clone -q -b "$ref" "$top" "$dir"
  local t0 t1 rc=0
  t0=$(date +%s)
  (cd "$dir" && CCACHE_DISABLE=1 taskset -c "$cpus" .ci/run) >"$dir.log" 2>&1 || rc=$?
  t1=$(date +%s)
  {
    echo "ref $ref ($(git -C "$dir" rev-parse --short HEAD)), cpus $cpus ($(taskset -c "$cpus" nproc)), ccache off"
    grep '^ci: ' "$dir.log" || true
    echo "total $((t1 - t0)) s (.ci/run exit $rc)"
    grep -E '^[0-9]+% tests passed' "$dir.log" || true
    ctest --test-dir "$dir/build" -N | tail -n 1
    report "$dir/build" 20 2>&1
  } | tee "$dir.txt"
  return "$rc"
}

memory() {
  local preset=${1:?preset} ref=${2:-$(git -C "$top" branch --show-current)}
  local dir=${3:-/tmp/murmex-mem-$preset}
  rm -rf "$dir"
  git clone -q -b "$ref" "$top" "$dir"
  local rc=0
  (cd "$dir" && CCACHE_DISABLE=1 python3 tools/build_memory.py "$dir" -- tools/build.sh "$preset") >"$dir.log" 2>&1 ||
    rc=$?
  {
    echo "ref $ref ($(git -C "$dir" rev-parse --short HEAD)), preset $preset, $(nproc) cores, ccache off"
    grep '^build: ' "$dir.log" || true
    grep '^memory: ' "$dir.log" || true
  } | tee "$dir.txt"
  return "$rc"
}

case ${1:-report} in
  report) shift || true; report "$@" ;;
  run) shift; run "$@" ;;
  ci) shift; ci "$@" ;;
  memory) shift; memory "$@" ;;
  *) echo "usage: $0 report [BUILD_DIR|NINJA_LOG] [N] | run [BUILD_DIR] [CPUS] | ci [REF] [DIR] [CPUS]" \
          "| memory PRESET [REF] [DIR]" >&2; exit 2 ;;
esac
