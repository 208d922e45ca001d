// Chats to more models than may be loaded at once, against the real nimbarid
// and llama-server: while the requests' loads evict each other's models, every
// request is answered by the model it asked for, through each door (OpenAI
// plain and streamed, Ollama chat and generate, Anthropic), and no more
// children run than the loaded-model limit allows; and the requests of a
// child killed while another model waits to load are retried against its new
// child before that load may evict it.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, after } from "node:test";
import assert from "node:assert/strict";

import { CHAT_MODEL, requireTools, sleep, startNimbarid } from "./harness.mjs";

requireTools();

const LIMIT = 2;
const OTHERS = ["tiny-m1", "tiny-m2", "tiny-m3", "tiny-m4", "tiny-m5", "tiny-m6", "tiny-m7"];
const MODELS = [CHAT_MODEL, ...OTHERS];
const ROUNDS = 4;
const PER_MODEL = 3;

let server;
after(async () => {
  await server?.stop();
});

const messages = [{ role: "user", content: "Hi" }];

// Each door: its request for a model, and the failure its answer shows, if any.
const doors = {
  "OpenAI chat": {
    path: "/v1/chat/completions",
    body: (model) => ({ model, messages, max_tokens: 20 }),
    failure: (status, text) => (status === 200 && JSON.parse(text).choices ? null : text),
  },
  "OpenAI stream": {
    path: "/v1/chat/completions",
    body: (model) => ({ model, messages, max_tokens: 20, stream: true }),
    failure: (status, text) => (status === 200 && !text.includes('"error"') && text.includes("[DONE]") ? null : text),
  },
  "Ollama chat": {
    path: "/api/chat",
    body: (model) => ({ model, messages, stream: false, options: { num_predict: 20 } }),
    failure: (status, text) => (status === 200 && JSON.parse(text).message ? null : text),
  },
  "Ollama generate": {
    path: "/api/generate",
    body: (model) => ({ model, prompt: "Hi", stream: false, options: { num_predict: 20 } }),
    failure: (status, text) => (status === 200 && typeof JSON.parse(text).response === "string" ? null : text),
  },
  "Anthropic messages": {
    path: "/v1/messages",
    body: (model) => ({ model, messages, max_tokens: 20 }),
    failure: (status, text) => (status === 200 && JSON.parse(text).content ? null : text),
  },
};

async function ask(door, model) {
  const { path, body, failure } = doors[door];
  const response = await fetch(`${server.baseURL}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body(model)),
  });
  const text = await response.text();
  const problem = failure(response.status, text);
  return problem === null ? null : `${door} to ${model}: ${response.status} ${problem.slice(0, 300)}`;
}

test("chats racing each other's loads under the loaded-model limit are each answered by their model", async () => {
  server = await startNimbarid({ chatModels: OTHERS, config: { max_loaded_models: LIMIT } });
  const llamaChildren = () => server.children().filter((c) => c.argv.includes("--port")).length;

  let most = 0;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      most = Math.max(most, llamaChildren());
      await sleep(10);
    }
  })();

  const names = Object.keys(doors);
  const problems = [];
  try {
    for (let round = 0; round < ROUNDS; ++round) {
      // Several requests to each model, through different doors, all at once.
      const asks = MODELS.flatMap((model, i) =>
        Array.from({ length: PER_MODEL }, (_, k) => ask(names[(PER_MODEL * i + k + round) % names.length], model)),
      );
      problems.push(...(await Promise.all(asks)).filter((p) => p !== null));
    }
  } finally {
    sampling = false;
    await sampler;
  }
  assert.deepEqual(problems, [], `${problems.length} of ${ROUNDS * PER_MODEL * MODELS.length} requests failed`);
  assert.ok(most <= LIMIT, `${most} llama.cpp children ran at once with max_loaded_models ${LIMIT}`);
});

test("requests retried after their child is killed keep its new child against another model's load", async () => {
  await server?.stop();
  server = await startNimbarid({ chatModels: ["tiny-b"], config: { max_loaded_models: 1 } });
  const ROUNDS_KILLED = 12;
  // Streams the kill cuts after their first token end as they may; none is told its model is not loaded.
  const notLoaded = /No model loaded|Model evicted|model_not_loaded/;
  const names = Object.keys(doors);
  const problems = [];
  for (let round = 0; round < ROUNDS_KILLED; ++round) {
    assert.equal(await ask("OpenAI chat", CHAT_MODEL), null);
    const child = server.children().find((c) => c.argv.some((arg) => arg.endsWith(`${CHAT_MODEL}.gguf`)));
    assert.ok(child, JSON.stringify(server.children()));
    const onKilled = names.map((door) => ask(door, CHAT_MODEL));
    await sleep(5);
    process.kill(child.pid, "SIGKILL");
    // The other model's load waits for the reload, then must evict the model just reloaded.
    await sleep(60);
    const onOther = [ask("OpenAI chat", "tiny-b"), ask("Ollama chat", "tiny-b")];
    for (const problem of await Promise.all(onKilled))
      if (problem !== null && (notLoaded.test(problem) || !problem.startsWith("OpenAI stream"))) problems.push(problem);
    problems.push(...(await Promise.all(onOther)).filter((p) => p !== null));
  }
  assert.deepEqual(problems, [], `${problems.length} of ${ROUNDS_KILLED * (names.length + 2)} requests failed`);
});
