#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) into build-fuzz and runs one
# of them on its seed corpus fuzz/corpus/NAME (target NAME_fuzz) for a given number of seconds.
# Inputs the run discovers go to build-fuzz/corpus/NAME, findings to build-fuzz/artifacts/.
# Usage: scripts/run_fuzz.sh TARGET [SECONDS] [extra libFuzzer flags...]
#   e.g. scripts/run_fuzz.sh readts_fuzz 600
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: $0 TARGET [SECONDS] [libFuzzer flags...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
build=${BUILD_DIR:-build-fuzz}
name=${target%_fuzz}

CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSOR_FUZZ=ON -DTESSOR_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-8}" --target "$target"

seeds=fuzz/corpus/$name
grown=$build/corpus/$name
mkdir -p "$grown" "$build/artifacts" "$seeds"
exec "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/" "$@" "$grown" "$seeds"
