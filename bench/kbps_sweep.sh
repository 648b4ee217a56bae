#!/usr/bin/env bash
# The measurement behind tessor-mp3's --kbps mapping (tessor-mp3/kbpsmap.h), on real recordings
# from a Debian package: the tracker music of pingus-data (rendered by ffmpeg) and its voice
# samples joined into one clip.
#
# For every total rate N it tries libmp3lame settings for the low band, each on every clip through
# tessor-mp3 enc, dec and tessor-compare. The candidates keep every frame at or under the largest
# half-rate MP3 rate C at or under N - 8 (room for the side stream, 3 to 7 kbit/s on music), so
# that no input can take the total far over N:
#   first  CBR at C, ABR at C and VBR (-V 0, 4, 9) whose frames stop at C;
#   then   the best of those with -q 0, 2, 5, 7 and with -m s (stereo instead of joint stereo).
# The best setting of a total has the lowest full-band log-spectral distance, averaged over the
# clips, among those whose total stays at or under N + 0.5 kbit/s on every clip. For reference
# (never chosen) it also measures CBR one rate above C and the ABR target N - 4 that --kbps once
# used, which may land over N, and --kbps N itself, to check tessor-mp3/kbpsmap.h against the
# choice. Plain lame at N and at 128 kbit/s, ffmpeg's AAC at 56 and opusenc at 56 (when installed)
# are measured the same way, for comparison.
#
#   bench/kbps_sweep.sh [BUILD_DIR] [TOTAL...]      (default totals: 40 48 56 64 80 96)
# Prints one line per clip and setting (distance, upper band envelope error, the energy of the
# band 0.17 to 0.25 of the rate and of the gap band 0.227 to 0.25 against the original's, total
# rate), then the best setting per total and a table of the best against the peers. JOBS (default
# 3) settings run at once; the clips stay in ${SWEEP_DIR:-/tmp/tessor-sweep}/clips between runs.
# Needs apt-get, dpkg-deb, sox, ffmpeg, lame, mpg123, bc.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
totals=("$@")
[ ${#totals[@]} -gt 0 ] || totals=(40 48 56 64 80 96)
jobs=${JOBS:-3}
export mp3=$PWD/$build/tessor-mp3/tessor-mp3 compare=$PWD/$build/tessor-compare
export work=${SWEEP_DIR:-/tmp/tessor-sweep}
clipDir=$work/clips
mkdir -p "$clipDir"
[ -x "$mp3" ] && [ -x "$compare" ] || { echo "build tessor-mp3 and tessor-compare in $build first" >&2; exit 1; }

clips() {
  if ! ls "$clipDir"/*.wav >/dev/null 2>&1; then
    (cd "$work" && { ls pingus-data_*.deb >/dev/null 2>&1 || apt-get download pingus-data >/dev/null; } &&
      dpkg-deb -x pingus-data_*.deb pkg)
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

# One result line, tab-separated: clip, setting, distance, upper band error, band 0.17-0.25,
# gap band, total kbit/s.
figures() {
  local label=$1 original=$2 decoded=$3 bytes=$4
  local seconds report
  seconds=$(soxi -D "$original")
  report=$("$compare" "$original" "$decoded")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%.1f\n' "$(basename "$original" .wav)" "$label" \
    "$(sed -n 's/^full-band log-spectral distance: \([0-9.]*\).*/\1/p' <<<"$report")" \
    "$(sed -n 's/^upper band envelope error: \([0-9.]*\).*/\1/p' <<<"$report")" \
    "$(sed -n 's/^band below .* energy: \([-+0-9.]*\).*/\1/p' <<<"$report")" \
    "$(sed -n 's/^gap band .* energy: \([-+0-9.]*\).*/\1/p' <<<"$report")" \
    "$(echo "$bytes * 8 / $seconds / 1000" | bc -l)"
}

# One job: a clip through tessor-mp3 at a setting (its enc options), or through a peer ("lame
# --abr N", "aac N", "opus N"), in a scratch folder of its own.
measure() {
  local clip=$1 setting=$2 dir
  dir=$(mktemp -d "$work/job.XXXXXX")
  case $setting in
    lame*) lame --quiet ${setting#lame } "$clip" "$dir/o.mp3" && mpg123 -q -w "$dir/p.wav" "$dir/o.mp3" ;;
    aac*) ffmpeg -v error -y -i "$clip" -c:a aac -b:a "${setting#aac }k" "$dir/o.m4a" &&
      ffmpeg -v error -y -i "$dir/o.m4a" "$dir/p.wav" ;;
    opus*) opusenc --quiet --bitrate "${setting#opus }" "$clip" "$dir/o.opus" 2>/dev/null &&
      opusdec --quiet "$dir/o.opus" "$dir/p.wav" ;;
    *)
      # shellcheck disable=SC2086  # the options are separate words on purpose
      if "$mp3" enc $setting "$clip" "$dir/o.mp3" >/dev/null 2>&1; then
        "$mp3" dec "$dir/o.mp3" "$dir/d.wav" >/dev/null 2>&1
      else
        printf '%s\t%s\trefused\n' "$(basename "$clip" .wav)" "$setting"
      fi ;;
  esac
  if [ -f "$dir/p.wav" ]; then
    sox "$dir/p.wav" -r 44100 -c 2 -b 16 "$dir/d.wav"
  fi
  [ -f "$dir/d.wav" ] && figures "$setting" "$clip" "$dir/d.wav" "$(stat -c %s "$dir"/o.*)"
  rm -rf -- "$dir"
}
export -f figures measure

# Runs every clip at every setting given on standard input (one a line) not measured yet.
results=$work/results.tsv
tab=$'\t'
run() {
  local setting clip
  while IFS= read -r setting; do
    for clip in "${clipList[@]}"; do
      grep -qF "$(basename "$clip" .wav)$tab$setting$tab" "$results" || printf '%s\0%s\0' "$clip" "$setting"
    done
  done | xargs -0 -n 2 -P "$jobs" bash -c 'measure "$1" "$2"' _ >>"$results"
}

rates=(8 16 24 32 40 48 56 64 80 96 112 128)
cap() {  # the largest rate at or under $1
  local r c=8
  for r in "${rates[@]}"; do [ "$r" -le "$1" ] && c=$r; done
  echo "$c"
}
above() {  # the next rate above $1
  local r
  for r in "${rates[@]}"; do [ "$r" -gt "$1" ] && { echo "$r"; return; }; done
  echo "$1"
}

# The best setting of total $1 among the settings on standard input: "setting<TAB>mean distance".
best() {
  local n=$1 clips=${#clipList[@]}
  awk -F'\t' -v n="$n" -v clips="$clips" '
    NR == FNR { want[$0] = 1; next }
    ($2 in want) && $3 != "refused" { count[$2]++; sum[$2] += $3; if ($7 > worst[$2]) worst[$2] = $7 }
    END {
      for (s in count)
        if (count[s] == clips && worst[s] <= n + 0.5 && (best == "" || sum[s] < sum[best])) best = s
      if (best != "") printf "%s\t%.2f\t%.1f\n", best, sum[best] / clips, worst[best]
    }' - "$results"
}

mapfile -t clipList < <(clips)
: >"$results"
declare -A chosen
for n in "${totals[@]}"; do
  c=$(cap $((n - 8)))
  first=("-b $c" "--abr $c -B $c" "-V 0 -B $c" "-V 4 -B $c" "-V 9 -B $c")
  printf '%s\n' "${first[@]}" "-b $(above "$c")" "--abr $((n - 4))" "--kbps $n" | run
  lead=$(printf '%s\n' "${first[@]}" | best "$n" | cut -f1)
  [ -n "$lead" ] || lead="-b $c"
  second=("$lead -q 0" "$lead -q 2" "$lead -q 5" "$lead -q 7" "$lead -m s")
  printf '%s\n' "${second[@]}" | run
  chosen[$n]=$(printf '%s\n' "${first[@]}" "${second[@]}" | best "$n")
  printf '%s\n' "lame --abr $n" | run
done
printf '%s\n' "lame --abr 128" "aac 56" "opus 56" | { command -v opusenc >/dev/null && cat || grep -v opus; } | run

echo "Every clip and setting: full-band log-spectral distance (dB), upper band envelope error (dB), energy"
echo "of the band 0.17-0.25 and of the gap band 0.227-0.25 of the rate against the original (dB), total rate."
sort -t$'\t' -k1,1 -k2,2 "$results" | awk -F'\t' '
  $3 == "refused" { printf "%-18s %-26s refused\n", $1, $2; next }
  { printf "%-18s %-26s LSD %6.2f  upper %5.2f  0.17-0.25 %+6.2f  gap %+6.2f  total %5.1f kbit/s\n", $1, $2, $3, $4, $5, $6, $7 }'
echo
echo "Best setting per total (lowest mean distance with the total at or under N + 0.5 on every clip):"
for n in "${totals[@]}"; do
  IFS=$'\t' read -r setting mean worst <<<"${chosen[$n]:-none$tab-$tab-}"
  printf '  --kbps %-3s %-24s mean LSD %5s dB, largest total %5s kbit/s' "$n" "$setting" "$mean" "$worst"
  # What tessor-mp3 does at --kbps N today, when it differs from the choice.
  IFS=$'\t' read -r _ mapMean mapWorst <<<"$(echo "--kbps $n" | best 1000)"
  [ "$mapMean" = "$mean" ] && [ "$mapWorst" = "$worst" ] && echo || echo "; the map gives $mapMean dB, $mapWorst kbit/s"
done
echo
cell() { awk -F'\t' -v c="$name" -v s="$1" '$1 == c && $2 == s { printf "%.1f (%.1f)", $3, $7 }' "$results"; }
echo "Distance in dB (total kbit/s) of the best setting per total, plain lame and the other codecs:"
for clip in "${clipList[@]}"; do
  name=$(basename "$clip" .wav)
  line="$name:"
  for n in "${totals[@]}"; do
    line+=" | $n: $(cell "${chosen[$n]%%$tab*}") lame $(cell "lame --abr $n")"
  done
  line+=" | lame 128 $(cell "lame --abr 128") | AAC 56 $(cell "aac 56") | Opus 56 $(cell "opus 56")"
  echo "$line"
done
