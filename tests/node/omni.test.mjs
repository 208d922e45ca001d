// The official OpenAI client, unchanged, against an omni collection of the
// real nimbarid whose only component is the tiny chat model on the real
// llama-server: the collection's chat answers plain and streamed in the chat
// completion format, with its own ids. (Its image and speech tools, with their
// stand-ins, are tested in tests/routes/openai/text/omni_chat_test.cpp.)

import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";

import { startNimbarid, CHAT_MODEL, importClient } from "./harness.mjs";

const { default: OpenAI } = await importClient("openai");

describe("an omni collection of one chat model", () => {
  let server;
  let client;
  before(async () => {
    server = await startNimbarid({ userModels: { Kit: { recipe: "collection.omni", components: [CHAT_MODEL] } } });
    client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0 });
  });
  after(async () => server?.stop());

  const messages = [{ role: "user", content: "Say hello." }];

  test("a plain answer is one chat completion of the collection", async () => {
    const answer = await client.chat.completions.create({ model: "user.Kit", messages, max_tokens: 8 });
    assert.equal(answer.object, "chat.completion");
    assert.equal(answer.model, "user.Kit");
    assert.equal(answer.choices[0].message.role, "assistant");
    assert.equal(typeof answer.choices[0].message.content, "string");
    assert.equal(answer.choices[0].finish_reason, "stop");
    assert.match(server.log(), /POST \/v1\/chat\/completions - Collection: user\.Kit/);
  });

  test("a user message of 4 MB of inline-media markers is answered at once", async () => {
    // Each marker is stripped to a placeholder; none is preceded by "data:",
    // which made every one a search back to the start of the message.
    const content = `;base64,${"A".repeat(92)} `.repeat(40000);
    const started = Date.now();
    const reply = await fetch(`${server.baseURL}/v1/chat/completions`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ model: "user.Kit", messages: [{ role: "user", content }], max_tokens: 1 }),
      signal: AbortSignal.timeout(60000),
    });
    await reply.text();
    const seconds = (Date.now() - started) / 1000;
    // A generous bound for a loaded machine: stripping that goes back for every marker takes minutes.
    assert.ok(seconds < 30, `answered after ${seconds} s`);
  });

  test("a streamed answer starts with the role and ends with stop, under one chatcmpl-omni- id", async () => {
    const stream = await client.chat.completions.create({ model: "user.Kit", messages, max_tokens: 8, stream: true });
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    assert.ok(chunks.length >= 2, JSON.stringify(chunks));
    assert.equal(chunks[0].choices[0].delta.role, "assistant");
    assert.match(chunks[0].id, /^chatcmpl-omni-\d+-\d+$/);
    for (const chunk of chunks) {
      assert.equal(chunk.id, chunks[0].id);
      assert.equal(chunk.object, "chat.completion.chunk");
      assert.equal(chunk.model, "user.Kit");
    }
    assert.equal(chunks.at(-1).choices[0].finish_reason, "stop");
  });
});
