#!/bin/sh
# MB/s of reading a 64 MB chat-completions stream from 127.0.0.1 and decoding
# it to harness events with the provider client, against `curl -s -o
# /dev/null` fetching the same URL from the same server in the same run, and
# their ratio (ours / curl's). Best of RUNS for both.
#
#   bench/stream_bench.sh [BUILD_DIR]     (default: build)
#   SIZE_MB=64, RUNS=3
set -eu
. "$(dirname "$0")/common.sh"
python=/usr/bin/python3
size_mb=${SIZE_MB:-64}
runs=${RUNS:-3}

build_target provider_stream_bench
build=$(cd "$build" && pwd)

# A recorded-style stream: text deltas of varied lengths and scripts, a tool
# call split over many fragments, the usage chunk and [DONE].
"$python" - "$tmp/stream.sse" "$size_mb" <<'PY'
import json, random, sys
rng = random.Random(20240612)
words = ["the", "stream", "decoder", "reads", "naïve", "café", "日本語", "emoji 😀", "line\nbreak", "tab\tstop",
         "quote \"x\"", "path/to/file.rs", "{json}", "ok"]
limit = int(sys.argv[2]) * 1_000_000
def chunk(delta, finish=None):
    return {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1700000000, "model": "m1",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}], "usage": None}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    size = 0
    def event(obj):
        global size
        line = "data: " + json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n\n"
        f.write(line)
        size += len(line.encode())
    event(chunk({"role": "assistant", "content": ""}))
    i = 0
    while size < limit - 4096:
        if i % 500 == 499:
            event(chunk({"tool_calls": [{"index": 0, "function": {"arguments": "{\"path\":\"src/%d\"}" % i}}]}))
        else:
            event(chunk({"content": " ".join(rng.choice(words) for _ in range(rng.randint(1, 12)))}))
        i += 1
    event(chunk({}, "stop"))
    event({"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1700000000, "model": "m1", "choices": [],
           "usage": {"prompt_tokens": 10, "completion_tokens": i, "total_tokens": i + 10}})
    f.write("data: [DONE]\n\n")
PY

# A plain static server on a free loopback port.
cd "$tmp"
"$python" -c '
import http.server, socketserver, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
with http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet) as s:
    print(s.server_address[1], flush=True)
    s.serve_forever()
' >"$tmp/port" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$tmp"' EXIT
while [ ! -s "$tmp/port" ]; do sleep 0.1; done
url="http://127.0.0.1:$(cat "$tmp/port")/stream.sse"
bytes=$(stat -c %s "$tmp/stream.sse")

ours=$("$build/bin/provider_stream_bench" "$url" "$runs")
curl_best=$("$python" - "$url" "$runs" <<'PY'
import subprocess, sys, time
best = float("inf")
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "-o", "/dev/null", sys.argv[1]], check=True)
    best = min(best, time.perf_counter() - start)
print(f"{best:.6f}")
PY
)
"$python" - "$bytes" "$ours" "$curl_best" <<'PY'
import sys
size = int(sys.argv[1])
fields = dict(kv.split("=") for kv in sys.argv[2].split())
if int(fields["bytes"]) != size:
    sys.exit(f"read {fields['bytes']} bytes of {size}")
ours = size / float(fields["seconds"]) / 1e6
curl = size / float(sys.argv[3]) / 1e6
print(f"stream: {size} bytes, {fields['events']} events, {fields['deltas']} deltas; best of runs")
print(f"decode to events  {ours:8.1f} MB/s   curl -o /dev/null {curl:8.1f} MB/s   ratio {ours / curl:.3f}")
PY
