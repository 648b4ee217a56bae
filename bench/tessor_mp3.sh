#!/usr/bin/env bash
# CPU time of tessor-mp3 against the tools a user would run instead, on the same music-like input:
#   tessor-mp3 enc in.wav  against  lame -b 128 in.wav        (aim: a ratio of 0.5 or less)
#   tessor-mp3 dec x.mp3   against  mpg123 -w of the 128 kbit/s MP3   (aim: 1.0 or less)
# with the median user+system time of repeated runs, and the peak resident size of enc and dec for
# a short and a long input (which must be about the same: both stream in fixed memory).
#
#   bench/tessor_mp3.sh [seconds of audio, default 300] [runs, default 5]
#
# TESSOR_BUILD=dir times the program of another build directory (default build-release/, made
# here when missing). Needs sox, lame, mpg123, bc and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-300}
runs=${2:-5}
bin=${TESSOR_BUILD:-build-release}
program=$bin/tessor-mp3/tessor-mp3
if [ ! -x "$program" ]; then
  cmake -S . -B "$bin" -DCMAKE_BUILD_TYPE=Release -DTESSOR_TESTS=OFF >/dev/null
  cmake --build "$bin" -j 2 --target tessor-mp3 >/dev/null
fi
for tool in sox lame mpg123 bc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "tessor_mp3.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
music() {  # music-like stereo at 44100 Hz: a chord, a glide in the upper band, pink noise, a beat
  sox -n -r 44100 -c 2 -b 16 "$1" synth "$2" sine 220 sine 277 sine 330 sine 9000-15000 pinknoise \
    tremolo 3 70 gain -n -3
}
music "$work/in.wav" "$secs"
music "$work/short.wav" 60
lame --quiet -b 128 "$work/in.wav" "$work/128.mp3"
"$program" enc "$work/in.wav" "$work/combined.mp3" >/dev/null

# measure NAME CMD...: median user+system seconds over $runs runs, and the largest peak resident
# size in KiB.
declare -A cpu mem
measure() {
  local name=$1; shift
  local c=() m=() u s k
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%U %S %M' -o "$work/t" "$@" >/dev/null 2>&1
    read -r u s k <"$work/t"
    c+=("$(echo "$u + $s" | bc -l)"); m+=("$k")
  done
  cpu[$name]=$(printf '%s\n' "${c[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  mem[$name]=$(printf '%s\n' "${m[@]}" | sort -g | tail -1)
  printf '%-24s cpu %8.3f s  peak %7.1f MiB\n' "$name" "${cpu[$name]}" "$(echo "${mem[$name]} / 1024" | bc -l)"
}

echo "== $secs s of 44100 Hz stereo, median of $runs runs"
measure "lame -b 128" lame --quiet -b 128 "$work/in.wav" "$work/l.mp3"
measure "tessor-mp3 enc" "$program" enc "$work/in.wav" "$work/e.mp3"
measure "mpg123 -w (128 kbit/s)" mpg123 -q -w "$work/d.wav" "$work/128.mp3"
measure "tessor-mp3 dec" "$program" dec "$work/combined.mp3" "$work/f.wav"
runs=1
measure "tessor-mp3 enc (60 s)" "$program" enc "$work/short.wav" "$work/s.mp3"
measure "tessor-mp3 dec (60 s)" "$program" dec "$work/s.mp3" "$work/s.wav"
echo
printf 'enc / lame -b 128:   %.3f (aim <= 0.5)\n' "$(echo "${cpu[tessor-mp3 enc]} / ${cpu[lame -b 128]}" | bc -l)"
printf 'dec / mpg123 -w:     %.3f (aim <= 1.0)\n' "$(echo "${cpu[tessor-mp3 dec]} / ${cpu[mpg123 -w (128 kbit/s)]}" | bc -l)"
printf 'peak memory, %d s against 60 s: enc %.2f, dec %.2f\n' "$secs" \
  "$(echo "${mem[tessor-mp3 enc]} / ${mem[tessor-mp3 enc (60 s)]}" | bc -l)" \
  "$(echo "${mem[tessor-mp3 dec]} / ${mem[tessor-mp3 dec (60 s)]}" | bc -l)"
