#!/bin/sh
# Makes the keyboard microphone's fixtures: one utterance spoken by espeak-ng at 16 kHz
# (the original), the same resampled by sox to the keyboard's 15625 Hz, that recording
# encoded by sox as an IMA ADPCM WAV file, and sox's own decoding of it as raw 16-bit
# little-endian PCM (the independent reference for our decoder).
# Usage: tools/make_keyboard_mic_fixtures.sh <output directory>
set -eu

out=${1:?usage: make_keyboard_mic_fixtures.sh <output directory>}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

espeak-ng -v en-us -s 165 -p 45 -w "$tmp/speech.wav" \
  "Run the keyboard tests again and tell me which packet failed."
sox "$tmp/speech.wav" -r 16000 -c 1 -b 16 "$out/speech_16k.wav" pad 0.2 0.2 norm -3
sox "$out/speech_16k.wav" -r 15625 "$out/speech_15625.wav"
sox "$out/speech_15625.wav" -e ima-adpcm "$out/speech_15625_ima.wav"
sox "$out/speech_15625_ima.wav" -t raw -e signed-integer -b 16 -L "$out/speech_15625_ima_decoded.raw"
