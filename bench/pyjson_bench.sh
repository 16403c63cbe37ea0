#!/bin/sh
# Compares the Python-compatible writer with Python's own json.dumps (and
# repr) on the same 1 MB JSON state, on this machine, side by side, and prints
# the MB/s of both and their ratio (ours / Python's).
#
#   bench/pyjson_bench.sh [BUILD_DIR]     (default: build)
set -eu
. "$(dirname "$0")/common.sh"
python=/usr/bin/python3

build_target mevaro_pyjson_bench

# A deterministic state of about 1 MB: nested records with ASCII and
# non-ASCII texts, floats over many magnitudes, integers and flags.
"$python" - "$tmp/state.json" <<'PY'
import json, random, sys
rng = random.Random(20240601)
words = ['alpha', 'beta', 'gamma', 'delta', 'naïve', 'café', '日本語', 'データ', 'emoji 😀', 'tab\there',
         'quote "x"', "it's", 'line\nbreak', 'ok']
def record(i):
    return {
        'id': i,
        'name': ' '.join(rng.choice(words) for _ in range(rng.randint(1, 6))),
        'score': rng.random() * 10 ** rng.randint(-6, 17),
        'count': rng.randint(-10**12, 10**12),
        'active': rng.random() < 0.5,
        'note': None if rng.random() < 0.3 else rng.choice(words),
        'tags': [rng.choice(words) for _ in range(rng.randint(0, 4))],
        'nested': {'z': rng.random(), 'a': [rng.randint(0, 99) for _ in range(3)], 'm': {'k': rng.choice(words)}},
    }
records, size = [], 0
while size < 1_000_000:
    r = record(len(records))
    records.append(r)
    size += len(json.dumps(r, ensure_ascii=False).encode())
with open(sys.argv[1], 'w', encoding='utf-8') as f:
    json.dump({'records': records, 'title': 'benchmark state'}, f, ensure_ascii=False)
PY

"$build/bin/mevaro_pyjson_bench" "$tmp/state.json" --benchmark_format=json \
  --benchmark_min_time=1 >"$tmp/ours.json" 2>/dev/null

"$python" - "$tmp/state.json" "$tmp/ours.json" <<'PY'
import json, os, sys, timeit
with open(sys.argv[1], encoding='utf-8') as f:
    state = json.load(f)
forms = {
    'BM_dumps': lambda: json.dumps(state, ensure_ascii=False),
    'BM_dumps_ascii': lambda: json.dumps(state, ensure_ascii=True),
    'BM_dumps_canonical': lambda: json.dumps(state, separators=(',', ':'), sort_keys=True, ensure_ascii=False),
    'BM_repr': lambda: repr(state),
}
with open(sys.argv[2]) as f:
    ours = {b['name']: b for b in json.load(f)['benchmarks']}
print(f"state: {os.path.getsize(sys.argv[1])} bytes; MB/s of output text, best of runs")
print(f"{'form':<20} {'ours MB/s':>10} {'python MB/s':>12} {'ratio':>7}")
for name, fn in forms.items():
    size = len(fn().encode())
    runs = 10
    best = min(timeit.repeat(fn, number=1, repeat=runs))
    python_mbs = size / best / 1e6
    our_mbs = ours[name]['bytes_per_second'] / 1e6
    if ours[name]['output_bytes'] != size:
        print(f"{name}: output sizes differ (ours {int(ours[name]['output_bytes'])}, python {size})")
    print(f"{name[3:]:<20} {our_mbs:>10.1f} {python_mbs:>12.1f} {our_mbs / python_mbs:>7.2f}")
PY
