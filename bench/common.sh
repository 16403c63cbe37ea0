# Sourced by the bench/*.sh scripts: sets root, build (the first argument,
# default build/), tmp (removed on exit), python and rounds, and offers
# build_target, now and compare.
#
# Fair ratios (bench/benchstat.py): both sides run once per round, one right
# after the other, in an order that alternates between rounds; each side is
# summarised by its minimum and its median over the rounds, and each ratio
# compares one statistic with the same statistic of the other side.
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python=/usr/bin/python3
# Python parts of the scripts import benchstat.
export PYTHONPATH="$root/bench${PYTHONPATH:+:$PYTHONPATH}"
# ROUNDS: rounds of every side (at least 3); a script may set its own default
# before sourcing this file.
rounds=${ROUNDS:-${default_rounds:-5}}
case $rounds in
  '' | *[!0-9]* | [012]) echo "ROUNDS must be a number of at least 3" >&2; exit 1 ;;
esac

# build_target NAME: builds one target of the build tree, quietly unless it fails.
build_target() {
  if ! cmake --build "$build" --target "$1" >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log" >&2
    exit 1
  fi
}

# now: the wall clock in seconds, to the nanosecond.
now() { date +%s.%N; }

# first_in_round I: true when our side goes first in round I (0-based); the
# order alternates so that both sides share any drift of the machine's load.
first_in_round() { [ $(($1 % 2)) -eq 0 ]; }

# compare LABEL OURS_NAME OURS_FILE REF_NAME REF_FILE [--rate AMOUNT UNIT]
# [--scale FACTOR UNIT]: minimum and median of both sides' samples (seconds,
# one per line, one line per round) and the ratio ours/ref of each.
compare() { "$python" "$root/bench/benchstat.py" "$@"; }
