#!/bin/sh
# Time to the first streamed token: POST /api/chat of `tovra local-models
# serve` against llama.cpp's own llama-server (/v1/chat/completions, streamed,
# cache_prompt false), on the same GGUF, prompt, context (8192), batch (512)
# and threads (one per physical core, as the shim runs). The model has
# Qwen2.5-0.5B's shape (24 layers, width 896, 14 heads, 2 key-value heads,
# feed-forward 4864, f16) with scripted weights, so both answer "Hello"
# first, and the prompt is about 200 tokens, so each run decodes the whole
# prompt before its first token. Interleaved rounds, each request after a
# short pause (bench/loopback.py); prints the minimum and median of each side
# and their ratios (target: at most 1.05).
#
#   bench/loopback_first_token.sh [BUILD_DIR]     (default: build)
#   ROUNDS=7
set -eu
default_rounds=7
. "$(dirname "$0")/common.sh"
build_target make_gguf
llama_setup

mkdir -p "$tmp/models"
"$build/tests/fixtures/make_gguf" --arch qwen2 --vocab "$models/ggml-vocab-qwen2.gguf" \
  --layers 24 --embd 896 --heads 14 --kv-heads 2 --ff 4864 --ctx 32768 --f16 \
  --chat-template "$models/templates/Qwen-Qwen2.5-7B-Instruct.jinja" \
  --say Hello --say " world" --loop --out "$tmp/models/bench.gguf" >/dev/null
loopback_servers qwen2

"$python" - "$ours_port" "$theirs_port" "$rounds" <<'PY'
import sys
import benchstat, loopback
ours_port, theirs_port, rounds = (int(a) for a in sys.argv[1:4])
prompt = " ".join("Tell me about item number %d of the list." % i for i in range(20))
messages = [{"role": "user", "content": prompt}]

def ours():
    return loopback.ours(ours_port, messages, 8).first_token()

def theirs():
    return loopback.theirs(theirs_port, messages, 8).first_token()

# One unmeasured run each: the loopback server loads its engine on first use.
ours()
theirs()
samples = benchstat.interleave(rounds, {"ours": ours, "theirs": theirs})
print("load average %s" % open("/proc/loadavg").read().split()[:3])
benchstat.report("time to first token (tovra /api/chat, llama-server /v1/chat/completions)", "tovra", samples["ours"],
                 "llama-server", samples["theirs"], scale=(1000, "ms"))
PY
