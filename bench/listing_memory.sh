#!/bin/sh
# Peak memory of a model listing at its bound, per listing byte, in
# `tovra models` and in `tovra --agent` (one listing, four at once, and a
# paged one), and what the idle agent keeps 2 s after
# (bench/listing_memory.py says how each figure is taken).
#
#   bench/listing_memory.sh [BUILD_DIR]     (default: build)
#   ROUNDS=3, BYTES=33554432 (the listing's size),
#   TOVRA=path of another tovra executable to measure (default: the build's)
set -eu
default_rounds=3
. "$(dirname "$0")/common.sh"
build_target tovra
tovra=${TOVRA:-"$build/bin/tovra"}
bytes=${BYTES:-33554432}

# A private data folder and keyring, so nothing of the user's is read.
export HOME="$tmp/home" TOVRA_DATA_DIR="$tmp/data" TOVRA_MODELS_DIR="$tmp/models"
export TOVRA_KEYCHAIN_SERVICE=com.tovra.app.bench
mkdir -p "$HOME" "$TOVRA_DATA_DIR" "$TOVRA_MODELS_DIR"
dbus-run-session -- sh -c '
  echo bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  "$1" "$2/bench/listing_memory.py" "$3" "$4" "$5"
' sh "$python" "$root" "$tovra" "$rounds" "$bytes"
