#!/usr/bin/env bash
# Configures, builds and runs every test. Run as root on a fresh Debian machine, it first installs
# what the build and the tests need. Set SANITIZE=1 for an AddressSanitizer + UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make googletest libgtest-dev libbenchmark-dev sox libsox-fmt-all lame mpg123 ffmpeg mp3val shineenc madplay clang libclang-rt-14-dev valgrind strace pkg-config libmp3lame-dev libmpg123-dev libsndfile1-dev libsoxr-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  fi
fi

jobs=$(nproc)
build=${BUILD_DIR:-build}
flags=()
if [ "${SANITIZE:-0}" = 1 ]; then
  build=${BUILD_DIR:-build-asan}
  flags+=(-DTESSOR_SANITIZE=ON)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSOR_TESTS=ON "${flags[@]}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
