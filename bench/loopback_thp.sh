#!/bin/sh
# Transparent huge pages alone: two `tovra local-models serve` of the same
# build on the same GGUF (bench/common.sh's qwen3_model, Q4_K_M), one as it
# runs and one with huge pages turned off for its process (PR_SET_THP_DISABLE,
# so its buffers are allocated as ggml does), answering in interleaved rounds
# the 128-token answer after a ~4,300-token prompt of
# bench/loopback_generation.sh and a short prompt's. Both must give the same
# text. Where machines differ in how much address translation costs (the
# size of the TLB, whether it merges neighbouring pages), this shows what
# huge pages give there, apart from any difference to llama-server.
#
#   bench/loopback_thp.sh [BUILD_DIR]     (default: build)
#   ROUNDS=7, TG_TOKENS=128, DEEP=4300 (the deep answer's prompt)
set -eu
default_rounds=7
. "$(dirname "$0")/common.sh"
tg=${TG_TOKENS:-128}
deep=${DEEP:-4300}

build_target make_gguf
build_target tovra-test-build
llama_setup
mkdir -p "$tmp/models" "$tmp/data-on" "$tmp/data-off"
qwen3_model --ctx 40960 --chat-template "$models/templates/Qwen-Qwen3-0.6B.jinja"
llama_quantize Q4_K_M
rm -f "$tmp/f32.gguf"
mv "$tmp/model.gguf" "$tmp/models/bench.gguf"
bench_catalog qwen3
no_thp_wrapper

# serve SIDE [WRAPPER]: one server with its own data folder; its log is
# $tmp/SIDE.err.
serve() {
  TOVRA_DATA_DIR="$tmp/data-$1" TOVRA_MODELS_DIR="$tmp/models" HOME="$tmp" TOVRA_TEST_LOCAL_CATALOG="$tmp/catalog.json" \
    ${2:-} "$build/tests/tovra-test-build" local-models serve --port 0 2>"$tmp/$1.err" &
}
serve on
on_pid=$!
serve off "$tmp/no-thp"
off_pid=$!
trap 'kill "$on_pid" "$off_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

"$python" - "$tmp/on.err" "$tmp/off.err" "$on_pid" "$off_pid" "$rounds" "$tg" "$deep" <<'PY'
import sys
import benchstat, loopback
on_err, off_err = sys.argv[1:3]
on_pid, off_pid, rounds, tg, deep = (int(a) for a in sys.argv[3:8])
pattern = r"listening on http://127\.0\.0\.1:(\d+)"
ports = {"on": loopback.wait_for_port(on_err, pattern), "off": loopback.wait_for_port(off_err, pattern)}
print("load average %s" % open("/proc/loadavg").read().split()[:3])

for label, messages in (("short prompt", loopback.SHORT), ("~%d-token prompt" % deep, loopback.prompt_of(deep))):
    seen = {}
    def run(side, sample=False):
        pid = on_pid if side == "on" else off_pid
        during = (lambda: seen.__setitem__(side, loopback.memory(pid))) if sample else None
        return loopback.ours(ports[side], messages, tg, during)
    a = run("on", True)
    loopback.same_answer(a, run("off", True), label)
    for side in ("on", "off"):
        print("huge pages %s, while generating after the %d-token prompt: Rss %.0f MiB, AnonHugePages %.0f MiB"
              % ((side, a.prompt_tokens) + seen[side]))
    gen = benchstat.interleave(rounds, {"on": lambda: run("on"), "off": lambda: run("off")})
    loopback.report_answers(gen, tg, "huge pages", " after a %d-token prompt" % a.prompt_tokens,
                            "%d-token prompt" % a.prompt_tokens,
                            names=(("on", "huge pages on"), ("off", "huge pages off")))
PY
