#!/usr/bin/env bash
# Whole-process timing of our commands next to the tools our users already run, in one run:
# medians of repeated runs (wall and CPU time), real-time factors, the target ratios and peak memory.
#
#   bench/compare.sh [seconds of audio, default 600] [runs, default 7] [parallel inputs, default: cores]
#
# TESSOR_BUILD=dir times the programs of another build directory (say, a copy of the last one).
#
# Needs a Release build in build-release/ (made here when missing), sox, lame, mpg123 and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
runs=${2:-7}
bin=${TESSOR_BUILD:-build-release}  # another build directory: TESSOR_BUILD=dir
if [ ! -x "$bin/tessor" ] || [ ! -x "$bin/twinet" ]; then
  cmake -S . -B "$bin" -DCMAKE_BUILD_TYPE=Release -DTESSOR_TESTS=OFF >/dev/null
  cmake --build "$bin" -j "$(nproc)" --target tessor twinet >/dev/null
fi
for tool in sox lame mpg123 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
music() {  # music-like stereo at 44100 Hz: a chord with a glide, pink noise, a beat
  sox -n -r 44100 -c 2 -b 16 "$1" synth "$2" sine 220 sine 277 sine 330 sine 9000-15000 pinknoise \
    tremolo 3 70 gain -n -3
}
music "$work/in.wav" "$secs"
music "$work/short.wav" 60
"$bin/tessor" "$work/in.wav" "$work/low.wav" "$work/side.ts" >/dev/null 2>&1
lame --quiet -t -b 48 "$work/low.wav" "$work/low.mp3"
mpg123 -q -w "$work/dec.wav" "$work/low.mp3"
# Full-rate coding: the low band keeps the input rate; its MP3 at 64 kbit/s (lame would take it
# down to 24000 Hz at that rate, which the decoder would double: --resample keeps it).
"$bin/tessor" -b 3 "$work/in.wav" "$work/lowf.wav" "$work/sidef.ts" >/dev/null 2>&1
lame --quiet -t -b 64 --resample 44.1 "$work/lowf.wav" "$work/lowf.mp3"
mpg123 -q -w "$work/decf.wav" "$work/lowf.mp3"

# measure NAME CMD...: runs CMD $runs times, records median wall, median user+sys and peak resident size.
# Times come from bash's own clock in milliseconds (GNU time prints hundredths, too coarse for a
# run of some 60 ms); GNU time inside it reports the peak resident size.
declare -A wall cpu mem
measure() {
  local name=$1; shift
  local w=() c=() m=() e u s k
  for ((i = 0; i < runs; i++)); do
    { TIMEFORMAT='%3R %3U %3S'; time /usr/bin/time -f '%M' -o "$work/m" "$@" >/dev/null 2>&1; } 2>"$work/t"
    read -r e u s <"$work/t"
    read -r k <"$work/m"
    w+=("$e"); c+=("$(echo "$u + $s" | bc -l)"); m+=("$k")
  done
  wall[$name]=$(printf '%s\n' "${w[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  cpu[$name]=$(printf '%s\n' "${c[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  mem[$name]=$(printf '%s\n' "${m[@]}" | sort -g | tail -1)
  printf '%-24s wall %7.3f s  cpu %7.3f s  x%7.1f real time  peak %6.1f MiB\n' "$name" \
    "${wall[$name]}" "${cpu[$name]}" "$(echo "$secs / (${wall[$name]} + 0.0001)" | bc -l)" \
    "$(echo "${mem[$name]} / 1024" | bc -l)"
}

echo "== $secs s of 44100 Hz stereo, median of $runs runs"
measure "sox copy" sox "$work/in.wav" "$work/copy.wav"
measure "sox -r 32000" sox "$work/in.wav" -r 32000 "$work/r32.wav"
measure "lame -b 48" lame --quiet -b 48 "$work/low.wav" "$work/lame.mp3"
measure "mpg123 -w" mpg123 -q -w "$work/dec2.wav" "$work/low.mp3"
measure "mpg123 -t" mpg123 -q -t "$work/low.mp3"
measure "tessor" "$bin/tessor" "$work/in.wav" "$work/low2.wav" "$work/side2.ts"
measure "tessor -r" "$bin/tessor" -r "$work/in.wav" "$work/low3.wav" "$work/side3.ts"
measure "tessor -d" "$bin/tessor" -d "$work/dec.wav" "$work/full.wav" "$work/side.ts"
measure "mpg123 -w (full rate)" mpg123 -q -w "$work/decf2.wav" "$work/lowf.mp3"
measure "tessor -d (full rate)" "$bin/tessor" -d "$work/decf.wav" "$work/fullf.wav" "$work/sidef.ts"
measure "twinet" "$bin/twinet" -ints "$work/side.ts" -inmp3 "$work/low.mp3" -of "$work/comb.mp3"
measure "tessor (60 s)" "$bin/tessor" "$work/short.wav" "$work/low4.wav" "$work/side4.ts"

ratio() {  # ratio NAME A B LIMIT (of CPU medians)
  local r; r=$(echo "${cpu[$2]} / (${cpu[$3]} + 0.0001)" | bc -l)
  printf '%-44s %6.3f  (aim <= %s)  %s\n' "$1" "$r" "$4" "$(echo "$r <= $4" | bc -l | sed 's/1/ok/;s/0/MISSED/')"
}
echo "== ratios of CPU medians"
ratio "tessor / lame -b 48" "tessor" "lame -b 48" 0.2
ratio "tessor / sox copy" "tessor" "sox copy" 3
ratio "tessor -r / sox -r 32000" "tessor -r" "sox -r 32000" 1.0
ratio "tessor -d / mpg123 -w" "tessor -d" "mpg123 -w" 1.0
ratio "tessor -d / mpg123 -w (full rate)" "tessor -d (full rate)" "mpg123 -w (full rate)" 1.0
ratio "twinet / mpg123 -t" "twinet" "mpg123 -t" 0.25
echo "== peak memory (target <= 6 MiB each, same for 60 s and $secs s)"
for n in "tessor" "tessor (60 s)" "tessor -r" "tessor -d" "twinet"; do
  printf '%-22s %6.1f MiB\n' "$n" "$(echo "${mem[$n]} / 1024" | bc -l)"
done

cores=${3:-$(nproc)}
# The long input's encode, that many at once against one. Inputs and outputs lie in memory
# (/dev/shm where it can be written) so that the disk's write-back of N low bands does not decide.
par=$work
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  par=$(mktemp -d /dev/shm/compare.XXXXXX)
  trap 'rm -rf "$work" "$par"' EXIT
fi
echo "== $cores inputs on $cores cores against one ($secs s each, files in $(dirname "$par/x"))"
cp "$work/in.wav" "$par/p.wav"
measure "one" "$bin/tessor" "$par/p.wav" "$par/p0.low.wav" "$par/p0.ts"
measure "$cores at once" sh -c "seq 0 $((cores - 1)) | \
  xargs -P $cores -I{} '$bin/tessor' '$par/p.wav' '$par/p{}.low.wav' '$par/p{}.ts'"
printf 'ratio of wall medians %.3f (target <= 1.15)\n' "$(echo "${wall[$cores at once]} / ${wall[one]}" | bc -l)"
