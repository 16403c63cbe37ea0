#!/bin/sh
# The llama.cpp shim against llama.cpp's own llama-bench, on the same file and
# with the same threads, batch and ubatch: a random-weight model of
# Qwen3-0.6B's shape (28 layers, width 1024, 16 heads, 8 key-value heads,
# feed-forward 3072, the qwen2 vocabulary cut to the decision scorer's
# 151,925 tokens), quantised to Q4_K_M by llama-quantize. Prompt processing
# of 512 tokens through yk_logits against `llama-bench -p 512 -n 0`, and
# generation of 128 tokens through yk_chat against `llama-bench -p 0 -n 128`,
# in interleaved rounds: one run of each side per round, each a fresh process
# that loads the model and warms up as llama-bench does, then times one run
# (bench/shim_bench.cpp says what the shim's figures count). Both sides'
# ggml compile commands are printed and compared first.
#
# Then the cost per token of the chat parse late in a 2,048-token answer
# against early in it, measured on a tiny scripted model that repeats
# itself, so that the parse is most of each step (with and without a tool on
# offer).
#
#   bench/shim_bench.sh [BUILD_DIR]     (default: build)
#   ROUNDS=5, PP_TOKENS=512, TG_TOKENS=128, LONG_TOKENS=2048
#
# LAYERS, EMBD, HEADS, KV_HEADS, FF change the shape, for a quicker run.
set -eu
. "$(dirname "$0")/common.sh"

build_target shim_bench
build_target make_gguf
llama_setup
pp=${PP_TOKENS:-512}
tg=${TG_TOKENS:-128}
long=${LONG_TOKENS:-2048}

qwen3_model --ctx 40960 --chat-template "$models/templates/Qwen-Qwen3-0.6B.jinja"
llama_quantize Q4_K_M
# llama.cpp's AMX kernels (chosen for K-quants where the CPU reports AMX)
# fault on virtual machines that do not pass AMX through; Q5_0 with 16-bit
# embeddings has no AMX kernel and stands in for Q4_K_M there.
if ! "$tools/llama-bench" -m "$tmp/model.gguf" -t 1 -p 8 -n 0 -r 1 >/dev/null 2>&1; then
  echo "note: llama.cpp cannot run Q4_K_M on this CPU; measuring Q5_0 instead"
  llama_quantize Q5_0 --token-embedding-type f16 --output-tensor-type f16
fi
rm -f "$tmp/f32.gguf"
llama_flags

# One round's run of one side, for $mode (pp or tg) and $count tokens: its
# seconds appended to $tmp/$mode.SIDE.
threads=
run_shim() {
  "$build/bin/shim_bench" "$tmp/model.gguf" "$mode" "$count" >"$tmp/shim.txt"
  t=$(sed -n 's/^threads //p' "$tmp/shim.txt")
  [ -z "$threads" ] || [ "$t" = "$threads" ] || { echo "the shim's thread count changed" >&2; exit 1; }
  threads=$t
  sed -n 's/^seconds //p' "$tmp/shim.txt" >>"$tmp/$mode.shim"
}
run_ref() {
  if [ "$mode" = pp ]; then set -- -p "$count" -n 0; else set -- -p 0 -n "$count"; fi
  llama_bench_seconds -t "$threads" -b 512 -ub 512 "$@" >>"$tmp/$mode.ref"
}
# The shim goes first in round 0, so that llama-bench learns its threads.
mode=pp count=$pp
interleave run_shim run_ref
mode=tg count=$tg
interleave run_shim run_ref
echo "threads $threads (both sides), batch and ubatch 512; load average $(cut -d' ' -f1-3 /proc/loadavg)"
compare "prompt processing, $pp tokens" yk_logits "$tmp/pp.shim" llama-bench "$tmp/pp.ref" --rate "$pp" t/s
compare "generation, $tg tokens" yk_chat "$tmp/tg.shim" llama-bench "$tmp/tg.ref" --rate "$tg" t/s

"$build/tests/fixtures/make_gguf" --arch qwen2 --vocab "$models/ggml-vocab-qwen2.gguf" --layers 1 --embd 32 \
  --heads 2 --f16 --chat-template "$models/templates/Qwen-Qwen2.5-7B-Instruct.jinja" --say " la" --say " di" --loop \
  --out "$tmp/loop.gguf"
echo "chat parse, no tools:"
"$build/bin/shim_bench" "$tmp/loop.gguf" parse "$long"
echo "chat parse, one tool offered:"
"$build/bin/shim_bench" "$tmp/loop.gguf" parse "$long" tools
