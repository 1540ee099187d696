#!/bin/sh
# Makes the echo fixtures: far-end speech and a near-end talker (another voice) spoken
# by espeak-ng, two generated room responses (a direct path after 120 ms or 200 ms and
# an exponentially decaying tail), and the far end played through each room. All
# 16 kHz mono signed 16-bit raw; rooms.txt lists each room's delay in milliseconds.
# The programs that read them build the capture signal (echo, near end, noise).
# Usage: tools/make_echo_fixtures.sh <output directory>
set -eu

out=${1:?usage: make_echo_fixtures.sh <output directory>}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

raw="-r 16000 -c 1 -b 16 -e signed-integer -t raw"

speak() {  # speak <voice> <speed> <pitch> <file> <text>
  espeak-ng -v "$1" -s "$2" -p "$3" -w "$tmp/$4.wav" "$5"
  sox -D "$tmp/$4.wav" -r 16000 -c 1 -b 16 "$tmp/$4.16k.wav"
}

# Far end: a remote talker, about 15 s of continuous speech.
speak en-us 160 45 far "The build finished without errors, but three of the integration tests \
timed out on the second runner. I restarted them with more memory and they passed. \
Could you look at the logs from last night and check whether the cache was cold? \
If it was, we should warm it before the nightly job starts, and maybe move the job \
one hour later so it does not collide with the backups."
sox -D "$tmp/far.16k.wav" "$tmp/far.wav" norm -6
sox -D "$tmp/far.wav" $raw "$out/far.raw"

# Near end: the local talker, another voice, about 6 s.
speak en-gb+f3 150 70 near "Yes, I saw that. The second runner has been slow all week, \
so I will open a ticket with the infrastructure team today."
sox -D "$tmp/near.16k.wav" "$tmp/near.wav" norm -9
sox -D "$tmp/near.wav" $raw "$out/near.raw"

# Room responses: direct path of gain 0.5 after the delay, then 150 ms of decaying
# noise (time constant 40 ms, Park-Miller generator so every run gives the same
# room). sox's fir effect advances its output by (taps - 1) / 2 samples, so the
# response is preceded by as many zeros as it has taps minus one, which leaves the
# convolution causal with the delay intact.
room() {  # room <delay ms> <seed> <coefficient file>
  awk -v delay_ms="$1" -v seed="$2" 'BEGIN {
    d = delay_ms * 16; tail = 2400; tau = 640; x = seed;
    n = d + 1 + tail;
    for (i = 0; i < n - 1; i++) print 0;
    for (i = 0; i < d; i++) print 0;
    print 0.5;
    for (i = 1; i <= tail; i++) {
      x = (x * 16807) % 2147483647;
      r = 2 * x / 2147483647 - 1;
      printf "%.9f\n", 0.025 * exp(-i / tau) * r;
    }
  }' > "$3"
}
room 120 12345 "$tmp/room_a.txt"
room 200 54321 "$tmp/room_b.txt"
sox -D $raw "$out/far.raw" $raw "$out/echo_a.raw" fir "$tmp/room_a.txt"
sox -D $raw "$out/far.raw" $raw "$out/echo_b.raw" fir "$tmp/room_b.txt"
printf 'a 120\nb 200\n' > "$out/rooms.txt"
