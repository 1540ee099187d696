#!/usr/bin/env bash
# How long the system microphone's capture takes to be ready on a PulseAudio server, as
# the voice host opens it (build/bench/voice/audio/capture_open_probe): a private
# pulseaudio (no configuration files, no session bus) whose default source is a pipe
# source fed at the pace of real time, as a live microphone delivers (an idle null sink's
# monitor delivers a new recorder's first audio up to a second late: see
# docs/decisions/app_main.md). With
# --server ADDRESS the probe measures that server instead (PipeWire's PulseAudio service,
# for one: --server unix:$XDG_RUNTIME_DIR/pulse/native).
#   bench/capture_open.sh [--build DIR] [--server ADDRESS] [RUNS [IDLE_MS]]
#   (default build/, 5 runs; IDLE_MS: each stream stays open and stopped that long first)
set -euo pipefail
build=build
server=
while [[ "${1:-}" == --* ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
runs=${1:-5}
idle=${2:-0}
probe="$build/bench/voice/audio/capture_open_probe"
[[ -x "$probe" ]] || { echo "no $probe: build the tree first" >&2; exit 1; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs"
if [[ -z "$server" ]]; then
  dir=$(mktemp -d)
  feeder=
  trap 'kill $feeder "$pa" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
  env -i HOME="$dir" XDG_RUNTIME_DIR="$dir" PATH=/usr/bin:/bin \
    pulseaudio --daemonize=no -n --exit-idle-time=-1 --disable-shm=yes --log-target=stderr --log-level=error \
    "--load=module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
    "--load=module-null-sink sink_name=probe rate=48000" \
    "--load=module-pipe-source source_name=probe_microphone file=$dir/microphone format=s16le rate=48000 channels=1" \
    2>"$dir/pulse.log" &
  pa=$!
  for _ in $(seq 100); do [[ -p "$dir/microphone" ]] && break; sleep 0.1; done
  # 10 ms of silence every 10 ms, at most 30 ms ahead of real time.
  python3 -c '
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY)
chunk = bytes(960)
start = time.monotonic(); n = 0
while True:
    ahead = start + n * 0.01 - time.monotonic()
    if ahead > 0.03:
        time.sleep(0.002); continue
    if ahead < -0.1:
        start = time.monotonic() - n * 0.01
    os.write(fd, chunk); n += 1
' "$dir/microphone" &
  feeder=$!
  server="unix:$dir/native"
  for _ in $(seq 100); do
    if env -i HOME="$dir" PULSE_SERVER="$server" pactl set-default-source probe_microphone 2>/dev/null; then break; fi
    sleep 0.1
  done
fi
echo "server: $(env -i HOME="${dir:-$HOME}" PULSE_SERVER="$server" pactl info 2>/dev/null | sed -n 's/^Server Name: //p')"
env -i HOME="${dir:-$HOME}" PULSE_SERVER="$server" PATH=/usr/bin:/bin MURMEX_LOG_LEVEL=error "$probe" "$runs" "$idle"
