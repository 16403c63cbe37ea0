#!/bin/sh
# Time of one verified model copy of 1 GiB, as a storage move makes it (the
# source read and hashed, streamed into a copy target, synced, read and
# hashed again, published), side by side with `cp` followed by `sha256sum`
# of the source and of the copy, and their ratio. A second reference adds
# `sync` of the copy, which the verified copy also pays for. Same folder,
# same file system, page cache warm for both.
#
# Interleaved rounds, one run of each side per round; prints the minimum and
# median of each side and their ratios.
#
#   bench/model_copy.sh [BUILD_DIR]     (default: build)
#   SIZE_MIB=1024 (file size), ROUNDS=3
set -eu
default_rounds=3
. "$(dirname "$0")/common.sh"
size_mib=${SIZE_MIB:-1024}

build_target model_copy_bench
exe="$build/model_copy_bench"
[ -x "$exe" ] || exe="$build/bin/model_copy_bench"

mkdir -p "$tmp/src"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$tmp/src/bench.gguf"
digest=$(sha256sum "$tmp/src/bench.gguf" | cut -d' ' -f1)
bytes=$(stat -c %s "$tmp/src/bench.gguf")

# One run of each side; each appends its seconds to its own file.
run_ours() {
  rm -rf "$tmp/dst" && mkdir -p "$tmp/dst"
  start=$(now)
  events=$("$exe" "$tmp/src" "$tmp/dst" bench.gguf "$digest" "$bytes")
  echo "$(now) - $start" | bc >>"$tmp/ours.s"
  cmp -s "$tmp/src/bench.gguf" "$tmp/dst/bench.gguf" || { echo "the copy differs" >&2; exit 1; }
  echo "$events" >"$tmp/events"
}
run_ref() {
  rm -f "$tmp/cp.out"
  start=$(now)
  cp "$tmp/src/bench.gguf" "$tmp/cp.out"
  a=$(sha256sum "$tmp/src/bench.gguf" | cut -d' ' -f1)
  b=$(sha256sum "$tmp/cp.out" | cut -d' ' -f1)
  echo "$(now) - $start" | bc >>"$tmp/ref.s"
  [ "$a" = "$digest" ] && [ "$b" = "$digest" ] || { echo "sha256sum disagrees" >&2; exit 1; }
}
run_ref_sync() {
  rm -f "$tmp/cp.out"
  start=$(now)
  cp "$tmp/src/bench.gguf" "$tmp/cp.out"
  sync "$tmp/cp.out"
  sha256sum "$tmp/src/bench.gguf" "$tmp/cp.out" >/dev/null
  echo "$(now) - $start" | bc >>"$tmp/ref_sync.s"
}

interleave run_ours run_ref run_ref_sync

echo "verified copy of $size_mib MiB ($(cat "$tmp/events") progress events)"
compare "copy_verified vs cp + 2 x sha256sum" ours "$tmp/ours.s" reference "$tmp/ref.s"
compare "copy_verified vs cp + sync + 2 x sha256sum" ours "$tmp/ours.s" "with sync" "$tmp/ref_sync.s"
