#!/bin/sh
# The chat harness's overhead: time from starting `tovra chat` to its first
# printed delta, against a direct streamed request (curl -N) to the same
# loopback server, which sends its first delta at once. Interleaved rounds,
# one run of each per round; prints the minimum and median of both, their
# ratios and the difference of the medians.
#
#   bench/chat_first_delta.sh [BUILD_DIR]     (default: build)
#   ROUNDS=15
set -eu
default_rounds=15
. "$(dirname "$0")/common.sh"
runs=$rounds
build_target tovra
build=$(cd "$build" && pwd)

# A chat-completions server: the first delta right away, the rest later.
"$python" -c '
import http.server, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        def send(s):
            b = s.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(b), b)); self.wfile.flush()
        send("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}\n\n")
        time.sleep(0.2)
        send("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n"); self.wfile.flush()
with http.server.ThreadingHTTPServer(("127.0.0.1", 0), H) as s:
    print(s.server_address[1], flush=True)
    s.serve_forever()
' >"$tmp/port" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$tmp"' EXIT
while [ ! -s "$tmp/port" ]; do sleep 0.1; done
url="http://127.0.0.1:$(cat "$tmp/port")/v1"

# A private data folder and keyring, so nothing of the user's is read.
export HOME="$tmp/home" TOVRA_DATA_DIR="$tmp/data" TOVRA_KEYCHAIN_SERVICE=bench.tovra.chat
mkdir -p "$HOME"
dbus-run-session -- sh -c '
  echo bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  "$1/bin/tovra" add-provider --name bench --provider openai-compatible --base-url "$2" --model m --default >/dev/null
  "$3" - "$1/bin/tovra" "$2" "$4" <<'"'PY'"'
import statistics, subprocess, sys, time
import benchstat
tovra, url, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
body = b"{\"model\":\"m\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}"
def first_byte(argv, stdin=None):
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if stdin is not None:
        p.stdin.write(stdin)
    p.stdin.close()
    first = p.stdout.read(1)
    t = time.perf_counter() - start
    p.stdout.read(); p.wait()
    if not first:
        sys.exit("no output from " + argv[0])
    return t
s = benchstat.interleave(runs, {
    "ours": lambda: first_byte([tovra, "chat", "hi"]),
    "curl": lambda: first_byte(["curl", "-sN", "-H", "content-type: application/json", "--data-binary", "@-",
                                url + "/chat/completions"], body),
})
benchstat.report("first delta", "tovra chat", s["ours"], "curl -N", s["curl"], scale=(1000, "ms"), digits=1)
o, c = statistics.median(s["ours"]), statistics.median(s["curl"])
print(f"  difference of the medians {(o - c) * 1000:.1f} ms")
PY
' sh "$build" "$url" "$python" "$runs"
