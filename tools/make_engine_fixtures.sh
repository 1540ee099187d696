#!/bin/sh
# Makes the audio engine's fixtures: one utterance spoken by espeak-ng and a 1 kHz tone
# made by sox, as WAV files at 48 kHz stereo, 44.1 kHz mono and 16 kHz mono (16-bit),
# plus the utterance at 24 kHz mono for playback and at 96 kHz mono for capture.
# Usage: tools/make_engine_fixtures.sh <output directory>
set -eu

out=${1:?usage: make_engine_fixtures.sh <output directory>}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

espeak-ng -v en-us -s 160 -p 50 -w "$tmp/speech.wav" \
  "Open the build log and show me the first failing test."
# One master at 48 kHz, padded with a quarter second of silence, then the variants.
sox "$tmp/speech.wav" -r 48000 -c 1 -b 16 "$tmp/master.wav" pad 0.25 0.25 norm -3
sox "$tmp/master.wav" -c 2 "$out/speech_48k_stereo.wav"
sox "$tmp/master.wav" -r 44100 "$out/speech_44k1_mono.wav"
sox "$tmp/master.wav" -r 16000 "$out/speech_16k_mono.wav"
sox "$tmp/master.wav" -r 24000 "$out/speech_24k_mono.wav"
sox "$tmp/master.wav" -r 96000 "$out/speech_96k_mono.wav"

# A 1 kHz sine at half scale, two seconds.
sox -n -r 48000 -c 2 -b 16 "$out/tone1k_48k_stereo.wav" synth 2 sine 1000 vol 0.5
sox -n -r 44100 -c 1 -b 16 "$out/tone1k_44k1_mono.wav" synth 2 sine 1000 vol 0.5
sox -n -r 16000 -c 1 -b 16 "$out/tone1k_16k_mono.wav" synth 2 sine 1000 vol 0.5
