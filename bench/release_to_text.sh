#!/usr/bin/env bash
# Release to text through the shipped program, target by target: the desktop dictation
# test's target case (Xvfb with openbox, the scripted recognition service answering at
# once) for a window that names its pid, one that does not, a Tk entry and a default
# xterm, and,
# with the agent peers at hand (build/src/murmex_desktop_claude_test), the real Claude
# Code in a tmux pane. Prints the p50 and the range of each over PRESSES presses with the
# share of each delivery step (bench/desktop_dictation.sh prints the audio figures too).
# The text's arrival is seen to the millisecond: the xterm's line file is looked for every
# millisecond, and Claude Code's is the prompt its own hook reports submitted (the model's
# request, later, is printed beside it). The scripted service answers at once: its
# messages go out unbatched, so the close after its last result is not held back.
#   bench/release_to_text.sh [--build DIR] [PRESSES]   (default build/, 3 presses)
set -euo pipefail
build=build
if [[ "${1:-}" == "--build" ]]; then
  build=$2
  shift 2
fi
presses=${1:-3}
test_binary="$build/src/murmex_desktop_dictation_test"
[[ -x "$test_binary" ]] || { echo "no $test_binary: build the tree first" >&2; exit 1; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $presses presses per target"
MURMEX_ROAD_PRESSES=$presses "$test_binary" --gtest_brief=1 \
  --gtest_filter='DesktopTargets.TheTextLandsInWindowsWithAndWithoutAPidAndWithEnterInADefaultXterm' 2>/dev/null |
  grep -E '^(release-to-text|  steps )' || true
claude_binary="$build/src/murmex_desktop_claude_test"
if [[ -x "$claude_binary" ]]; then
  MURMEX_ROAD_PRESSES=$presses "$claude_binary" --gtest_brief=1 2>/dev/null | grep -E '^(release-to-text|.*SKIPPED)' || true
fi
