// The popular wrappers that speak the Ollama protocol, unchanged, against the
// real nimbarid and llama-server: LangChain's ChatOllama, Ollama and
// OllamaEmbeddings, and the Vercel `ai` package through ai-sdk-ollama, with
// the official Ollama client for what the wrappers send the same way.
// Structured output, load requests, keep_alive durations, images sent to a
// model without vision, the prompt's token count, show's model facts,
// embeddings up to the context and the delete of a user-managed model.
// "tiny-json" has a byte-level BPE vocabulary, on which llama-server can
// constrain a chat to a schema; on "tiny-chat" (a SentencePiece vocabulary)
// it cannot, and the client hears so.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";

import { startNimbarid, CHAT_MODEL, EMBED_MODEL, TINY_WIDTH, importClient, skip } from "./harness.mjs";

const { ChatOllama, Ollama: OllamaLLM, OllamaEmbeddings } = await importClient("@langchain/ollama");
const { createOllama } = await importClient("ai-sdk-ollama");
const { generateText, Output, jsonSchema } = await importClient("ai");
const { Ollama } = await importClient("ollama");

const JSON_MODEL = "tiny-json";

let server;
let client;

before(async () => {
  server = await startNimbarid({
    prepareModels(extra) {
      const file = path.join(extra, `${JSON_MODEL}.gguf`);
      const written = spawnSync(process.env.NIMBO_WRITE_TINY_GGUF, [file, "--vocab", "gpt-2"], { encoding: "utf8" });
      if (written.status === 77) skip(written.stderr.trim());
      if (written.status !== 0) throw new Error(`writing ${file} failed: ${written.stderr}`);
    },
  });
  client = new Ollama({ host: server.baseURL });
});

after(async () => {
  await server?.stop();
});

// Short in every token sequence a random model may pick, so the answer always closes.
const schema = {
  type: "object",
  properties: { city: { type: "string", enum: ["Paris", "Rome"] }, capital: { type: "boolean" } },
  required: ["city", "capital"],
  additionalProperties: false,
};

function assertFitsSchema(value) {
  assert.ok(["Paris", "Rome"].includes(value.city), JSON.stringify(value));
  assert.equal(typeof value.capital, "boolean", JSON.stringify(value));
}

async function loadedNames() {
  return (await client.ps()).models.map((m) => m.name.replace(/:latest$/, ""));
}

async function post(route, body) {
  const response = await fetch(`${server.baseURL}${route}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, text, lines: text.split("\n").filter((l) => l).map((l) => JSON.parse(l)) };
}

test("structured output comes back parsed through each wrapper", async () => {
  const options = { numPredict: 40, temperature: 0, baseUrl: server.baseURL };
  const chat = new ChatOllama({ model: JSON_MODEL, ...options }).withStructuredOutput(schema, { name: "city" });
  assertFitsSchema(await chat.invoke("Name a capital city"));

  const ollama = createOllama({ baseURL: server.baseURL });
  const { output } = await generateText({
    model: ollama(JSON_MODEL),
    prompt: "Name a capital city",
    maxOutputTokens: 40,
    temperature: 0,
    maxRetries: 0,
    output: Output.object({ schema: jsonSchema(schema) }),
  });
  assertFitsSchema(output);

  // /api/generate: a completion constrained the same way, on either vocabulary.
  for (const model of [CHAT_MODEL, JSON_MODEL]) {
    const llm = new OllamaLLM({ model, format: schema, ...options });
    assertFitsSchema(JSON.parse(await llm.invoke("The capital of France is")));
  }
  // "json" allows any object, which a random model may not close within the limit: it starts like one.
  const json = await client.generate({ model: CHAT_MODEL, prompt: "A JSON object:", format: "json", options: { num_predict: 8 } });
  assert.match(json.response, /^\s*\{/, json.response);
});

test("a chat format the child cannot apply is a 400 that says so, never free text", async () => {
  const chat = new ChatOllama({ model: CHAT_MODEL, baseUrl: server.baseURL, numPredict: 20, maxRetries: 0 });
  for (const method of ["jsonSchema", "jsonMode"]) {
    await assert.rejects(chat.withStructuredOutput(schema, { method }).invoke("Name a city"), (error) => {
      assert.equal(error.status_code, 400, error.message);
      assert.match(error.message, /cannot apply the requested format/);
      return true;
    });
  }
});

test("a load request loads the model and answers at once with done_reason load", async () => {
  const cases = [
    ["/api/chat", { model: CHAT_MODEL }],
    ["/api/chat", { model: CHAT_MODEL, messages: [] }],
    ["/api/chat", { model: CHAT_MODEL, messages: [], stream: false }],
    ["/api/generate", { model: CHAT_MODEL }],
    ["/api/generate", { model: CHAT_MODEL, prompt: "" }],
    ["/api/generate", { model: CHAT_MODEL, prompt: "", stream: false }],
  ];
  // The first one starts the child; every later one finds it loaded.
  await post(...cases[0]);
  for (const [route, body] of cases) {
    const started = performance.now();
    const { status, lines, text } = await post(route, body);
    const took = performance.now() - started;
    assert.equal(status, 200, text);
    assert.equal(lines.length, 1, text);
    const [answer] = lines;
    assert.equal(answer.done, true, text);
    assert.equal(answer.done_reason, "load", text);
    assert.equal(answer.model, CHAT_MODEL);
    assert.ok(!answer.eval_count, text);
    assert.equal(route === "/api/chat" ? answer.message.content : answer.response, "", text);
    assert.ok(took < 500, `${route} ${JSON.stringify(body)} took ${took} ms`);
  }
  assert.ok((await loadedNames()).includes(CHAT_MODEL));
  // Through the client: an empty conversation loads an unloaded model.
  await client.chat({ model: CHAT_MODEL, messages: [], keep_alive: 0 });
  assert.equal((await client.chat({ model: CHAT_MODEL, messages: [] })).done_reason, "load");
  assert.ok((await loadedNames()).includes(CHAT_MODEL));
});

test("keep_alive as a duration text means what the number means", async () => {
  for (const keepAlive of ["0", "0s", "0m", "0h0m0s", 0]) {
    await client.generate({ model: CHAT_MODEL, prompt: "" });
    assert.ok((await loadedNames()).includes(CHAT_MODEL));
    const unloaded = await client.generate({ model: CHAT_MODEL, prompt: "", keep_alive: keepAlive });
    assert.equal(unloaded.done_reason, "unload", JSON.stringify(keepAlive));
    assert.ok(!(await loadedNames()).includes(CHAT_MODEL), JSON.stringify(keepAlive));
  }
  // A duration other than zero keeps the model loaded.
  for (const keepAlive of ["5m", "1h", "-1", 300]) {
    const loaded = await client.chat({ model: CHAT_MODEL, messages: [], keep_alive: keepAlive });
    assert.equal(loaded.done_reason, "load", JSON.stringify(keepAlive));
    assert.ok((await loadedNames()).includes(CHAT_MODEL));
  }
  const bad = await post("/api/chat", { model: CHAT_MODEL, messages: [], keep_alive: "soon" });
  assert.equal(bad.status, 400, bad.text);
  assert.match(JSON.parse(bad.text).error, /keep_alive/);
});

test("images sent to a model without vision answer 400 saying so", async () => {
  const image = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
  const requests = [
    () => client.chat({ model: CHAT_MODEL, messages: [{ role: "user", content: "What is this?", images: [image] }] }),
    () => client.generate({ model: CHAT_MODEL, prompt: "What is this?", images: [image], stream: false }),
  ];
  for (const request of requests) {
    await assert.rejects(request(), (error) => {
      assert.equal(error.status_code, 400, error.message);
      assert.equal(error.error, `"${CHAT_MODEL}" does not support images`);
      return true;
    });
  }
});

test("prompt_eval_count is the prompt's token count, streamed or not, cached or not", async () => {
  const messages = [{ role: "user", content: "Count the tokens of this prompt" }];
  const options = { num_predict: 2, temperature: 0 };
  const counts = [];
  for (let round = 0; round < 2; ++round) {
    counts.push((await client.chat({ model: CHAT_MODEL, messages, options })).prompt_eval_count);
    let last;
    for await (const part of await client.chat({ model: CHAT_MODEL, messages, options, stream: true })) last = part;
    counts.push(last.prompt_eval_count);
    counts.push((await client.generate({ model: CHAT_MODEL, prompt: "Count the tokens", options })).prompt_eval_count);
  }
  assert.ok(counts[0] > 5, JSON.stringify(counts));
  assert.deepEqual([counts[0], counts[1], counts[3], counts[4]], Array(4).fill(counts[0]), JSON.stringify(counts));
  assert.equal(counts[2], counts[5], JSON.stringify(counts));
});

test("show reports the GGUF's own facts", async () => {
  const shown = await client.show({ model: CHAT_MODEL });
  const info = shown.model_info;
  assert.equal(info["general.architecture"], "llama");
  assert.equal(info["llama.context_length"], 4096);
  // Embedding and output matrices (64 x 32000 each), the final norm, two layers of 36,992 weights.
  assert.equal(info["general.parameter_count"], 4170048);
  assert.equal(info["general.file_type"], 0);
  assert.equal(shown.details.family, "llama");
  assert.deepEqual(shown.details.families, ["llama"]);
  assert.equal(shown.details.quantization_level, "F32");
  assert.equal(shown.details.parameter_size, "4.17M");
  assert.match(shown.template, /<\|im_start\|>assistant/);
  assert.equal(shown.parameters, "num_ctx 4096");
});

test("embeddings take inputs up to the context; truncate cuts a longer one", async () => {
  const words = (n) => Array(n).fill("word").join(" ");
  const embeddings = new OllamaEmbeddings({ model: EMBED_MODEL, baseUrl: server.baseURL });
  assert.equal((await embeddings.embedQuery(words(600))).length, TINY_WIDTH);
  assert.equal((await embeddings.embedDocuments([words(3000), "short"])).length, 2);
  const old = await post("/api/embeddings", { model: EMBED_MODEL, prompt: words(600) });
  assert.equal(old.status, 200, old.text);
  assert.equal(old.lines[0].embedding.length, TINY_WIDTH);
  const openai = await post("/v1/embeddings", { model: EMBED_MODEL, input: words(600) });
  assert.equal(openai.status, 200, openai.text);
  assert.equal(openai.lines[0].data[0].embedding.length, TINY_WIDTH);

  // Past the context of 4096 tokens.
  const cut = await client.embed({ model: EMBED_MODEL, input: [words(6000), "short"], truncate: true });
  assert.equal(cut.embeddings.length, 2);
  for (const vector of cut.embeddings) assert.equal(vector.length, TINY_WIDTH);
  assert.ok(cut.prompt_eval_count <= 4096 + 10, JSON.stringify(cut.prompt_eval_count));
});

test("a null content is no content, as in a tool-call turn copied from an OpenAI-style history", async () => {
  const messages = [
    { role: "user", content: "call f" },
    { role: "assistant", content: null, tool_calls: [{ function: { name: "f", arguments: {} } }] },
    { role: "tool", content: "done", tool_name: "f" },
    { role: "user", content: null },
  ];
  for (const stream of [false, true]) {
    const answer = await fetch(`${server.baseURL}/api/chat`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ model: CHAT_MODEL, messages, stream, options: { num_predict: 1 } }),
    });
    const text = await answer.text();
    assert.equal(answer.status, 200, text);
    assert.match(text, /"done":true/);
  }
});

test("deleting a model of the extra models directory is refused with its message, and unloads nothing", async () => {
  await client.generate({ model: CHAT_MODEL, prompt: "hi", options: { num_predict: 1 } });
  await assert.rejects(client.delete({ model: CHAT_MODEL }), (error) => {
    assert.ok(error.status_code >= 400 && error.status_code < 500, `${error.status_code}`);
    assert.match(error.error, /Models of the extra_models_dir setting are user-managed/);
    return true;
  });
  // The management route's door refuses it the same way.
  const refused = await fetch(`${server.baseURL}/api/v1/delete`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model_name: CHAT_MODEL }),
  });
  assert.equal(refused.status, 403, await refused.text());
  assert.ok((await client.list()).models.some((m) => m.name.startsWith(CHAT_MODEL)));
  assert.ok((await loadedNames()).includes(CHAT_MODEL), JSON.stringify(await loadedNames()));
});
