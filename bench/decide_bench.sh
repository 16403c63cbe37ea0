#!/bin/sh
# One 64-question local request (vesk_bench installed as vesk-en, a state of
# about 300 words) answered by `tovra decide` -- agent method, harness child,
# protocol lines and a fresh model load -- against the same engine run
# in-process (Mevaro::run) and against the raw ONNX Runtime work (bare
# session plus 64 scoring calls). Interleaved rounds: in each, one run of
# tovra decide and one of each in-process side (after an untimed warm-up run
# in their process), the order alternating; prints the minimum and median of
# each and both ratios.
#
#   bench/decide_bench.sh [BUILD_DIR]     (default: build)
#   ROUNDS=5
set -eu
. "$(dirname "$0")/common.sh"

build_target tovra
build_target decide_bench
"$python" "$root/tests/fixtures/onnx/make_probes.py" "$tmp/probes"
models="$tmp/models"
mkdir -p "$models" "$tmp/data"
cp "$tmp/probes/vesk_bench.onnx" "$models/vesk-en.onnx"
cp "$root/tests/fixtures/runner/wordlevel.tokenizer.json" "$models/vesk-en.tokenizer.json"
cp "$root/tests/fixtures/runner/calibration.json" "$models/vesk-en.calibration.json"
: > "$models/sha256-891102d372688fc2a094dac56a384bc537b87c63f21f9f3dac0be2b7cbc8d86c"
: > "$models/vesk-en.LICENSE"
"$python" - "$models" "$tmp/request.json" <<'PY'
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

"$python" - "$build/bin/tovra" "$build/bin/decide_bench" "$models" "$tmp/request.json" "$tmp/out.json" "$rounds" <<'PY'
import subprocess, sys
import benchstat
tovra, bench, models, request, out, rounds = sys.argv[1:7]

def decide():
    with open(out, "w") as f:
        return benchstat.time_command([tovra, "decide", "--connection", "Local", request], stdout=f)

def engine():
    # One in-process run and one raw run, after an untimed run of each.
    inprocess, raw = subprocess.run([bench, models, request, "1"], check=True, capture_output=True,
                                    text=True).stdout.split()
    return float(inprocess) / 1000, float(raw) / 1000

s = benchstat.interleave(int(rounds), {"decide": decide, "engine": engine})
inprocess = [e[0] for e in s["engine"]]
raw = [e[1] for e in s["engine"]]
benchstat.report("64-question request", "tovra decide", s["decide"], "in-process", inprocess,
                 scale=(1000, "ms"), digits=1)
benchstat.report("64-question request", "tovra decide", s["decide"], "raw ONNX Runtime", raw,
                 scale=(1000, "ms"), digits=1)
PY
