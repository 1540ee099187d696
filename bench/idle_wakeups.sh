#!/usr/bin/env bash
# The shipped program left idle: starts `murmex` on a private X11 server (Xvfb), on a
# headless sway (Wayland, no portal) and with no display, lets it settle, then for
# SECONDS seconds counts its CPU time, its wakeups (the voluntary and involuntary context
# switches of all its threads, from /proc) and the lines its log grew by.
# With --threads it also prints each thread's share: its name, voluntary and involuntary
# switches a second.
#   bench/idle_wakeups.sh [--binary PATH] [--settle S] [--threads] [SECONDS]   (default build/src/murmex, 10 s, 30 s)
set -euo pipefail
binary=build/src/murmex
settle=10
threads=0
while [[ "${1:-}" == --* ]]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --threads) threads=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
seconds=${1:-30}
[[ -x "$binary" ]] || { echo "no $binary: build the tree first" >&2; exit 1; }
binary=$(readlink -f "$binary")
work=$(mktemp -d /tmp/murmex-idle-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# Context switches and CPU ticks of every thread of a process.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'; }
ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
# One line per thread: its id, name, voluntary and involuntary switches.
per_thread() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" -v name="$(cat "$task/comm" 2>/dev/null)" \
      '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2} END {print tid, name, v + 0, n + 0}' \
      "$task/status" 2>/dev/null || true
  done
}

run_case() {
  local name=$1
  shift
  local home="$work/$name"
  mkdir -p "$home/run"
  chmod 0700 "$home/run"
  env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="$home/run" MURMEX_LOCAL_API_PORT=$((20000 + RANDOM % 20000)) \
    "$@" "$binary" > "$home/console.log" 2>&1 &
  local pid=$!
  sleep "$settle"
  kill -0 "$pid" 2>/dev/null || { echo "$name: murmex exited early"; tail -5 "$home/console.log"; return; }
  local lines0 switches0 ticks0 lines1 switches1 ticks1
  lines0=$(wc -l < "$home/console.log")
  switches0=$(switches "$pid")
  ticks0=$(ticks "$pid")
  (( threads )) && per_thread "$pid" > "$home/threads0"
  sleep "$seconds"
  (( threads )) && per_thread "$pid" > "$home/threads1"
  lines1=$(wc -l < "$home/console.log")
  switches1=$(switches "$pid")
  ticks1=$(ticks "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  local hz
  hz=$(getconf CLK_TCK)
  awk -v n="$name" -v s="$seconds" -v w=$((switches1 - switches0)) -v t=$((ticks1 - ticks0)) -v hz="$hz" \
      -v l=$((lines1 - lines0)) \
      'BEGIN {printf "%-10s wakeups %6.1f/s  cpu %6.3f s in %d s  log +%d lines\n", n, w / s, t / hz, s, l}'
  if (( threads )); then
    # Threads that switched in the window, busiest first (a thread that came or went
    # counts from zero).
    awk -v s="$seconds" 'NR == FNR {v0[$1] = $(NF - 1); n0[$1] = $NF; next}
      {name = $2; for (i = 3; i < NF - 1; ++i) name = name " " $i
       v = ($(NF - 1) - v0[$1]) / s; n = ($NF - n0[$1]) / s
       if (v + n > 0) printf "  %6.1f/s  %-16s (thread %s: voluntary %.1f/s, involuntary %.1f/s)\n", v + n, name, $1, v, n}' \
      "$home/threads0" "$home/threads1" | sort -rn
  fi
}

# X11: a private Xvfb.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$work/display" 2>/dev/null &
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
run_case x11 DISPLAY=":$(cat "$work/display")"

# Wayland: a headless sway, no portal, no X server.
# sway refuses to run as root: as root it runs as nobody.
mkdir -p "$work/sway-run" && chmod 0700 "$work/sway-run"
as_user=()
if [[ $(id -u) == 0 ]]; then
  chmod 0755 "$work"
  chown nobody "$work/sway-run"
  as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi
env XDG_RUNTIME_DIR="$work/sway-run" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  "${as_user[@]}" sway --config /dev/null > "$work/sway.log" 2>&1 &
for _ in $(seq 100); do ls "$work/sway-run"/wayland-* > /dev/null 2>&1 && break; sleep 0.1; done
socket=$(basename "$(ls "$work/sway-run"/wayland-[0-9] 2>/dev/null | head -1)")
if [[ -n "$socket" ]]; then
  run_case wayland WAYLAND_DISPLAY="$work/sway-run/$socket"
else
  echo "wayland: sway did not start"
fi

# No display at all.
run_case headless
