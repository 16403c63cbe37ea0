# Sourced by the bench/*.sh scripts: sets root, build (the first argument,
# default build/), tmp (removed on exit), python and rounds, and offers
# build_target, now, interleave and compare.
#
# Fair ratios (bench/benchstat.py): both sides run once per round, one right
# after the other, in an order that alternates between rounds; each side is
# summarised by its minimum and its median over the rounds, and each ratio
# compares one statistic with the same statistic of the other side.
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python=/usr/bin/python3
# Python parts of the scripts import benchstat.
export PYTHONPATH="$root/bench${PYTHONPATH:+:$PYTHONPATH}"
# ROUNDS: rounds of every side (at least 3); a script may set its own default
# before sourcing this file.
rounds=${ROUNDS:-${default_rounds:-5}}
case $rounds in
  '' | *[!0-9]* | [012]) echo "ROUNDS must be a number of at least 3" >&2; exit 1 ;;
esac

# build_target NAME: builds one target of the build tree, quietly unless it fails.
build_target() {
  if ! cmake --build "$build" --target "$1" >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log" >&2
    exit 1
  fi
}

# now: the wall clock in seconds, to the nanosecond.
now() { date +%s.%N; }

# first_in_round I: true when our side goes first in round I (0-based); the
# order alternates so that both sides share any drift of the machine's load.
first_in_round() { [ $(($1 % 2)) -eq 0 ]; }

# interleave SIDE...: $rounds rounds, each running every SIDE (a shell
# function) once, in the order given when first_in_round, else reversed
# (bench/benchstat.py's order). i is the round while a side runs.
interleave() {
  i=0
  while [ "$i" -lt "$rounds" ]; do
    if first_in_round "$i"; then
      for side in "$@"; do "$side"; done
    else
      reversed=
      for side in "$@"; do reversed="$side $reversed"; done
      for side in $reversed; do "$side"; done
    fi
    i=$((i + 1))
  done
}

# compare LABEL OURS_NAME OURS_FILE REF_NAME REF_FILE [--rate AMOUNT UNIT]
# [--scale FACTOR UNIT]: minimum and median of both sides' samples (seconds,
# one per line, one line per round) and the ratio ours/ref of each.
compare() { "$python" "$root/bench/benchstat.py" "$@"; }

# llama_setup: builds llama.cpp's own tools (bench/build-llama-tools.sh) and
# sets tools (their folder), llama_dir (the pinned llama.cpp the project
# links) and models (its vocabularies and chat templates).
llama_setup() {
  tools=$(sh "$root/bench/build-llama-tools.sh")
  llama_dir=$(sed -n 's/^set(TOVRA_LLAMA_DIR "\(.*\)")$/\1/p' "${TOVRA_DEPS_DIR:-$HOME/.cache/tovra-deps}/paths.cmake")
  models="$llama_dir/src/models"
}

# llama_flags: how ggml was compiled for the shim and for llama-bench, and
# whether the two builds agree.
llama_flags() {
  "$python" "$root/bench/llama_flags.py" "$llama_dir/build" "$(dirname "$tools")" "$build" ||
    echo "warning: llama-bench's ggml is not compiled like the shim's" >&2
}

# llama_quantize TYPE [FLAGS...]: $tmp/f32.gguf quantised to $tmp/model.gguf.
llama_quantize() {
  qtype=$1
  shift
  "$tools/llama-quantize" "$@" "$tmp/f32.gguf" "$tmp/model.gguf" "$qtype" >"$tmp/quantize.log" 2>&1 ||
    { cat "$tmp/quantize.log" >&2; exit 1; }
}

# llama_bench_seconds ARGS...: the seconds of one timed llama-bench run on
# $tmp/model.gguf (after llama-bench's own warm-up run), for one round.
llama_bench_seconds() {
  "$tools/llama-bench" -m "$tmp/model.gguf" -r 1 -o json "$@" >"$tmp/llama-bench.json" 2>"$tmp/llama-bench.log" ||
    { cat "$tmp/llama-bench.log" >&2; echo "llama-bench failed" >&2; exit 1; }
  "$python" -c 'import json,sys; print("%.6f" % (json.load(sys.stdin)[0]["samples_ns"][0] / 1e9))' <"$tmp/llama-bench.json"
}

# physical_cores [CPUS]: the threads the shim gives llama.cpp on a CPU
# (bench/cpu_threads.py): the physical cores (distinct sibling sets) among
# CPUS, a taskset list such as 0-3,6 (default: the CPUs this shell may run
# on), no more than the whole CPUs of the tightest cgroup CPU quota (v1 or v2).
physical_cores() { "$python" "$root/bench/cpu_threads.py" "${1:-}"; }

# qwen3_model MAKE_GGUF_ARGS...: a random-weight model of Qwen3-0.6B's shape
# (28 layers, width 1024, 16 heads, 8 key-value heads, feed-forward 3072;
# LAYERS, EMBD, HEADS, KV_HEADS and FF change it, for a quicker run) with the
# qwen2 vocabulary cut to the decision scorer's 151,925 tokens, in
# $tmp/f32.gguf.
qwen3_model() {
  "$build/tests/fixtures/make_gguf" --arch qwen3 --vocab "$models/ggml-vocab-qwen2.gguf" \
    --vocab-size 151925 --layers "${LAYERS:-28}" --embd "${EMBD:-1024}" --heads "${HEADS:-16}" \
    --kv-heads "${KV_HEADS:-8}" --ff "${FF:-3072}" "$@" --out "$tmp/f32.gguf"
}

# quota_groups QUOTA: makes a cgroup v1 group of the cpu controller for each
# server (see loopback_servers), each allowed QUOTA CPUs of CPU time in
# every 100 ms period, and sets ours_group and theirs_group to their
# folders; they are removed when the script ends. Fails (with a note on
# stderr) where it cannot make them: it needs root and a v1 cpu hierarchy.
quota_groups() {
  cpu_mount=$("$python" -c '
import cpu_threads
print(next((p for _, p, kind, o in cpu_threads.cgroup_mounts("/proc/self/mountinfo")
            if kind == "cgroup" and "cpu" in o.split(",")), ""))')
  if [ -z "$cpu_mount" ] || [ ! -w "$cpu_mount" ]; then
    echo "no writable cgroup v1 cpu hierarchy (root is needed)" >&2
    return 1
  fi
  groups="$cpu_mount/tovra-bench-$$"
  mkdir "$groups" "$groups/ours" "$groups/theirs" || return 1
  for g in "$groups/ours" "$groups/theirs"; do
    echo 100000 >"$g/cpu.cfs_period_us" && echo $(($1 * 100000)) >"$g/cpu.cfs_quota_us" || return 1
  done
  ours_group="$groups/ours" theirs_group="$groups/theirs"
  trap 'stop_loopback_servers; remove_quota_groups; rm -rf "$tmp"' EXIT
  # in-group GROUP COMMAND...: runs COMMAND inside the group GROUP.
  printf '#!/bin/sh\necho $$ >"$1/cgroup.procs" && shift && exec "$@"\n' >"$tmp/in-group"
  chmod +x "$tmp/in-group"
}

# remove_quota_groups: removes quota_groups' groups, if any, once empty.
remove_quota_groups() {
  [ -z "${groups:-}" ] || rmdir "$groups/ours" "$groups/theirs" "$groups" 2>/dev/null || true
}

# no_thp_wrapper: writes $tmp/no-thp, which runs its arguments as a command
# with transparent huge pages turned off for the process (PR_SET_THP_DISABLE,
# 41; the setting survives exec).
no_thp_wrapper() {
  printf '#!%s\nimport ctypes, os, sys\nif ctypes.CDLL(None).prctl(41, 1, 0, 0, 0) != 0: sys.exit("no PR_SET_THP_DISABLE")\nos.execv(sys.argv[1], sys.argv[1:])\n' \
    "$python" >"$tmp/no-thp"
  chmod +x "$tmp/no-thp"
}

# bench_catalog ARCHITECTURE: writes $tmp/catalog.json, a catalog of the one
# model "bench" ($tmp/models/bench.gguf), with the template's thinking off
# when THINKING=false.
bench_catalog() {
  printf '{"models":[{"id":"bench","name":"Bench","architecture":"%s","file":"bench.gguf","repository":"","revision":"","size":1,"sha256":"","disable_thinking":%s}]}\n' \
    "$1" "$([ "${THINKING:-true}" = false ] && echo true || echo false)" >"$tmp/catalog.json"
}

# loopback_servers ARCHITECTURE [CPUS]: starts `tovra local-models serve`
# (the test-only build, with $tmp/models/bench.gguf as its catalog model
# "bench") and llama.cpp's llama-server (llama_setup's, run that first) on the
# same file, threads (one per physical core, as the shim runs), context 8192,
# batch and ubatch 512 and one slot; with CPUS (a taskset list) both run
# under that CPU mask, llama-server given the physical cores in it. Stops the
# servers of an earlier call first. THINKING=false renders our side's
# prompts with the template's thinking off (the catalog's
# "disable_thinking"); THEIRS_FLAGS adds flags to llama-server's; OURS_THP=0
# starts ours with transparent huge pages turned off for its process
# (PR_SET_THP_DISABLE), so that its buffers are allocated as ggml does. After
# quota_groups each server runs in its own group, llama-server given the
# threads its group allows. Sets ours_pid, ours_port, theirs_port and
# threads once both listen. Both are stopped when the script ends.
loopback_servers() {
  stop_loopback_servers
  build_target tovra-test-build
  ours_in= theirs_in=
  [ -z "${ours_group:-}" ] || ours_in="$tmp/in-group $ours_group" theirs_in="$tmp/in-group $theirs_group"
  threads=$($theirs_in "$python" "$root/bench/cpu_threads.py" "${2:-}")
  pin=
  [ -z "${2:-}" ] || pin="taskset -c $2"
  no_thp=
  if [ "${OURS_THP:-1}" = 0 ]; then
    no_thp_wrapper
    no_thp="$tmp/no-thp"
  fi
  mkdir -p "$tmp/data"
  bench_catalog "$1"
  TOVRA_DATA_DIR="$tmp/data" TOVRA_MODELS_DIR="$tmp/models" HOME="$tmp" TOVRA_TEST_LOCAL_CATALOG="$tmp/catalog.json" \
    $ours_in $pin $no_thp "$build/tests/tovra-test-build" local-models serve --port 0 2>"$tmp/ours.err" &
  ours_pid=$!
  $theirs_in $pin "$tools/llama-server" -m "$tmp/models/bench.gguf" -t "$threads" -tb "$threads" -c 8192 -b 512 -ub 512 -np 1 \
    ${THEIRS_FLAGS:-} --host 127.0.0.1 --port 0 --no-webui >"$tmp/theirs.log" 2>&1 &
  theirs_pid=$!
  trap 'stop_loopback_servers; remove_quota_groups; rm -rf "$tmp"' EXIT
  ports=$("$python" -c '
import sys, loopback
ours = loopback.wait_for_port(sys.argv[1], r"listening on http://127\.0\.0\.1:(\d+)")
theirs = loopback.wait_for_port(sys.argv[2], r"listening on http://127\.0\.0\.1:(\d+)")
loopback.wait_healthy(theirs)
print(ours, theirs)' "$tmp/ours.err" "$tmp/theirs.log")
  ours_port=${ports% *} theirs_port=${ports#* }
}

# stop_loopback_servers: stops the servers loopback_servers started, if any.
stop_loopback_servers() {
  [ -z "${ours_pid:-}" ] || { kill "$ours_pid" "$theirs_pid" 2>/dev/null || true; wait "$ours_pid" "$theirs_pid" 2>/dev/null || true; }
  ours_pid= theirs_pid=
}
