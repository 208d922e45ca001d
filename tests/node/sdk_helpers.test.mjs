// The stream helpers of the official OpenAI and Anthropic clients, unchanged,
// against the real nimbarid and llama-server: the Responses stream helper's
// final response, and a stop on one of the stop sequences reported as such,
// plain and streamed.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startNimbarid, CHAT_MODEL, importClient } from "./harness.mjs";

const { default: OpenAI } = await importClient("openai");
const { default: Anthropic } = await importClient("@anthropic-ai/sdk");

let server;

before(async () => {
  server = await startNimbarid();
});

after(async () => {
  await server?.stop();
});

test("responses.stream() assembles the relayed events into the final response", async () => {
  const client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 60000 });
  const request = { model: CHAT_MODEL, input: "Hello", max_output_tokens: 8, temperature: 0 };
  const stream = client.responses.stream(request);
  let deltas = "";
  let sequence = -1;
  for await (const event of stream) {
    assert.ok(event.sequence_number > sequence, `${event.type} after ${sequence}`);
    sequence = event.sequence_number;
    if (event.type === "response.output_text.delta") {
      assert.equal(event.output_index, 0);
      assert.equal(event.content_index, 0);
      deltas += event.delta;
    }
  }
  const final = await stream.finalResponse();
  assert.equal(final.status, "completed");
  assert.equal(final.output[0].type, "message");
  assert.equal(final.output_text, deltas);
  assert.ok(deltas.length > 0);
  const plain = await client.responses.create(request);
  assert.equal(plain.output_text, final.output_text);
});

test("a stop on one of stop_sequences answers stop_reason stop_sequence with the sequence", async () => {
  const client = new Anthropic({ baseURL: server.baseURL, apiKey: "unused", maxRetries: 0 });
  const request = { model: CHAT_MODEL, max_tokens: 30, temperature: 0, messages: [{ role: "user", content: "Hello" }] };
  const free = await client.messages.create(request);
  const text = free.content[0].text;
  // A word from the middle of the free answer, which the greedy answer reaches again.
  const word = text.trim().split(/\s+/).find((w, i) => i >= 2 && w.length >= 3);
  assert.ok(word, JSON.stringify(text));
  const stopped = { ...request, stop_sequences: ["never-produced-sequence", word] };

  const plain = await client.messages.create(stopped);
  assert.equal(plain.stop_reason, "stop_sequence", JSON.stringify(plain));
  assert.equal(plain.stop_sequence, word);
  assert.equal(plain.content[0].text, text.slice(0, text.indexOf(word)));

  const streamed = await client.messages.stream(stopped).finalMessage();
  assert.equal(streamed.stop_reason, "stop_sequence", JSON.stringify(streamed));
  assert.equal(streamed.stop_sequence, word);
  assert.equal(streamed.content[0].text, plain.content[0].text);

  // Without a stop, a free answer still ends as before.
  assert.ok(["end_turn", "max_tokens"].includes(free.stop_reason), free.stop_reason);
  assert.equal(free.stop_sequence, null);
});
