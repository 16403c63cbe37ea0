#!/bin/sh
# Load time and Engine::run latency of the decision runner on the bench probe
# models (vesk_bench for Vesk, Sarn and GLiClass, ruxa_bench, nli_bench,
# decision_bench, decider_bench, guard_bench):
# median load time, one run of a 64-question
# request, and 64 one-question runs as the decision front end makes them.
#
#   bench/engine_bench.sh [BUILD_DIR]     (default: build)
set -eu
. "$(dirname "$0")/common.sh"

build_target mevaro_engine_bench
/usr/bin/python3 "$root/tests/fixtures/onnx/make_probes.py" "$tmp/probes"
"$build/bin/mevaro_engine_bench" "$tmp/probes" \
  "$root/tests/fixtures/runner/wordlevel.tokenizer.json" "$tmp"
