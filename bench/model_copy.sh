#!/bin/sh
# Time of one verified model copy of 1 GiB, as a storage move makes it (the
# source read and hashed, streamed into a copy target, synced, read and
# hashed again, published), side by side with `cp` followed by `sha256sum`
# of the source and of the copy, and their ratio. A second reference adds
# `sync` of the copy, which the verified copy also pays for. Same folder,
# same file system, page cache warm for both.
#
#   bench/model_copy.sh [BUILD_DIR]     (default: build)
#   SIZE_MIB=1024 (file size), RUNS=3 (best of)
set -eu
. "$(dirname "$0")/common.sh"
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}

build_target model_copy_bench
exe="$build/model_copy_bench"
[ -x "$exe" ] || exe="$build/bin/model_copy_bench"

mkdir -p "$tmp/src"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$tmp/src/bench.gguf"
digest=$(sha256sum "$tmp/src/bench.gguf" | cut -d' ' -f1)
bytes=$(stat -c %s "$tmp/src/bench.gguf")

now() { date +%s.%N; }
best() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
ours=; ref=; ref_sync=
i=0
while [ "$i" -lt "$runs" ]; do
  rm -rf "$tmp/dst" "$tmp/cp.out"
  mkdir -p "$tmp/dst"
  start=$(now)
  events=$("$exe" "$tmp/src" "$tmp/dst" bench.gguf "$digest" "$bytes")
  ours=$(best "$ours" "$(echo "$(now) - $start" | bc)")
  cmp -s "$tmp/src/bench.gguf" "$tmp/dst/bench.gguf" || { echo "the copy differs" >&2; exit 1; }

  start=$(now)
  cp "$tmp/src/bench.gguf" "$tmp/cp.out"
  a=$(sha256sum "$tmp/src/bench.gguf" | cut -d' ' -f1)
  b=$(sha256sum "$tmp/cp.out" | cut -d' ' -f1)
  ref=$(best "$ref" "$(echo "$(now) - $start" | bc)")
  [ "$a" = "$digest" ] && [ "$b" = "$digest" ] || { echo "sha256sum disagrees" >&2; exit 1; }

  rm -f "$tmp/cp.out"
  start=$(now)
  cp "$tmp/src/bench.gguf" "$tmp/cp.out"
  sync "$tmp/cp.out"
  sha256sum "$tmp/src/bench.gguf" "$tmp/cp.out" >/dev/null
  ref_sync=$(best "$ref_sync" "$(echo "$(now) - $start" | bc)")
  i=$((i + 1))
done

echo "verified copy of $size_mib MiB ($events progress events), best of $runs:"
printf '  copy_verified                   %8.2f s\n' "$ours"
printf '  cp + 2 x sha256sum              %8.2f s\n' "$ref"
printf '  cp + sync + 2 x sha256sum       %8.2f s\n' "$ref_sync"
printf '  ratio ours / cp + 2 x sha256sum %8.2f\n' "$(echo "$ours / $ref" | bc -l)"
printf '  ratio ours / with sync          %8.2f\n' "$(echo "$ours / $ref_sync" | bc -l)"
