#!/bin/sh
# What the model and data folders' blocking boundary costs on the hot paths:
# `localModels.list` and `models.list` of a local connection through
# `tovra --agent` (a round trip, one request at a time), and GET /api/tags of
# `tovra local-models serve` (one connection per request), each side by side
# with another build's executable (BASE, for example today's main) over the
# same data and model folders, taking turns request by request in an order
# that alternates. The file-system and SQLite calls of these requests run on
# blocking workers, so that a disk that stops answering cannot hold a
# cancelled request; the ratio shows what that costs. Prints the minimum and
# the median over the rounds of both sides, and the ratio of each.
#
#   BASE=/path/to/other/tovra bench/storage_offload.sh [BUILD_DIR]   (default: build)
#   ROUNDS=5, TRIPS=2000
set -eu
. "$(dirname "$0")/common.sh"
trips=${TRIPS:-2000}
build_target tovra
tovra="$build/bin/tovra"
base=${BASE:-}
if [ -z "$base" ]; then
  echo "skipped: set BASE to the tovra executable to compare with (for example a build of main)"
  exit 0
fi

mkdir -p "$tmp/home" "$tmp/data" "$tmp/models"
export HOME="$tmp/home" TOVRA_DATA_DIR="$tmp/data" TOVRA_MODELS_DIR="$tmp/models"
# One installed model, so that the tags list has an entry to describe.
: >"$tmp/models/$(sed -n 's/.*"file": *"\([^"]*\)".*/\1/p' "$root/src/local/models/catalog.json" | head -n 1)"

"$python" - "$rounds" "$trips" "$tovra" "$base" <<'PY'
import json, re, socket, statistics, subprocess, sys, time
import benchstat

rounds, trips = benchstat.check_rounds(int(sys.argv[1])), int(sys.argv[2])
exes = {"ours": sys.argv[3], "base": sys.argv[4]}
local = {"id": "4f0c2e55-2f0e-4f36-9d39-3b4f8c9a7d10", "name": "Local", "provider": "tovra",
         "baseUrl": None, "modelId": "lumora-1.1-mini-q4_k_m"}
methods = {"localModels.list": {}, "models.list": {"connection": local}}
serial = 0

def agent(exe):
    p = subprocess.Popen([exe, "--agent"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for method, params in methods.items():
        for _ in range(100):  # start-up and first faults are not measured
            trip(p, method, params)
    return p

def trip(p, method, params):
    global serial
    serial += 1
    line = json.dumps({"id": "b%d" % serial, "method": method, "params": params}).encode() + b"\n"
    t = time.perf_counter()
    p.stdin.write(line)
    p.stdin.flush()
    reply = p.stdout.readline()
    took = time.perf_counter() - t
    if b'"type":"result"' not in reply:
        sys.exit(f"no result: {reply[:200]!r}")
    return took

def server(exe):
    p = subprocess.Popen([exe, "local-models", "serve", "--port", "0"], stderr=subprocess.PIPE)
    m = re.search(rb"listening on http://127\.0\.0\.1:(\d+)", p.stderr.readline())
    if not m:
        sys.exit(f"{exe}: the server did not start")
    port = int(m.group(1))
    for _ in range(100):
        tags(port)
    return p, port

def tags(port):
    t = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    took = time.perf_counter() - t
    if not answer.startswith(b"HTTP/1.1 200 OK") or b'"name":"lumora' not in answer:
        sys.exit(f"unexpected answer: {answer[:200]!r}")
    return took

results = {label: {name: [] for name in exes} for label in list(methods) + ["/api/tags"]}
for r in range(rounds):
    agents = {name: agent(exe) for name, exe in exes.items()}
    for method, params in methods.items():
        times = {name: [] for name in exes}
        for i in range(trips):
            for name in benchstat.order(i + r, exes):
                times[name].append(trip(agents[name], method, params))
        for name in exes:
            results[method][name].append(statistics.median(times[name]))
    for p in agents.values():
        p.stdin.close()
        p.wait()
    servers = {name: server(exe) for name, exe in exes.items()}
    times = {name: [] for name in exes}
    for i in range(trips):
        for name in benchstat.order(i + r, exes):
            times[name].append(tags(servers[name][1]))
    for name in exes:
        results["/api/tags"][name].append(statistics.median(times[name]))
    for p, _ in servers.values():
        p.terminate()
        p.wait()

print(f"{trips} requests of each kind per round, one at a time; a round's figure is its median")
for label, sides in results.items():
    benchstat.report(label, "this build", sides["ours"], "BASE", sides["base"], scale=(1e6, "us"), digits=1)
PY
