#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) into build-fuzz and runs every
# target (or the one named) for a given number of seconds on its seed corpus fuzz/corpus/NAME
# (target NAME_fuzz), several at once, then prints per target the executions and the findings.
# Inputs the runs discover go to build-fuzz/corpus/NAME, findings to build-fuzz/artifacts/NAME/,
# each run's output to build-fuzz/logs/NAME.log. Exit status 1 when any target found something
# or did not run.
# Usage: scripts/run_fuzz.sh [TARGET|all] [SECONDS] [extra libFuzzer flags...]
#   e.g. scripts/run_fuzz.sh readts_fuzz 600;  scripts/run_fuzz.sh all 60
# JOBS: targets run at the same time (default: the number of cores), also the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

which=${1:-all}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : $# ))
build=${BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}

CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSOR_FUZZ=ON -DTESSOR_TESTS=OFF >/dev/null
targets=()
if [ "$which" = all ]; then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
else
  targets=("${which%_fuzz}_fuzz")
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

mkdir -p "$build/logs"
run_one() {
  local target=$1 name=${1%_fuzz}; shift
  local seeds=fuzz/corpus/$name grown=$build/corpus/$name artifacts=$build/artifacts/$name/
  mkdir -p "$grown" "$artifacts" "$seeds"
  # -close_fd_mask=3: the targets' own messages stay out of the log; libFuzzer's and the
  # sanitizers' reports still reach it. -timeout: an input that takes this long counts as a hang.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 -close_fd_mask=3 \
    -artifact_prefix="$artifacts" "$@" "$grown" "$seeds" >"$build/logs/$name.log" 2>&1 || true
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$target" "$@" &
done
wait

status=0
printf '%-20s %12s %7s %6s %8s %5s\n' target executions crashes leaks timeouts ooms
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  log=$build/logs/$name.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # A run ended by a finding prints no final statistics; its last status line has the count.
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -1)
  count() { grep -c "Test unit written to .*/$1-" "$log" || true; }
  crashes=$(count crash) leaks=$(count leak) timeouts=$(count timeout) ooms=$(count oom)
  if ! grep -q '^stat::number_of_executed_units' "$log" && [ $((crashes + leaks + timeouts + ooms)) = 0 ]; then
    crashes="?"  # ended without statistics and without an artifact: see the log
  fi
  printf '%-20s %12s %7s %6s %8s %5s\n' "$name" "${runs:-0}" "$crashes" "$leaks" "$timeouts" "$ooms"
  [ "$crashes$leaks$timeouts$ooms" = 0000 ] || status=1
done
[ $status = 0 ] || echo "findings: see $build/logs/ and $build/artifacts/" >&2
exit $status
