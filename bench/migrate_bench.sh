#!/bin/sh
# How the provider migration grows with its input: one migration of K = 6,500
# new connections (a request just under its 1 MB bound) side by side with
# one of K = 1,000, and their ratio. A ratio near 6.5 is linear in K; one
# near 42 is quadratic.
#
# Interleaved rounds, one run of each side per round; prints the minimum and
# median of each side and their ratios.
#
#   bench/migrate_bench.sh [BUILD_DIR]     (default: build)
#   LARGE=6500 SMALL=1000, ROUNDS=5
set -eu
. "$(dirname "$0")/common.sh"
large=${LARGE:-6500}
small=${SMALL:-1000}

build_target migrate_bench
exe="$build/migrate_bench"
[ -x "$exe" ] || exe="$build/bin/migrate_bench"

run_large() { "$exe" "$large" >>"$tmp/large.s"; }
run_small() { "$exe" "$small" >>"$tmp/small.s"; }

interleave run_large run_small

compare "providers.migrate, K = $large vs K = $small (linear: $(echo "scale=1; $large / $small" | bc))" \
  "K=$large" "$tmp/large.s" "K=$small" "$tmp/small.s"
