#!/bin/sh
# Dorvik scoring latency against llama.cpp's own llama-bench on the same file
# and threads: a random-weight model of Qwen3-0.6B's shape (28 layers, width
# 1024, 16 heads, 8 key-value heads, feed-forward 3072) with the pinned
# 151,925-token decision vocabulary, quantised to Q4_K_M. One question of
# about TOKENS prompt tokens (default 1024) scored with the model loaded
# (tokenizing and one forward pass through yk_logits) against
# `llama-bench -p <the same prompt length> -n 0`; the whole evaluation
# (contract, load, vocabulary check, scoring) is printed beside it.
#
#   bench/dorvik_bench.sh [BUILD_DIR]     (default: build)
#
# LAYERS, EMBD, HEADS, KV_HEADS, FF change the shape and QUANT the type
# (QUANT=none keeps F32 blocks with F16 embeddings), for a quicker run.
set -eu
. "$(dirname "$0")/common.sh"

build_target dorvik_bench
build_target make_gguf
tools=$(sh "$root/bench/build-llama-tools.sh")
cache=${TOVRA_DEPS_DIR:-$HOME/.cache/tovra-deps}
llama_dir=$(sed -n 's/^set(TOVRA_LLAMA_DIR "\(.*\)")$/\1/p' "$cache/paths.cmake")
qwen3_tokenizer=$(sed -n 's/^set(TOVRA_QWEN3_TOKENIZER "\(.*\)")$/\1/p' "$cache/paths.cmake")
threads=$(lscpu -p=Core,Socket | grep -v '^#' | sort -u | wc -l)
repeats=${REPEATS:-3}
tokens=${TOKENS:-1024}
quant=${QUANT:-Q4_K_M}

# Qwen3's added tokens from 151646 on, then the 256 decision tokens.
/usr/bin/python3 - "$qwen3_tokenizer" >"$tmp/renames.txt" <<'PY'
import json, sys
for t in json.load(open(sys.argv[1]))["added_tokens"]:
    if t["id"] >= 151646:
        print(t["id"], "control" if t["special"] else "user", t["content"])
for s in range(256):
    print(151669 + s, "user", "<|decision_%03d|>" % s)
PY
"$build/tests/fixtures/make_gguf" --arch qwen3 --vocab "$llama_dir/src/models/ggml-vocab-qwen2.gguf" \
  --vocab-size 151925 --layers "${LAYERS:-28}" --embd "${EMBD:-1024}" --heads "${HEADS:-16}" \
  --kv-heads "${KV_HEADS:-8}" --ff "${FF:-3072}" --ctx 2048 --f16 \
  --no-chat-template --added-tokens "$tmp/renames.txt" --out "$tmp/f32.gguf"
if [ "$quant" = none ]; then
  mv "$tmp/f32.gguf" "$tmp/model.gguf"
else
  "$tools/llama-quantize" "$tmp/f32.gguf" "$tmp/model.gguf" "$quant" >"$tmp/quantize.log" 2>&1 ||
    { cat "$tmp/quantize.log" >&2; exit 1; }
  rm -f "$tmp/f32.gguf"
fi

"$build/bin/dorvik_bench" "$tmp/model.gguf" "$tmp/model" "$tokens" "$repeats" >"$tmp/dorvik.txt"
cat "$tmp/dorvik.txt"
n=$(sed -n 's/^prompt_tokens //p' "$tmp/dorvik.txt")
score=$(sed -n 's/^score_ms //p' "$tmp/dorvik.txt")
logits=$(sed -n 's/^logits_ms //p' "$tmp/dorvik.txt")
ts=$("$tools/llama-bench" -m "$tmp/model.gguf" -t "$threads" -b 512 -ub 512 -r "$repeats" -o json -p "$n" -n 0 2>/dev/null |
  /usr/bin/python3 -c 'import json,sys; print("%.2f" % json.load(sys.stdin)[0]["avg_ts"])')
ref=$(echo "scale=2; 1000 * $n / $ts" | bc)
echo "threads $threads"
echo "llama-bench pp$n ${ref} ms ($ts t/s); Dorvik scoring ${score} ms; ratio $(echo "scale=3; $score / $ref" | bc)"
echo "llama-bench pp$n ${ref} ms; yk_logits alone ${logits} ms; ratio $(echo "scale=3; $logits / $ref" | bc)"
