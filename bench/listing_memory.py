"""Peak memory of a model listing at its 32 MiB bound, per listing byte, and
what the agent keeps of it once idle (bench/listing_memory.sh runs this inside
a private keyring).

A loopback provider serves a listing of BYTES bytes (about 110 bytes a
model, as an OpenAI-style listing is), and one of a single model. Rows:
- cli: `tovra models`; peak resident (ru_maxrss) of the big listing above
  that of the one-model listing;
- agent: one models.list in `tovra --agent`; VmHWM above the idle VmRSS
  before it;
- agent x4: four models.list at once in one agent, over four listings' bytes;
- agent paged: an anthropic listing of four pages of BYTES/4, each with new
  models (has_more, last_id), over the pages' bytes together.
Each row's figure is (peak above the base) / (listing bytes): the listing
itself is the reference. The agent rows also give the resident size 2 s
after the reply, above the size before the request.

  listing_memory.py TOVRA ROUNDS BYTES
"""

import http.server
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.parse

MIB = 1 << 20


def listing(count, start=0, more=None):
    items = []
    for i in range(start, start + count):
        items.append({"id": f"vendor/model-{i:07d}-chat", "object": "model", "created": 1700000000 + i,
                      "owned_by": f"organization-{i % 977:04d}"})
    body = {"data": items}
    if more is not None:
        body["has_more"] = more
        body["last_id"] = items[-1]["id"]
    return json.dumps(body, separators=(",", ":")).encode()


def sized(target, **paging):
    # About 110 bytes a model: fill to just under the target.
    count = max(1, target // 104)
    body = listing(count, **paging)
    while len(body) > target:
        count -= max(1, (len(body) - target) // 100 + 1)
        body = listing(count, **paging)
    return body, count


def serve(size):
    """The provider, in a process of its own: a child's peak resident size
    (ru_maxrss) is never below what its parent held when it started it, so
    the measuring process must stay small."""
    big, big_count = sized(size - 64)
    tiny = listing(1)
    pages = []
    start = 0
    for page in range(4):
        body, count = sized(size // 4 - 64, start=start, more=page < 3)
        pages.append(body)
        start += count
    last_ids = [json.loads(p)["last_id"] for p in pages]

    class Provider(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path.startswith("/tiny/"):
                body = tiny
            elif url.path.startswith("/paged/"):
                after = urllib.parse.parse_qs(url.query).get("after_id", [None])[0]
                body = pages[0 if after is None else 1 + last_ids.index(after)]
            else:
                body = big
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Provider)
    facts = {"port": server.server_address[1], "big": len(big), "big_count": big_count,
             "pages": [len(p) for p in pages], "paged_count": start}
    print(json.dumps(facts), flush=True)
    server.serve_forever()


if sys.argv[1] == "serve":
    serve(int(sys.argv[2]))
    sys.exit(0)

tovra, rounds, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
provider = subprocess.Popen([sys.executable, __file__, "serve", str(size)], stdout=subprocess.PIPE)
facts = json.loads(provider.stdout.readline())
base_url = f"http://127.0.0.1:{facts['port']}"
big_bytes, big_count, paged_bytes, paged_count = facts["big"], facts["big_count"], sum(facts["pages"]), facts["paged_count"]


def connection(path, kind="openai-compatible"):
    return {"id": "3f1b0c1e-3a0b-4c7e-9d3e-2a4b5c6d7e8f", "name": "bench", "provider": kind,
            "baseUrl": f"{base_url}/{path}/v1", "modelId": "m"}


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def cli_peak(path):
    subprocess.run([tovra, "add-provider", "--name", path, "--provider", "openai-compatible", "--base-url",
                    f"{base_url}/{path}/v1", "--model", "m", "--default"], check=True, stdout=subprocess.DEVNULL)
    p = subprocess.Popen([tovra, "models", "--connection", path], stdout=subprocess.DEVNULL)
    _, code, usage = os.wait4(p.pid, 0)
    if code != 0:
        sys.exit(f"tovra models failed ({code})")
    subprocess.run([tovra, "remove-provider", path], check=True)
    return usage.ru_maxrss * 1024


def agent_row(requests):
    """Peak above the idle size, and the size 2 s after the last reply above
    it, for the models.list requests sent at once."""
    agent = subprocess.Popen([tovra, "--agent"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def call(lines):
        for line in lines:
            agent.stdin.write((json.dumps(line) + "\n").encode())
        agent.stdin.flush()
        # Not parsed: this process stays small (see serve).
        replies = [agent.stdout.readline() for _ in lines]
        for reply in replies:
            if b'"type":"result"' not in reply[:200]:
                sys.exit(f"agent: {reply[:300]}")
        return replies

    # Warm: the databases and the catalog, and a small listing.
    call([{"id": "h", "method": "health"}])
    call([{"id": "w", "method": "models.list", "params": {"connection": connection("tiny"), "apiKey": "k"}}])
    time.sleep(2.5)
    before = status(agent.pid, "VmRSS")
    hwm = status(agent.pid, "VmHWM")
    replies = call(requests)
    peak = max(hwm, status(agent.pid, "VmHWM"))
    time.sleep(2)
    after = status(agent.pid, "VmRSS")
    agent.stdin.close()
    agent.wait()
    listed = sum(r.count(b'{"id":"vendor/') for r in replies)
    return peak - before, after - before, listed


def models_list(name, path, kind="openai-compatible"):
    return {"id": name, "method": "models.list", "params": {"connection": connection(path, kind), "apiKey": "k"}}


samples = {"cli": [], "agent": [], "agent x4": [], "agent paged": []}
kept = {"agent": [], "agent x4": [], "agent paged": []}
# The command first, while this process is smallest.
for _ in range(rounds):
    samples["cli"].append((cli_peak("big") - cli_peak("tiny")) / big_bytes)
for _ in range(rounds):
    for row, requests, total in (
        ("agent", [models_list("l", "big")], big_bytes),
        ("agent x4", [models_list(f"l{i}", "big") for i in range(4)], 4 * big_bytes),
        ("agent paged", [models_list("p", "paged", "anthropic")], paged_bytes),
    ):
        peak, retained, listed = agent_row(requests)
        expected = big_count * len(requests) if row != "agent paged" else paged_count
        if listed != expected:
            sys.exit(f"{row}: listed {listed} models, not {expected}")
        samples[row].append(peak / total)
        kept[row].append(retained / MIB)

print(f"listing of {big_bytes / MIB:.1f} MiB ({big_count} models); paged: 4 pages of {paged_bytes / 4 / MIB:.1f} MiB")
for row, values in samples.items():
    line = f"  {row:12s} peak above base / listing bytes: min {min(values):.2f}  median {statistics.median(values):.2f}"
    if row in kept:
        line += f"   kept 2 s after: median {statistics.median(kept[row]):.1f} MiB"
    print(line)
provider.kill()
