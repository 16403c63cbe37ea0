#!/bin/sh
# MB/s of reading a 64 MB chat-completions stream from 127.0.0.1 and decoding
# it to harness events with the provider client, against `curl -s -o
# /dev/null` fetching the same URL from the same server, in interleaved
# rounds (one fetch of each side per round, each timed from its request to
# its last byte). Prints the best and median of both and their ratios (ours /
# curl's).
#
#   bench/stream_bench.sh [BUILD_DIR]     (default: build)
#   SIZE_MB=64, ROUNDS=5
set -eu
. "$(dirname "$0")/common.sh"
size_mb=${SIZE_MB:-64}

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

"$python" - "$url" "$bytes" "$build/bin/provider_stream_bench" "$rounds" <<'PY'
import subprocess, sys
import benchstat
url, size, exe, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
counts = {}

def ours():
    # One fetch, timed by the program from the request to the last event.
    out = subprocess.run([exe, url, "1"], check=True, capture_output=True, text=True).stdout
    fields = dict(kv.split("=") for kv in out.split())
    if int(fields["bytes"]) != size:
        sys.exit(f"read {fields['bytes']} bytes of {size}")
    counts.update(fields)
    return float(fields["seconds"])

def curl():
    # One fetch, timed by curl itself over the same span (request to last byte).
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", url], check=True,
                         capture_output=True, text=True).stdout
    return float(out)

s = benchstat.interleave(rounds, {"ours": ours, "curl": curl})
print(f"stream: {size} bytes, {counts['events']} events, {counts['deltas']} deltas; one fetch per side and round")
benchstat.report("decode to events vs curl -o /dev/null", "ours", s["ours"], "curl", s["curl"],
                 rate=(size / 1e6, "MB/s"), digits=1)
PY
