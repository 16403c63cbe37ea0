#!/bin/sh
# Time to the first streamed token: POST /api/chat of `tovra local-models
# serve` against llama.cpp's own llama-server (/v1/chat/completions, streamed,
# cache_prompt false), on the same GGUF, prompt, context (8192), batch (512)
# and threads (one per physical core, as the shim runs). The model has
# Qwen2.5-0.5B's shape (24 layers, width 896, 14 heads, 2 key-value heads,
# feed-forward 4864, f16) with scripted weights, so both answer "Hello"
# first, and the prompt is about 200 tokens, so each run decodes the whole
# prompt before its first token. Prints the medians of RUNS alternating runs
# and their ratio (target: at most 1.05).
#
#   bench/loopback_first_token.sh [BUILD_DIR]     (default: build)
#   RUNS=7
set -eu
. "$(dirname "$0")/common.sh"
python=/usr/bin/python3
runs=${RUNS:-7}
build_target tovra-test-build
build_target make_gguf
build=$(cd "$build" && pwd)
cache=${TOVRA_DEPS_DIR:-$HOME/.cache/tovra-deps}
server=$(sed -n 's/^set(TOVRA_LLAMA_SERVER "\(.*\)")$/\1/p' "$cache/paths.cmake")
[ -x "$server" ] || server="$(sh "$root/bench/build-llama-tools.sh")/llama-server"
llama_dir=$(sed -n 's/^set(TOVRA_LLAMA_DIR "\(.*\)")$/\1/p' "$cache/paths.cmake")
threads=$(lscpu -p=Core,Socket | grep -v '^#' | sort -u | wc -l)

mkdir -p "$tmp/models" "$tmp/data"
"$build/tests/fixtures/make_gguf" --arch qwen2 --vocab "$llama_dir/src/models/ggml-vocab-qwen2.gguf" \
  --layers 24 --embd 896 --heads 14 --kv-heads 2 --ff 4864 --ctx 32768 --f16 \
  --chat-template "$llama_dir/src/models/templates/Qwen-Qwen2.5-7B-Instruct.jinja" \
  --say Hello --say " world" --loop --out "$tmp/models/bench.gguf" >/dev/null
cat >"$tmp/catalog.json" <<'JSON'
{"models":[{"id":"bench","name":"Bench","architecture":"qwen2","file":"bench.gguf","repository":"","revision":"",
 "size":1,"sha256":"","disable_thinking":false}]}
JSON

TOVRA_DATA_DIR="$tmp/data" TOVRA_MODELS_DIR="$tmp/models" HOME="$tmp" TOVRA_TEST_LOCAL_CATALOG="$tmp/catalog.json" \
  "$build/tests/tovra-test-build" local-models serve --port 0 2>"$tmp/ours.err" &
ours=$!
"$server" -m "$tmp/models/bench.gguf" -t "$threads" -tb "$threads" -c 8192 -b 512 -ub 512 -np 1 \
  --host 127.0.0.1 --port 0 --no-webui >"$tmp/theirs.log" 2>&1 &
theirs=$!
trap 'kill $ours $theirs 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT

"$python" - "$tmp" "$runs" <<'PY'
import http.client, json, re, statistics, sys, time
tmp, runs = sys.argv[1], int(sys.argv[2])

def wait_for(path, pattern):
    for _ in range(600):
        m = re.search(pattern, open(path, errors="replace").read())
        if m:
            return int(m.group(1))
        time.sleep(0.1)
    sys.exit("no listening line in " + path)

ours = wait_for(tmp + "/ours.err", r"listening on http://127\.0\.0\.1:(\d+)")
theirs = wait_for(tmp + "/theirs.log", r"listening on http://127\.0\.0\.1:(\d+)")
for _ in range(600):  # llama-server answers 503 while it loads
    try:
        c = http.client.HTTPConnection("127.0.0.1", theirs, timeout=5); c.request("GET", "/health")
        if c.getresponse().status == 200: break
    except OSError: pass
    time.sleep(0.1)

prompt = " ".join("Tell me about item number %d of the list." % i for i in range(20))
messages = [{"role": "user", "content": prompt}]

def first_token(port, path, body, is_token):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    start = time.perf_counter()
    c.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    r = c.getresponse()
    if r.status != 200:
        sys.exit("%s answered %d: %s" % (path, r.status, r.read()[:300]))
    while True:
        line = r.readline()
        if not line:
            sys.exit("no token from " + path)
        if is_token(line.strip()):
            t = time.perf_counter() - start
            r.read()  # to its end, so the next run finds the server idle
            c.close()
            return t

def ours_token(line):
    return bool(line) and json.loads(line).get("message", {}).get("content")

def theirs_token(line):
    if not line.startswith(b"data: {"):
        return False
    d = json.loads(line[6:])["choices"][0].get("delta", {})
    return bool(d.get("content"))

ours_body = {"model": "bench", "messages": messages, "stream": True, "options": {"num_predict": 8}}
theirs_body = {"messages": messages, "stream": True, "max_tokens": 8, "temperature": 0, "cache_prompt": False}
# One unmeasured run each: the loopback server loads its engine on first use.
first_token(ours, "/api/chat", ours_body, ours_token)
first_token(theirs, "/v1/chat/completions", theirs_body, theirs_token)
a, b = [], []
for _ in range(runs):
    a.append(first_token(ours, "/api/chat", ours_body, ours_token))
    b.append(first_token(theirs, "/v1/chat/completions", theirs_body, theirs_token))
ma, mb = statistics.median(a), statistics.median(b)
print("first token: tovra /api/chat %.1f ms   llama-server /v1/chat/completions %.1f ms   ratio %.3f (medians of %d)"
      % (ma * 1000, mb * 1000, ma / mb, runs))
PY
