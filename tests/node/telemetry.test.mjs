// Every inference traced, against the real nimbarid, the real llama-server and the
// official OpenAI client, exported to the loopback OTLP collector: the protobuf bodies
// decoded by protobufjs over the public OTLP definitions, the JSON bodies by JSON.parse.
// A streamed chat is one span with its model, token counts, time to first token and
// backend; inputs are redacted, long values cut on character boundaries, the API key's
// digest never leaves the server; a failing or hanging collector costs requests nothing.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";

import { startNimbarid, importClient, requireTools, sleep, CHAT_MODEL, CLASSIFY_MODEL, EMBED_MODEL } from "./harness.mjs";
import { startCollector, attributesOf } from "./otlp_collector.mjs";

const { default: OpenAI } = await importClient("openai");

const KEY = "telemetry-test-key";
const LIMIT = 64;
const MARKER = "... [TRUNCATED]";

let collector;
let server;
let client;

before(async () => {
  // A skip ends the process: before the collector starts, so none is left behind.
  requireTools();
  collector = await startCollector();
  server = await startNimbarid({
    brokenModels: ["tiny-broken"],
    classifier: true,
    env: { NIMBARI_API_KEY: KEY, OTEL_EXPORTER_OTLP_HEADERS: "x-tenant = nimbari-tests" },
    config: {
      telemetry: {
        enabled: true,
        hide_inputs: true,
        max_attribute_length: LIMIT,
        otlp: {
          endpoint: collector.endpoint,
          protocol: "http/protobuf",
          batch_timeout_s: 0.1,
          semantics: ["openinference", "otel_genai"],
        },
      },
    },
  });
  client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: KEY, maxRetries: 0, timeout: 60000 });
});

after(async () => {
  await server?.stop();
  await collector?.stop();
});

const bytes = (text) => Buffer.byteLength(text, "utf8");

// Reads one streamed chat; its text and the usage of its last chunk.
async function streamedChat(options = {}) {
  const stream = await client.chat.completions.create({
    model: CHAT_MODEL,
    messages: [
      { role: "system", content: "Be brief." },
      { role: "user", content: "Say hello." },
    ],
    max_tokens: 8,
    stream: true,
    stream_options: { include_usage: true },
    ...options,
  });
  let text = "";
  let usage = null;
  for await (const chunk of stream) {
    text += chunk.choices?.[0]?.delta?.content ?? "";
    if (chunk.usage) usage = chunk.usage;
  }
  return { text, usage };
}

// The spans that match, once `count` of them arrived and nothing more came for a moment.
async function settledSpans(match, count = 1) {
  const found = await collector.waitForSpans(match, count);
  assert.ok(found.length >= count, `expected ${count} span(s), got ${found.length}`);
  await sleep(400);
  return (await collector.spans()).filter(match);
}

// A value over the limit keeps as many whole characters as fit before the marker. The
// tiny model's own text may hold U+FFFD, so a cut inside a character shows as a kept
// text that is not the original's first characters.
function assertCut(value, original) {
  assert.ok(bytes(value) <= LIMIT, `${bytes(value)} bytes: ${value}`);
  if (bytes(original) <= LIMIT) return assert.equal(value, original);
  assert.ok(value.endsWith(MARKER), value);
  const kept = [...value.slice(0, -MARKER.length)];
  const characters = [...original];
  assert.equal(kept.join(""), characters.slice(0, kept.length).join(""), "cut inside a character");
  assert.ok(bytes(kept.join("") + characters[kept.length]) > LIMIT - bytes(MARKER), `cut short: ${value}`);
}

test("a streamed chat through the official client arrives as one span", async () => {
  await collector.clear();
  const user = "\u00e9".repeat(50);
  const { text, usage } = await streamedChat({ user });
  const spans = await settledSpans((s) => s.name === "chat.completions");
  assert.equal(spans.length, 1, JSON.stringify(spans));
  const [span] = spans;
  assert.equal(span.status.code, 1);
  assert.match(span.traceId, /^[0-9a-f]{32}$/);
  assert.match(span.spanId, /^[0-9a-f]{16}$/);
  assert.equal(span.kind, 2);
  assert.ok(BigInt(span.startTimeUnixNano) < BigInt(span.endTimeUnixNano));

  const a = attributesOf(span);
  assert.deepEqual(a["openinference.span.kind"], { stringValue: "LLM" });
  assert.deepEqual(a["llm.model_name"], { stringValue: CHAT_MODEL });
  assert.deepEqual(a["gen_ai.request.model"], { stringValue: CHAT_MODEL });
  assert.deepEqual(a["llm.recipe"], { stringValue: "llamacpp" });
  assert.equal(typeof a["llm.checkpoint"]?.stringValue, "string");
  assert.equal(typeof a["llm.device_type"]?.stringValue, "string");
  assert.deepEqual(a["llm.config.max_tokens"], { intValue: 8 });
  // Inputs redacted, roles readable.
  assert.deepEqual(a["input.value"], { stringValue: "[REDACTED]" });
  assert.deepEqual(a["llm.input_messages.1.message.role"], { stringValue: "user" });
  assert.deepEqual(a["llm.input_messages.1.message.content"], { stringValue: "[REDACTED]" });
  assert.deepEqual(a["gen_ai.input.messages.0.content"], { stringValue: "[REDACTED]" });
  // A value over the limit is cut on a character boundary.
  assertCut(a["user.id"].stringValue, user);
  assert.ok(bytes(user) > LIMIT);
  // The output and the counts the client saw.
  assertCut(a["output.value"].stringValue, text);
  assert.ok(usage, "the stream carried its usage");
  assert.deepEqual(a["llm.token_count.prompt"], { intValue: usage.prompt_tokens });
  assert.deepEqual(a["llm.token_count.completion"], { intValue: usage.completion_tokens });
  assert.deepEqual(a["llm.token_count.total"], { intValue: usage.prompt_tokens + usage.completion_tokens });
  assert.deepEqual(a["gen_ai.usage.output_tokens"], { intValue: usage.completion_tokens });
  // The backend's timings.
  assert.ok(a["llm.performance.time_to_first_token"].doubleValue > 0);
  assert.ok(a["llm.performance.tokens_per_second"].doubleValue > 0);
  assert.ok(a["nimbo.queue_time_ms"].intValue >= 0);

  const [request] = (await collector.requests()).filter((r) => r.otlp?.resourceSpans?.[0]?.scopeSpans?.[0]?.spans?.some((s) => s.name === "chat.completions"));
  assert.equal(request.headers["Content-Type"], "application/x-protobuf");
  assert.equal(request.headers["x-tenant"], "nimbari-tests");
  const resource = Object.fromEntries(request.otlp.resourceSpans[0].resource.attributes.map((kv) => [kv.key, kv.value]));
  assert.deepEqual(resource["service.name"], { stringValue: "nimbari-server" });
  assert.deepEqual(request.otlp.resourceSpans[0].scopeSpans[0].scope.name, "nimbari-server");
});

test("every chat, completion, embedding and classification exports one span, and a failed load one failed span", async () => {
  await collector.clear();
  await client.chat.completions.create({ model: CHAT_MODEL, messages: [{ role: "user", content: "hi" }], max_tokens: 4 });
  await client.completions.create({ model: CHAT_MODEL, prompt: "Once upon", max_tokens: 4 });
  await client.embeddings.create({ model: EMBED_MODEL, input: "a sentence" });
  const classified = await fetch(`${server.baseURL}/v1/classify`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${KEY}` },
    body: JSON.stringify({ model: CLASSIFY_MODEL, input: "The invoice is overdue.", labels: ["billing", "weather"] }),
  });
  assert.equal(classified.status, 200, await classified.clone().text());
  assert.equal(Object.keys((await classified.json()).labels).length, 2);
  await assert.rejects(client.chat.completions.create({ model: "tiny-broken", messages: [{ role: "user", content: "hi" }] }));

  const spans = await settledSpans(() => true, 5);
  const byName = (name, code) => spans.filter((s) => s.name === name && s.status.code === code);
  assert.equal(byName("chat.completions", 1).length, 1, JSON.stringify(spans.map((s) => [s.name, s.status])));
  assert.equal(byName("completions", 1).length, 1);
  assert.equal(byName("embeddings", 1).length, 1);
  assert.equal(byName("classify", 1).length, 1, "the classification's span, and none for its load");
  const [failed] = byName("chat.completions", 2);
  assert.ok(failed, "the failed load's span");
  assert.ok(failed.status.message.length > 0);
  assert.equal(spans.length, 5);

  const classification = attributesOf(byName("classify", 1)[0]);
  assert.deepEqual(classification["openinference.span.kind"], { stringValue: "CLASSIFIER" });
  assert.deepEqual(classification["classifier.recipe"], { stringValue: "llamacpp" });
  assert.deepEqual(classification["input.value"], { stringValue: "[REDACTED]" });

  const embedding = attributesOf(byName("embeddings", 1)[0]);
  assert.deepEqual(embedding["openinference.span.kind"], { stringValue: "EMBEDDING" });
  assert.deepEqual(embedding["embedding.model_name"], { stringValue: EMBED_MODEL });
  assert.ok(embedding["llm.token_count.prompt"].intValue > 0);
  const completion = attributesOf(byName("completions", 1)[0]);
  assert.deepEqual(completion["gen_ai.operation.name"], { stringValue: "completion" });
  // No exported span carries the API key's digest.
  for (const span of await collector.spans()) {
    assert.ok(!span.attributes.some((kv) => kv.key === "nimbo.auth_token_hash"), span.name);
  }
});

test("a refusing or hanging collector costs a chat nothing", async () => {
  const timeChats = async () => {
    const times = [];
    for (let i = 0; i < 3; ++i) {
      const start = performance.now();
      await streamedChat();
      times.push(performance.now() - start);
    }
    return times.sort((x, y) => x - y)[1];
  };
  const baseline = await timeChats();
  await collector.script([{ status: 503 }, { status: 400 }]);
  await streamedChat();
  await sleep(500);
  await streamedChat();
  await sleep(500);
  const log = server.log();
  assert.match(log, /Telemetry batch dropped \(retries disabled\)\./);
  assert.match(log, /Telemetry batch dropped immediately due to non-retryable HTTP error\./);

  await collector.setDefault({ hang: 60 });
  const hanging = await timeChats();
  assert.ok(hanging <= baseline * 1.5 + 300, `median chat ${hanging} ms with a hanging collector, ${baseline} ms without`);
  await collector.setDefault({ status: 200 });
  await collector.release();
  assert.ok(!server.log().includes("nimbari-tests"), "a header value reached the log");
});

test("a collector that fails with an endless body is read no further than an excerpt, and the export goes on", async () => {
  const peakMiB = () =>
    Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${server.child.pid}/status`, "utf8"))[1]) / 1024;
  const chats = (s) => s.name === "chat.completions";
  await streamedChat();
  const exported = (await settledSpans(chats)).length;
  const before = peakMiB();
  const answerMiB = 256;
  await collector.script({ status: 500, body_mib: answerMiB });
  await streamedChat();
  await streamedChat();
  // The second chat's batch goes once the failed post has ended.
  await settledSpans(chats, exported + 2);
  const growth = peakMiB() - before;
  assert.ok(growth < answerMiB / 16, `the peak grew by ${growth} MiB for a ${answerMiB} MiB answer`);
});

test("the JSON form carries the same span, retries are logged, and a trusted traceparent is the parent", async () => {
  const jsonCollector = await startCollector();
  const jsonServer = await startNimbarid({
    config: {
      telemetry: {
        enabled: true,
        trust_incoming_trace_context: true,
        otlp: {
          endpoint: jsonCollector.endpoint,
          protocol: "http/json",
          batch_timeout_s: 0.1,
          max_retries: 1,
          retry_backoff_base_s: 0.05,
          semantics: ["openinference"],
        },
      },
    },
  });
  try {
    const jsonClient = new OpenAI({ baseURL: `${jsonServer.baseURL}/v1`, apiKey: "unused", maxRetries: 0 });
    const traceId = "4bf92f3577b34da6a3ce929d0e0e4736";
    await jsonClient.chat.completions.create(
      { model: CHAT_MODEL, messages: [{ role: "user", content: "caf\u00e9?" }], max_tokens: 4 },
      { headers: { traceparent: `00-${traceId}-00f067aa0ba902b7-01` } },
    );
    const [span] = await jsonCollector.waitForSpans((s) => s.name === "chat.completions");
    assert.ok(span, "the span arrived");
    const [request] = await jsonCollector.requests();
    assert.equal(request.headers["Content-Type"], "application/json");
    // Raw UTF-8, the ids as hex and the times as decimal strings, counts as JSON numbers.
    assert.ok(request.raw.includes(Buffer.from("caf\u00e9", "utf8")));
    assert.equal(span.traceId, traceId);
    assert.equal(span.parentSpanId, "00f067aa0ba902b7");
    assert.match(span.startTimeUnixNano, /^\d+$/);
    const a = attributesOf(span);
    assert.equal(a["llm.input_messages.0.message.content"].stringValue, "caf\u00e9?");
    assert.equal(typeof a["llm.token_count.prompt"].intValue, "number");

    await jsonCollector.setDefault({ status: 503 });
    await jsonClient.chat.completions.create({ model: CHAT_MODEL, messages: [{ role: "user", content: "hi" }], max_tokens: 2 });
    const until = Date.now() + 10000;
    while (!jsonServer.log().includes("Max retries reached (1) or endpoint unreachable. Telemetry batch dropped.")) {
      assert.ok(Date.now() < until, jsonServer.log());
      await sleep(50);
    }
    assert.equal((await jsonCollector.requests()).length, 3);
  } finally {
    await jsonServer.stop();
    await jsonCollector.stop();
  }
});
