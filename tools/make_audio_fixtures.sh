#!/bin/sh
# Makes the noise-suppression listening fixtures: clean speech spoken by espeak-ng
# and white, pink and babble noise of the same length, all 16 kHz mono signed
# 16-bit raw. The mixing at a chosen SNR is done by the programs that read them.
# Usage: tools/make_audio_fixtures.sh <output directory>
set -eu

out=${1:?usage: make_audio_fixtures.sh <output directory>}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

raw="-r 16000 -c 1 -b 16 -e signed-integer -t raw"

speak() {  # speak <voice> <speed> <pitch> <file> <text>
  espeak-ng -v "$1" -s "$2" -p "$3" -w "$tmp/$4.wav" "$5"
  sox "$tmp/$4.wav" -r 16000 -c 1 -b 16 "$tmp/$4.16k.wav"
}

# Clean speech: two sentences with a pause, padded with half a second of silence.
speak en-us 150 50 speech "Please open the settings file and add a new entry for the build server. \
Then run the tests again and tell me which ones still fail."
sox "$tmp/speech.16k.wav" "$tmp/clean.wav" pad 0.5 0.5 norm -6
sox "$tmp/clean.wav" $raw "$out/clean.raw"
seconds=$(soxi -D "$tmp/clean.wav")

# Babble: four other talkers, overlapped and looped to the speech length.
speak en-gb 170 30 b1 "The meeting moved to Thursday afternoon because the room was booked."
speak en-us 140 70 b2 "We should order more paper for the printer before the end of the month."
speak en-gb-scotland 160 40 b3 "Nobody knows where the spare keys for the car park have gone."
speak en-029 180 60 b4 "Lunch is on the second floor today, and there is cake for everyone."
for i in 1 2 3 4; do
  sox "$tmp/b$i.16k.wav" "$tmp/b$i.long.wav" repeat 3 trim 0."$i" "$seconds"
done
sox -m "$tmp/b1.long.wav" "$tmp/b2.long.wav" "$tmp/b3.long.wav" "$tmp/b4.long.wav" \
  "$tmp/babble.wav" norm -6
sox "$tmp/babble.wav" $raw "$out/babble.raw"

# Stationary noises, repeatable (-R) so the fixtures are the same on every run.
sox -R -n $raw "$out/white.raw" synth "$seconds" whitenoise vol 0.3
sox -R -n $raw "$out/pink.raw" synth "$seconds" pinknoise vol 0.3
