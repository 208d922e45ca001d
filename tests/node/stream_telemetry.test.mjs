// What a streamed chat leaves in the usage figures (/v1/stats) and in its span,
// against the real nimbarid with the scripted backend child standing in for
// llama-server: the child writes one stream in the forms an OpenAI-style child
// or cloud provider may write it, valid event streams and JSON all of them
// (member names written with escapes, "data:" without its space), and each
// must give what the plain form gives. Exits 77 (skipped under ctest) when a
// tool is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startNimbarid, requireTools, scriptedChild, CHAT_MODEL, postJson } from "./harness.mjs";
import { startCollector, attributesOf } from "./otlp_collector.mjs";

requireTools();
const scripted = scriptedChild();

let collector;
let server;

before(async () => {
  collector = await startCollector();
  server = await startNimbarid({
    env: scripted,
    config: {
      telemetry: {
        enabled: true,
        otlp: { endpoint: collector.endpoint, protocol: "http/protobuf", batch_timeout_s: 0.1, semantics: ["openinference"] },
      },
    },
  });
});

after(async () => {
  await server?.stop();
  await collector?.stop();
});

const chunk = (members) => JSON.stringify({ object: "chat.completion.chunk", model: CHAT_MODEL, ...members });
const delta = (content) => chunk({ choices: [{ index: 0, delta: { content }, finish_reason: null }] });
// Figures of their own for each form, so that none is read from the chat before it.
const events = (prompt, completion) => [
  delta("Hello"),
  delta(" world"),
  chunk({ choices: [], usage: { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion } }),
];

// Each form: the event texts, the prefix of their lines, and the figures they carry.
const FORMS = {
  plain: { events: events(13, 4), prefix: "data: " },
  "escaped member names": {
    events: events(14, 5).map((event) =>
      event.replace('"usage"', '"\\u0075sage"').replace('"content"', '"c\\u006fntent"').replace('"prompt_tokens"', '"\\u0070rompt_tokens"')),
    prefix: "data: ",
  },
  "data: without its space": { events: events(15, 6), prefix: "data:" },
  "both at once": {
    events: events(16, 7).map((event) => event.replace('"usage"', '"usag\\u0065"').replace('"choices"', '"\\u0063hoices"')),
    prefix: "data:",
  },
};

const post = (route, body) => postJson(server.baseURL, route, body);

// The child's port, once a first chat has loaded the model.
async function childPort() {
  const loaded = await post("/v1/chat/completions", { model: CHAT_MODEL, messages: [{ role: "user", content: "hi" }] });
  assert.equal(loaded.status, 200, loaded.text);
  const [child] = server.children().filter((c) => c.port > 0);
  assert.ok(child, "no child runs");
  return child.port;
}

test("a stream's usage figures and span output are the same in every form of its events", async () => {
  const port = await childPort();
  const seen = {};
  let lastInput = (await (await fetch(`${server.baseURL}/v1/stats`)).json()).input_tokens;
  for (const [form, { events, prefix }] of Object.entries(FORMS)) {
    const chunks = [...events.map((event) => `${prefix}${event}\n\n`), `${prefix}[DONE]\n\n`];
    const queued = await fetch(`http://127.0.0.1:${port}/control/queue`, {
      method: "POST",
      body: JSON.stringify([{ path: "/v1/chat/completions", chunks }]),
    });
    assert.equal(queued.status, 200);
    const streamed = await post("/v1/chat/completions", {
      model: CHAT_MODEL,
      messages: [{ role: "user", content: form }],
      stream: true,
    });
    assert.equal(streamed.status, 200, streamed.text);
    // The client gets the child's bytes as they came.
    assert.equal(streamed.text, chunks.join(""), form);

    // The figures are recorded once the relay has ended, which may be just after the client's last byte.
    const readStats = async () => (await fetch(`${server.baseURL}/v1/stats`)).json();
    let stats = await readStats();
    for (const deadline = Date.now() + 5000; stats.input_tokens === lastInput && Date.now() < deadline;) {
      await new Promise((resolve) => setTimeout(resolve, 20));
      stats = await readStats();
    }
    lastInput = stats.input_tokens;
    const ofThisChat = (s) =>
      s.name === "chat.completions" && attributesOf(s)["llm.input_messages.0.message.content"]?.stringValue === form;
    const [span] = await collector.waitForSpans(ofThisChat);
    assert.ok(span, `${form}: no span arrived`);
    const attributes = attributesOf(span);
    seen[form] = {
      input_tokens: stats.input_tokens,
      output_tokens: stats.output_tokens,
      output: attributes["output.value"]?.stringValue,
      prompt: Number(attributes["llm.token_count.prompt"]?.intValue),
      completion: Number(attributes["llm.token_count.completion"]?.intValue),
    };
  }
  const expected = (prompt, completion) => ({
    input_tokens: prompt,
    output_tokens: completion,
    output: "Hello world",
    prompt,
    completion,
  });
  assert.deepEqual(seen, {
    plain: expected(13, 4),
    "escaped member names": expected(14, 5),
    "data: without its space": expected(15, 6),
    "both at once": expected(16, 7),
  });
});

// The text a converted stream carries: the Anthropic text deltas, the Ollama message contents.
const convertedText = {
  "/v1/messages": (text) =>
    text.split("\n").filter((line) => line.startsWith("data:")).map((line) => JSON.parse(line.slice(5)))
      .filter((event) => event.type === "content_block_delta").map((event) => event.delta.text).join(""),
  "/api/chat": (text) => text.split("\n").filter(Boolean).map((line) => JSON.parse(line).message?.content ?? "").join(""),
};

test("the Anthropic and Ollama streams carry the text of every form of the child's events", async () => {
  const port = await childPort();
  for (const [form, { events, prefix }] of Object.entries(FORMS)) {
    for (const [path, textOf] of Object.entries(convertedText)) {
      const chunks = [...events.map((event) => `${prefix}${event}\n\n`), `${prefix}[DONE]\n\n`];
      const queued = await fetch(`http://127.0.0.1:${port}/control/queue`, {
        method: "POST",
        body: JSON.stringify([{ path: "/v1/chat/completions", chunks }]),
      });
      assert.equal(queued.status, 200);
      const streamed = await post(path, {
        model: CHAT_MODEL,
        max_tokens: 16,
        messages: [{ role: "user", content: form }],
        stream: true,
      });
      assert.equal(streamed.status, 200, streamed.text);
      assert.equal(textOf(streamed.text), "Hello world", `${form} through ${path}: ${streamed.text}`);
    }
  }
});
