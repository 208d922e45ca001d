// A model pulled from the loopback hub by the official Ollama client, then
// served by the real llama-server through the OpenAI-style chat route: the
// model set shows it downloaded without a restart, and a second pull of the
// unchanged repository fetches no file again.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { requireTools, startNimbarid, tinyChatModelBytes, importClient } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";

const { Ollama } = await importClient("ollama");
const { default: OpenAI } = await importClient("openai");

// Before the hub starts: a skip must not leave its child behind.
requireTools();

const COMMIT = "5555555555555555555555555555555555555555";
let hub;
let server;

before(async () => {
  const model = tinyChatModelBytes();
  hub = await startModelHub();
  hub.writeFile("org/tiny-GGUF", COMMIT, "tiny-Q4_0.gguf", model);
  hub.writeFacts("org/tiny-GGUF", { refs: { main: COMMIT } });
  server = await startNimbarid({
    env: hub.env,
    userModels: { Tiny: { checkpoint: "org/tiny-GGUF:Q4_0", recipe: "llamacpp", labels: ["chat"] } },
  });
});

after(async () => {
  await server?.stop();
  await hub?.stop();
});

async function listedModel(id) {
  const response = await fetch(`${server.baseURL}/v1/models?show_all=true`);
  const { data } = await response.json();
  return data.find((entry) => entry.id === id || `user.${entry.id}` === id);
}

test("a pulled model shows as downloaded and answers a chat", async () => {
  assert.equal((await listedModel("user.Tiny"))?.downloaded, false);

  const ollama = new Ollama({ host: server.baseURL });
  const statuses = [];
  for await (const part of await ollama.pull({ model: "user.Tiny", stream: true })) statuses.push(part.status);
  assert.equal(statuses.at(-1), "success", server.log());
  assert.ok(statuses.some((status) => status.startsWith("downloading")), statuses.join(", "));
  assert.equal((await listedModel("user.Tiny"))?.downloaded, true);

  const client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 120000 });
  const reply = await client.chat.completions.create({
    model: "user.Tiny",
    messages: [{ role: "user", content: "Hello" }],
    max_tokens: 4,
    temperature: 0,
  });
  assert.equal(reply.choices[0].message.role, "assistant");
  assert.ok(reply.usage.completion_tokens > 0);

  await hub.clearRequests();
  const again = await ollama.pull({ model: "user.Tiny", stream: false });
  assert.equal(again.status, "success");
  const downloads = (await hub.requests()).filter((request) => request.route === "hf.resolve");
  assert.deepEqual(downloads, []);

  // Delete through the same client: the files go, and the model set says so without a restart.
  await ollama.delete({ model: "user.Tiny" });
  assert.notEqual((await listedModel("user.Tiny"))?.downloaded, true);
});
