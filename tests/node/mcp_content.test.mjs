// The MCP content tools with the official Model Context Protocol client over
// its Streamable HTTP transport, end to end against the real nimbarid and the
// real llama-server: the catalogue of 19 tools in order, a chat that picks the
// downloaded tiny model by itself and answers through llama-server, which
// stops it when its client cancels or goes away, and web searches answered by
// the loopback HTTPS search provider within the limits of two searches at
// once and twenty a minute.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";

import { CHAT_MODEL, requireTools, startNimbarid, importClient, sleep } from "./harness.mjs";
import { startSearchProvider } from "./search_provider.mjs";

const { Client } = await importClient("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await importClient("@modelcontextprotocol/sdk/client/streamableHttp.js");

// Before the stand-in starts: a skip must not leave its child behind.
requireTools();

const TOOLS = [
  "nimbari_get_model_info", "nimbari_load_model", "nimbari_unload_model", "nimbari_get_loaded_models",
  "nimbari_get_server_health", "nimbari_pull_model", "nimbari_delete_model", "nimbari_get_system_info",
  "nimbari_list_backends", "nimbari_install_backend", "nimbari_generate_audio", "nimbari_text_to_speech",
  "nimbari_list_models", "nimbari_chat", "nimbari_transcribe_audio", "nimbari_generate_image", "nimbari_omni",
  "nimbari_web_search", "nimbari_docs",
];
let search;
let server;
let client;

function call(name, args = {}) {
  return client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
}

function text(result, block = 0) {
  return result.content[block].text;
}

before(async () => {
  search = await startSearchProvider();
  server = await startNimbarid({ env: search.env });
  client = new Client({ name: "nimbarid-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${server.baseURL}/mcp`)));
});

after(async () => {
  await client?.close();
  await server?.stop();
  await search?.stop();
});

test("the client lists the 19 tools in their order", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), TOOLS);
  const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
  assert.deepEqual(byName.nimbari_chat.inputSchema.required, ["messages"]);
  assert.deepEqual(byName.nimbari_chat.inputSchema.properties.messages.items, { type: "object" });
  assert.equal(byName.nimbari_chat.annotations, undefined);
  assert.deepEqual(byName.nimbari_web_search.annotations, { destructiveHint: false, openWorldHint: true, readOnlyHint: true });
  assert.deepEqual(byName.nimbari_transcribe_audio.inputSchema.properties.response_format.enum,
    ["json", "text", "srt", "verbose_json", "vtt"]);
  assert.equal(byName.nimbari_generate_image.inputSchema.properties.n.minimum, 1);
});

test("a chat without a model uses the downloaded tiny model through llama-server", async () => {
  const result = await call("nimbari_chat", {
    messages: [{ role: "user", content: [{ type: "text", text: "Say hi" }] }],
    max_tokens: 8,
    temperature: 0,
    seed: 1,
  });
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content[0].type, "text");
  const health = await (await fetch(`${server.baseURL}/v1/health`)).json();
  assert.deepEqual(health.all_models_loaded.map((entry) => entry.model_name), [CHAT_MODEL]);

  // Loaded now, it is what the list recommends and what a second call uses.
  const listed = await call("nimbari_list_models");
  assert.equal(JSON.parse(text(listed, 1)).recommended_chat_model, CHAT_MODEL);
  const again = await call("nimbari_chat", { messages: [{ role: "user", content: "Again" }], max_tokens: 4 });
  assert.equal(again.isError, false, JSON.stringify(again));

  const unknown = await call("nimbari_chat", { model: "Nothing-GGUF", messages: [] });
  assert.equal(unknown.isError, true);
  assert.match(text(unknown), /^Error: /);
});

test("a chat the client cancels, or whose socket closes mid-stream, stops generating in llama-server, and the next call does not wait for it", async () => {
  const longChat = { messages: [{ role: "user", content: "Once" }], max_tokens: 3500, temperature: 0, seed: 1 };
  // Each starts the long chat and returns how its client leaves.
  const ways = {
    "the client cancels": () => {
      const abort = new AbortController();
      const long = client.callTool({ name: "nimbari_chat", arguments: longChat }, undefined,
        { signal: abort.signal, timeout: 120000 });
      return async () => {
        abort.abort("the user changed their mind");
        await assert.rejects(long);
      };
    },
    // No cancellation comes: the client is gone while the tokens flow.
    "its socket closes": () => {
      const request = http.request(`${server.baseURL}/mcp`, { method: "POST" });
      request.on("error", () => {});
      request.end(JSON.stringify({ jsonrpc: "2.0", id: 9, method: "tools/call", params: { name: "nimbari_chat", arguments: longChat } }));
      return () => request.destroy();
    },
  };
  for (const [how, start] of Object.entries(ways)) {
    const started = server.log().length;
    const leave = start();
    await sleep(1500);
    await leave();
    const next = await call("nimbari_chat", { messages: [{ role: "user", content: "Hi" }], max_tokens: 2 });
    assert.equal(next.isError, false, JSON.stringify(next));
    // The child cancelled the generation it was sent: it released the slot
    // after far fewer tokens than asked, before it answered the next call.
    // (The child's lines reach the log a little later than the server's own.)
    const released = () => [...server.log().slice(started).matchAll(/stop processing: n_tokens = (\d+)/g)];
    for (const deadline = Date.now() + 30000; released().length < 2 && Date.now() < deadline;) await sleep(50);
    const log = server.log().slice(started);
    if (how === "the client cancels") assert.match(log, /\(McpServer\) Cancelled the call \d+/);
    assert.match(log, /cancel task/, how);
    assert.ok(released().length >= 2 && Number(released()[0][1]) < 3500, `${how}:\n${log}`);
  }
});

test("web and news searches come from the provider's RSS feed over HTTPS", async () => {
  search.items("web", [
    { title: "Fish &amp; chips", link: "https://a.example/fish", description: "&lt;b&gt;Crisp&lt;/b&gt; and hot" },
    { title: "Tracked", link: `${search.url}/ck/a?u=1` },
    { title: "Plain", link: "http://b.example/" },
    { title: "Second", link: "https://b.example/two" },
  ]);
  search.items("news", [
    { title: "Headline", link: `${search.url}/news/apiclick.aspx?ref=x&amp;url=https%3a%2f%2fnews.example%2fstory`,
      description: "What happened", source: "Daily", pubDate: "Mon, 01 Jan 2026 08:00:00 GMT" },
  ]);
  const web = await call("nimbari_web_search", { query: "fish chips" });
  assert.equal(web.isError, false, JSON.stringify(web));
  assert.deepEqual(web.structuredContent, {
    query: "fish chips",
    search_type: "web",
    truncated: false,
    results: [
      { title: "Fish & chips", url: "https://a.example/fish", snippet: "Crisp and hot" },
      { title: "Second", url: "https://b.example/two", snippet: "" },
    ],
  });
  assert.equal(text(web), "[1] Fish & chips\nhttps://a.example/fish\nCrisp and hot\n[2] Second\nhttps://b.example/two\n\n");

  const news = await call("nimbari_web_search", { query: "story", search_type: "news", max_results: 1 });
  assert.equal(text(news),
    "[1] Headline\nSource: Daily\nPublished: Mon, 01 Jan 2026 08:00:00 GMT\nhttps://news.example/story\nWhat happened\n");
  const requests = await search.requests();
  assert.deepEqual(requests.map((r) => r.raw_target), ["/search?format=rss&q=fish%20chips", "/news/search?format=rss&q=story"]);

  await search.addFault({ route: "web", status: 302, headers: { Location: "https://elsewhere.example/" }, times: 1 });
  const moved = await call("nimbari_web_search", { query: "moved" });
  assert.equal(moved.isError, true);
  assert.equal(text(moved), "Error: Search provider returned HTTP 302");
  await search.addFault({ route: "web", status: 200, body: "<html>are you a robot?</html>", times: 1 });
  assert.equal(text(await call("nimbari_web_search", { query: "blocked" })),
    "Error: Search provider returned an unexpected response (possibly a block or CAPTCHA).");
});

test("two searches run at once and twenty start in a minute", async () => {
  // Four searches were admitted by the test before.
  await search.addFault({ route: "web", hold: "slow", times: 2 });
  const slow = [call("nimbari_web_search", { query: "slow 1" }), call("nimbari_web_search", { query: "slow 2" })];
  const deadline = Date.now() + 10000;
  while ((await search.requests()).filter((r) => r.q?.startsWith("slow")).length < 2) {
    assert.ok(Date.now() < deadline, "the two slow searches did not reach the provider");
    await sleep(50);
  }
  const third = await call("nimbari_web_search", { query: "third" });
  assert.equal(text(third), "Error: Too many concurrent web searches; try again shortly.");
  await search.release("slow");
  for (const result of await Promise.all(slow)) assert.equal(result.isError, false, JSON.stringify(result));

  for (let i = 6; i < 20; ++i) {
    const result = await call("nimbari_web_search", { query: `q${i}` });
    assert.equal(result.isError, false, `search ${i}: ${JSON.stringify(result)}`);
  }
  const over = await call("nimbari_web_search", { query: "one too many" });
  assert.equal(text(over), "Error: Web search rate limit reached; try again shortly.");
  assert.ok(!(await search.requests()).some((r) => r.q === "one too many" || r.q === "third"));
});
