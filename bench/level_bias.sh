#!/usr/bin/env bash
# How strong the rebuilt upper band comes back on steady signals, through tessor-mp3 enc and dec:
# noise in each side-stream band alone and in all of them at once at three levels, and tones on
# and between the analysis bins at levels spread over a level code's step, 44100 Hz stereo. tessor-compare gives, per band, the mean
# over the audible blocks of the rebuilt block's level less the original's (what the envelope
# error takes); sox gives the same band's energy over the whole clip.
#
#   bench/level_bias.sh [BUILD_DIR] [ENC OPTION...]
# One line per signal: the band it lies in, the mean block difference and the energy difference
# in dB (negative: too weak); then the means per noise band and per tone bin, from which the
# calibration in tessor-mp3/calibration.h comes (measured with it in place: add the means' opposite).
# Needs sox. JOBS (default 3) signals run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
export mp3=$PWD/$build/tessor-mp3/tessor-mp3 compare=$PWD/$build/tessor-compare encOptions="$*"
[ -x "$mp3" ] && [ -x "$compare" ] || { echo "build tessor-mp3 and tessor-compare in $build first" >&2; exit 1; }
work=$(mktemp -d /tmp/level-bias.XXXXXX)
export work
trap 'rm -rf -- "$work"' EXIT

# The band edges of tessor-compare at 44100 Hz: (8 + b) / 32 of the rate.
edge() { echo "$1" | awk '{ printf "%.0f", (8 + $1) * 44100 / 32 }'; }
export -f edge

# One signal: name, band, then sox's synth and effect words.
one() {
  local name=$1 band=$2 dir=$work/$1
  shift 2
  mkdir -p "$dir"
  sox -n -r 44100 -c 2 -b 16 "$dir/o.wav" "$@"
  # shellcheck disable=SC2086
  "$mp3" enc $encOptions "$dir/o.wav" "$dir/o.mp3" >/dev/null 2>&1
  "$mp3" dec "$dir/o.mp3" "$dir/d.wav" >/dev/null 2>&1
  local report block energy low high o d b bands=$band
  [ "$band" = all ] && bands="0 1 2 3 4 5 6"
  report=$("$compare" "$dir/o.wav" "$dir/d.wav")
  for b in $bands; do
    block=$(sed -n "s/^  band $b .*rebuilt \([-+0-9.]*\) dB.*/\1/p" <<<"$report")
    low=$(edge "$b") high=$(edge $((b + 1)))
    o=$(sox "$dir/o.wav" -n remix 1 sinc -n 4095 "$low-$high" stats 2>&1 | sed -n 's/^RMS lev dB *//p')
    d=$(sox "$dir/d.wav" -n remix 1 sinc -n 4095 "$low-$high" stats 2>&1 | sed -n 's/^RMS lev dB *//p')
    energy=$(echo "$d - $o" | bc -l)
    printf '%-22s band %d  block %+6.2f dB  energy %+6.2f dB  (original %s dB)\n' "$name" "$b" "$block" "$energy" "$o"
  done
  rm -rf -- "$dir"
}
export -f one

lines=$work/lines.txt
{
  for vol in 0.5 0.05 0.005; do
    for b in 0 1 2 3 4 5 6; do
      echo "noise-b$b-v$vol $b synth 8 whitenoise sinc -n 4095 $(edge "$b")-$(edge $((b + 1))) vol $vol"
    done
    echo "white-v$vol all synth 8 whitenoise vol $vol"
    echo "pink-v$vol all synth 8 pinknoise vol $vol"
  done
  # Tones on an analysis bin (44100 / 512 Hz apart) and half a bin off it, at levels spread over a
  # level code's 2 dB around -29 and -49 dB, so that the codes' rounding averages out.
  for bin in $(seq 128 143) 149 166 190 230; do
    for off in 0 0.5; do
      f=$(echo "($bin + $off) * 44100 / 512" | bc -l)
      for vol in 0.05 0.005; do
        for step in 0 1 2 3 4; do
          v=$(echo "$vol * e($step * 0.4 / 20 * l(10))" | bc -l)
          printf 'tone-%s%s-v%s-s%d %d synth 8 sine %.2f vol %.6f\n' "$bin" "${off#0}" "$vol" "$step" \
            $(( (bin - 128) / 16 )) "$f" "$v"
        done
      done
    done
  done
} | xargs -P "${JOBS:-3}" -L 1 bash -c 'one "$@"' _ | sort -V >"$lines"
cat "$lines"
echo
echo "Noise bands, white and pink noise at -23 to -63 dB (-43 to -63 dB for pink): mean block and energy difference"
grep -E '^(white|pink)' "$lines" | grep -v 'original -[78]' | awk '
  { n[$3]++; block[$3] += $5; energy[$3] += $8 }
  END { for (b = 0; b < 7; b++) printf "  band %d  block %+6.2f dB  energy %+6.2f dB\n", b, block[b] / n[b], energy[b] / n[b] }'
echo "Tones, -29 to -51 dB: mean block difference per analysis bin, on it and half a bin above"
grep '^tone' "$lines" | awk '
  { split($1, p, "-"); bin = p[2]; half = bin ~ /\./; sub(/\..*/, "", bin); n[bin, half]++; sum[bin, half] += $5; bins[bin] = 1 }
  END { for (b in bins) printf "  bin %s (index %3d)  on %+6.2f dB  half above %+6.2f dB\n", b, b - 128, sum[b, 0] / n[b, 0], sum[b, 1] / n[b, 1] }' | sort -n -k2
