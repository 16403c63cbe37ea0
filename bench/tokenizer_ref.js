#!/usr/bin/env node
// The reference side of bench/tokenizer_bench.sh: the tokenizers library's own
// Node binding (npm tokenizers@0.23.2) on the same workload as
// mevaro_tokenizer_bench, printing the same lines. Encodes are awaited one at
// a time; run it with RAYON_NUM_THREADS=1 and TOKENIZERS_PARALLELISM=false so
// the library stays on one thread.
//
//   node bench/tokenizer_ref.js REFERENCE_PACKAGE_DIR TOKENIZER_JSON WORKLOAD_JSON
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
  const [refDir, tokenizerFile, workloadFile] = process.argv.slice(2);
  if (!workloadFile) {
    console.error('usage: tokenizer_ref.js REFERENCE_PACKAGE_DIR TOKENIZER_JSON WORKLOAD_JSON');
    process.exit(2);
  }
  const { Tokenizer } = require(path.resolve(refDir, 'index.js'));
  let start = process.hrtime.bigint();
  const tok = Tokenizer.fromFile(tokenizerFile);
  tok.disableTruncation();
  tok.disablePadding();
  const seconds = (from) => Number(process.hrtime.bigint() - from) / 1e9;
  console.log(`load ${seconds(start).toFixed(6)}`);

  const options = { addSpecialTokens: false };
  async function encodeAll(texts) {
    let tokens = 0;
    let checksum = 2166136261;
    for (const text of texts) {
      const ids = (await tok.encode(text, null, options)).getIds();
      tokens += ids.length;
      for (const id of ids) checksum = Math.imul(checksum ^ id, 16777619) >>> 0;
    }
    return { tokens, checksum };
  }

  const workload = JSON.parse(fs.readFileSync(workloadFile, 'utf8'));
  for (const set of workload.sets) {
    const minSeconds = set.min_seconds ?? 1.0;
    const minPasses = set.min_passes ?? 3;
    const bytes = set.texts.reduce((n, t) => n + Buffer.byteLength(t, 'utf8'), 0);
    const first = await encodeAll(set.texts); // warm-up, and the checksum
    let best = Infinity;
    let total = 0;
    let passes = 0;
    while (passes < minPasses || total < minSeconds) {
      start = process.hrtime.bigint();
      await encodeAll(set.texts);
      const s = seconds(start);
      best = Math.min(best, s);
      total += s;
      passes++;
    }
    console.log(`set ${set.name} ${bytes} ${first.tokens} ${best.toFixed(9)} ${passes} ${first.checksum.toString(16).padStart(8, '0')}`);
  }
}

main().catch((err) => {
  console.error(`tokenizer_ref: ${err.message}`);
  process.exit(1);
});
