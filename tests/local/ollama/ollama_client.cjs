// Drives the npm ollama client against a running `tovra local-models serve`.
//   node ollama_client.cjs HOST SCENARIO MODEL [SLOW_MODEL]
// Prints one JSON line with what the scenario saw; exits 0 unless the
// scenario itself could not run.
'use strict';
const { Ollama } = require('ollama');

const [host, scenario, model, slowModel] = process.argv.slice(2);
const client = new Ollama({ host });

async function failure(promise) {
  try {
    await promise;
    return null;
  } catch (e) {
    return { message: e.message, status: e.status_code ?? null, name: e.name };
  }
}

async function collect(stream, field) {
  let text = '';
  let last = null;
  let lines = 0;
  for await (const part of stream) {
    lines += 1;
    text += field === 'message' ? part.message.content : part.response;
    last = part;
  }
  return { text, last, lines };
}

const messages = [{ role: 'user', content: 'Say hello' }];

// A generation aborted just before may still hold the server until it sees
// its client gone: retry a refused start for a while.
async function accepted(start) {
  const begun = Date.now();
  for (;;) {
    try {
      return await start();
    } catch (e) {
      if (e.status_code !== 503 || Date.now() - begun > 60000) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

const scenarios = {
  async list() {
    return await client.list();
  },
  async chat() {
    return await client.chat({ model, messages });
  },
  async chat_stream() {
    return await collect(await client.chat({ model, messages, stream: true }), 'message');
  },
  async generate() {
    return await client.generate({ model, prompt: 'Say hello', system: 'Be brief.' });
  },
  async generate_stream() {
    return await collect(await client.generate({ model, prompt: 'Say hello', stream: true }), 'response');
  },
  async unknown() {
    return await failure(client.chat({ model: 'no-such-model', messages }));
  },
  async unsupported() {
    return await failure(client.chat({ model, messages, options: { temperature: 0.7 } }));
  },
  // Aborts a long streamed chat after its first line; then waits until the
  // server takes a new generation again.
  async abort() {
    const stream = await accepted(() =>
      client.chat({ model: slowModel, messages, stream: true, options: { num_predict: 2048 } }));
    let seen = 0;
    const error = await failure((async () => {
      for await (const part of stream) {
        seen += 1;
        if (seen === 1) stream.abort();
      }
    })());
    const started = Date.now();
    let after = null;
    while (Date.now() - started < 60000) {
      after = await failure(client.generate({ model, prompt: 'again' }));
      if (!after) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    return { seen, error: error && error.name, recovered: after === null };
  },
  // A second generation while a long one streams is refused at once.
  async busy() {
    const stream = await accepted(() =>
      client.chat({ model: slowModel, messages, stream: true, options: { num_predict: 2048 } }));
    const iterator = stream[Symbol.asyncIterator]();
    await iterator.next();
    const second = await failure(client.generate({ model, prompt: 'second' }));
    const tags = await client.list();
    stream.abort();
    await failure(iterator.next());
    return { second, tagsWhileBusy: tags.models.length };
  },
};

(async () => {
  const run = scenarios[scenario];
  if (!run) throw new Error(`unknown scenario ${scenario}`);
  process.stdout.write(JSON.stringify(await run()) + '\n');
})().catch((e) => {
  process.stdout.write(JSON.stringify({ scriptError: String(e && e.stack || e) }) + '\n');
  process.exit(1);
});
