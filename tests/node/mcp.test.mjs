// The MCP endpoint with the official Model Context Protocol client over its
// Streamable HTTP transport, end to end against the real nimbarid, the real
// llama-server and the loopback hub and release host: the catalogue, the
// management tools run through the server's own routes (load and unload seen
// by the router, a pull from the hub, a delete), the list-models and
// documentation tools, errors as tool results, a batch and its bounds, the API key, and
// calls cancelled by the client or by its going away.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import { CHAT_MODEL, requireTools, startNimbarid, scriptedChild, tinyChatModelBytes, importClient, sleep } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";
import { startReleaseHost } from "./release_host.mjs";

const { Client } = await importClient("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await importClient("@modelcontextprotocol/sdk/client/streamableHttp.js");

// Before the hub starts: a skip must not leave its child behind.
requireTools();

const COMMIT = "5555555555555555555555555555555555555555";
const HELD_MS = 120000;  // the stand-ins hold a file back this long; every wait here is far shorter
const MANAGEMENT_TOOLS = [
  "nimbari_get_model_info", "nimbari_load_model", "nimbari_unload_model", "nimbari_get_loaded_models",
  "nimbari_get_server_health", "nimbari_pull_model", "nimbari_delete_model", "nimbari_get_system_info",
  "nimbari_list_backends", "nimbari_install_backend", "nimbari_generate_audio", "nimbari_text_to_speech",
];
let hub;
let server;
let mcp;

// `sent`, when given, collects every JSON-RPC message the client posts.
async function connect(base, key, sent) {
  const client = new Client({ name: "nimbarid-tests", version: "1.0.0" });
  const headers = key ? { Authorization: `Bearer ${key}` } : {};
  const options = { requestInit: { headers } };
  if (sent) {
    options.fetch = (url, init) => {
      if (typeof init?.body === "string") sent.push(JSON.parse(init.body));
      return fetch(url, init);
    };
  }
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), options);
  await client.connect(transport);
  return { client, transport };
}

// Polls until check() answers something truthy; throws after `ms`.
async function until(what, check, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n${server.log()}`);
    await sleep(50);
  }
}

function call(name, args = {}, options = {}) {
  return mcp.client.callTool({ name, arguments: args }, undefined, { timeout: 120000, ...options });
}

function text(result, block = 0) {
  return result.content[block].text;
}

async function loadedNames() {
  const health = await (await fetch(`${server.baseURL}/v1/health`)).json();
  return health.all_models_loaded.map((entry) => entry.model_name);
}

async function downloaded(id) {
  const { data } = await (await fetch(`${server.baseURL}/v1/models?show_all=true`)).json();
  return data.find((entry) => entry.id === id)?.downloaded === true;
}

function definition(name, repo) {
  return { model_name: `user.${name}`, checkpoint: `${repo}:Q4_0`, recipe: "llamacpp" };
}

before(async () => {
  const model = tinyChatModelBytes();
  hub = await startModelHub();
  for (const repo of ["org/tiny-GGUF", "org/held-GGUF", "org/gone-GGUF", "org/slow-GGUF", "org/own-GGUF", "org/bare-GGUF"]) {
    hub.writeFile(repo, COMMIT, "tiny-Q4_0.gguf", model);
    hub.writeFacts(repo, { refs: { main: COMMIT } });
  }
  server = await startNimbarid({ env: hub.env });
  mcp = await connect(server.baseURL);
});

after(async () => {
  await mcp?.client.close();
  await server?.stop();
  await hub?.stop();
});

test("the client lists every tool with its schema", async () => {
  assert.equal(mcp.client.getServerVersion().name, "nimbari-mcp");
  const { tools } = await mcp.client.listTools();
  const names = tools.map((tool) => tool.name);
  assert.deepEqual(names.slice(0, 12), MANAGEMENT_TOOLS);
  assert.equal(names[12], "nimbari_list_models");
  assert.equal(names.at(-1), "nimbari_docs");
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, "object", tool.name);
    assert.ok(tool.description.length > 0, tool.name);
    assert.ok(tool._meta["nimbari/result"].description.length > 0, tool.name);
  }
  const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
  assert.deepEqual(byName.nimbari_delete_model.inputSchema.required, ["model_name", "confirm"]);
  assert.deepEqual(byName.nimbari_delete_model.inputSchema.properties.confirm.enum, [true]);
  assert.deepEqual(byName.nimbari_delete_model.annotations, { destructiveHint: true, openWorldHint: false, readOnlyHint: false });
  assert.equal(byName.nimbari_text_to_speech.annotations, undefined);
  assert.deepEqual(byName.nimbari_get_system_info.inputSchema.properties, {});
});

test("health, system information, backends, a model's record and the model list", async () => {
  const health = await call("nimbari_get_server_health");
  assert.equal(health.isError, false);
  assert.equal(health.structuredContent.status, "ok");
  assert.equal(health.structuredContent.http_status, 200);

  const info = await call("nimbari_get_system_info");
  assert.equal(info.isError, false);
  assert.ok(info.structuredContent.recipes.llamacpp, JSON.stringify(info.structuredContent));
  const backends = await call("nimbari_list_backends");
  assert.deepEqual(Object.keys(backends.structuredContent).sort(), ["no_fetch_executables", "recipes", "unavailable_recipes"]);
  assert.deepEqual(backends.structuredContent.recipes, info.structuredContent.recipes);

  const record = await call("nimbari_get_model_info", { model_name: ` ${CHAT_MODEL} ` });
  assert.equal(record.isError, false, text(record));
  assert.equal(record.structuredContent.model_name, CHAT_MODEL);
  assert.equal(record.structuredContent.id, CHAT_MODEL);

  const listed = await call("nimbari_list_models");
  assert.equal(listed.content.length, 2);
  const listing = JSON.parse(text(listed, 1));
  assert.ok(listing.available.some((entry) => entry.model_name === CHAT_MODEL), text(listed, 1));
  assert.deepEqual(listing.loaded, []);
  assert.ok(text(listed).startsWith("No models are currently loaded. "), text(listed));
});

test("a load and an unload through MCP are the router's", async () => {
  const loaded = await call("nimbari_load_model", { model_name: CHAT_MODEL, ctx_size: 512 });
  assert.equal(loaded.isError, false, text(loaded));
  assert.equal(loaded.structuredContent.status, "success");
  assert.deepEqual(await loadedNames(), [CHAT_MODEL]);
  const health = await (await fetch(`${server.baseURL}/v1/health`)).json();
  assert.equal(health.all_models_loaded[0].recipe_options.ctx_size, 512);

  const resident = await call("nimbari_get_loaded_models");
  assert.equal(resident.structuredContent.count, 1);
  assert.equal(resident.structuredContent.models[0].model_name, CHAT_MODEL);
  const listed = await call("nimbari_list_models", { include_suggested: false });
  assert.equal(JSON.parse(text(listed, 1)).recommended_chat_model, CHAT_MODEL);
  assert.equal(text(listed), `Loaded models: ${CHAT_MODEL} (llm). Use \`${CHAT_MODEL}\` for chat unless the user asks otherwise.`);

  const unloaded = await call("nimbari_unload_model", { model_name: CHAT_MODEL });
  assert.equal(unloaded.isError, false, text(unloaded));
  assert.deepEqual(await loadedNames(), []);
});

test("a pull from the hub and a delete that needs its confirmation", async () => {
  const pulled = await call("nimbari_pull_model", definition("Tiny", "org/tiny-GGUF"));
  assert.equal(pulled.isError, false, text(pulled));
  assert.deepEqual(pulled.structuredContent, { status: "success", model_name: "user.Tiny", http_status: 200 });
  assert.equal(await downloaded("Tiny"), true);

  const unconfirmed = await call("nimbari_delete_model", { model_name: "Tiny", confirm: false });
  assert.equal(unconfirmed.isError, true);
  assert.equal(text(unconfirmed), "Error: Invalid arguments for MCP tool 'nimbari_delete_model': $.confirm: value is not one of [true]");
  assert.equal(await downloaded("Tiny"), true);

  const deleted = await call("nimbari_delete_model", { model_name: "Tiny", confirm: true });
  assert.equal(deleted.isError, false, text(deleted));
  assert.equal(text(deleted), "Deleted model: Tiny");
  const { data } = await (await fetch(`${server.baseURL}/v1/models?show_all=true`)).json();
  assert.ok(!data.some((entry) => entry.id === "Tiny"), JSON.stringify(data));
});

test("the documentation tool lists the shipped pages and reads one", async () => {
  const docs = path.join(path.dirname(process.env.NIMBARID_PATH), "resources", "docs");
  const listed = await call("nimbari_docs");
  assert.equal(listed.isError, false);
  const { pages } = JSON.parse(text(listed, 1));
  assert.match(text(listed), new RegExp(`^Nimbari Server [0-9.]+ ships ${pages.length} documentation pages\\.`));
  assert.ok(pages.length > 0);
  const page = await call("nimbari_docs", { page: `${pages[0].id}.md` });
  assert.equal(text(page), fs.readFileSync(path.join(docs, `${pages[0].id}.md`), "utf8"));
  const outside = await call("nimbari_docs", { page: "../../config" });
  assert.equal(outside.isError, true);
  assert.match(text(outside), /^Unknown documentation page: \.\.\/\.\.\/config\. /);
});

// [what, tool, arguments, the start of the error text]
const REFUSALS = [
  ["arguments the schema refuses", "nimbari_delete_model", { model_name: "x" },
    "Error: Invalid arguments for MCP tool 'nimbari_delete_model': $: missing required property 'confirm'"],
  ["an unknown tool", "nimbari_nothing", {}, "Unknown tool: nimbari_nothing"],
  ["a tool that fails", "nimbari_list_models", { include_available: null }, "Error: [json.exception.type_error.302]"],
  ["an unknown model", "nimbari_get_model_info", { model_name: "Nothing" }, "Model not found: Nothing"],
  ["an argument the tool does not know", "nimbari_unload_model", { model_name: CHAT_MODEL, all: true }, "Unknown argument: all"],
  ["a load of an unknown model", "nimbari_load_model", { model_name: "Nothing" }, "Model 'Nothing' was not found."],
  // The load route's own checks of backend arguments.
  ["a backend flag the server sets itself", "nimbari_load_model", { model_name: CHAT_MODEL, options: { llamacpp_args: "--port 1" } },
    "Model load refused: 'llamacpp_args' cannot hold '--port'"],
  // The pull route's own path rules.
  ["a checkpoint that is a relative path", "nimbari_pull_model",
    { model_name: "user.Up", checkpoint: "../../etc:Q4_0", recipe: "llamacpp" }, "'../../etc:Q4_0' is a relative path."],
];

test("failures are results with isError, never JSON-RPC errors", async () => {
  for (const [what, tool, args, start] of REFUSALS) {
    const result = await call(tool, args);
    assert.equal(result.isError, true, `${what}: ${JSON.stringify(result)}`);
    assert.ok(text(result).startsWith(start), `${what}: ${text(result)}`);
  }
  assert.deepEqual(await loadedNames(), []);
});

// This server's model list has none of the tools' defaults: a download it
// cannot make is not offered, and allowing it changes nothing.
test("a tool with no model of its kind asks for one by name when the default is not in the model list", async () => {
  const tools = [
    ["nimbari_generate_image", "image", "SD-Turbo", { prompt: "a cat" }],
    ["nimbari_transcribe_audio", "transcription", "Whisper-Tiny", { audio_base64: "UklGRg==" }],
    ["nimbari_omni", "omni", "Pelta-Omni-5.5B-Lite", { messages: [{ role: "user", content: "Hi" }] }],
  ];
  for (const [tool, kind, fallback, args] of tools) {
    for (const allow_download of [false, true]) {
      const result = await call(tool, { ...args, allow_download });
      const what = `${tool}, allow_download ${allow_download}: ${JSON.stringify(result)}`;
      assert.equal(result.isError, true, what);
      assert.match(text(result), new RegExp(`has no default ${kind} model \\(${fallback.replaceAll(".", "\\.")}\\) to download\\.$`), what);
      assert.doesNotMatch(text(result), /allow_download/, what);
      assert.deepEqual(JSON.parse(text(result, 1)).retry_with.allow_download, undefined, what);
    }
  }
  assert.deepEqual(await loadedNames(), []);
});

test("a batch of a notification and two calls, a notification alone, and the other methods", async () => {
  const post = (body) => fetch(`${server.baseURL}/mcp`, { method: "POST", body: JSON.stringify(body) });
  const batch = await post([
    { jsonrpc: "2.0", method: "notifications/initialized" },
    { jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "nimbari_get_server_health" } },
    { jsonrpc: "2.0", id: "b", method: "tools/call", params: { name: "nimbari_get_loaded_models", arguments: {} } },
  ]);
  assert.equal(batch.status, 200);
  assert.match(batch.headers.get("content-type"), /^application\/json/);
  const replies = await batch.json();
  assert.deepEqual(replies.map((reply) => reply.id), [1, "b"]);
  assert.equal(replies[0].result.structuredContent.status, "ok");
  assert.deepEqual(replies[1].result.structuredContent, { count: 0, models: [] });

  const notification = await post({ jsonrpc: "2.0", method: "notifications/initialized" });
  assert.equal(notification.status, 202);
  assert.equal(await notification.text(), "");

  for (const method of ["GET", "DELETE", "PUT", "PATCH"]) {
    const refused = await fetch(`${server.baseURL}/mcp?stream=1`, { method, headers: { Accept: "text/event-stream" } });
    assert.equal(refused.status, 405, method);
    assert.equal(refused.headers.get("allow"), "POST", method);
    assert.equal(await refused.text(),
      `{"jsonrpc":"2.0","error":{"code":-32600,"message":"${method} /mcp not supported; use POST with a JSON-RPC body"},"id":null}`);
  }
  const prefixed = await fetch(`${server.baseURL}/v1/mcp`, { method: "POST", body: "{}" });
  assert.equal(prefixed.status, 404);
});

test("a batch of 40 pings with megabyte ids gets a short refusal for each, and an id at its bound is echoed", async () => {
  const post = (body) => fetch(`${server.baseURL}/mcp`, { method: "POST", body: JSON.stringify(body) });
  const pings = Array.from({ length: 40 }, (_, i) => ({ jsonrpc: "2.0", id: `${i}:${"i".repeat(1 << 20)}`, method: "ping" }));
  const batch = await post(pings);
  assert.equal(batch.status, 200);
  const text = await batch.text();
  assert.ok(text.length < 16384, `${text.length} bytes answered`);
  const replies = JSON.parse(text);
  assert.equal(replies.length, 40);
  for (const reply of replies) {
    assert.equal(reply.id, null);
    assert.equal(reply.error.code, -32600);
    assert.equal(reply.error.message, "Request id longer than 1024 bytes of JSON text; not run");
  }
  // 1022 bytes and two quotes.
  const id = "b".repeat(1022);
  const echoed = await post({ jsonrpc: "2.0", id, method: "ping" });
  assert.deepEqual(await echoed.json(), { id, jsonrpc: "2.0", result: {} });
});

test("a pull is cancelled by the client's cancellation and by its going away", async () => {
  await hub.addFault({ route: "hf.resolve", repo: "org/held-GGUF", delay_ms: HELD_MS, times: 1 });
  const abort = new AbortController();
  const pulled = call("nimbari_pull_model", definition("Held", "org/held-GGUF"), { signal: abort.signal });
  await until("the hub to be asked for the held file",
    async () => (await hub.requests()).some((r) => r.route === "hf.resolve" && r.repo === "org/held-GGUF"));
  abort.abort("the user changed their mind");
  await assert.rejects(pulled);
  await until("nimbarid to cancel the pull", () => server.log().includes("cancelled the pull of user.Held"));
  // By the client's notifications/cancelled: its connection stayed open.
  assert.match(server.log(), /\(McpServer\) Cancelled the call \d+/);
  assert.equal(await downloaded("Held"), false);

  await hub.addFault({ route: "hf.resolve", repo: "org/gone-GGUF", delay_ms: HELD_MS, times: 1 });
  const leaving = await connect(server.baseURL);
  const gone = leaving.client.callTool({ name: "nimbari_pull_model", arguments: definition("Gone", "org/gone-GGUF") });
  await until("the hub to be asked for the other file",
    async () => (await hub.requests()).some((r) => r.route === "hf.resolve" && r.repo === "org/gone-GGUF"));
  await leaving.client.close();
  await assert.rejects(gone);
  await until("nimbarid to cancel the second pull", () => server.log().includes("cancelled the pull of user.Gone"));
  assert.equal(await downloaded("Gone"), false);
  // The server goes on answering.
  assert.equal((await call("nimbari_get_server_health")).structuredContent.status, "ok");
});

test("a cancellation reaches only the calls of its own session, whose ids another session also uses", async () => {
  const sent = { a: [], b: [] };
  const a = await connect(server.baseURL, undefined, sent.a);
  const b = await connect(server.baseURL, undefined, sent.b);
  const lastCallId = (messages) => messages.filter((m) => m.method === "tools/call").at(-1).id;
  const asked = (repo) => async () => (await hub.requests()).some((r) => r.route === "hf.resolve" && r.repo === repo);
  try {
    await hub.addFault({ route: "hf.resolve", repo: "org/slow-GGUF", hold: "slow", times: 1 });
    await hub.addFault({ route: "hf.resolve", repo: "org/own-GGUF", delay_ms: HELD_MS, times: 1 });
    const slow = b.client.callTool({ name: "nimbari_pull_model", arguments: definition("Slow", "org/slow-GGUF") },
      undefined, { timeout: 60000 });
    await until("the hub to be asked for B's file", asked("org/slow-GGUF"));
    // A cancels B's request id: no call of A's session has it.
    const id = lastCallId(sent.b);
    await a.client.notification({ method: "notifications/cancelled", params: { requestId: id, reason: "not mine" } });
    // A's own call with the same id is cancelled by A.
    const abort = new AbortController();
    const own = a.client.callTool({ name: "nimbari_pull_model", arguments: definition("Own", "org/own-GGUF") },
      undefined, { signal: abort.signal, timeout: 60000 });
    await until("the hub to be asked for A's file", asked("org/own-GGUF"));
    assert.equal(lastCallId(sent.a), id);
    abort.abort("A changed its mind");
    await assert.rejects(own);
    await until("nimbarid to cancel A's pull", () => server.log().includes("cancelled the pull of user.Own"));
    // B's call ran through all of it; its file comes now.
    await hub.release("slow");
    const result = await slow;
    assert.equal(result.isError, false, JSON.stringify(result));
    assert.equal(await downloaded("Slow"), true);
    assert.equal(await downloaded("Own"), false);
    // Each client runs in the session its "initialize" was given.
    assert.match(a.transport.sessionId, /^[0-9a-f]{32}$/);
    assert.notEqual(a.transport.sessionId, b.transport.sessionId);
  } finally {
    await a.client.close();
    await b.client.close();
  }
});

// The server keeps nothing of a session: ending one is answered as such, and
// the client goes on without it.
test("the client ends its session, and calls on without one", async () => {
  const ended = await connect(server.baseURL);
  try {
    assert.match(ended.transport.sessionId, /^[0-9a-f]{32}$/);
    await ended.transport.terminateSession();
    assert.equal(ended.transport.sessionId, undefined);
    assert.equal((await ended.client.listTools()).tools.length, (await mcp.client.listTools()).tools.length);
  } finally {
    await ended.client.close();
  }
});

// What a browser page's fetch sees and sends: the session id must be exposed
// to it, and may be sent back with the protocol version.
test("a page of another origin reads the session id and may send it back", async () => {
  const origin = "http://localhost:5173";
  const raw = (method, headers, body) => new Promise((resolve, reject) => {
    const request = http.request(`${server.baseURL}/mcp`, { method, headers: { Origin: origin, ...headers } }, (response) => {
      let text = "";
      response.on("data", (chunk) => { text += chunk; });
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, text }));
    });
    request.on("error", reject);
    request.end(body);
  });
  const listed = (value) => (value ?? "").split(",").map((name) => name.trim().toLowerCase());

  const initialized = await raw("POST", { "Content-Type": "application/json" }, JSON.stringify({
    jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "page", version: "1" } },
  }));
  assert.equal(initialized.status, 200, initialized.text);
  assert.equal(initialized.headers["access-control-allow-origin"], origin);
  assert.match(initialized.headers["mcp-session-id"], /^[0-9a-f]{32}$/);
  assert.ok(listed(initialized.headers["access-control-expose-headers"]).includes("mcp-session-id"),
    JSON.stringify(initialized.headers));

  const preflight = await raw("OPTIONS", {
    "Access-Control-Request-Method": "POST",
    "Access-Control-Request-Headers": "content-type,mcp-session-id,mcp-protocol-version",
  });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers["access-control-allow-origin"], origin);
  for (const name of ["content-type", "mcp-session-id", "mcp-protocol-version"])
    assert.ok(listed(preflight.headers["access-control-allow-headers"]).includes(name), name);
});

test("without a session id, a cancellation from another connection reaches no call", async () => {
  await hub.addFault({ route: "hf.resolve", repo: "org/bare-GGUF", hold: "bare", times: 1 });
  const post = (body) => fetch(`${server.baseURL}/mcp`, { method: "POST", body: JSON.stringify(body) });
  const pulled = post({ jsonrpc: "2.0", id: 5, method: "tools/call",
    params: { name: "nimbari_pull_model", arguments: definition("Bare", "org/bare-GGUF") } });
  await until("the hub to be asked for the file",
    async () => (await hub.requests()).some((r) => r.route === "hf.resolve" && r.repo === "org/bare-GGUF"));
  // The call holds its connection, so this goes on another one.
  const cancel = await post({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: 5 } });
  assert.equal(cancel.status, 202);
  await hub.release("bare");
  const reply = await pulled;
  assert.equal(reply.status, 200);
  const body = await reply.json();
  assert.equal(body.id, 5);
  assert.equal(body.result.isError, false, JSON.stringify(body));
  assert.equal(await downloaded("Bare"), true);
});

test("megabyte names a client sends through the tools reach the log cut short", async () => {
  const big = "m".repeat(1 << 20);
  const started = server.log().length;
  for (const [name, args] of [
    [big, {}],
    ["nimbari_chat", { model: big, messages: [{ role: "user", content: "x" }] }],
    ["nimbari_load_model", { model_name: big }],
    ["nimbari_unload_model", { model_name: big }],
    ["nimbari_delete_model", { model_name: big, confirm: true }],
    ["nimbari_pull_model", { model_name: big }],
    ["nimbari_install_backend", { recipe: big, backend: "cpu" }],
  ]) {
    const result = await call(name, args);
    assert.equal(result.isError, true, name.slice(0, 20));
  }
  const lines = server.log().slice(started).split("\n");
  assert.ok(lines.length > 7);
  for (const line of lines) assert.ok(line.length < 8192, line.slice(0, 200));
});

test("an install through MCP stops when its client cancels it", async () => {
  const releases = await startReleaseHost();
  const installer = await startNimbarid({ env: releases.env });
  try {
    releases.asset("ggml-org/llama.cpp", "b8664", "llama-b8664-bin-ubuntu-x64.zip", Buffer.from("held back"));
    await releases.addFault({ route: "download", delay_ms: HELD_MS, times: 1 });
    const client = await connect(installer.baseURL);
    const abort = new AbortController();
    const installing = client.client.callTool({ name: "nimbari_install_backend", arguments: { recipe: "llamacpp", backend: "cpu", force: true } },
      undefined, { signal: abort.signal, timeout: 120000 });
    const deadline = Date.now() + 60000;
    while (!(await releases.requests()).some((r) => r.route === "download")) {
      if (Date.now() > deadline) throw new Error(`the release host was not asked for the archive\n${installer.log()}`);
      await sleep(50);
    }
    abort.abort("no longer needed");
    await assert.rejects(installing);
    while (!installer.log().includes("cancelled the install of llamacpp:cpu")) {
      if (Date.now() > deadline + 30000) throw new Error(`the install was not cancelled\n${installer.log()}`);
      await sleep(50);
    }
    assert.match(installer.log(), /\(McpServer\) Cancelled the call \d+/);
    await client.client.close();
  } finally {
    await installer.stop();
    await releases.stop();
  }
});

test("with an API key the client must send it, and in-process calls are not admin", async () => {
  const keyed = await startNimbarid({
    env: { NIMBARI_API_KEY: "api-secret", NIMBARI_ADMIN_API_KEY: "admin-secret" },
    config: { offline: true },
  });
  try {
    await assert.rejects(connect(keyed.baseURL), /401|Invalid or missing API key/);
    const admin = await connect(keyed.baseURL, "admin-secret");
    const user = await connect(keyed.baseURL, "api-secret");
    assert.equal((await user.client.listTools()).tools.length, (await mcp.client.listTools()).tools.length);

    const guarded = await admin.client.callTool({
      name: "nimbari_load_model",
      arguments: { model_name: CHAT_MODEL, options: { llamacpp_args: "--threads 1" } },
    });
    assert.equal(guarded.isError, true);
    assert.equal(guarded.structuredContent.http_status, 403);
    assert.equal(guarded.structuredContent.error.code, "admin_required");

    const offline = await user.client.callTool({ name: "nimbari_pull_model", arguments: definition("Off", "org/tiny-GGUF") });
    assert.equal(offline.isError, true);
    assert.equal(text(offline), "Nimbarid is in offline mode, models not downloaded");
    await admin.client.close();
    await user.client.close();
  } finally {
    await keyed.stop();
  }
});

// The scripted child, standing in for llama-server, holds the chat unanswered
// and notes when its connection hangs up.
test("a chat the client aborts while the child has not answered is dropped on the child at once",
  { skip: !process.env.NIMBO_SCRIPTED_BACKEND && "NIMBO_SCRIPTED_BACKEND is not set (ctest sets it)" }, async () => {
    const held = await startNimbarid({ env: scriptedChild() });
    try {
      const client = await connect(held.baseURL);
      const chat = (signal) =>
        client.client.callTool(
          { name: "nimbari_chat", arguments: { model: CHAT_MODEL, messages: [{ role: "user", content: "Hello" }] } },
          undefined,
          { timeout: 60000, signal },
        );
      // The first chat loads the model and is answered.
      assert.equal((await chat()).isError, false);
      const [child] = held.children().filter((each) => each.port > 0);
      const control = (route, init) => fetch(`http://127.0.0.1:${child.port}${route}`, init).then((r) => r.json());
      await control("/control/queue", {
        method: "POST",
        body: JSON.stringify([{ path: "/v1/chat/completions", hang: "on_request" }]),
      });
      const asked = (await control("/control/stats")).requests;
      const abort = new AbortController();
      const aborted = chat(abort.signal);
      await until("the child to hold the chat", async () => (await control("/control/stats")).requests > asked);
      const abortedAt = process.hrtime.bigint() / 1000n;
      abort.abort("the user changed their mind");
      await assert.rejects(aborted);
      const [hangup] = (await until("the child to see the hang-up", async () => {
        const { hangups } = await control("/control/stats");
        return hangups.length > 0 && hangups;
      }));
      const tookMs = Number(BigInt(hangup.t_us) - abortedAt) / 1000;
      assert.ok(tookMs < 100, `the child saw the hang-up ${tookMs} ms after the abort`);
      // The next chat is answered.
      assert.equal((await chat()).isError, false);
      await client.client.close();
    } finally {
      await held.stop();
    }
  });

// A client that goes away without a cancellation while the child's tokens
// flow: its stream is dropped on the child at once, not written to its end.
test("a chat whose client goes away while tokens flow is dropped on the child at once",
  { skip: !process.env.NIMBO_SCRIPTED_BACKEND && "NIMBO_SCRIPTED_BACKEND is not set (ctest sets it)" }, async () => {
    const held = await startNimbarid({ env: scriptedChild() });
    try {
      const sent = [];
      const chatArguments = { model: CHAT_MODEL, messages: [{ role: "user", content: "Hello" }] };
      const chat = (client) => client.callTool({ name: "nimbari_chat", arguments: chatArguments }, undefined, { timeout: 60000 });
      const first = await connect(held.baseURL, undefined, sent);
      // The first chat loads the model and is answered.
      assert.equal((await chat(first.client)).isError, false);
      const [child] = held.children().filter((each) => each.port > 0);
      const control = (route, init) => fetch(`http://127.0.0.1:${child.port}${route}`, init).then((r) => r.json());
      // Each starts a chat and returns how its client leaves.
      const ways = {
        "its socket is closed": () => {
          const request = http.request(`${held.baseURL}/mcp`, { method: "POST" });
          request.on("error", () => {});
          request.end(JSON.stringify({ jsonrpc: "2.0", id: 7, method: "tools/call", params: { name: "nimbari_chat", arguments: chatArguments } }));
          return () => request.destroy();
        },
        "its transport is closed": async () => {
          const { client } = await connect(held.baseURL, undefined, sent);
          chat(client).catch(() => {});
          return () => client.close();
        },
      };
      for (const [how, start] of Object.entries(ways)) {
        // Fifteen seconds of tokens, unless the stream is dropped.
        await control("/control/queue", {
          method: "POST",
          body: JSON.stringify([{ path: "/v1/chat/completions", events: 600, interval_ms: 25 }]),
        });
        const { requests, hangups } = await control("/control/stats");
        const leave = await start();
        await until("the child to stream the chat", async () => (await control("/control/stats")).requests > requests);
        await sleep(300);
        const leftAt = process.hrtime.bigint() / 1000n;
        await leave();
        const hangup = await until(`the child to see the hang-up when ${how}`, async () => {
          const now = (await control("/control/stats")).hangups;
          return now.length > hangups.length && now.at(-1);
        }, 5000);
        const tookMs = Number(BigInt(hangup.t_us) - leftAt) / 1000;
        assert.ok(tookMs < 1000, `when ${how}, the child saw the hang-up ${tookMs} ms after the client left`);
      }
      assert.ok(!sent.some((message) => message.method === "notifications/cancelled"), JSON.stringify(sent));
      // The next chat is answered.
      assert.equal((await chat(first.client)).isError, false);
      await first.client.close();
    } finally {
      await held.stop();
    }
  });
