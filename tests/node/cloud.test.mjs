// The official OpenAI client, unchanged, against nimbarid serving the models
// of a cloud provider (the loopback stand-in) that was added through the
// install route: discovery, chat plain and streamed with usage, and a stream
// the provider cuts.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startNimbarid, importClient } from "./harness.mjs";
import { startCloudProvider } from "./cloud_provider.mjs";

const { default: OpenAI } = await importClient("openai");

const MODEL = "acme.gpt-4o-mini";

let provider;
let server;
let client;

before(async () => {
  provider = await startCloudProvider();
  server = await startNimbarid({ env: provider.env });
  const installed = await fetch(`${server.baseURL}/v1/install`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ backend: "cloud", provider: "acme", base_url: provider.baseURL, api_key: provider.key }),
  });
  const body = await installed.json();
  assert.equal(installed.status, 200, JSON.stringify(body));
  assert.equal(body.models_discovered, 1);
  client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 60000 });
});

after(async () => {
  await server?.stop();
  await provider?.stop();
});

const request = { model: MODEL, messages: [{ role: "user", content: "Hello cloud" }], max_tokens: 8 };

test("the provider's chat model is listed beside the local ones", async () => {
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  assert.ok(ids.includes(MODEL), ids.join(", "));
  assert.ok(!ids.includes("acme.text-embedding-3-small"));
});

test("a chat reaches the provider with its own model id and comes back", async () => {
  const reply = await client.chat.completions.create(request);
  assert.equal(reply.choices[0].message.content, "echo: Hello cloud");
  const sent = (await provider.requests()).filter((r) => r.path === "/v1/chat/completions").at(-1);
  assert.equal(sent.body.model, "gpt-4o-mini");
  assert.equal(sent.headers.Authorization, `Bearer ${provider.key}`);
});

test("a streamed chat arrives in pieces without the usage chunk the server asked for", async () => {
  const stream = await client.chat.completions.create({ ...request, stream: true });
  let text = "";
  let usageChunks = 0;
  for await (const chunk of stream) {
    if (chunk.usage) ++usageChunks;
    for (const choice of chunk.choices) text += choice.delta?.content ?? "";
  }
  assert.equal(text, "echo: Hello cloud");
  assert.equal(usageChunks, 0);
  const sent = (await provider.requests()).filter((r) => r.path === "/v1/chat/completions").at(-1);
  assert.deepEqual(sent.body.stream_options, { include_usage: true });
});

test("a stream the provider cuts after text holding [DONE] ends in an error, not a clean end", async () => {
  await provider.script({
    path: "/chat",
    chunks: ['data: {"choices":[{"index":0,"delta":{"content":"say [DONE] now"}}]}\n\n'],
    cut: true,
  });
  const stream = await client.chat.completions.create({ ...request, stream: true });
  let text = "";
  await assert.rejects(async () => {
    for await (const chunk of stream) for (const choice of chunk.choices) text += choice.delta?.content ?? "";
  }, /before DONE/);
  assert.equal(text, "say [DONE] now");
});
