#!/usr/bin/env bash
# Dictation on an X11 desktop through the shipped program: runs the desktop dictation test
# (build/src/murmex_desktop_dictation_test: Xvfb with openbox, a private PulseAudio, the
# scripted account and recognition services) with PRESSES presses per case and prints
# its figures: for a tone played from the key-down, how much of its start was lost and
# the audio sent against the press's length; for a tone played from the moment recording starts, the samples of it
# lost and when its first audio and the first audio at all reached the recognition
# server after "Recording started" (each stage of the audio start with it), and the
# release-to-text time of each target window (p50) with the share of each step in it (the
# commit and final, the hand-over to delivery, the activation and its settle, the paste up
# to the clipboard's restore, the rest to the text at the target); with the agent peers at hand (npm,
# root: build/src/murmex_desktop_claude_test) also that of the real Claude Code in a tmux
# pane, from the release until claude has sent the words to its model as the user's
# message.
#   bench/desktop_dictation.sh [--build DIR] [PRESSES]   (default build/, 10 presses)
set -euo pipefail
build=build
if [[ "${1:-}" == "--build" ]]; then
  build=$2
  shift 2
fi
presses=${1:-10}
test_binary="$build/src/murmex_desktop_dictation_test"
[[ -x "$test_binary" ]] || { echo "no $test_binary: build the tree first" >&2; exit 1; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $presses presses per case"
MURMEX_ROAD_PRESSES=$presses "$test_binary" --gtest_brief=1 2>/dev/null |
  grep -E '^(press |  [ +-]|  steps |tone:|key-down tone|release-to-text)'
claude_binary="$build/src/murmex_desktop_claude_test"
if [[ -x "$claude_binary" ]]; then
  MURMEX_ROAD_PRESSES=$presses "$claude_binary" --gtest_brief=1 2>/dev/null | grep -E '^(release-to-text|.*SKIPPED)' || true
fi
