#!/bin/sh
# Outside input whose work once grew with the square of its size, each shape
# at its bound, against plain input of the same size through the same code
# (bench/outside_input_bench.cpp says what each row feeds), in interleaved
# rounds. A ratio near 1 means the shape costs what its bytes cost.
#
#   bench/outside_input_bench.sh [BUILD_DIR]     (default: build)
#   ROWS="details usage ..." (default: all), ROUNDS=3
default_rounds=3
set -eu
. "$(dirname "$0")/common.sh"
rows=${ROWS:-"details detail_members usage call_fragments text_fragments deep_path near_match instructions
  collide_parse collide_listing collide_types collide_members collide_usage collide_request collide_state"}

build_target outside_input_bench
exe="$build/outside_input_bench"
[ -x "$exe" ] || exe="$build/bin/outside_input_bench"

mkdir -p "$tmp/project"
run_ours() { "$exe" "$row" shape "$tmp/project" >>"$tmp/$row.shape.s"; }
run_ref() { "$exe" "$row" plain "$tmp/project" >>"$tmp/$row.plain.s"; }
for row in $rows; do
  interleave run_ours run_ref
  compare "$row vs plain input of its size" "$row" "$tmp/$row.shape.s" plain "$tmp/$row.plain.s" --scale 1000 ms
done
