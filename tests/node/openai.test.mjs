// The official OpenAI client, unchanged, against the real nimbarid serving
// tiny GGUF models through the real llama-server: chat (plain and streamed),
// completions, Responses, embeddings, the model list and detail, and the
// client's error classes.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";

import {
  startNimbarid,
  connectionsTo,
  connectionSocketsTo,
  CHAT_MODEL,
  EMBED_MODEL,
  TINY_WIDTH,
  importClient,
  sleep,
} from "./harness.mjs";

const { default: OpenAI } = await importClient("openai");


let server;
let client;

before(async () => {
  server = await startNimbarid();
  client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 60000 });
});

after(async () => {
  await server?.stop();
});

// Greedy sampling, so that the plain and the streamed answer are the same text.
const chatRequest = {
  model: CHAT_MODEL,
  messages: [{ role: "user", content: "Hello" }],
  max_tokens: 12,
  temperature: 0,
  seed: 7,
};

test("chat.completions.create answers one assistant message", async () => {
  const reply = await client.chat.completions.create(chatRequest);
  assert.equal(reply.object, "chat.completion");
  assert.equal(reply.choices.length, 1);
  assert.equal(reply.choices[0].message.role, "assistant");
  assert.equal(typeof reply.choices[0].message.content, "string");
  assert.ok(reply.usage.completion_tokens > 0);
});

test("a streamed chat joins to the plain answer, with one final chunk and [DONE]", async () => {
  const plain = await client.chat.completions.create(chatRequest);
  const stream = await client.chat.completions.create({ ...chatRequest, stream: true });
  let text = "";
  const finishes = [];
  let chunks = 0;
  for await (const chunk of stream) {
    assert.equal(chunk.object, "chat.completion.chunk");
    ++chunks;
    for (const choice of chunk.choices) {
      text += choice.delta?.content ?? "";
      if (choice.finish_reason) finishes.push(choice.finish_reason);
    }
  }
  assert.ok(chunks > 1);
  assert.equal(text, plain.choices[0].message.content);
  assert.deepEqual(finishes, [plain.choices[0].finish_reason]);

  // The raw stream ends with exactly one [DONE].
  const raw = await fetch(`${server.baseURL}/v1/chat/completions`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ ...chatRequest, stream: true }),
  });
  assert.equal(raw.headers.get("content-type"), "text/event-stream");
  const body = await raw.text();
  assert.equal(body.match(/^data: \[DONE\]$/gm)?.length, 1);
  assert.ok(body.trimEnd().endsWith("data: [DONE]"));
});

test("completions.create continues a prompt", async () => {
  const reply = await client.completions.create({ model: CHAT_MODEL, prompt: "Once upon", max_tokens: 8 });
  assert.equal(reply.object, "text_completion");
  assert.equal(typeof reply.choices[0].text, "string");
});

test("responses.create answers in the Responses format", async () => {
  const reply = await client.responses.create({ model: CHAT_MODEL, input: "Hello", max_output_tokens: 8 });
  assert.equal(reply.object, "response");
  assert.ok(Array.isArray(reply.output));
  assert.equal(typeof reply.output_text, "string");
});

test("embeddings.create gives one vector of the model's width per input", async () => {
  const reply = await client.embeddings.create({ model: EMBED_MODEL, input: ["one", "two"] });
  assert.equal(reply.data.length, 2);
  for (const item of reply.data) assert.equal(item.embedding.length, TINY_WIDTH);
});

test("models.list and models.retrieve show the served models", async () => {
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  assert.ok(ids.includes(CHAT_MODEL), ids.join(", "));
  assert.ok(ids.includes(EMBED_MODEL), ids.join(", "));
  const model = await client.models.retrieve(CHAT_MODEL);
  assert.equal(model.id, CHAT_MODEL);
  assert.equal(model.object, "model");
  assert.equal(model.owned_by, "nimbari");
});

// Names whose ends are blanks: extra-folder files " edge-a.gguf" and "edge-b .gguf", and a registered "user.edge-c ".
const EDGE_NAMES = [" edge-a", "edge-b ", "extra.edge-b ", "user.edge-c ", "edge-c "];

test("a model whose name ends in a blank is described, its options read and it chats under the name it is listed by", async () => {
  const own = await startNimbarid({ chatModels: [" edge-a", "edge-b "] });
  try {
    const send = async (method, route, body) => {
      const response = await fetch(`${own.baseURL}${route}`, {
        method,
        headers: { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: response.status, body: await response.json() };
    };
    const checkpoint = path.join(own.dir, "models", `${CHAT_MODEL}.gguf`);
    const registered = await send("POST", "/v1/models/register", {
      model_name: "user.edge-c ", checkpoint, recipe: "llamacpp", labels: ["chat"],
    });
    assert.equal(registered.status, 200, JSON.stringify(registered.body));
    const listed = (await send("GET", "/v1/models")).body.data.map((entry) => entry.id);
    for (const id of [" edge-a", "edge-b ", "edge-c "]) assert.ok(listed.includes(id), `${JSON.stringify(id)}: ${listed}`);
    for (const name of EDGE_NAMES) {
      const id = encodeURIComponent(name);
      const described = await send("GET", `/v1/models/${id}`);
      assert.equal(described.status, 200, `${JSON.stringify(name)}: ${JSON.stringify(described.body)}`);
      const options = await send("GET", `/v1/models/${id}/options`);
      assert.equal(options.status, 200, `${JSON.stringify(name)} options: ${JSON.stringify(options.body)}`);
      assert.equal(options.body.model_name, name, "the options name the model as it was asked for");
      const chat = await send("POST", "/v1/chat/completions", { ...chatRequest, model: name, max_tokens: 1 });
      assert.equal(chat.status, 200, `${JSON.stringify(name)} chat: ${JSON.stringify(chat.body)}`);
    }
    // The trimmed name still finds a model that has it.
    assert.equal((await send("GET", `/v1/models/${encodeURIComponent(`  ${CHAT_MODEL} `)}`)).status, 200);
  } finally {
    await own.stop();
  }
});

test("an unknown model raises NotFoundError with the server's message", async () => {
  await assert.rejects(client.chat.completions.create({ ...chatRequest, model: "no-such-model" }), (error) => {
    assert.ok(error instanceof OpenAI.NotFoundError, String(error));
    assert.match(error.message, /Model 'no-such-model' was not found/);
    return true;
  });
  await assert.rejects(client.models.retrieve("no-such-model"), OpenAI.NotFoundError);
});

test("a request without messages raises BadRequestError", async () => {
  await assert.rejects(client.chat.completions.create({ model: CHAT_MODEL }), (error) => {
    assert.ok(error instanceof OpenAI.BadRequestError, String(error));
    assert.match(error.message, /messages/);
    return true;
  });
});


// The client mistakes a child would answer with a 500 of its own text.
test("malformed requests are the SDK's BadRequestError, an invalid_request_error, before a child is asked", async () => {
  const cases = [
    ["a message without role", () => client.chat.completions.create({ ...chatRequest, messages: [{ content: "Hi" }] }), /messages\[0\]/],
    ["an input object", () => client.embeddings.create({ model: EMBED_MODEL, input: {} }), /input/],
    ["an empty input", () => client.embeddings.create({ model: EMBED_MODEL, input: [] }), /input/],
    ["a mixed input", () => client.embeddings.create({ model: EMBED_MODEL, input: [1.5, "x"] }), /input\[0\]/],
    // llama-server reads a token id into 32 bits: 2^32 + 1 was token 1, and its answer a 200.
    ["a token id past 32 bits", () => client.embeddings.create({ model: EMBED_MODEL, input: [4294967297] }), /input\[0\]/],
    ["a token id below zero", () => client.embeddings.create({ model: EMBED_MODEL, input: [[1, -1]] }), /input\[0\]\[1\]/],
    ["a token id past 64 bits", () => client.embeddings.create({ model: EMBED_MODEL, input: [[1e20]] }), /input\[0\]\[0\]/],
    [
      "a prompt token id past 32 bits",
      () => client.completions.create({ model: CHAT_MODEL, prompt: [[1, "x", 4294967297]], max_tokens: 1 }),
      /prompt\[0\]\[2\]/,
    ],
  ];
  for (const value of [-1, 0, 4294967312]) {
    cases.push(
      [`chat max_tokens ${value}`, () => client.chat.completions.create({ ...chatRequest, max_tokens: value }), /max_tokens/],
      [
        `chat max_completion_tokens ${value}`,
        () => client.chat.completions.create({ model: CHAT_MODEL, messages: chatRequest.messages, max_completion_tokens: value }),
        /max_completion_tokens/,
      ],
      [`completions max_tokens ${value}`, () => client.completions.create({ model: CHAT_MODEL, prompt: "Once", max_tokens: value }), /max_tokens/],
      [`responses max_output_tokens ${value}`, () => client.responses.create({ model: CHAT_MODEL, input: "Hi", max_output_tokens: value }), /max_output_tokens/],
    );
  }
  const before = server.log();
  for (const [name, call, pattern] of cases) {
    await assert.rejects(call(), (error) => {
      assert.ok(error instanceof OpenAI.BadRequestError, `${name}: ${error}`);
      assert.equal(error.type, "invalid_request_error", name);
      assert.match(error.message, pattern, name);
      return true;
    });
  }
  assert.doesNotMatch(server.log().slice(before.length), /Loading model/, "a refused request loads no model");
});

test("streamed chunks name the model as the client asked for it, as the plain answer does", async () => {
  for (const asked of [CHAT_MODEL, `extra.${CHAT_MODEL}`]) {
    const seen = new Set();
    const plain = await client.chat.completions.create({ ...chatRequest, model: asked });
    seen.add(plain.model);
    for await (const chunk of await client.chat.completions.create({ ...chatRequest, model: asked, stream: true })) {
      seen.add(chunk.model);
    }
    for await (const chunk of await client.completions.create({ model: asked, prompt: "Once", max_tokens: 4, stream: true })) {
      seen.add(chunk.model);
    }
    for await (const event of await client.responses.create({ model: asked, input: "Hi", max_output_tokens: 4, stream: true })) {
      // llama-server leaves the model out of the first events' response.
      if (event.response?.model !== undefined) seen.add(event.response.model);
    }
    assert.deepEqual([...seen], [asked]);
  }
});

test("the embedding child's automatic context stays within the model's trained context", async () => {
  await client.embeddings.create({ model: EMBED_MODEL, input: "one" });
  // The tiny model is trained on 4096 tokens; llama-server warns of a larger context and cuts it.
  assert.match(server.log(), /Auto-tune ctx_size resolved to 4096/);
  assert.doesNotMatch(server.log(), /resolved to 8192|exceeds the training context|> n_ctx_train/);
});

const postJson = (route, body) =>
  fetch(`${server.baseURL}${route}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });

test("the options POST refuses options a load would refuse, and saves nothing", async () => {
  const optionsRoute = `/v1/models/${CHAT_MODEL}/options`;
  const saved = await (await fetch(`${server.baseURL}${optionsRoute}`)).json();
  const cases = [
    [{ llamacpp_backend: "doesnotexist" }, /^Model load refused: 'llamacpp\.backend' must be one of: auto/],
    [{ llamacpp_args: "--threads 1 --no-such-flag" }, /^Model load refused: llama-server rejects the custom arguments: .*--no-such-flag/],
    [{ llamacpp_args: "--ctx-size 64" }, /^Model load refused: Invalid custom llama-server arguments:\nArgument '--ctx-size' is managed/],
  ];
  for (const [options, pattern] of cases) {
    for (const dryRun of [false, true]) {
      const response = await postJson(optionsRoute, { ...options, dry_run: dryRun });
      const body = await response.json();
      assert.equal(response.status, 400, JSON.stringify(body));
      assert.equal(body.code, "model_load_refused");
      assert.match(body.error, pattern);
    }
  }
  assert.deepEqual(await (await fetch(`${server.baseURL}${optionsRoute}`)).json(), saved);
  const reply = await client.chat.completions.create(chatRequest);
  assert.equal(reply.choices[0].message.role, "assistant");
  // A refused argument never reaches a child, so no child prints its usage.
  assert.doesNotMatch(server.log(), /----- common params -----|usage:/);
});


test("configured arguments the child rejects refuse each load with its message and keep its usage out of the log", async () => {
  const refusing = await startNimbarid({ config: { llamacpp: { backend: "system", args: "--threads 1 --no-such-flag" } } });
  try {
    const refused = new OpenAI({ baseURL: `${refusing.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 60000 });
    let message;
    for (let attempt = 0; attempt < 2; ++attempt) {
      await assert.rejects(refused.chat.completions.create(chatRequest), (error) => {
        assert.ok(error instanceof OpenAI.BadRequestError, String(error));
        assert.match(error.message, /Model load refused: llama-server rejects the custom arguments: .*--no-such-flag/);
        message = error.error.message;
        return true;
      });
    }
    assert.doesNotMatch(refusing.log(), /----- common params -----|usage:/);
    // Saving any option for the model is refused with the load's message, as the configured arguments would still apply.
    const saved = await fetch(`${refusing.baseURL}/v1/models/${CHAT_MODEL}/options`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ ctx_size: 2048 }),
    });
    const body = await saved.json();
    assert.equal(saved.status, 400, JSON.stringify(body));
    assert.equal(body.error, message);
  } finally {
    await refusing.stop();
  }
});


test("aborting a stream stops the child's generation within a second", async () => {
  const controller = new AbortController();
  const stream = await client.chat.completions.create(
    { ...chatRequest, max_tokens: 3500, ignore_eos: true, stream: true },
    { signal: controller.signal },
  );
  let seen = 0;
  try {
    for await (const chunk of stream) {
      if (++seen < 3) continue;
      assert.ok((await server.busySlots()) > 0, "the child generates while the stream is read");
      controller.abort();
      // Chunks the client already holds may still come; the child may be free by then.
      break;
    }
  } catch (error) {
    if (!(error instanceof OpenAI.APIUserAbortError) && error.name !== "AbortError") throw error;
  }
  assert.ok(seen >= 3, `only ${seen} chunks before the stream ended`);
  // The whole generation takes seconds, so a slot still busy after one was never stopped.
  const until = Date.now() + 1000;
  while ((await server.busySlots()) > 0) {
    assert.ok(Date.now() < until, "the child still generates a second after the client went away");
    await sleep(50);
  }
});

test("chats that ran at once each keep their child connection for the next ones", async () => {
  // A slot for each chat, so that the child generates them together and answers them within
  // moments of each other: one slot answers them one by one, and on a loaded machine the
  // first ones' connections outlive the pool's idle limit before the last chat is answered.
  const parallel = await startNimbarid({ config: { llamacpp: { backend: "system", args: "--threads 1 --parallel 12" } } });
  try {
    const chats = new OpenAI({ baseURL: `${parallel.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 60000 });
    await chats.chat.completions.create({ ...chatRequest, max_tokens: 2 });
    const child = parallel.children().find((c) => c.port && c.argv.join(" ").includes(CHAT_MODEL));
    assert.ok(child, "the chat model's child runs");
    // Each long enough that all twelve are on their way before the first is answered, however
    // slowly a loaded machine sends them: a chat answered early lends its connection to a later one.
    await Promise.all(
      Array.from({ length: 12 }, () => chats.chat.completions.create({ ...chatRequest, max_tokens: 48, ignore_eos: true })),
    );
    // The child adds an HTTP thread for each connection: far more than four stay open for the next chats.
    const kept = connectionsTo(parallel.child.pid, child.port);
    assert.ok(kept >= 8, `${kept} connections to the child stayed open after 12 chats at once`);
  } finally {
    await parallel.stop();
  }
});

test("a burst of chats at once waits for no kept child connection's time-out", async () => {
  // A burst of new connections to llama-server can outrun its count of idle
  // HTTP threads; one it leaves without a thread then waits until a kept
  // connection reaches the child's keep-alive end, 5 s later. 32 are more
  // than the fixed threads it starts by default on a small machine.
  const burst = 32;
  const chats = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 60000 });
  await chats.chat.completions.create({ ...chatRequest, max_tokens: 2 });
  for (let wave = 1; wave <= 3; ++wave) {
    const times = await Promise.all(
      Array.from({ length: burst }, async () => {
        const started = performance.now();
        await chats.chat.completions.create({ ...chatRequest, max_tokens: 2 });
        return performance.now() - started;
      }),
    );
    const slowest = Math.max(...times);
    assert.ok(slowest < 4000, `wave ${wave}: the slowest of ${burst} chats at once took ${Math.round(slowest)} ms`);
  }
});

test("a stream's connection, which llama-server closes after the reply, is replaced before the next chat", async () => {
  // A plain chat leaves its connection kept for the first stream.
  await client.chat.completions.create({ ...chatRequest, max_tokens: 2 });
  const child = server.children().find((c) => c.port && c.argv.join(" ").includes(CHAT_MODEL));
  for (const round of [1, 2]) {
    // Other kept connections may expire meanwhile on a slow machine: only a connection opened
    // since the stream began shows its replacement.
    const before = connectionSocketsTo(server.child.pid, child.port);
    const replaced = () => [...connectionSocketsTo(server.child.pid, child.port)].some((socket) => !before.has(socket));
    let text = "";
    for await (const chunk of await client.chat.completions.create({ ...chatRequest, max_tokens: 2, stream: true }))
      text += chunk.choices[0]?.delta?.content ?? "";
    assert.ok(text.length > 0, `stream ${round} brought no text`);
    // The stream took a kept connection, or opened one when none was kept: a new one stands in its place.
    const until = Date.now() + 2000;
    while (!replaced() && Date.now() < until) await sleep(20);
    assert.ok(replaced(), `no new open connection to the child after stream ${round}, ${before.size} open before it`);
  }
});
