#!/usr/bin/env bash
# The main job: builds both programs and runs the whole pipeline on a generated test signal:
#   tessor (encode) -> lame (low band) -> twinet (side stream into the MP3) -> mpg123 -> tessor -d
# Results land in demo-out/. Run as root on a fresh Debian machine, it installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make sox libsox-fmt-all lame mpg123)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" = 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSOR_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target tessor twinet

out=demo-out
mkdir -p "$out"
# Ten seconds of music-like stereo: two tones with a glide, pink noise and a beat.
sox -n -r 44100 -c 2 -b 16 "$out/in.wav" \
  synth 10 sine 440 sine 14000-12000 pinknoise tremolo 2 60 gain -n -3
build/tessor "$out/in.wav" "$out/low.wav" "$out/side.ts"
lame --quiet -t -b 48 "$out/low.wav" "$out/low.mp3"
build/twinet -ints "$out/side.ts" -inmp3 "$out/low.mp3" -of "$out/combined.mp3"
mpg123 -q -w "$out/decoded.wav" "$out/combined.mp3"
build/tessor -d "$out/decoded.wav" "$out/full.wav" "$out/side.ts"
echo "full-band result: $out/full.wav"
