#!/usr/bin/env bash
# The measurement behind tessor-mp3's --kbps mapping, on real recordings from a Debian package:
# the tracker music of pingus-data (rendered by ffmpeg) and its voice samples joined into one clip.
# For every clip and every setting it runs tessor-mp3 enc and dec and tessor-compare, and prints
# one line: the full-band log-spectral distance, the upper band's envelope error, the energy of
# the band 0.17 to 0.25 of the rate and of the gap band 0.227 to 0.25 against the original's, and
# the total bit rate. Plain lame at the same rate and at 128 kbit/s, ffmpeg's AAC and opusenc (when
# installed) are measured the same way, for comparison.
#
#   bench/kbps_sweep.sh [BUILD_DIR] [SETTING...]
# A setting is a total rate (64) or tessor-mp3 options in quotes ("--abr 56 -q 2"); without any,
# the defaults below. Re-run it after a lame update to check the mapping. Needs apt-get, sox,
# ffmpeg, lame, mpg123; the clips go to ${SWEEP_DIR:-/tmp/tessor-sweep}.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
settings=("$@")
[ ${#settings[@]} -gt 0 ] || settings=(40 48 56 64 80 96)
mp3=$build/tessor-mp3/tessor-mp3
compare=$build/tessor-compare
work=${SWEEP_DIR:-/tmp/tessor-sweep}
clipDir=$work/clips
mkdir -p "$clipDir"

clips() {
  if ! ls "$clipDir"/*.wav >/dev/null 2>&1; then
    (cd "$work" && apt-get download pingus-data >/dev/null && dpkg-deb -x pingus-data_*.deb pkg)
    local music=$work/pkg/usr/share/games/pingus/data/music sounds=$work/pkg/usr/share/games/pingus/data/sounds
    # 20 s of each module from its tenth second, at 44100 Hz stereo.
    for m in gd-cancn goin_march pingus-5 sorcerer; do
      ffmpeg -v error -y -ss 10 -t 20 -i "$music/$m.it" -ar 44100 -ac 2 -c:a pcm_s16le "$clipDir/music-$m.wav"
    done
    # The voices one after the other, with a short pause between them.
    local voices=()
    for v in letsgo goodidea ohno oing yipee; do
      [ -f "$sounds/$v.wav" ] && voices+=("$sounds/$v.wav")
    done
    local parts=()
    for v in "${voices[@]}"; do
      sox "$v" -r 44100 -c 2 -b 16 "$work/part-$(basename "$v")" pad 0 0.3
      parts+=("$work/part-$(basename "$v")")
    done
    sox "${parts[@]}" "$work/voices.tmp.wav" && sox "$work/voices.tmp.wav" "$clipDir/speech-voices.wav" repeat 3
    rm -f -- "${parts[@]}" "$work/voices.tmp.wav"
  fi
  ls "$clipDir"/*.wav
}

# One line of figures for the original and a decoded file of the same rate, and the total rate.
figures() {
  local label=$1 original=$2 decoded=$3 bytes=$4
  local seconds report
  seconds=$(soxi -D "$original")
  report=$("$compare" "$original" "$decoded")
  printf '%-34s %-30s LSD %6.2f  upper %5.2f  0.17-0.25 %+6.2f  gap %+6.2f  total %5.1f kbit/s\n' \
    "$(basename "$original" .wav)" "$label" \
    "$(sed -n 's/^full-band log-spectral distance: \([0-9.]*\).*/\1/p' <<<"$report")" \
    "$(sed -n 's/^upper band envelope error: \([0-9.]*\).*/\1/p' <<<"$report")" \
    "$(sed -n 's/^band below .* energy: \([-+0-9.]*\).*/\1/p' <<<"$report")" \
    "$(sed -n 's/^gap band .* energy: \([-+0-9.]*\).*/\1/p' <<<"$report")" \
    "$(echo "$bytes * 8 / $seconds / 1000" | bc -l)"
}

# --no-gap-fill in a setting goes to dec, the other options to enc.
tessor() {
  local clip=$1 setting=$2 options dec=()
  case $setting in *[!0-9]*) options=$setting ;; *) options="--kbps $setting" ;; esac
  case $options in *--no-gap-fill*) dec=(--no-gap-fill) ;; esac
  # shellcheck disable=SC2086  # the options are separate words on purpose
  if ! "$mp3" enc ${options//--no-gap-fill/} "$clip" "$work/t.mp3" >/dev/null 2>&1; then
    echo "$(basename "$clip" .wav): tessor-mp3 enc $options refused" >&2
    return 0
  fi
  "$mp3" dec "${dec[@]}" "$work/t.mp3" "$work/t.wav" >/dev/null 2>&1
  figures "tessor-mp3 $options" "$clip" "$work/t.wav" "$(stat -c %s "$work/t.mp3")"
}

# A peer's encode, decoded and brought back to the original's rate and channels.
peer() {
  local clip=$1 label=$2 file=$3
  sox "$work/p.wav" -r 44100 -c 2 -b 16 "$work/p44.wav"
  figures "$label" "$clip" "$work/p44.wav" "$(stat -c %s "$file")"
}

for clip in $(clips); do
  for s in "${settings[@]}"; do tessor "$clip" "$s"; done
  for rate in 48 56 64 128; do
    lame --quiet --abr "$rate" "$clip" "$work/l.mp3" && mpg123 -q -w "$work/p.wav" "$work/l.mp3"
    peer "$clip" "lame --abr $rate" "$work/l.mp3"
  done
  ffmpeg -v error -y -i "$clip" -c:a aac -b:a 56k "$work/a.m4a" && ffmpeg -v error -y -i "$work/a.m4a" "$work/p.wav"
  peer "$clip" "ffmpeg aac 56k" "$work/a.m4a"
  if command -v opusenc >/dev/null; then
    opusenc --quiet --bitrate 56 "$clip" "$work/o.opus" && opusdec --quiet "$work/o.opus" "$work/p.wav"
    peer "$clip" "opusenc --bitrate 56" "$work/o.opus"
  fi
done
