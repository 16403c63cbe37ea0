#!/bin/sh
# Local generation as a user of the loopback API feels it: POST /api/chat of
# `tovra local-models serve` against llama.cpp's own llama-server
# (/v1/chat/completions, streamed, cache_prompt false), both warm, on the same
# GGUF, context (8192), batch and ubatch (512), one slot and threads (one per
# physical core, as the shim runs). The model is a random-weight one of
# Qwen3-0.6B's shape in Q4_K_M (bench/common.sh's qwen3_model), answering
# greedily; both sides must give the same text and output token count.
#
# In interleaved rounds, each request after a short pause (bench/loopback.py):
# - generation speed: the streamed text of a 128-token answer to a short
#   prompt, from its first piece to its last (target ours/theirs >= 0.97);
# - time to the first streamed text of that answer (target <= 1.05);
# - the whole time of a ~500-token prompt with one output token
#   (target <= 1.02).
# Then the CPU time our idle server spends over 10 s after its last request.
#
#   bench/loopback_generation.sh [BUILD_DIR]     (default: build)
#   ROUNDS=7, TG_TOKENS=128; LAYERS, EMBD, HEADS, KV_HEADS, FF change the shape
set -eu
default_rounds=7
. "$(dirname "$0")/common.sh"
tg=${TG_TOKENS:-128}

build_target make_gguf
llama_setup
qwen3_model --ctx 40960 --chat-template "$models/templates/Qwen-Qwen3-0.6B.jinja"
llama_quantize Q4_K_M
rm -f "$tmp/f32.gguf"
mkdir -p "$tmp/models"
mv "$tmp/model.gguf" "$tmp/models/bench.gguf"
loopback_servers qwen3

"$python" - "$ours_port" "$theirs_port" "$rounds" "$tg" "$ours_pid" <<'PY'
import os, sys, time
import benchstat, loopback
ours_port, theirs_port, rounds, tg, pid = (int(a) for a in sys.argv[1:6])

short = [{"role": "user", "content": "Write a long story about a lighthouse keeper."}]
long = [{"role": "user", "content": " ".join(
    "Item %d of the list is a short sentence about the weather in town." % i for i in range(33))}]

def ours(messages, n):
    return lambda: loopback.ours(ours_port, messages, n)

def theirs(messages, n):
    return lambda: loopback.theirs(theirs_port, messages, n)

# Warm-up: our server loads its engine on first use, and the first answers
# show that both sides generate the same text.
loopback.same_answer(ours(short, tg)(), theirs(short, tg)(), "short prompt")
loopback.same_answer(ours(long, 1)(), theirs(long, 1)(), "long prompt")

gen = benchstat.interleave(rounds, {"ours": ours(short, tg), "theirs": theirs(short, tg)})
for s in gen["ours"] + gen["theirs"]:
    if s.tokens != tg:
        sys.exit("an answer stopped after %s of %d tokens" % (s.tokens, tg))
prompt = benchstat.interleave(rounds, {"ours": ours(long, 1), "theirs": theirs(long, 1)})

print("load average %s" % open("/proc/loadavg").read().split()[:3])
benchstat.report("generation, %d tokens (first streamed piece to last)" % tg,
                 "tovra", [s.generation() for s in gen["ours"]],
                 "llama-server", [s.generation() for s in gen["theirs"]], rate=(tg - 1, "t/s"))
benchstat.report("time to first token, short prompt", "tovra", [s.first_token() for s in gen["ours"]],
                 "llama-server", [s.first_token() for s in gen["theirs"]], scale=(1000, "ms"))
benchstat.report("a ~500-token prompt, one output token (whole request)", "tovra",
                 [s.total() for s in prompt["ours"]], "llama-server", [s.total() for s in prompt["theirs"]],
                 scale=(1000, "ms"))

def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

time.sleep(2)  # past any polling window
before = cpu_seconds(pid)
time.sleep(10)
print("idle tovra local-models serve with its model loaded: %.2f s of CPU over 10 s" % (cpu_seconds(pid) - before))
PY
