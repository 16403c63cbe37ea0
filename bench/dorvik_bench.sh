#!/bin/sh
# Dorvik scoring latency against llama.cpp's own llama-bench on the same file,
# threads, batch and ubatch: a random-weight model of Qwen3-0.6B's shape (28
# layers, width 1024, 16 heads, 8 key-value heads, feed-forward 3072) with the
# pinned 151,925-token decision vocabulary, quantised to Q4_K_M. One question
# of at most TOKENS prompt tokens (default 512) scored with the model loaded
# (tokenizing, one forward pass through yk_logits, the answer) against
# `llama-bench -p <the same prompt length> -n 0`, in interleaved rounds: one
# run of each side per round, each a fresh process that loads the model and
# warms up with one pass of the same length, then times one. The forward pass
# alone and the whole evaluation (contract, load, vocabulary check, scoring)
# are printed beside it.
#
#   bench/dorvik_bench.sh [BUILD_DIR]     (default: build)
#   ROUNDS=5, TOKENS=512
#
# LAYERS, EMBD, HEADS, KV_HEADS, FF change the shape and QUANT the type
# (QUANT=none keeps F32 blocks with F16 embeddings), for a quicker run.
set -eu
. "$(dirname "$0")/common.sh"

build_target dorvik_bench
build_target make_gguf
llama_setup
qwen3_tokenizer=$(sed -n 's/^set(TOVRA_QWEN3_TOKENIZER "\(.*\)")$/\1/p' "${TOVRA_DEPS_DIR:-$HOME/.cache/tovra-deps}/paths.cmake")
threads=$(physical_cores)
tokens=${TOKENS:-512}
quant=${QUANT:-Q4_K_M}

# Qwen3's added tokens from 151646 on, then the 256 decision tokens.
"$python" - "$qwen3_tokenizer" >"$tmp/renames.txt" <<'PY'
import json, sys
for t in json.load(open(sys.argv[1]))["added_tokens"]:
    if t["id"] >= 151646:
        print(t["id"], "control" if t["special"] else "user", t["content"])
for s in range(256):
    print(151669 + s, "user", "<|decision_%03d|>" % s)
PY
qwen3_model --ctx 2048 --f16 --no-chat-template --added-tokens "$tmp/renames.txt"
if [ "$quant" = none ]; then
  mv "$tmp/f32.gguf" "$tmp/model.gguf"
else
  llama_quantize "$quant"
  rm -f "$tmp/f32.gguf"
fi
llama_flags

n=
run_ours() {
  "$build/bin/dorvik_bench" "$tmp/model.gguf" "$tmp/model" "$tokens" >"$tmp/dorvik.txt"
  n=$(sed -n 's/^prompt_tokens //p' "$tmp/dorvik.txt")
  for figure in score logits run; do
    sed -n "s/^${figure}_seconds //p" "$tmp/dorvik.txt" >>"$tmp/$figure.s"
  done
}
run_ref() { llama_bench_seconds -t "$threads" -b 512 -ub 512 -p "$n" -n 0 >>"$tmp/ref.s"; }
# Ours goes first in round 0, so that llama-bench learns the prompt length.
interleave run_ours run_ref
echo "prompt $n tokens, $quant; threads $threads, batch and ubatch 512; load average $(cut -d' ' -f1-3 /proc/loadavg)"
compare "Dorvik scoring (tokenizing, forward pass, answer) vs llama-bench pp$n" scoring "$tmp/score.s" \
  llama-bench "$tmp/ref.s" --scale 1000 ms
compare "yk_logits alone vs llama-bench pp$n" yk_logits "$tmp/logits.s" llama-bench "$tmp/ref.s" --scale 1000 ms
compare "whole evaluation (contract, load, vocabulary check, scoring) vs llama-bench pp$n" evaluation "$tmp/run.s" \
  llama-bench "$tmp/ref.s" --scale 1000 ms
