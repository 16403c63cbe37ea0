"""Streamed requests to `tovra local-models serve` (/api/chat) and to
llama.cpp's llama-server (/v1/chat/completions), timed from the client, for
the loopback bench scripts (bench/common.sh starts both servers).

Each request gives a Stream: the time to its first streamed text, the time
from the first to the last streamed text, the time to its end, the text and
the prompt and output tokens the server itself counted.
"""

import http.client
import json
import re
import sys
import time

import benchstat

# Whether llama-server renders prompts with the template's thinking on; our
# server's catalog entry says the same for ours ("disable_thinking").
THINKING = True

# A polling ggml thread pool keeps spinning for a while after its last graph;
# a request sent in that window would share the cores with the other server.
PAUSE = 0.5

# The streamed piece after which a request's `during` runs: well inside its
# answer.
DURING_PIECE = 16


class Stream:
    def __init__(self, during=None):
        self.start = time.perf_counter()
        self.first = None
        self.last = None
        self.end = None
        self.text = ""
        self.tokens = None
        self.prompt_tokens = None
        self.pieces = 0
        self.during = during

    def add(self, text):
        if not text:
            return
        now = time.perf_counter()
        if self.first is None:
            self.first = now
        self.last = now
        self.text += text
        self.pieces += 1
        if self.during and self.pieces == DURING_PIECE:
            self.during()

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


def _post(port, path, body, during=None):
    time.sleep(PAUSE)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    s = Stream(during)
    c.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    r = c.getresponse()
    if r.status != 200:
        sys.exit("%s answered %d: %s" % (path, r.status, r.read()[:300]))
    return c, r, s


def ours(port, messages, tokens, during=None):
    """POST /api/chat, streamed, at most `tokens` output tokens; `during`
    runs once while the answer streams."""
    body = {"model": "bench", "messages": messages, "stream": True,
            "options": {"num_predict": tokens, "temperature": 0}}
    c, r, s = _post(port, "/api/chat", body, during)
    for line in r:
        line = line.strip()
        if not line:
            continue
        d = json.loads(line)
        s.add(d.get("message", {}).get("content"))
        if d.get("done"):
            s.tokens = d.get("eval_count")
            s.prompt_tokens = d.get("prompt_eval_count")
    s.end = time.perf_counter()
    c.close()
    return s


def theirs(port, messages, tokens, during=None):
    """POST /v1/chat/completions, streamed, at most `tokens` output tokens,
    the prompt decoded afresh as ours is; `during` as for ours."""
    body = {"messages": messages, "stream": True, "max_tokens": tokens, "temperature": 0,
            "cache_prompt": False, "stream_options": {"include_usage": True}}
    if not THINKING:
        body["chat_template_kwargs"] = {"enable_thinking": False}
    c, r, s = _post(port, "/v1/chat/completions", body, during)
    for line in r:
        line = line.strip()
        if not line.startswith(b"data: {"):
            continue
        d = json.loads(line[6:])
        for choice in d.get("choices") or []:
            s.add(choice.get("delta", {}).get("content"))
        if d.get("usage"):
            s.tokens = d["usage"].get("completion_tokens")
            s.prompt_tokens = d["usage"].get("prompt_tokens")
    s.end = time.perf_counter()
    c.close()
    return s


def same_answer(a, b, what):
    """Both sides must have read the same prompt and generated the same text
    and token count, or the comparison means nothing."""
    if a.prompt_tokens != b.prompt_tokens:
        sys.exit("%s: the servers' prompts differ (%s and %s tokens)" % (what, a.prompt_tokens, b.prompt_tokens))
    if a.text != b.text or a.tokens != b.tokens:
        sys.exit("%s: the servers' answers differ (%s tokens %r..., %s tokens %r...)"
                 % (what, a.tokens, a.text[:60], b.tokens, b.text[:60]))


# The bench scripts' conversations: a short question for long answers, and
# prompts of a given length for prompt processing.
SHORT = [{"role": "user", "content": "Write a long story about a lighthouse keeper."}]


def prompt_of(tokens):
    """A one-message conversation of about `tokens` prompt tokens (about 18
    a sentence, and the template's few)."""
    sentences = max(1, round((tokens - 20) / 17.7))
    return [{"role": "user", "content": " ".join(
        "Item %d of the list is a short sentence about the weather in town." % i for i in range(sentences))}]


def _sides(ours_port, theirs_port, messages, tokens):
    return {"ours": lambda: ours(ours_port, messages, tokens), "theirs": lambda: theirs(theirs_port, messages, tokens)}


def bench_generation(ours_port, theirs_port, rounds, tokens, label, first_token=True):
    """Streamed `tokens`-token answers to SHORT on both servers: generation
    speed from the first streamed piece to the last and, with first_token,
    the time to the first piece."""
    sides = _sides(ours_port, theirs_port, SHORT, tokens)
    # Warm-up, which also shows that both sides generate the same text.
    same_answer(sides["ours"](), sides["theirs"](), label + ", short prompt")
    report_answers(benchstat.interleave(rounds, sides), tokens, label, "", "short prompt", first_token)


def report_answers(gen, tokens, label, after, prompt, first_token=True, names=(("ours", "tovra"), ("theirs", "llama-server"))):
    """Reports interleaved answers `gen` (benchstat.interleave's map of
    Streams) of `tokens` tokens each: generation speed from the first
    streamed piece to the last and, with first_token, the time to the first
    piece. `after` follows "N tokens" in the first line (" after a
    ...-token prompt", or nothing), `prompt` names the prompt in the second;
    `names` pairs the keys of `gen` with the names shown, ours first. Exits
    when an answer stopped short."""
    (a, a_name), (b, b_name) = names
    for s in gen[a] + gen[b]:
        if s.tokens != tokens:
            sys.exit("%s: an answer stopped after %s of %d tokens" % (label, s.tokens, tokens))
    benchstat.report("%s: generation, %d tokens%s (first streamed piece to last)" % (label, tokens, after),
                     a_name, [s.generation() for s in gen[a]],
                     b_name, [s.generation() for s in gen[b]], rate=(tokens - 1, "t/s"))
    if first_token:
        benchstat.report("%s: time to first token, %s" % (label, prompt),
                         a_name, [s.first_token() for s in gen[a]],
                         b_name, [s.first_token() for s in gen[b]], scale=(1000, "ms"))


def memory(pid):
    """Resident and huge-page anonymous memory of process `pid`, in MiB
    (/proc/PID/smaps_rollup's Rss and AnonHugePages)."""
    kib = {}
    for line in open("/proc/%d/smaps_rollup" % pid):
        name, _, value = line.partition(":")
        if value.strip().endswith("kB"):
            kib[name] = int(value.split()[0])
    return kib.get("Rss", 0) / 1024, kib.get("AnonHugePages", 0) / 1024


def bench_deep_generation(ours_port, theirs_port, rounds, tokens, size, label, pids):
    """Streamed `tokens`-token answers after a prompt of about `size`
    tokens, as deep in a conversation: generation speed from the first
    streamed piece to the last, and the time to the first piece (the
    prompt's). `pids` (ours, theirs): the memory of each server is shown
    while it generates its warm-up answer."""
    messages = prompt_of(size)
    sides = _sides(ours_port, theirs_port, messages, tokens)
    seen = {}

    def sample(name, pid):
        return lambda: seen.__setitem__(name, memory(pid))

    a = ours(ours_port, messages, tokens, sample("tovra", pids[0]))
    same_answer(a, theirs(theirs_port, messages, tokens, sample("llama-server", pids[1])),
                "%s, ~%d-token prompt" % (label, size))
    for name in ("tovra", "llama-server"):
        if name in seen:
            print("%s while generating after the %d-token prompt: Rss %.0f MiB, AnonHugePages %.0f MiB"
                  % ((name, a.prompt_tokens) + seen[name]))
    report_answers(benchstat.interleave(rounds, sides), tokens, label, " after a %d-token prompt" % a.prompt_tokens,
                   "%d-token prompt" % a.prompt_tokens)


def bench_prompts(ours_port, theirs_port, rounds, sizes, label):
    """For each size, a prompt of about that many tokens with one output
    token, the whole request timed on both servers."""
    for size in sizes:
        sides = _sides(ours_port, theirs_port, prompt_of(size), 1)
        a = sides["ours"]()
        same_answer(a, sides["theirs"](), "%s, ~%d-token prompt" % (label, size))
        samples = benchstat.interleave(rounds, sides)
        benchstat.report("%s: a %d-token prompt, one output token (whole request)" % (label, a.prompt_tokens),
                         "tovra", [s.total() for s in samples["ours"]],
                         "llama-server", [s.total() for s in samples["theirs"]], scale=(1000, "ms"))
