#!/usr/bin/env bash
# Builds the README's C example against an installed libtessor and runs it. Installs the build
# directory into a temporary prefix with cmake --install, takes the first ```c block of README.md,
# compiles it with pkg-config's flags against the shared library and again against the static one,
# and runs both: exit status 0 only when both builds succeed and both programs exit 0. Also checks
# that both libraries define the C API and nothing else for the program, and that the shared one
# calls no exit() and no printing.
#
# Usage: scripts/check_example.sh [build directory, default build]
# EXTRA_CFLAGS go to the compiler too (a sanitizer build's library needs its -fsanitize flags).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -path '*/pkgconfig/tessor.pc')
[ -n "$pc" ] || { echo "check_example: no pkgconfig/tessor.pc under the prefix" >&2; exit 1; }
export PKG_CONFIG_PATH=${pc%/tessor.pc}
libdir=$(pkg-config --variable=libdir tessor)
for f in include/tessor/tessor.h "${libdir#"$work/prefix/"}/libtessor.a" "${libdir#"$work/prefix/"}/libtessor.so"; do
  [ -e "$work/prefix/$f" ] || { echo "check_example: $f is not installed" >&2; exit 1; }
done

so=$(readlink -f "$libdir/libtessor.so")
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ -e "$libdir/$soname" ] || { echo "check_example: no $soname beside libtessor.so" >&2; exit 1; }
others=$(nm -D --defined-only "$so" | awk '$2 != "A" && $3 !~ /^tessor_/ {print $3}')
[ -z "$others" ] || { echo "check_example: libtessor.so exports more than tessor_*:" $others >&2; exit 1; }
others=$(nm -g --defined-only "$libdir/libtessor.a" | awk 'NF == 3 && $2 ~ /[TDBR]/ && $3 !~ /^tessor_/ {print $3}')
[ -z "$others" ] || { echo "check_example: libtessor.a defines more than tessor_*:" $others >&2; exit 1; }
# A sanitizer's instrumentation keeps the file drivers' code (which prints) in the shared library;
# the plain build shows that nothing the C API reaches calls it.
case "${EXTRA_CFLAGS:-}" in *-fsanitize*) calls= ;; *)
calls=$(nm -D --undefined-only "$so" | awk '{print $2}' | sed 's/@.*//' |
        grep -E '^(_?_?exit|_Exit|abort|(__)?v?f?printf(_chk)?|puts|fputs|fputc|putc|putchar|perror|fwrite|write)$' || true) ;;
esac
[ -z "$calls" ] || { echo "check_example: libtessor.so calls" $calls >&2; exit 1; }

awk '/^```c$/ {on = 1; next} on && /^```/ {exit} on {print}' "$root/README.md" >"$work/example.c"
[ -s "$work/example.c" ] || { echo "check_example: README.md has no \`\`\`c block" >&2; exit 1; }
flags=(-std=c11 -Wall -Wextra -pedantic -Werror ${EXTRA_CFLAGS:-})

# shellcheck disable=SC2046  # pkg-config's output is a list of words
"$cc" "${flags[@]}" -o "$work/example-shared" "$work/example.c" $(pkg-config --cflags --libs tessor) -lm
# shellcheck disable=SC2046
"$cc" "${flags[@]}" -o "$work/example-static" "$work/example.c" $(pkg-config --cflags tessor) \
  $(pkg-config --static --libs tessor | sed 's/-ltessor\b/-l:libtessor.a/') -lm
if readelf -d "$work/example-static" | grep -q 'libtessor\.so'; then
  echo "check_example: the static build links libtessor.so" >&2; exit 1
fi

echo "shared ($soname):"
LD_LIBRARY_PATH="$libdir" "$work/example-shared"
echo "static:"
"$work/example-static"
