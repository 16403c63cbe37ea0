#!/bin/sh
# Local generation as a user of the loopback API feels it: POST /api/chat of
# `tovra local-models serve` against llama.cpp's own llama-server
# (/v1/chat/completions, streamed, cache_prompt false), both warm, on the same
# GGUF, context (8192), batch and ubatch (512), one slot and threads (one per
# physical core, as the shim runs), answering greedily; both sides must read
# the same prompt and give the same text and output token count.
#
# In interleaved rounds, each request after a short pause (bench/loopback.py),
# on four setups:
# 1. A random-weight model of Qwen3-0.6B's shape in Q4_K_M (bench/common.sh's
#    qwen3_model), all CPUs:
#    - generation speed: the streamed text of a 128-token answer to a short
#      prompt, from its first piece to its last (target ours/theirs >= 0.97);
#    - time to the first streamed text of that answer (target <= 1.05);
#    - generation speed of a 128-token answer after a ~4,300-token prompt,
#      deep in the context as every later turn of a chat is (target >= 1.10:
#      the cache and compute buffers in huge pages), and the time to its
#      first streamed text; the Rss and AnonHugePages of each server while
#      it generates (/proc/PID/smaps_rollup);
#    - the whole time of ~500, ~4,300 and ~7,900-token prompts with one output
#      token (target <= 1.02);
#    - the CPU time our idle server spends over 10 s after its last request.
# 2. The same model with both servers under a mask of the first half of the
#    CPUs, llama-server given the physical cores in it: generation speed
#    (target >= 0.97).
# 3. The same model with each server in a cgroup v1 group of its own that
#    allows it 2 CPUs of CPU time, under a mask of 3 CPUs (the first three
#    of the script's), llama-server given the threads the quota leaves the
#    shim (2): generation speed (target >= 0.97). Needs root; skipped with a
#    note where no group can be made.
# 4. A random-weight qwen35 hybrid (24 layers, width 1024, Q4_K_M): the same
#    three prompts (target <= 1.02) and generation speed. llama-server runs
#    it without context checkpoints, which would split its prompts into other
#    chunks than ours for the sake of prompt reuse.
#
#   bench/loopback_generation.sh [BUILD_DIR]     (default: build)
#   ROUNDS=7, TG_TOKENS=128, PROMPTS="500 4300 7900", DEEP=4300 (the deep
#   answer's prompt; 0 skips it), OURS_THP=0 (ours without transparent huge
#   pages, for a side-by-side of the two ways; bench/common.sh); DENSE=0, MASK=0,
#   QUOTA=0 or HYBRID=0 skip setup 1, 2, 3 or 4; QUOTA_CPUS (a taskset list)
#   and QUOTA_LIMIT (whole CPUs) change setup 3's mask and quota; LAYERS,
#   EMBD, HEADS, KV_HEADS, FF change the dense shape
set -eu
default_rounds=7
. "$(dirname "$0")/common.sh"
tg=${TG_TOKENS:-128}
prompts=${PROMPTS:-"500 4300 7900"}
deep=${DEEP:-4300}
THINKING=true THEIRS_FLAGS=

build_target make_gguf
llama_setup
mkdir -p "$tmp/models"

# use_model: $tmp/f32.gguf in Q4_K_M as the catalog model's file.
use_model() {
  llama_quantize Q4_K_M
  rm -f "$tmp/f32.gguf"
  mv "$tmp/model.gguf" "$tmp/models/bench.gguf"
}

# measure LABEL PYTHON: runs PYTHON with the servers' ports and the
# benchmark's settings in scope (loopback imported).
measure() {
  "$python" - "$ours_port" "$theirs_port" "$rounds" "$tg" "$ours_pid" "$theirs_pid" "$deep" "$1" "$prompts" <<PY
import os, sys, time
import loopback
ours_port, theirs_port, rounds, tg, pid, theirs_pid, deep = (int(a) for a in sys.argv[1:8])
label, prompts = sys.argv[8], [int(p) for p in sys.argv[9].split()]
loopback.THINKING = "$THINKING" != "false"
print("load average %s" % open("/proc/loadavg").read().split()[:3])
$2
PY
}

qwen3_model --ctx 40960 --chat-template "$models/templates/Qwen-Qwen3-0.6B.jinja"
use_model
if [ "${DENSE:-1}" != 0 ]; then
  loopback_servers qwen3
  measure "dense, $(physical_cores) threads" '
loopback.bench_generation(ours_port, theirs_port, rounds, tg, label)
if deep:
    loopback.bench_deep_generation(ours_port, theirs_port, rounds, tg, deep, label, (pid, theirs_pid))
loopback.bench_prompts(ours_port, theirs_port, rounds, prompts, label)

def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

time.sleep(2)  # past any polling window
before = cpu_seconds(pid)
time.sleep(10)
print("idle tovra local-models serve with its model loaded: %.2f s of CPU over 10 s" % (cpu_seconds(pid) - before))'
fi

if [ "${MASK:-1}" != 0 ]; then
  cpus=$("$python" -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[:max(1, len(c) // 2)])))')
  loopback_servers qwen3 "$cpus"
  measure "dense, CPUs $cpus ($(physical_cores "$cpus") threads)" '
loopback.bench_generation(ours_port, theirs_port, rounds, tg, label, first_token=False)'
fi

if [ "${QUOTA:-1}" != 0 ] && quota_groups "${QUOTA_LIMIT:-2}"; then
  cpus=${QUOTA_CPUS:-$("$python" -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:3])))')}
  loopback_servers qwen3 "$cpus"
  measure "dense, CPUs $cpus, a quota of ${QUOTA_LIMIT:-2} CPUs ($threads threads)" '
loopback.bench_generation(ours_port, theirs_port, rounds, tg, label, first_token=False)'
  stop_loopback_servers
  remove_quota_groups
  ours_group= theirs_group= groups=
fi

if [ "${HYBRID:-1}" != 0 ]; then
  "$build/tests/fixtures/make_gguf" --arch qwen35 --vocab "$models/ggml-vocab-qwen35.gguf" --layers 24 \
    --embd 1024 --heads 16 --kv-heads 8 --ff 3072 --ctx 40960 \
    --chat-template "$models/templates/Qwen3.5-4B.jinja" --out "$tmp/f32.gguf" >/dev/null
  use_model
  # Thinking off, so that the answers are visible text. llama-server splits a
  # hybrid's prompt to keep state checkpoints for prompt reuse; without them
  # it decodes in the same chunks as ours and so gives the same answers.
  THINKING=false THEIRS_FLAGS="--ctx-checkpoints 0"
  loopback_servers qwen35
  measure "hybrid, $(physical_cores) threads" '
loopback.bench_prompts(ours_port, theirs_port, rounds, prompts, label)
loopback.bench_generation(ours_port, theirs_port, rounds, tg, label)'
fi
