#!/bin/sh
# Tokenizer throughput on one thread, ours (mevaro_tokenizer) against the
# reference implementation (npm tokenizers@0.23.2 under Node), both on the real
# Qwen3 tokenizer.json and the same inputs:
# - the committed corpus (tests/fixtures/tokenizer/qwen3-corpus.texts.json),
#   one encode per text, and the same corpus joined into ~64 KB chunks (less
#   per-call overhead);
# - texts without any space of 0.5, 1 and 2 MB (random letters, random CJK):
#   one pre-token each, so the time per size shows whether BPE grows
#   near-linearly.
# Both sides run in interleaved rounds (ROUNDS, default 3), a round's figure
# for a set being its best pass. Prints MB/s (or seconds) of both as minimum
# and median over the rounds, the speed ratios ours/reference of each, and
# whether both produced the same ids (a checksum of every id).
#
#   bench/tokenizer_bench.sh [BUILD_DIR]     (default: build)
#   ROUNDS=3
#
# The reference binding is unpacked from its pinned tarball by
# `scripts/bootstrap reference-tokenizer`. TOKENIZER=path overrides the Qwen3 file,
# for example tests/fixtures/tokenizer/wp-bert.tokenizer.json (WordPiece
# behind the BERT normalizer) or unigram-spm.tokenizer.json (Unigram with a real
# Precompiled map).
set -eu
default_rounds=3
. "$(dirname "$0")/common.sh"

build_target mevaro_tokenizer_bench

ref_dir=$("$root/scripts/bootstrap" reference-tokenizer | tail -n 1)
deps=${TOVRA_DEPS_DIR:-$HOME/.cache/tovra-deps}
tokenizer=${TOKENIZER:-$(sed -n 's/^set(TOVRA_QWEN3_TOKENIZER "\(.*\)")$/\1/p' "$deps/paths.cmake" 2>/dev/null || true)}
[ -n "$tokenizer" ] || tokenizer="$deps/tokenizer-qwen3-3.7.2/tokenizer.json"
if [ ! -f "$tokenizer" ]; then
  echo "tokenizer_bench: no Qwen3 tokenizer.json at $tokenizer (run scripts/bootstrap)" >&2
  exit 1
fi

"$python" - "$root/tests/fixtures/tokenizer/qwen3-corpus.texts.json" "$tmp/workload.json" <<'PY'
import json, random, sys
with open(sys.argv[1], encoding='utf-8') as f:
    corpus = json.load(f)
# Four copies of the corpus joined by newlines, cut into chunks of ~64 KB at
# text boundaries.
chunks, cur, size = [], [], 0
for t in corpus * 4:
    cur.append(t)
    size += len(t.encode()) + 1
    if size >= 64 * 1024:
        chunks.append('\n'.join(cur))
        cur, size = [], 0
if cur:
    chunks.append('\n'.join(cur))
sets = [
    {'name': 'corpus', 'texts': corpus, 'min_seconds': 2.0, 'min_passes': 3},
    {'name': 'corpus-64k', 'texts': chunks, 'min_seconds': 2.0, 'min_passes': 3},
]
rng = random.Random(20240601)
letters = 'abcdefghijklmnopqrstuvwxyz'
for label, size in (('0.5MB', 500_000), ('1MB', 1_000_000), ('2MB', 2_000_000)):
    sets.append({'name': f'letters-{label}', 'texts': [''.join(rng.choice(letters) for _ in range(size))],
                 'min_seconds': 0.0, 'min_passes': 2})
for label, size in (('0.5MB', 500_000), ('1MB', 1_000_000), ('2MB', 2_000_000)):
    # CJK ideographs take 3 bytes each in UTF-8.
    sets.append({'name': f'cjk-{label}', 'texts': [''.join(chr(rng.randint(0x4E00, 0x9FFF)) for _ in range(size // 3))],
                 'min_seconds': 0.0, 'min_passes': 2})
with open(sys.argv[2], 'w', encoding='utf-8') as f:
    json.dump({'sets': sets}, f, ensure_ascii=False)
PY

# Interleaved rounds: each side runs the whole workload once per round, the
# side that goes first alternating; a round's figure for a set is its best pass.
run_ours() { "$build/bin/mevaro_tokenizer_bench" "$tokenizer" "$tmp/workload.json" >"$tmp/ours.$i.txt"; }
run_ref() {
  RAYON_NUM_THREADS=1 TOKENIZERS_PARALLELISM=false \
    node "$root/bench/tokenizer_ref.js" "$ref_dir" "$tokenizer" "$tmp/workload.json" >"$tmp/ref.$i.txt"
}
interleave run_ours run_ref

"$python" - "$tmp" "$rounds" <<'PY'
import sys
import benchstat
folder, rounds = sys.argv[1], int(sys.argv[2])
def read(path):
    load, sets = None, {}
    for line in open(path):
        f = line.split()
        if f[0] == 'load':
            load = float(f[1])
        elif f[0] == 'set':
            sets[f[1]] = {'bytes': int(f[2]), 'tokens': int(f[3]), 'best': float(f[4]), 'sum': f[6]}
    return load, sets
runs = {side: [read(f"{folder}/{side}.{i}.txt") for i in range(rounds)] for side in ('ours', 'ref')}
def samples(side, name):
    return [sets[name]['best'] for _, sets in runs[side]]
def same(name):
    o, r = runs['ours'][0][1][name], runs['ref'][0][1][name]
    return 'yes' if o['sum'] == r['sum'] and o['tokens'] == r['tokens'] else 'NO'
(o_load, o_med), (r_load, r_med) = (benchstat.summary([load for load, _ in runs[side]]) for side in ('ours', 'ref'))
print(f"{rounds} interleaved rounds; each figure as minimum / median over the rounds")
print(f"load of the tokenizer.json: ours {o_load * 1000:.0f} / {o_med * 1000:.0f} ms, "
      f"reference {r_load * 1000:.0f} / {r_med * 1000:.0f} ms")
print()
print('throughput, one thread, best pass of a round (MB/s: best / median)')
print(f"{'set':<12} {'MB':>6} {'ours MB/s':>15} {'ref MB/s':>15} {'ours/ref':>13} {'same ids':>9}")
for name in ('corpus', 'corpus-64k'):
    mb = runs['ours'][0][1][name]['bytes'] / 1e6
    (o1, o2), (r1, r2) = benchstat.summary(samples('ours', name)), benchstat.summary(samples('ref', name))
    print(f"{name:<12} {mb:>6.2f} {mb / o1:>7.1f} {mb / o2:>7.1f} {mb / r1:>7.1f} {mb / r2:>7.1f} "
          f"{r1 / o1:>6.2f} {r2 / o2:>6.2f} {same(name):>9}")
print()
print('texts without spaces: seconds per encode (minimum / median), and growth of the medians against the')
print('0.5 MB median (x2 and x4 is linear)')
print(f"{'text':<14} {'ours s':>17} {'ref s':>17} {'ours/ref':>13} {'ours grow':>10} {'ref grow':>9} {'same ids':>9}")
for kind in ('letters', 'cjk'):
    base_o = benchstat.summary(samples('ours', f'{kind}-0.5MB'))[1]
    base_r = benchstat.summary(samples('ref', f'{kind}-0.5MB'))[1]
    for label in ('0.5MB', '1MB', '2MB'):
        name = f'{kind}-{label}'
        (o1, o2), (r1, r2) = benchstat.summary(samples('ours', name)), benchstat.summary(samples('ref', name))
        print(f"{name:<14} {o1:>8.4f} {o2:>8.4f} {r1:>8.4f} {r2:>8.4f} {r1 / o1:>6.2f} {r2 / o2:>6.2f} "
              f"{o2 / base_o:>10.2f} {r2 / base_r:>9.2f} {same(name):>9}")
print()
print('ours/ref is the speed ratio of the minimums and of the medians: above 1 means ours is faster.')
PY
