// The official OpenAI client, unchanged, against nimbarid serving the models
// of a cloud provider (the loopback stand-in) that was added through the
// install route: discovery, chat plain and streamed with usage, a stream
// the provider cuts, keys that would inject headers, answers too large to hold,
// and streams the provider stalls whose clients leave.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";

import { startNimbarid, importClient, sleep, postJson, quarantineOff } from "./harness.mjs";
import { startCloudProvider } from "./cloud_provider.mjs";

const { default: OpenAI } = await importClient("openai");

const MODEL = "acme.gpt-4o-mini";

let provider;
let server;
let client;

before(async () => {
  provider = await startCloudProvider();
  server = await startNimbarid({ env: { ...provider.env, ...quarantineOff() } });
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

const post = (target, body) => postJson(server.baseURL, target, body);

const request = { model: MODEL, messages: [{ role: "user", content: "Hello cloud" }], max_tokens: 8 };

// The provider again under a second name, answering in the Anthropic wire format.
async function installAnthropicWire() {
  const installed = await post("/v1/install", {
    backend: "cloud",
    provider: "anth",
    base_url: provider.baseURL,
    api_key: provider.key,
    wire_format: "anthropic",
  });
  assert.equal(installed.status, 200, installed.text);
}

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

test("a provider key holding control characters is refused at every door and never reaches the provider", async () => {
  const post = async (base, target, body) => {
    const init = { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
    const response = await fetch(`${base}${target}`, init);
    return { status: response.status, text: await response.text() };
  };
  const refusal = "API key must not contain control characters (including carriage return or line feed)";
  const keys = ["SECRETCR\r\nX-Injected: 1", "SECRET\u0000NUL", "SECRET\tTAB", "SECRET\u007fDEL"];
  const before = (await provider.requests()).length;
  for (const key of keys) {
    for (const [target, body] of [
      ["/v1/cloud/auth", { provider: "acme", api_key: key }],
      ["/v1/install", { backend: "cloud", provider: "inst1", base_url: provider.baseURL, api_key: key }],
    ]) {
      const answer = await post(server.baseURL, target, body);
      assert.equal(answer.status, 400, `${target} ${JSON.stringify(key)}: ${answer.text}`);
      const error = JSON.parse(answer.text).error;
      assert.equal(error.message, refusal);
      assert.equal(error.type, "invalid_request_error");
      assert.ok(!answer.text.includes("SECRET"), answer.text);
    }
  }
  const installed = await (await fetch(`${server.baseURL}/v1/models`)).json();
  assert.ok(!installed.data.some((m) => m.id.startsWith("inst1.")), "no provider was installed");

  // The same key in the provider's environment variable is not used, and the log names the variable only.
  const own = await startNimbarid({ env: { ...provider.env, NIMBARI_INST1_API_KEY: keys[0] } });
  try {
    const install = await post(own.baseURL, "/v1/install", {
      backend: "cloud",
      provider: "inst1",
      base_url: provider.baseURL,
    });
    assert.equal(install.status, 200, install.text);
    const body = JSON.parse(install.text);
    assert.equal(body.auth_state.env_var_set, false);
    assert.equal(body.models_discovered, 0);
    const log = own.log();
    assert.match(log, /NIMBARI_INST1_API_KEY holds control characters/);
    assert.ok(!log.includes("SECRET"), log);
  } finally {
    await own.stop();
  }
  const sent = (await provider.requests()).slice(before);
  assert.deepEqual(
    sent.filter((r) => JSON.stringify(r.headers).includes("SECRET") || "X-Injected" in r.headers),
    [],
  );
});

test("a provider's answer is held only up to its bound at every door, and a failure's body not at all", async () => {
  const limit = 64 << 20;
  const piece = "x".repeat(1 << 16);
  const big = (status, contentType, mib) => ({ status, content_type: contentType, chunks: [piece], repeat: mib * 16 });
  const peakMiB = () =>
    Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${server.child.pid}/status`, "utf8"))[1]) / 1024;

  // A failing stream's body is only logged: the client gets the status, and the body is not kept.
  const peak = peakMiB();
  await provider.script({ path: "/chat", ...big(502, "text/html", 192) });
  const failed = await post("/v1/chat/completions", { ...request, stream: true });
  assert.match(failed.text, /^data: \{"error":\{"message":"cloud \(acme\) request failed","status_code":502/);
  assert.ok(peakMiB() - peak < 96, `the peak grew from ${peak} to ${peakMiB()} MiB`);

  await installAnthropicWire();
  const tooLarge = new RegExp(`larger than ${limit} bytes`);
  const doors = [
    ["a reply", "/chat", big(200, "application/json", 80), "/v1/chat/completions", request],
    ["an error body", "/chat", big(502, "text/html", 80), "/v1/chat/completions", request],
    ["a stream that is no event stream", "/chat", big(200, "application/json", 80), "/v1/chat/completions",
      { ...request, stream: true }],
    ["an Ollama chat's reply", "/chat", big(200, "application/json", 80), "/api/chat", { ...request, stream: false }],
    ["an Anthropic-style reply", "/messages", big(200, "application/json", 80), "/v1/messages",
      { ...request, model: "anth.gpt-4o-mini" }],
  ];
  for (const [what, path, answer, target, body] of doors) {
    await provider.script({ path, ...answer });
    const reply = await post(target, body);
    assert.ok(reply.text.length < 4096, `${what}: ${reply.text.length} bytes came back`);
    assert.match(reply.text, tooLarge, `${what}: ${reply.text}`);
  }

  // A listing beyond the bound lists nothing; the provider's models stay as they were.
  await provider.control("POST", "config", {
    models: [{ id: "gpt-4o-mini" }, { id: "gpt-4o-padded", description: piece.repeat(80 * 16) }],
  });
  try {
    const relisted = await post("/v1/cloud/auth", { provider: "acme", api_key: provider.key });
    assert.equal(JSON.parse(relisted.text).models_discovered, 0, relisted.text);
    // The log is written behind the answer.
    const line = new RegExp(`Model discovery failed for provider 'acme': response body is ${tooLarge.source}`);
    for (let i = 0; i < 100 && !line.test(server.log()); ++i) await sleep(50);
    assert.match(server.log(), line);
  } finally {
    await provider.control("POST", "config", { models: [{ id: "gpt-4o-mini" }] });
    await post("/v1/cloud/auth", { provider: "acme", api_key: provider.key });
  }
});

test("answers that each fit but together pass their bound fail past it at every door, and a small one is served", async () => {
  await installAnthropicWire();
  const MiB = 1 << 20;
  const together = 128 * MiB;
  const piece = "x".repeat(1 << 16);
  const peakMiB = () =>
    Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${server.child.pid}/status`, "utf8"))[1]) / 1024;
  const pastBudget = new RegExp(`held together past ${together} bytes`);
  // Sixteen answers of 20 MiB: each within its own bound of 64 MiB, 320 MiB together.
  const answers = 16;
  const answerMiB = 20;
  // [door, provider path, route, body]
  const doors = [
    ["a reply", "/chat", "/v1/chat/completions", request],
    ["a stream that is no event stream", "/chat", "/v1/chat/completions", { ...request, stream: true }],
    ["an Anthropic-style reply", "/messages", "/v1/messages", { ...request, model: "anth.gpt-4o-mini" }],
  ];
  for (const [door, path, target, body] of doors) {
    const hold = `together ${door}`;
    await provider.script(Array.from({ length: answers }, () => ({
      path, status: 200, content_type: "application/json", chunks: [piece], repeat: answerMiB * 16, hold,
    })));
    const peak = peakMiB();
    const seen = (await provider.requests()).length;
    let settled = 0;
    const replies = Array.from({ length: answers }, () => post(target, body).finally(() => ++settled));
    try {
      // Every answer came to the provider and is held by the server or refused.
      const arrived = async () =>
        (await provider.requests()).length - seen >= answers && settled + (await provider.holds()) === answers;
      for (const until = Date.now() + 60000; !(await arrived()) && Date.now() < until; ) await sleep(50);
      assert.ok(await arrived(), `${door}: ${settled} settled, ${await provider.holds()} held`);
      // A completion: no answer scripted for the chats takes its place.
      const small = await client.completions.create({ model: MODEL, prompt: "Hello small", max_tokens: 8 });
      assert.equal(small.choices[0].text, "echo: Hello small", `${door}: the small request`);
    } finally {
      await provider.release(hold);
    }
    const texts = (await Promise.all(replies)).map((reply) => reply.text);
    const refused = texts.filter((text) => pastBudget.test(text));
    assert.ok(refused.length >= answers - together / (answerMiB * MiB), `${door}: ${refused.length} refused: ${texts[0].slice(0, 200)}`);
    for (const text of refused) assert.ok(text.length < 4096, `${door}: ${text.length} bytes came back`);
    // The held ones are answered as any answer of theirs is (passed on, or refused as no JSON), not for their size.
    const held = texts.filter((text) => !pastBudget.test(text));
    assert.ok(held.length >= 2, `${door}: ${held.length} held`);
    for (const text of held) assert.doesNotMatch(text.slice(0, 4096), /larger than/, door);
    assert.ok(peakMiB() - peak < 240, `${door}: the peak grew from ${peak} to ${peakMiB()} MiB`);
  }
});

test("a provider's answer nested a million levels deep is refused or kept as text, the server left standing", async () => {
  const deep = "[".repeat(1e6) + "]".repeat(1e6);
  const reply = { status: 200, content_type: "application/json", body: `{"choices":[{"index":0,"message":{"role":"assistant","content":${deep}}}]}` };
  const failure = { status: 502, content_type: "application/json", body: `{"error":{"message":"m","x":${deep}}}` };
  const refused = /Network error: the provider's reply has nesting deeper than 512 levels/;
  // The failure's body comes back as the text it was, not as JSON, where the route shows it.
  const asText = /"response":"\{\\"error\\":\{\\"message\\":\\"m\\",\\"x\\":\[\[\[/;
  // [what, scripted answer, route, request, what the client reads]
  const doors = [
    ["a reply", reply, "/v1/chat/completions", request, refused],
    ["a reply", reply, "/api/chat", { ...request, stream: false }, refused],
    ["a failure's body", failure, "/v1/chat/completions", request, asText],
    ["a failure's body", failure, "/api/chat", { ...request, stream: false }, /"cloud \(acme\) request failed"/],
  ];
  for (const [what, answer, target, body, read] of doors) {
    await provider.script({ path: "/chat", ...answer });
    let answered;
    try {
      answered = await post(target, body);
    } catch (error) {
      assert.fail(`${what}, ${target}: ${error.message}\n${server.log().slice(-2000)}`);
    }
    assert.ok(answered.status >= 400, `${what}, ${target}: ${answered.status}`);
    assert.match(answered.text.slice(0, 4096), read, `${what}, ${target}`);
    const next = await client.chat.completions.create(request);
    assert.equal(next.choices[0].message.content, "echo: Hello cloud", `after ${what}, ${target}`);
  }
});

test("a stalled provider stream whose client leaves ends its provider request and frees its worker at every door", async () => {
  await installAnthropicWire();
  const threads = () => fs.readdirSync(`/proc/${server.child.pid}/task`).length;
  const openStalls = async () => (await provider.control("GET", "stalls")).open;
  const openai = 'data: {"choices":[{"index":0,"delta":{"content":"hi"}}]}\n\n';
  const anthropic = 'event: message_start\ndata: {"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[],"usage":{"input_tokens":1,"output_tokens":0}}}\n\n';
  const streamed = { ...request, stream: true };
  const relayed = { ...streamed, model: "anth.gpt-4o-mini" };
  // [door, provider path, what the provider sends before it stalls, route, body]
  const doors = [
    ["an OpenAI chat, before any event", "/chat", [], "/v1/chat/completions", streamed],
    ["an OpenAI chat, after an event", "/chat", [openai], "/v1/chat/completions", streamed],
    ["an OpenAI completion", "/completions", [openai], "/v1/completions", { model: MODEL, prompt: "Hi", stream: true }],
    ["an Anthropic-style relay, before any event", "/messages", [], "/v1/messages", relayed],
    ["an Anthropic-style relay, after an event", "/messages", [anthropic], "/v1/messages", relayed],
    // Converted from the provider's OpenAI-style stream, which the client never sees.
    ["an Ollama chat, before any event", "/chat", [], "/api/chat", streamed],
    ["an Ollama chat, after an event", "/chat", [openai], "/api/chat", streamed],
    ["an Ollama generate", "/completions", [openai], "/api/generate", { model: MODEL, prompt: "Hi", stream: true }],
    ["an Anthropic message, before any event", "/chat", [], "/v1/messages", streamed],
    ["an Anthropic message, after an event", "/chat", [openai], "/v1/messages", streamed],
  ];
  const clients = 4;
  await client.chat.completions.create(request);
  const base = threads();
  for (const [door, path, chunks, target, body] of doors) {
    await provider.script(Array.from({ length: clients }, () => ({ path, chunks, stall: 120 })));
    const { hostname, port } = new URL(server.baseURL);
    const requests = Array.from({ length: clients }, () => {
      const headers = { "Content-Type": "application/json" };
      const sent = http.request({ host: hostname, port, path: target, method: "POST", headers });
      sent.on("error", () => {});
      sent.on("response", (response) => response.on("data", () => {}).on("error", () => {}));
      sent.end(JSON.stringify(body));
      return sent;
    });
    for (let waited = 0; (await openStalls()) < clients; waited += 50) {
      assert.ok(waited < 20000, `${door}: ${await openStalls()} of ${clients} streams reached the provider`);
      await sleep(50);
    }
    // What the provider sent before its stall reaches the clients before they leave.
    await sleep(200);
    for (const sent of requests) sent.destroy();
    let open = clients;
    let now = threads();
    for (let waited = 0; (open > 0 || now > base) && waited < 10000; waited += 100) {
      await sleep(100);
      [open, now] = [await openStalls(), threads()];
    }
    assert.equal(open, 0, `${door}: provider requests still open after their clients left`);
    assert.ok(now <= base, `${door}: ${now} threads after the clients left, ${base} before`);
    const next = await client.chat.completions.create(request, { timeout: 5000 });
    assert.equal(next.choices[0].message.content, "echo: Hello cloud", door);
  }
});
