#!/bin/sh
# Load time and Engine::run latency of the decision runner on the small bench
# probe models (vesk_bench for Vesk, Sarn and GLiClass, ruxa_bench,
# nli_bench, decision_bench, decider_bench, guard_bench): median load time
# beside bare session builds, one run of a 64-question request, 64
# one-question runs as the decision front end makes them, and 64-question
# runs alternating with bare ONNX Runtime runs of the same batches. On these
# graphs tokenizing and batching cost about as much as the model; the
# figures on graphs of real size come from bench/runner_bench.sh.
#
#   bench/engine_bench.sh [BUILD_DIR]     (default: build)
set -eu
. "$(dirname "$0")/common.sh"

build_target mevaro_engine_bench
"$python" "$root/tests/fixtures/onnx/make_probes.py" "$tmp/probes"
"$build/bin/mevaro_engine_bench" "$tmp/probes" \
  "$root/tests/fixtures/runner/wordlevel.tokenizer.json" "$tmp"
