#!/usr/bin/env bash
# The main job: builds the programs and runs the whole pipeline on a music-like test signal made
# on the spot (chords, cymbal-like noise bursts, a sibilant):
#   tessor-mp3 enc: the encoder engine, libmp3lame for the low band, the side stream packed into
#                   each MP3 frame as it comes out (one program, no temporary files)
#   tessor-mp3 dec: libmpg123, each frame's side-stream blocks with its PCM, the decoder engine
# then tessor-compare measures how well the upper band came back and draws the spectrograms.
# Results land in demo-out/. Run as root on a fresh Debian machine, it installs what it needs.
# Give a WAV file as the argument to run the pipeline on it instead.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config sox libsox-fmt-all libmp3lame-dev libmpg123-dev libsndfile1-dev libsoxr-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" = 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSOR_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target tessor-mp3 twinet tessor-compare

out=demo-out
mkdir -p "$out"
in=$out/in.wav
if [ $# -ge 1 ]; then
  sox "$1" -b 16 "$in"
else
  # Eight seconds at 44100 Hz stereo. Four plucked chords of two seconds...
  parts=()
  for chord in "220 277.18 329.63" "196 246.94 293.66" "174.61 220 261.63" "164.81 207.65 246.94"; do
    part=$out/chord${#parts[@]}.wav
    # shellcheck disable=SC2086  # the chord's notes are separate words on purpose
    sox -n -r 44100 -c 2 -b 16 "$part" synth 2 $(printf 'pluck %s ' $chord) gain -n -6
    parts+=("$part")
  done
  sox "${parts[@]}" "$out/chords.wav"
  rm -f -- "${parts[@]}"
  # ... a cymbal-like burst every second, decaying from its sharp onset...
  sox -n -r 44100 -c 2 -b 16 "$out/cymbals.wav" \
    synth 1 whitenoise gain -14 highpass 5000 fade l 0.002 1 0.99 repeat 7 pad 0.4 0
  # ... and a sibilant ("sss") at 3.2 s.
  sox -n -r 44100 -c 2 -b 16 "$out/sibilant.wav" \
    synth 0.35 whitenoise bandpass 8000 5000 fade h 0.06 0.35 0.12 gain -16 pad 3.2 4.45
  sox -m "$out/chords.wav" "$out/cymbals.wav" "$out/sibilant.wav" -b 16 "$in" trim 0 8 gain -n -3
  rm -f -- "$out/chords.wav" "$out/cymbals.wav" "$out/sibilant.wav"
fi

build/tessor-mp3/tessor-mp3 enc "$in" "$out/combined.mp3"
build/tessor-mp3/tessor-mp3 dec "$out/combined.mp3" "$out/full.wav"
build/twinet -inmp3 "$out/combined.mp3" -xts "$out/side.ts"
echo
build/tessor-compare -mp3 "$out/combined.mp3" -ts "$out/side.ts" -png "$out/spectrograms.png" "$in" "$out/full.wav"
echo
echo "input:         $in"
echo "MP3 (plays anywhere, carries the side stream): $out/combined.mp3"
echo "decoded WAV (full band):                       $out/full.wav"
echo "spectrograms (original / low band / rebuilt):  $out/spectrograms.png"
