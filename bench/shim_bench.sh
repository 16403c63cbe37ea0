#!/bin/sh
# The llama.cpp shim against llama.cpp's own llama-bench, on the same file and
# with the same threads: a random-weight model of Qwen3-0.6B's shape
# (28 layers, width 1024, 16 heads, 8 key-value heads, feed-forward 3072,
# the qwen2 vocabulary cut to the decision scorer's 151,925 tokens),
# quantised to Q4_K_M by llama-quantize. Prompt processing of 512 tokens
# through yk_logits against `llama-bench -p 512 -n 0`, generation of 128
# tokens through yk_chat against `llama-bench -p 0 -n 128`, and the cost per
# token of the chat parse late in a 2,048-token answer against early in it.
#
#   bench/shim_bench.sh [BUILD_DIR]     (default: build)
set -eu
. "$(dirname "$0")/common.sh"

build_target shim_bench
build_target make_gguf
tools=$(sh "$root/bench/build-llama-tools.sh")
cache=${TOVRA_DEPS_DIR:-$HOME/.cache/tovra-deps}
llama_dir=$(sed -n 's/^set(TOVRA_LLAMA_DIR "\(.*\)")$/\1/p' "$cache/paths.cmake")
# The shim runs one thread per physical core; llama-bench gets the same.
threads=$(lscpu -p=Core,Socket | grep -v '^#' | sort -u | wc -l)
repeats=${REPEATS:-3}
long=${LONG_TOKENS:-2048}

"$build/tests/fixtures/make_gguf" --arch qwen3 --vocab "$llama_dir/src/models/ggml-vocab-qwen2.gguf" \
  --vocab-size 151925 --layers 28 --embd 1024 --heads 16 --kv-heads 8 --ff 3072 --ctx 40960 \
  --chat-template "$llama_dir/src/models/templates/Qwen-Qwen3-0.6B.jinja" --out "$tmp/f32.gguf"
"$tools/llama-quantize" "$tmp/f32.gguf" "$tmp/q4_k_m.gguf" Q4_K_M >"$tmp/quantize.log" 2>&1 ||
  { cat "$tmp/quantize.log" >&2; exit 1; }
rm -f "$tmp/f32.gguf"

bench_ts() {  # bench_ts ARGS...: llama-bench's mean tokens per second
  "$tools/llama-bench" -m "$tmp/q4_k_m.gguf" -t "$threads" -b 512 -ub 512 -r "$repeats" -o json "$@" 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; print("%.2f" % json.load(sys.stdin)[0]["avg_ts"])'
}
ref_pp=$(bench_ts -p 512 -n 0)
ref_tg=$(bench_ts -p 0 -n 128)
"$build/bin/shim_bench" "$tmp/q4_k_m.gguf" 512 128 "$long" "$repeats" >"$tmp/shim.txt"
cat "$tmp/shim.txt"
pp=$(sed -n 's/^pp_tokens_per_second //p' "$tmp/shim.txt")
tg=$(sed -n 's/^tg_tokens_per_second //p' "$tmp/shim.txt")
echo "threads $threads"
echo "llama-bench pp512 $ref_pp t/s; yk_logits $pp t/s; ratio $(echo "scale=3; $pp / $ref_pp" | bc)"
echo "llama-bench tg128 $ref_tg t/s; yk_chat $tg t/s; ratio $(echo "scale=3; $tg / $ref_tg" | bc)"
