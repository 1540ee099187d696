#!/usr/bin/env bash
# Usage scanner against `ccusage daily` (npm) on the same generated log tree.
#   tools/bench_usage_vs_ccusage.sh BUILD_DIR [TREE_DIR] [SIZE_MIB] [FILES]
# Generates the tree when missing (tools/gen_agent_logs.py), installs ccusage into a
# private npm prefix, times both on the Claude part (ccusage reads Claude Code logs
# only), runs the scanner benchmark and prints the ratio of the full-scan times.
set -euo pipefail
build=${1:?build dir}
tree=${2:-/tmp/murmex-usage-tree}
size=${3:-1024}
files=${4:-4000}
here=$(cd "$(dirname "$0")" && pwd)
bench=$(find "$build" -name kivo_tovik_usage_scan_bench -type f | head -1)
[ -x "$bench" ] || { echo "kivo_tovik_usage_scan_bench not built in $build" >&2; exit 1; }
[ -d "$tree/.claude" ] || python3 "$here/gen_agent_logs.py" "$tree" --size-mib "$size" --files "$files"
# 17.2.1 is the last release that runs as plain JavaScript; later ones need a native
# package the registry does not carry for linux-x64.
prefix=${CCUSAGE_PREFIX:-/tmp/murmex-ccusage-17}
[ -x "$prefix/node_modules/.bin/ccusage" ] || npm install --prefix "$prefix" --no-audit --no-fund ccusage@17.2.1 >/dev/null
claude_bytes=$(du -sb "$tree/.claude" | cut -f1)

start=$(date +%s.%N)
CLAUDE_CONFIG_DIR="$tree/.claude" "$prefix/node_modules/.bin/ccusage" daily --offline --json > /tmp/murmex-ccusage-daily.json
end=$(date +%s.%N)
cc_s=$(echo "$end - $start" | bc -l)

out=$(MURMEX_USAGE_BENCH_TREE="$tree" "$bench" --benchmark_filter='BM_FullScanClaudeOnly' \
      --benchmark_min_time=0.01 --benchmark_format=json)
ours_ms=$(echo "$out" | python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"])')
ours_s=$(echo "$ours_ms / 1000" | bc -l)
printf 'claude logs: %d bytes\n' "$claude_bytes"
printf 'ccusage daily: %.2f s, %.1f MB/s\n' "$cc_s" "$(echo "$claude_bytes / $cc_s / 1000000" | bc -l)"
printf 'usage scanner full scan: %.2f s, %.1f MB/s\n' "$ours_s" "$(echo "$claude_bytes / $ours_s / 1000000" | bc -l)"
printf 'ratio (ccusage time / scanner time): %.1f\n' "$(echo "$cc_s / $ours_s" | bc -l)"
MURMEX_USAGE_BENCH_TREE="$tree" "$bench" --benchmark_filter='BM_FullScan/|BM_IncrementalScanAfterAppends|BM_UnchangedRescan' \
  --benchmark_min_time=0.01
