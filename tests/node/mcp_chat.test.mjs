// The MCP chat tool with the official Model Context Protocol client, end to
// end against the real nimbarid and the real llama-server: its reply is what
// the same chat's non-streamed answer reduces to (a plain answer, reasoning
// cut short, tool calls, the child's refusals), the chat is counted in the
// statistics and exported as a span, a client's abort of a long chat frees a
// one-slot model for the next chat at once, and a chat whose llama-server is
// killed in the middle of its answer is answered in full by a reloaded one.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { CHAT_MODEL, requireTools, startNimbarid, importClient, sleep, writeModel } from "./harness.mjs";
import { startCollector, attributesOf } from "./otlp_collector.mjs";

const { Client } = await importClient("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await importClient("@modelcontextprotocol/sdk/client/streamableHttp.js");

// A model whose chat template opens a reasoning block, and one on GPT-2's
// vocabulary (whose tokens a tool call's grammar can be written in) with a
// template that calls tools in plain JSON.
const THINK_MODEL = "tiny-think";
const TOOLS_MODEL = "tiny-tools";
const TEMPLATES = { [THINK_MODEL]: "Qwen3.5-4B.jinja", [TOOLS_MODEL]: "CohereForAI-c4ai-command-r-plus-tool_use.jinja" };

let collector;
let server;
let client;

before(async () => {
  // A skip ends the process: before the collector starts, so none is left behind.
  requireTools();
  collector = await startCollector();
  server = await startNimbarid({
    chatModels: [THINK_MODEL],
    prepareModels: (extra) => {
      writeModel(path.join(extra, `${TOOLS_MODEL}.gguf`), false, "gpt-2");
      for (const [model, file] of Object.entries(TEMPLATES)) {
        const source = path.join(process.env.NIMBO_TEST_LLAMA_SOURCE, "models", "templates", file);
        fs.copyFileSync(source, path.join(extra, `${model}.jinja`));
      }
    },
    config: {
      telemetry: {
        enabled: true,
        otlp: { endpoint: collector.endpoint, protocol: "http/protobuf", batch_timeout_s: 0.1, semantics: ["openinference"] },
      },
    },
  });
  // Saved with the model, so that every load of it (only one chat model is loaded at a time) reads its template.
  for (const model of Object.keys(TEMPLATES)) {
    const template = path.join(server.dir, "models", `${model}.jinja`);
    const saved = await post(`/v1/models/${model}/options`, { llamacpp_args: `--chat-template-file ${template}` });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
  }
  client = new Client({ name: "nimbarid-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${server.baseURL}/mcp`)));
});

after(async () => {
  await client?.close();
  await server?.stop();
  await collector?.stop();
});

async function post(route, body) {
  const response = await fetch(`${server.baseURL}${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

async function stats() {
  return (await fetch(`${server.baseURL}/v1/stats`)).json();
}

function chat(args, options = {}) {
  return client.callTool({ name: "nimbari_chat", arguments: args }, undefined, { timeout: 120000, ...options });
}

// The tool's result for a non-streamed chat answer (or the error body of a refused one).
function reduced(status, answer) {
  const textBlock = (text) => ({ type: "text", text });
  if (status !== 200) return { content: [textBlock(`Error: ${answer.error.message}`)], isError: true };
  const choice = answer.choices[0];
  const { content, reasoning_content: reasoning, tool_calls: calls } = choice.message;
  let first = content ?? "";
  if (first === "" && reasoning) {
    first = `[reasoning only${choice.finish_reason === "length" ? "; finish_reason=length" : ""}]\n${reasoning}`;
  }
  const blocks = [textBlock(first)];
  if (calls?.length) blocks.push(textBlock(`tool_calls: ${JSON.stringify(sortedKeys(calls))}`));
  return { content: blocks, isError: false };
}

function sortedKeys(value) {
  if (Array.isArray(value)) return value.map(sortedKeys);
  if (value === null || typeof value !== "object") return value;
  return Object.fromEntries(Object.keys(value).sort().map((key) => [key, sortedKeys(value[key])]));
}

// The child draws a new id for every tool call.
function withoutIds(result) {
  const content = result.content.map((block) => ({ ...block, text: block.text.replace(/"id":"[^"]*"/g, '"id":"<id>"') }));
  return { ...result, content };
}

test("the chat tool's reply is what the same chat's non-streamed answer reduces to", async () => {
  const user = (content) => [{ role: "user", content }];
  const day = { type: "function", function: { name: "get_day", description: "The day", parameters: {
    type: "object", properties: { n: { type: "integer", enum: [1, 2] } }, required: ["n"] } } };
  const cases = [
    { name: "an answer", args: { model: CHAT_MODEL, messages: user("Say hello."), max_tokens: 12 },
      check: (r) => r.content[0].text.length > 0 },
    { name: "reasoning only, cut by max_tokens",
      args: { model: THINK_MODEL, messages: user("Think."), max_tokens: 8, chat_template_kwargs: { enable_thinking: true } },
      check: (r) => r.content[0].text.startsWith("[reasoning only; finish_reason=length]\n") },
    { name: "tool calls",
      args: { model: TOOLS_MODEL, messages: user("Which day?"), max_tokens: 64, tools: [day], tool_choice: "required" },
      check: (r) => r.content.length === 2 && r.content[1].text.startsWith('tool_calls: [{"function":{"arguments":') },
    // llama-server's stream leaves this answer's text out; its non-streamed answer gives it as the content.
    { name: "a tool call cut by max_tokens",
      args: { model: TOOLS_MODEL, messages: user("Which day?"), max_tokens: 16, tools: [day], tool_choice: "required" },
      check: (r) => r.content.length === 1 && r.content[0].text.length > 0 },
    { name: "a tool_choice the child refuses",
      args: { model: CHAT_MODEL, messages: user("Hi"), max_tokens: 4, tool_choice: "bogus" },
      check: (r) => r.content[0].text === "Error: Invalid tool_choice: bogus" },
    { name: "a prompt over the context size",
      args: { model: CHAT_MODEL, messages: user("word ".repeat(6000)), max_tokens: 4 },
      check: (r) => /^Error: request \(\d+ tokens\) exceeds the available context size/.test(r.content[0].text) },
  ];
  for (const { name, args, check } of cases) {
    const { model, messages, ...options } = args;
    // What the tool sent before it asked for a stream; the first chat fills the child's prompt cache,
    // so that the two chats compared start from the same cache.
    const request = { model, messages, stream: false, temperature: 0, seed: 7,
      chat_template_kwargs: { enable_thinking: false }, ...options };
    await post("/v1/chat/completions", request);
    const answer = await post("/v1/chat/completions", request);
    const result = await chat({ ...args, temperature: 0, seed: 7 });
    assert.ok(check(result), `${name}: ${JSON.stringify(result)}`);
    assert.deepEqual(withoutIds(result), withoutIds(reduced(answer.status, answer.body)),
      `${name}: ${JSON.stringify(answer.body)}`);
  }
});

// The figures of the same chat's non-streamed answer: the statistics as the
// chat completions route records them, the span's counts as the child's
// timings give them.
test("a chat through the tool is counted in the statistics and exported as a span", async () => {
  const request = { model: CHAT_MODEL, messages: [{ role: "user", content: "Count me." }], max_tokens: 6,
    temperature: 0, seed: 3 };
  const sent = { ...request, stream: false, chat_template_kwargs: { enable_thinking: false } };
  await post("/v1/chat/completions", sent);
  const answer = await post("/v1/chat/completions", sent);
  // The earlier test's spans may still be on their way: only this chat's are waited for.
  const ofThisChat = (s) => s.name === "chat.completions" &&
    attributesOf(s)["llm.input_messages.0.message.content"]?.stringValue === request.messages[0].content;
  // Both spans are out before the tool's.
  await collector.waitForSpans(ofThisChat, 2);
  await collector.clear();
  const counted = await stats();
  const result = await chat(request);
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content[0].text, answer.body.choices[0].message.content);

  const after = await stats();
  assert.equal(after.request_count_total, counted.request_count_total + 1);
  for (const figure of ["input_tokens", "output_tokens", "prompt_tokens", "cache_tokens"]) {
    assert.equal(after[figure], counted[figure], `${figure}: ${JSON.stringify(after)}`);
  }
  assert.ok(after.tokens_per_second > 0 && after.time_to_first_token > 0, JSON.stringify(after));
  const [span] = await collector.waitForSpans(ofThisChat);
  assert.ok(span, "no span of the tool's chat arrived");
  const a = attributesOf(span);
  assert.deepEqual(a["llm.model_name"], { stringValue: CHAT_MODEL });
  assert.deepEqual(a["output.value"], { stringValue: result.content[0].text });
  assert.deepEqual(a["llm.config.max_tokens"], { intValue: 6 });
  assert.deepEqual(a["llm.token_count.prompt"], { intValue: answer.body.timings.prompt_n });
  assert.deepEqual(a["llm.token_count.completion"], { intValue: answer.body.timings.predicted_n });
  assert.ok(a["llm.performance.tokens_per_second"].doubleValue > 0);
});

// With one slot the next chat waits until llama-server stops generating the
// aborted one. A non-streamed child request is looked at only every second,
// so the abort 300 ms into the chat would hold the next one for 700 ms more.
test("after the client aborts a long chat on a one-slot model the next chat starts at once", async () => {
  const loaded = await post("/v1/load", { model_name: CHAT_MODEL, ctx_size: 4096, llamacpp_args: "--parallel 1" });
  assert.equal(loaded.status, 200, JSON.stringify(loaded.body));
  const args = (max_tokens) => ({ model: CHAT_MODEL, messages: [{ role: "user", content: "Go on." }], max_tokens,
    temperature: 0, seed: 1 });
  assert.equal((await chat(args(2))).isError, false);
  const abort = new AbortController();
  const long = chat(args(3500), { signal: abort.signal });
  await sleep(300);
  const abortedAt = performance.now();
  abort.abort("the user changed their mind");
  await assert.rejects(long);
  const next = await chat(args(2));
  const tookMs = performance.now() - abortedAt;
  assert.equal(next.isError, false, JSON.stringify(next));
  assert.ok(tookMs < 300, `the next chat was answered ${tookMs.toFixed(1)} ms after the abort`);
});

// The tool reads a streamed answer into one result, so that nothing of the
// cut answer reached the client yet: it is asked again, as a non-streamed chat is.
test("a chat whose llama-server is killed in the middle of the answer is answered in full by a reloaded one", async () => {
  const loaded = await post("/v1/load", { model_name: CHAT_MODEL, ctx_size: 4096 });
  assert.equal(loaded.status, 200, JSON.stringify(loaded.body));
  const request = { model: CHAT_MODEL, messages: [{ role: "user", content: "Go on." }], max_tokens: 1000, temperature: 0, seed: 1 };
  const startedAt = performance.now();
  const answer = await post("/v1/chat/completions", { ...request, chat_template_kwargs: { enable_thinking: false } });
  const tookMs = performance.now() - startedAt;
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  assert.ok(tookMs > 300, `the answer took ${tookMs.toFixed(0)} ms: too short to kill its child in the middle`);
  const llamas = () => server.children().filter((child) => child.argv[0].includes("llama-server")).map((child) => child.pid);
  const [first] = llamas();
  assert.ok(first, "no llama-server runs");
  const reloads = () => server.log().split("\n").filter((line) => line.includes("Reloading model after backend watchdog reset")).length;
  const reloadsBefore = reloads();

  const result = chat(request);
  await sleep(tookMs / 3);
  process.kill(first, "SIGKILL");
  const answered = await result;
  assert.equal(answered.isError, false, answered.content[0].text);
  assert.deepEqual(answered, reduced(200, answer.body));
  assert.equal(reloads(), reloadsBefore + 1, server.log());
  const now = llamas();
  assert.equal(now.length, 1, JSON.stringify(now));
  assert.notEqual(now[0], first);
});
