#!/usr/bin/env bash
# Load run against the local API's system.info from a second process on loopback.
# Uses wrk when installed (Debian package "wrk"), else a bounded loop of curl.
# Usage: load_system_info.sh BASE_URL [SECONDS] [CONNECTIONS] [PID_TO_WATCH]
# wrk runs one thread per core it may use (taskset), at most one per connection, so the
# load generator is not what bounds the figure.
# The run's token comes from MURMEX_LOCAL_API_TOKEN_FILE (default: local-api.token in
# murmex's configuration directory; local_api_serve prints the path of its own); it is
# handed to wrk and curl through a script and a header file, never on a command line.
# validate_openapi.mjs checks a saved /openapi.json with an OpenAPI 3.1 validator from npm.
# Prints requests per second, p99 latency, and the watched process's RSS before and after.
set -euo pipefail
base_url=${1:?base url, e.g. http://127.0.0.1:17831}
seconds=${2:-10}
connections=${3:-8}
pid=${4:-}
case "$base_url" in
  http://127.0.0.1:*|http://localhost:*) ;;
  *) echo "refusing a non-loopback target: $base_url" >&2; exit 2 ;;
esac
token_file=${MURMEX_LOCAL_API_TOKEN_FILE:-${XDG_CONFIG_HOME:-$HOME/.config}/com.murmex.app/local-api.token}
token=$(cat "$token_file")
out=$(mktemp)
header=$(mktemp)
script=$(mktemp --suffix=.lua)
trap 'rm -f "$out" "$header" "$script"' EXIT
printf 'Authorization: Bearer %s\n' "$token" >"$header"
# wrk loads its script once per thread, so it must be a file that reads the same every
# time (a pipe on standard input gives the second reader nothing: requests without the
# token, every one a fast 401). mktemp makes it 0600.
printf 'wrk.method = "POST"\nwrk.headers["Authorization"] = "Bearer %s"\n' "$token" >"$script"
# A refused token would make every request a fast 401: check one call first.
status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H @"$header" "$base_url/rpc/system/info")
[ "$status" = 200 ] || { echo "system.info answered $status with the token of $token_file" >&2; exit 1; }
rss() { [ -n "$pid" ] && awk '/VmRSS/ {print $2 " kB"}' "/proc/$pid/status" || echo "n/a"; }
echo "rss before: $(rss)"
if command -v wrk >/dev/null; then
  threads=$(nproc)
  [ "$threads" -le "$connections" ] || threads=$connections
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$script" "$base_url/rpc/system/info" | tee "$out"
  # Refused requests are answered fast and would count as served ones.
  if grep -q "Non-2xx or 3xx responses" "$out"; then
    echo "some requests were not answered 200: the figures above do not count" >&2
    exit 1
  fi
else
  deadline=$(( $(date +%s) + seconds ))
  count=0
  while [ "$(date +%s)" -lt "$deadline" ] && [ "$count" -lt 200000 ]; do
    curl -s -o /dev/null -w '%{time_total}\n' -X POST -H @"$header" "$base_url/rpc/system/info" >>"$out"
    count=$((count + 1))
  done
  sort -n "$out" | awk -v s="$seconds" '{a[NR]=$1} END {
    printf "requests: %d  req/s: %.0f  p50: %.2f ms  p99: %.2f ms\n", NR, NR/s, a[int(NR*0.5)]*1000, a[int(NR*0.99)]*1000 }'
fi
echo "rss after: $(rss)"
