#!/bin/sh
# Compares the Python-compatible writer with Python's own json.dumps (and
# repr) on the same 1 MB JSON state, on this machine, side by side: for each
# form, interleaved rounds of both sides, each round's figure the mean time
# per call over half a second of calls. Prints the best and median MB/s of
# both and their ratios (ours / Python's).
#
#   bench/pyjson_bench.sh [BUILD_DIR]     (default: build)
#   ROUNDS=5
set -eu
. "$(dirname "$0")/common.sh"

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

"$python" - "$tmp/state.json" "$build/bin/mevaro_pyjson_bench" "$rounds" <<'PY'
import json, os, subprocess, sys, timeit
import benchstat
state_file, ours_exe, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(state_file, encoding='utf-8') as f:
    state = json.load(f)
forms = {
    'BM_dumps': lambda: json.dumps(state, ensure_ascii=False),
    'BM_dumps_ascii': lambda: json.dumps(state, ensure_ascii=True),
    'BM_dumps_canonical': lambda: json.dumps(state, separators=(',', ':'), sort_keys=True, ensure_ascii=False),
    'BM_repr': lambda: repr(state),
}
seconds = 0.5  # of calls per side and round

def ours(name):
    # One round of our writer: the mean seconds per call over at least
    # `seconds` of calls, as the benchmark library measures it.
    out = subprocess.run([ours_exe, state_file, f'--benchmark_filter=^{name}$', '--benchmark_format=json',
                          f'--benchmark_min_time={seconds}'], check=True, capture_output=True, text=True).stdout
    b = json.loads(out)['benchmarks'][0]
    scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[b['time_unit']]
    sizes[name] = int(b['output_bytes'])
    return b['real_time'] * scale

def python(name):
    # The same statistic: the mean seconds per call over at least `seconds`.
    fn = forms[name]
    fn()
    calls, elapsed = 0, 0.0
    while elapsed < seconds:
        n = max(1, calls)
        elapsed += timeit.timeit(fn, number=n)
        calls += n
    return elapsed / calls

sizes = {}
print(f"state: {os.path.getsize(state_file)} bytes; MB/s of output text, mean per call within a round")
for name, fn in forms.items():
    size = len(fn().encode())
    s = benchstat.interleave(rounds, {'ours': lambda: ours(name), 'python': lambda: python(name)})
    if sizes[name] != size:
        print(f"{name}: output sizes differ (ours {sizes[name]}, python {size})")
    benchstat.report(name[3:], 'ours', s['ours'], 'python', s['python'], rate=(size / 1e6, 'MB/s'), digits=1)
PY
