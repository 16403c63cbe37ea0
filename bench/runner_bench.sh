#!/bin/sh
# The decision runners on graphs of real size against bare ONNX Runtime:
# for each family (Vesk, Ruxa, Sarn, NLI, GLiClass, decision-endpoint,
# decider, guard), one 64-question Engine::run (encoding, batching, tensors,
# session runs, reading the logits) against bare session runs of the same
# batches, built beforehand, through a session with the same options and
# threads. The graphs are the family contracts over a 6-layer, 384-wide
# transformer encoder with random weights (make_probes.py --encoders),
# written into a temporary folder. Interleaved rounds, the order alternating;
# prints the minimum and median of both sides and their ratios.
#
#   bench/runner_bench.sh [BUILD_DIR]     (default: build)
#   ROUNDS=5
#   FAMILIES="nli sarn"                   (default: all eight)
set -eu
. "$(dirname "$0")/common.sh"

build_target mevaro_engine_bench
"$python" "$root/tests/fixtures/onnx/make_probes.py" --encoders "$tmp/encoders"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/mevaro_engine_bench" --rounds "$rounds" "$tmp/encoders" \
  "$root/tests/fixtures/runner/wordlevel.tokenizer.json" "$tmp" ${FAMILIES:-} >"$tmp/samples"
"$python" - "$tmp/samples" <<'PY'
import sys
import benchstat
samples, info = {}, {}
for line in open(sys.argv[1]):
    if line.startswith("#"):
        _, family, _, rows, _, batches, _, encode = line.split()
        info[family] = (int(rows), int(batches), float(encode))
        continue
    family, ours, raw = line.split()
    samples.setdefault(family, ([], []))
    samples[family][0].append(float(ours))
    samples[family][1].append(float(raw))
for family, (ours, raw) in samples.items():
    benchstat.report(family + ": 64-question run, 6-layer 384-wide encoder", "runner", ours,
                     "raw ONNX Runtime", raw, scale=(1000, "ms"), digits=1)
    rows, batches, encode = info[family]
    print(f"  {rows} rows in {batches} batches; the runner's encoding alone: {encode:.1f} ms (median)")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
