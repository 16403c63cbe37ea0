#!/bin/sh
# `health` through `tovra --agent` over a pipe, side by side with a C
# reference server (bench/ndjson_echo.c) that does the SQLite work a health
# request must do, per request, on a reused thread: two full opens of the
# same model_locations.sqlite with the same pragmas, schema checks and
# quick_check. Every agent request builds its models service afresh, as in
# the app. Measures, in interleaved rounds:
# - round trip: one request at a time (write, wait for the reply); a round's
#   figure is the median trip of its TRIPS requests;
# - throughput: REQUESTS requests with at most WINDOW in flight.
# Both sides run at the same time and take turns, request by request for
# round trips and block by block for throughput. Prints the minimum and the
# median over the rounds of both sides, and the ratio of each.
#
#   bench/agent_health.sh [BUILD_DIR]     (default: build)
#   ROUNDS=5, TRIPS=3000, REQUESTS=10000, WINDOW=32,
#   TOVRA=path of another tovra executable to measure (default: the build's)
set -eu
. "$(dirname "$0")/common.sh"
trips=${TRIPS:-3000}
requests=${REQUESTS:-10000}
window=${WINDOW:-32}

build_target tovra
build_target agent_health_ref
tovra=${TOVRA:-"$build/bin/tovra"}

# The agent keeps its state in the temporary folder, never the user's.
mkdir -p "$tmp/home" "$tmp/data" "$tmp/models"
export HOME="$tmp/home" TOVRA_DATA_DIR="$tmp/data" TOVRA_MODELS_DIR="$tmp/models"

"$python" - "$rounds" "$trips" "$requests" "$window" "$tovra" "$build/bin/agent_health_ref" \
  "$tmp/data/model_locations.sqlite" <<'PY'
import statistics, subprocess, sys, time
import benchstat

rounds, trips, requests, window = (int(a) for a in sys.argv[1:5])
rounds = benchstat.check_rounds(rounds)
commands = {"agent": [sys.argv[5], "--agent"], "ref": [sys.argv[6], sys.argv[7]]}
block = 500  # requests of one side before the other side's turn
serial = 0

def line():
    # Distinct ids: an id is busy until its task has ended, which may be just
    # after its reply has been read.
    global serial
    serial += 1
    return b'{"id":"b%d","method":"health"}\n' % serial

def send(p):
    p.stdin.write(line())
    p.stdin.flush()

def receive(p):
    reply = p.stdout.readline()
    if b'"type":"result"' not in reply:
        sys.exit(f"no result: {reply[:200]!r}")

def start(name):
    p = subprocess.Popen(commands[name], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for _ in range(200):  # start-up and first faults are not measured
        send(p)
        receive(p)
    return p

def finish(p):
    p.stdin.close()
    if p.wait() != 0:
        sys.exit(f"{p.args[0]}: exit status {p.returncode}")

def trip(p):
    t = time.perf_counter()
    send(p)
    receive(p)
    return time.perf_counter() - t

def pipelined(p, count):
    # At most `window` requests outstanding, as a busy client sends them.
    t = time.perf_counter()
    sent = 0
    for _ in range(min(window, count)):
        send(p)
        sent += 1
    for _ in range(count):
        receive(p)
        if sent < count:
            send(p)
            sent += 1
    return time.perf_counter() - t

# Both sides run at once, taking turns request by request (round trips) or
# block by block (throughput), in an order that alternates, so that the
# machine's changing load falls on both alike.
trip_rounds = {"agent": [], "ref": []}
rate_rounds = {"agent": [], "ref": []}
for r in range(rounds):
    procs = {name: start(name) for name in commands}
    times = {name: [] for name in commands}
    for i in range(trips):
        for name in benchstat.order(i + r, commands):
            times[name].append(trip(procs[name]))
    for name in commands:
        trip_rounds[name].append(statistics.median(times[name]))
    total = {name: 0.0 for name in commands}
    for i in range(0, requests, block):
        for name in benchstat.order(i // block + r, commands):
            total[name] += pipelined(procs[name], min(block, requests - i))
    for name in commands:
        rate_rounds[name].append(total[name])
        finish(procs[name])

print(f"health: {trips} round trips and {requests} pipelined requests ({window} in flight) per round")
benchstat.report("round trip (median trip of a round)", "tovra --agent", trip_rounds["agent"], "reference",
                 trip_rounds["ref"], scale=(1e6, "us"), digits=1)
benchstat.report("throughput", "tovra --agent", rate_rounds["agent"], "reference", rate_rounds["ref"],
                 rate=(requests, "req/s"), digits=0)
PY
