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
# Prints MB/s (or seconds) of both, the speed ratio ours/reference, and
# whether both produced the same ids (a checksum of every id).
#
#   bench/tokenizer_bench.sh [BUILD_DIR]     (default: build)
#
# The reference binding is unpacked from its pinned tarball by
# `scripts/bootstrap reference-tokenizer`. TOKENIZER=path overrides the Qwen3 file,
# for example tests/fixtures/tokenizer/wordpiece-bert.tokenizer.json (WordPiece
# behind the BERT normalizer) or unigram-spm.tokenizer.json (Unigram with a real
# Precompiled map).
set -eu
. "$(dirname "$0")/common.sh"
python=/usr/bin/python3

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

"$build/bin/mevaro_tokenizer_bench" "$tokenizer" "$tmp/workload.json" >"$tmp/ours.txt"
RAYON_NUM_THREADS=1 TOKENIZERS_PARALLELISM=false \
  node "$root/bench/tokenizer_ref.js" "$ref_dir" "$tokenizer" "$tmp/workload.json" >"$tmp/ref.txt"

"$python" - "$tmp/ours.txt" "$tmp/ref.txt" <<'PY'
import sys
def read(path):
    load, sets = None, {}
    for line in open(path):
        f = line.split()
        if f[0] == 'load':
            load = float(f[1])
        elif f[0] == 'set':
            sets[f[1]] = {'bytes': int(f[2]), 'tokens': int(f[3]), 'best': float(f[4]), 'sum': f[6]}
    return load, sets
(our_load, ours), (ref_load, ref) = read(sys.argv[1]), read(sys.argv[2])
print(f"load of the Qwen3 tokenizer.json: ours {our_load * 1000:.0f} ms, reference {ref_load * 1000:.0f} ms")
print()
print('throughput, one thread, best pass')
print(f"{'set':<12} {'MB':>6} {'ours MB/s':>10} {'ref MB/s':>10} {'ours/ref':>9} {'same ids':>9}")
for name in ('corpus', 'corpus-64k'):
    o, r = ours[name], ref[name]
    mb = o['bytes'] / 1e6
    print(f"{name:<12} {mb:>6.2f} {mb / o['best']:>10.1f} {mb / r['best']:>10.1f} {r['best'] / o['best']:>9.2f} "
          f"{'yes' if o['sum'] == r['sum'] and o['tokens'] == r['tokens'] else 'NO':>9}")
print()
print('texts without spaces: seconds per encode, and growth against the 0.5 MB time (x2 and x4 is linear)')
print(f"{'text':<14} {'ours s':>9} {'ref s':>9} {'ours/ref':>9} {'ours grow':>10} {'ref grow':>9} {'same ids':>9}")
for kind in ('letters', 'cjk'):
    base = f'{kind}-0.5MB'
    for label in ('0.5MB', '1MB', '2MB'):
        name = f'{kind}-{label}'
        o, r = ours[name], ref[name]
        print(f"{name:<14} {o['best']:>9.4f} {r['best']:>9.4f} {r['best'] / o['best']:>9.2f} "
              f"{o['best'] / ours[base]['best']:>10.2f} {r['best'] / ref[base]['best']:>9.2f} "
              f"{'yes' if o['sum'] == r['sum'] and o['tokens'] == r['tokens'] else 'NO':>9}")
print()
print('ours/ref is the speed ratio: above 1 means ours is faster.')
PY
