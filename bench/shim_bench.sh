#!/bin/sh
# The llama.cpp shim against llama.cpp's own llama-bench, on the same file and
# with the same threads: a random-weight model of Qwen3-0.6B's shape
# (28 layers, width 1024, 16 heads, 8 key-value heads, feed-forward 3072,
# the qwen2 vocabulary cut to the decision scorer's 151,925 tokens),
# quantised to Q4_K_M by llama-quantize. Prompt processing of 512 tokens
# through yk_logits against `llama-bench -p 512 -n 0`, generation of 128
# tokens through yk_chat against `llama-bench -p 0 -n 128`, and the cost per
# token of the chat parse late in a 2,048-token answer against early in it,
# measured on a tiny scripted model that repeats itself, so that the parse
# is most of each step (with and without a tool on offer).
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
models="$llama_dir/src/models"

"$build/tests/fixtures/make_gguf" --arch qwen3 --vocab "$models/ggml-vocab-qwen2.gguf" \
  --vocab-size 151925 --layers 28 --embd 1024 --heads 16 --kv-heads 8 --ff 3072 --ctx 40960 \
  --chat-template "$models/templates/Qwen-Qwen3-0.6B.jinja" --out "$tmp/f32.gguf"
quantize() {  # quantize TYPE [FLAGS...]
  type=$1
  shift
  "$tools/llama-quantize" "$@" "$tmp/f32.gguf" "$tmp/model.gguf" "$type" >"$tmp/quantize.log" 2>&1 ||
    { cat "$tmp/quantize.log" >&2; exit 1; }
}
quantize Q4_K_M
# llama.cpp's AMX kernels (chosen for K-quants where the CPU reports AMX)
# fault on virtual machines that do not pass AMX through; Q5_0 with 16-bit
# embeddings has no AMX kernel and stands in for Q4_K_M there.
if ! "$tools/llama-bench" -m "$tmp/model.gguf" -t 1 -p 8 -n 0 -r 1 >/dev/null 2>&1; then
  echo "note: llama.cpp cannot run Q4_K_M on this CPU; measuring Q5_0 instead"
  quantize Q5_0 --token-embedding-type f16 --output-tensor-type f16
fi
rm -f "$tmp/f32.gguf"

bench_ts() {  # bench_ts ARGS...: llama-bench's mean tokens per second
  "$tools/llama-bench" -m "$tmp/model.gguf" -t "$threads" -b 512 -ub 512 -r "$repeats" -o json "$@" >"$tmp/bench.json" ||
    { echo "llama-bench failed" >&2; exit 1; }
  /usr/bin/python3 -c 'import json,sys; print("%.2f" % json.load(sys.stdin)[0]["avg_ts"])' <"$tmp/bench.json"
}
ref_pp=$(bench_ts -p 512 -n 0)
ref_tg=$(bench_ts -p 0 -n 128)
"$build/bin/shim_bench" "$tmp/model.gguf" 512 128 0 "$repeats" >"$tmp/shim.txt"
cat "$tmp/shim.txt"
"$build/tests/fixtures/make_gguf" --arch qwen2 --vocab "$models/ggml-vocab-qwen2.gguf" --layers 1 --embd 32 \
  --heads 2 --f16 --chat-template "$models/templates/Qwen-Qwen2.5-7B-Instruct.jinja" --say " la" --say " di" --loop \
  --out "$tmp/loop.gguf"
echo "chat parse, no tools:"
"$build/bin/shim_bench" "$tmp/loop.gguf" 0 1 "$long" 1
echo "chat parse, one tool offered:"
"$build/bin/shim_bench" "$tmp/loop.gguf" 0 1 "$long" 1 tools
pp=$(sed -n 's/^pp_tokens_per_second //p' "$tmp/shim.txt")
tg=$(sed -n 's/^tg_tokens_per_second //p' "$tmp/shim.txt")
echo "threads $threads; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "llama-bench pp512 $ref_pp t/s; yk_logits $pp t/s; ratio $(echo "scale=3; $pp / $ref_pp" | bc)"
echo "llama-bench tg128 $ref_tg t/s; yk_chat $tg t/s; ratio $(echo "scale=3; $tg / $ref_tg" | bc)"
