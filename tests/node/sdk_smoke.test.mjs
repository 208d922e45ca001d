// The official OpenAI, Anthropic and Ollama clients reach a loopback stub and
// read its answers: proves the Node test plumbing (pinned packages, node's
// test runner under ctest) before the server's own routes are tested with it.
// Exits 77 (skipped under ctest) when the packages are not installed.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";

import { importClient } from "./harness.mjs";

const { default: OpenAI } = await importClient("openai");
const { default: Anthropic } = await importClient("@anthropic-ai/sdk");
const { Ollama } = await importClient("ollama");

const answers = {
  "/v1/chat/completions": {
    id: "chatcmpl-1",
    object: "chat.completion",
    created: 1,
    model: "stub-model",
    choices: [{ index: 0, message: { role: "assistant", content: "hi from openai" }, finish_reason: "stop" }],
    usage: { prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 },
  },
  "/v1/messages": {
    id: "msg_1",
    type: "message",
    role: "assistant",
    model: "stub-model",
    content: [{ type: "text", text: "hi from anthropic" }],
    stop_reason: "end_turn",
    stop_sequence: null,
    usage: { input_tokens: 3, output_tokens: 4 },
  },
  "/api/chat": {
    model: "stub-model",
    created_at: "2026-01-01T00:00:00Z",
    message: { role: "assistant", content: "hi from ollama" },
    done: true,
    done_reason: "stop",
  },
};

const seen = [];
let server;
let base;

before(async () => {
  server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      seen.push({ path: req.url, body: body ? JSON.parse(body) : null });
      const answer = answers[req.url];
      res.writeHead(answer ? 200 : 404, { "content-type": "application/json" });
      res.end(JSON.stringify(answer ?? { error: "not found" }));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => server.close());

const lastRequest = (path) => seen.filter((r) => r.path === path).at(-1);

test("openai chat completion", async () => {
  const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: "test-key", maxRetries: 0 });
  const reply = await client.chat.completions.create({
    model: "stub-model",
    messages: [{ role: "user", content: "Hello" }],
  });
  assert.equal(reply.choices[0].message.content, "hi from openai");
  assert.equal(lastRequest("/v1/chat/completions").body.messages[0].content, "Hello");
});

test("anthropic message", async () => {
  const client = new Anthropic({ baseURL: base, apiKey: "test-key", maxRetries: 0 });
  const reply = await client.messages.create({
    model: "stub-model",
    max_tokens: 16,
    messages: [{ role: "user", content: "Hello" }],
  });
  assert.equal(reply.content[0].text, "hi from anthropic");
  assert.equal(lastRequest("/v1/messages").body.max_tokens, 16);
});

test("ollama chat", async () => {
  const client = new Ollama({ host: base });
  const reply = await client.chat({ model: "stub-model", messages: [{ role: "user", content: "Hello" }], stream: false });
  assert.equal(reply.message.content, "hi from ollama");
  assert.equal(lastRequest("/api/chat").body.stream, false);
});
