#!/bin/sh
# Regenerates mevaro-decision/src/unicode_tables.inc from ICU 72 (Unicode
# 15.0). Needs g++ and libicu-dev; the library built from the output does not.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../src/unicode_tables.inc"
version=$(pkg-config --modversion icu-uc)
case "$version" in
  72.*) ;;
  *) echo "gen_unicode_tables: need ICU 72 (Unicode 15.0), found $version" >&2; exit 1 ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O2 -o "$tmp/gen" "$here/gen_unicode_tables.cpp" $(pkg-config --cflags --libs icu-uc)
"$tmp/gen" > "$tmp/tables.inc"
mv "$tmp/tables.inc" "$out"
echo "wrote $out"
