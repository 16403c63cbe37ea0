"""Streamed requests to `tovra local-models serve` (/api/chat) and to
llama.cpp's llama-server (/v1/chat/completions), timed from the client, for
the loopback bench scripts (bench/common.sh starts both servers).

Each request gives a Stream: the time to its first streamed text, the time
from the first to the last streamed text, the time to its end, the text and
the output tokens the server itself counted.
"""

import http.client
import json
import re
import sys
import time

# A polling ggml thread pool keeps spinning for a while after its last graph;
# a request sent in that window would share the cores with the other server.
PAUSE = 0.5


class Stream:
    def __init__(self):
        self.start = time.perf_counter()
        self.first = None
        self.last = None
        self.end = None
        self.text = ""
        self.tokens = None

    def add(self, text):
        if not text:
            return
        now = time.perf_counter()
        if self.first is None:
            self.first = now
        self.last = now
        self.text += text

    def first_token(self):
        return self.first - self.start

    def total(self):
        return self.end - self.start

    def generation(self):
        """Seconds from the first streamed text to the last."""
        return self.last - self.first


def wait_for_port(path, pattern):
    for _ in range(1200):
        m = re.search(pattern, open(path, errors="replace").read())
        if m:
            return int(m.group(1))
        time.sleep(0.1)
    sys.exit("no listening line in " + path)


def wait_healthy(port):
    """llama-server answers 503 while it loads."""
    for _ in range(1200):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/health")
            if c.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit("llama-server did not become ready")


def _post(port, path, body):
    time.sleep(PAUSE)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    s = Stream()
    c.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    r = c.getresponse()
    if r.status != 200:
        sys.exit("%s answered %d: %s" % (path, r.status, r.read()[:300]))
    return c, r, s


def ours(port, messages, tokens):
    """POST /api/chat, streamed, at most `tokens` output tokens."""
    body = {"model": "bench", "messages": messages, "stream": True,
            "options": {"num_predict": tokens, "temperature": 0}}
    c, r, s = _post(port, "/api/chat", body)
    for line in r:
        line = line.strip()
        if not line:
            continue
        d = json.loads(line)
        s.add(d.get("message", {}).get("content"))
        if d.get("done"):
            s.tokens = d.get("eval_count")
    s.end = time.perf_counter()
    c.close()
    return s


def theirs(port, messages, tokens):
    """POST /v1/chat/completions, streamed, at most `tokens` output tokens,
    the prompt decoded afresh as ours is."""
    body = {"messages": messages, "stream": True, "max_tokens": tokens, "temperature": 0,
            "cache_prompt": False, "stream_options": {"include_usage": True}}
    c, r, s = _post(port, "/v1/chat/completions", body)
    for line in r:
        line = line.strip()
        if not line.startswith(b"data: {"):
            continue
        d = json.loads(line[6:])
        for choice in d.get("choices") or []:
            s.add(choice.get("delta", {}).get("content"))
        if d.get("usage"):
            s.tokens = d["usage"].get("completion_tokens")
    s.end = time.perf_counter()
    c.close()
    return s


def same_answer(a, b, what):
    """Both sides must have generated the same text and token count, or the
    comparison means nothing."""
    if a.text != b.text or a.tokens != b.tokens:
        sys.exit("%s: the servers' answers differ (%s tokens %r..., %s tokens %r...)"
                 % (what, a.tokens, a.text[:60], b.tokens, b.text[:60]))
