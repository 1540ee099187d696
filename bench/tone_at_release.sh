#!/usr/bin/env bash
# A tone played right up to the key's release, and another sound after it, through each
# audio host: the system microphone of the shipped program (build/src/
# murmex_desktop_dictation_test: Xvfb, a private PulseAudio fed at the pace of real
# time, the scripted recognition service) and the keyboard microphone over a scripted
# BlueZ (build/src/app_lib_modules_test). Prints, per run, how much of the tone's end
# the recognition server never got, when its last sample arrived there against the
# release, and how much of the sound after it still got in.
#   bench/tone_at_release.sh [--build DIR] [RUNS]   (default build/, 5 runs per host)
set -euo pipefail
build=build
if [[ "${1:-}" == "--build" ]]; then
  build=$2
  shift 2
fi
runs=${1:-5}
road="$build/src/murmex_desktop_dictation_test"
modules="$build/src/app_lib_modules_test"
for binary in "$road" "$modules"; do
  [[ -x "$binary" ]] || { echo "no $binary: build the tree first" >&2; exit 1; }
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs per host"
MURMEX_ROAD_PRESSES=$runs "$road" --gtest_brief=1 --gtest_filter='*AToneUpToTheRelease*' 2>/dev/null |
  grep -E '^(tone at release|.*(FAILED|SKIPPED))' || true
echo "the microphone a null sink's monitor, the sounds played into the sink:"
MURMEX_ROAD_MICROPHONE=monitor MURMEX_ROAD_PRESSES=$runs "$road" --gtest_brief=1 --gtest_filter='*AToneUpToTheRelease*' \
  2>/dev/null | grep -E '^(tone at release|.*(FAILED|SKIPPED))' || true
"$modules" --gtest_brief=1 --gtest_filter='BluezKeyboardVoiceTest.AToneUpToTheStop*' --gtest_repeat="$runs" 2>/dev/null |
  grep -E '^(tone at release|.*(FAILED|SKIPPED))' || true
