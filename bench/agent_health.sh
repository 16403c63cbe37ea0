#!/bin/sh
# Requests per second and median round trip of `health` through
# `tovra --agent` over a pipe, side by side with a reference NDJSON echo
# (bench/ndjson_echo.c: read a line, write a fixed reply), and their ratios.
# Every agent request builds its models service afresh, as in the app.
#
#   bench/agent_health.sh [BUILD_DIR]     (default: build)
#   REQUESTS=100000 (both phases), WINDOW=32 (requests in flight while
#   measuring throughput)
set -eu
. "$(dirname "$0")/common.sh"
requests=${REQUESTS:-100000}
window=${WINDOW:-32}
python=/usr/bin/python3

build_target tovra
cc -O2 -o "$tmp/ndjson_echo" "$root/bench/ndjson_echo.c"

# The agent keeps its state in the temporary folder, never the user's.
mkdir -p "$tmp/home" "$tmp/data" "$tmp/models"
export HOME="$tmp/home" TOVRA_DATA_DIR="$tmp/data" TOVRA_MODELS_DIR="$tmp/models"

"$python" - "$requests" "$build/bin/tovra" "$tmp/ndjson_echo" "$window" <<'PY'
import statistics, subprocess, sys, threading, time

n = int(sys.argv[1])
window = int(sys.argv[4])
agent = [sys.argv[2], "--agent"]
echo = [sys.argv[3]]
# Distinct ids: an id is busy until its task has ended, which may be just
# after its reply has been read.
lines = [b'{"id":"b%d","method":"health"}\n' % i for i in range(n)]

def throughput(cmd):
    # Pipelined, at most `window` requests outstanding, as a busy client
    # would send them. (An unbounded burst of 100,000 would measure how many
    # threads and descriptors the machine allows, not the transport.)
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    slots = threading.Semaphore(window)
    def feed():
        for line in lines:
            slots.acquire()
            p.stdin.write(line)
            p.stdin.flush()
    start = time.perf_counter()
    # A daemon: should the peer end early, the writer may wait for a slot
    # that never frees, and must not keep this script from reporting it.
    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    replies = results = 0
    errors = {}
    for reply in p.stdout:
        replies += 1
        if b'"type":"result"' in reply:
            results += 1
        else:
            key = reply.strip()[-120:]
            errors[key] = errors.get(key, 0) + 1
        slots.release()
        # The end of input aborts requests still running, so it comes only
        # after the last reply.
        if replies == n:
            writer.join()
            p.stdin.close()
    elapsed = time.perf_counter() - start
    if p.wait() != 0 or results != n:
        sys.exit(f"{cmd[0]}: {results} results to {n} requests, exit status {p.returncode}; other lines: {errors}")
    return n / elapsed

def round_trip(cmd):
    # One request at a time: write, wait for the reply, repeat.
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    times = []
    for line in lines:
        start = time.perf_counter_ns()
        p.stdin.write(line)
        p.stdin.flush()
        if b'"type":"result"' not in p.stdout.readline():
            sys.exit(f"{cmd[0]}: no result")
        times.append(time.perf_counter_ns() - start)
    p.stdin.close()
    if p.wait() != 0:
        sys.exit(f"{cmd[0]}: exit status {p.returncode}")
    return statistics.median(times) / 1000.0

a_rps, e_rps = throughput(agent), throughput(echo)
a_rt, e_rt = round_trip(agent), round_trip(echo)
print(f"requests: {n} (throughput with {window} in flight, round trips one at a time)")
print(f"throughput   tovra --agent {a_rps:12.0f} req/s   echo {e_rps:12.0f} req/s   ratio {a_rps / e_rps:.3f}")
print(f"median trip  tovra --agent {a_rt:12.1f} us      echo {e_rt:12.1f} us      ratio {a_rt / e_rt:.2f}")
PY
