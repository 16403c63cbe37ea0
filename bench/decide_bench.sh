#!/bin/sh
# One 64-question local request (vesk_bench installed as vesk-en, a state of
# about 300 words) answered by `tovra decide` -- agent method, harness child,
# protocol lines and a fresh model load -- against the same engine run
# in-process (Mevaro::run) and against the raw ONNX Runtime work (bare
# session plus 64 scoring calls). Medians of 5 runs; prints both ratios.
#
#   bench/decide_bench.sh [BUILD_DIR]     (default: build)
set -eu
. "$(dirname "$0")/common.sh"

build_target tovra
build_target decide_bench
/usr/bin/python3 "$root/tests/fixtures/onnx/make_probes.py" "$tmp/probes"
models="$tmp/models"
mkdir -p "$models" "$tmp/data"
cp "$tmp/probes/vesk_bench.onnx" "$models/vesk-en.onnx"
cp "$root/tests/fixtures/runner/wordlevel.tokenizer.json" "$models/vesk-en.tokenizer.json"
cp "$root/tests/fixtures/runner/calibration.json" "$models/vesk-en.calibration.json"
: > "$models/sha256-891102d372688fc2a094dac56a384bc537b87c63f21f9f3dac0be2b7cbc8d86c"
: > "$models/vesk-en.LICENSE"
/usr/bin/python3 - "$models" "$tmp/request.json" <<'PY'
import json, sys
models, request = sys.argv[1], sys.argv[2]
json.dump({"engine": "onnx", "layout": "vesk-markers-v1",
           "special_tokens": {"cls": 2, "sep": 3, "pad": 0, "mask": 4, "mask_text": "[MASK]"},
           "max_len": 512, "head_max_len": 128}, open(models + "/vesk-en.json", "w"))
words = ["alpha", "beta", "gamma", "delta", "hello", "world", "x", "y", "z"]
items = [{"name": words[i % 9] + " " + words[(i * 7) % 9], "note": words[(i * 5) % 9] + " sky grass"} for i in range(60)]
colors = ["red", "green", "blue", "small", "big"]
questions = {}
for i in range(64):
    q = {"instructions": "pick the best answer for the task of the items one %d" % i}
    if i % 3 == 0:
        q["type"] = "choice"; q["criteria"] = {c: c for c in colors[:2 + i % 4]}
    elif i % 3 == 1:
        q["type"] = "score"; q["criteria"] = ["small", "big", "best"]
    else:
        q["type"] = "noul"
    questions["q%02d" % i] = q
json.dump({"state": {"task": "sort the items", "items": items}, "model": "vesk-en", "questions": questions},
          open(request, "w"))
PY

export TOVRA_DATA_DIR="$tmp/data" TOVRA_MODELS_DIR="$models" HOME="$tmp"
"$build/bin/tovra" add-provider --name Local --provider mevaro --model vesk-en >/dev/null

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1000000}'; }
times=""
for i in 1 2 3 4 5; do
  t0=$(now_ms)
  "$build/bin/tovra" decide --connection Local "$tmp/request.json" >"$tmp/out.json"
  t1=$(now_ms)
  times="$times $(echo "$t1 $t0" | awk '{printf "%.1f", $1 - $2}')"
done
decide=$(echo $times | tr ' ' '\n' | sort -n | sed -n 3p)
set -- $("$build/bin/decide_bench" "$models" "$tmp/request.json")
echo "tovra decide ${decide} ms; in-process ${1} ms; raw ONNX Runtime ${2} ms"
echo "$decide $1 $2" | awk '{printf "ratio decide/in-process %.2f; decide/raw %.2f\n", $1 / $2, $1 / $3}'
