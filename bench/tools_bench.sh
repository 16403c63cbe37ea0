#!/bin/sh
# The file tools (read_file of 200 small files, list_files of a folder of
# 5,000 entries) against plain system calls reading the same (realpath,
# open, fstat, read; opendir, readdir, sort), in interleaved rounds. Every
# file-system call of the tools runs on a blocking worker, so a stuck file
# system cannot hold a cancelled run; this shows what that costs. Prints the
# best and median of both sides and their ratios.
#
#   bench/tools_bench.sh [BUILD_DIR]     (default: build)
#   REPEAT=50 (passes per run), ROUNDS=5
set -eu
. "$(dirname "$0")/common.sh"
repeat=${REPEAT:-50}

build_target tools_bench
exe="$build/tools_bench"
[ -x "$exe" ] || exe="$build/bin/tools_bench"

mkdir -p "$tmp/project/src/a/b" "$tmp/project/big"
i=0
while [ "$i" -lt 200 ]; do
  head -c 3000 /dev/urandom | base64 >"$tmp/project/src/a/b/f$i.txt"
  i=$((i + 1))
done
(cd "$tmp/project/big" && seq 1 5000 | sed 's/^/entry-/' | xargs touch)

run_ours() { "$exe" "$ours" "$tmp/project" "$repeat" >>"$tmp/$ours.s"; }
run_ref() { "$exe" "$ref" "$tmp/project" "$repeat" >>"$tmp/$ref.s"; }
for pair in "read_file read_raw" "list_files list_raw"; do
  ours=${pair% *}
  ref=${pair#* }
  interleave run_ours run_ref
  compare "$ours vs $ref ($repeat passes)" "$ours" "$tmp/$ours.s" "$ref" "$tmp/$ref.s"
done
