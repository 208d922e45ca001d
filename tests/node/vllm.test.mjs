// A vLLM model against the real nimbarid through the official OpenAI client:
// pulled from the loopback hub, started on the vllm-server stand-in
// (tests/support/vllm_backend.py) with the real llama-server behind it for the
// tokens. The stand-in's record holds the command line (the repository id
// without its variant, the shipped model configuration's family arguments,
// the user's vllm_args); chats plain and streamed; a max_tokens above the
// context lowered through /tokenize; the engine's gauges on the inference
// spans; remote code refused until the admin allows it; the shipped
// configuration file left as it was.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { importClient, requireTools, startNimbarid, tinyChatModelBytes } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";
import { attributesOf, startCollector } from "./otlp_collector.mjs";
import { installVllmStandIn } from "./vllm_backend.mjs";

const { default: OpenAI } = await importClient("openai");

requireTools();

const COMMIT = "7777777777777777777777777777777777777777";
const REPO = "vllm-org/Qwen3-tiny";
const MODEL = "user.qwen-vllm";
const CONTEXT = 512;
const SHIPPED = path.join(path.dirname(process.env.NIMBARID_PATH), "resources", "vllm_model_config.json");

let hub;
let collector;
let server;
let vllm;
let client;
let shipped;

async function post(route, body) {
  const response = await fetch(`${server.baseURL}${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

before(async () => {
  shipped = fs.readFileSync(SHIPPED, "utf8");
  hub = await startModelHub();
  hub.writeFile(REPO, COMMIT, "model.gguf", tinyChatModelBytes());
  hub.writeFile(REPO, COMMIT, "config.json", JSON.stringify({ quantization_config: { quant_method: "awq" } }));
  hub.writeFacts(REPO, { refs: { main: COMMIT } });
  collector = await startCollector();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-vllm-"));
  vllm = installVllmStandIn(path.join(dir, "cache"));
  server = await startNimbarid({
    dir,
    // The release host is a closed port: the installed build is used as it is.
    env: { ...hub.env, NIMBARI_RELEASE_WEB_BASE: "https://127.0.0.1:9", NIMBARI_RELEASE_API_BASE: "https://127.0.0.1:9" },
    // No GPU of the engine's families here: the model is kept in the model set anyway.
    config: {
      disable_model_filtering: true,
      vllm: { backend: "tessar" },
      telemetry: { enabled: true, otlp: { endpoint: collector.endpoint, batch_timeout_s: 0.1 } },
    },
  });
  client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 120000 });
  const pulled = await post("/v1/pull", { model_name: MODEL, checkpoint: REPO, recipe: "vllm" });
  assert.equal(pulled.status, 200, JSON.stringify(pulled.body) + server.log());
});

after(async () => {
  await server?.stop();
  await collector?.stop();
  await hub?.stop();
});

test("the engine starts on the repository with the family's and the user's arguments", async () => {
  const loaded = await post("/v1/load", { model_name: MODEL, ctx_size: CONTEXT, vllm_args: "--max-num-seqs 2" });
  const launch = vllm.launches().at(-1);
  assert.equal(loaded.status, 200, `${JSON.stringify(loaded.body)} ${launch?.error}\n${server.log()}`);
  const port = launch.argv[launch.argv.indexOf("--port") + 1];
  // No GPU here: eager mode and the default KV budget; AWQ from the downloaded config.json.
  assert.deepEqual(launch.argv, [
    "--model", REPO, "--port", port, "--host", "127.0.0.1", "--served-model-name", MODEL,
    "--enforce-eager", "--max-model-len", String(CONTEXT), "--quantization", "awq", "--dtype", "float16",
    "--enable-prefix-caching", "--kv-cache-memory-bytes", "4G",
    "--enable-auto-tool-choice", "--tool-call-parser", "hermes", "--reasoning-parser", "qwen3",
    "--max-num-seqs", "2",
  ]);
  assert.equal(launch.shim.mode, "0o700");
  assert.ok(launch.env.PYTHONPATH.startsWith(launch.shim.dir), launch.env.PYTHONPATH);
  assert.equal(launch.env.PYTHONNOUSERSITE, "1");
});

test("chats plain and streamed with the engine's tokens", async () => {
  const reply = await client.chat.completions.create({
    model: MODEL,
    messages: [{ role: "user", content: "Hello" }],
    max_tokens: 6,
  });
  assert.equal(reply.choices[0].message.role, "assistant");
  assert.ok(reply.usage.completion_tokens > 0);

  const stream = await client.chat.completions.create({
    model: MODEL,
    messages: [{ role: "user", content: "Hello" }],
    max_tokens: 6,
    stream: true,
  });
  let text = "";
  let usage;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? "";
    if (chunk.usage) usage = chunk.usage;
  }
  assert.ok(text.length > 0);
  // The engine is asked for usage on every stream.
  assert.ok(usage?.completion_tokens > 0, JSON.stringify(usage));
  const sent = vllm.requests().filter((r) => r.path === "/v1/chat/completions").at(-1).json;
  assert.deepEqual(sent.stream_options, { include_usage: true });
});

test("a max_tokens above the context is lowered to what the prompt leaves", async () => {
  const before = vllm.requests().length;
  const reply = await client.chat.completions.create({
    model: MODEL,
    messages: [{ role: "user", content: "Tell me a story" }],
    max_tokens: 20000,
  });
  assert.ok(reply.usage.completion_tokens > 0);
  const seen = vllm.requests().slice(before);
  const tokenized = seen.find((r) => r.path === "/tokenize");
  assert.equal(tokenized?.json.model, MODEL);
  const sent = seen.find((r) => r.path === "/v1/chat/completions").json;
  assert.ok(sent.max_tokens > 0 && sent.max_tokens < CONTEXT, JSON.stringify(sent));
  assert.ok(reply.usage.prompt_tokens + reply.usage.completion_tokens <= CONTEXT);
});

test("the engine's gauges reach the inference spans by their exact names", async () => {
  const spans = await collector.waitForSpans((span) => {
    const a = attributesOf(span);
    return span.name === "chat.completions" && a["llm.vllm.gpu_cache_usage_factor"] !== undefined;
  });
  const a = attributesOf(spans[0]);
  assert.deepEqual(a["llm.vllm.gpu_cache_usage_factor"], { doubleValue: 0.25 });
  // vllm:num_requests_waiting_by_reason (9) is another metric.
  assert.deepEqual(a["llm.vllm.num_requests_waiting"], { doubleValue: 0 });
});

test("remote code runs only once the admin allows it", async () => {
  const refused = await post("/v1/load", { model_name: MODEL, ctx_size: CONTEXT, vllm_args: "--trust-remote-code" });
  assert.equal(refused.status, 400, JSON.stringify(refused.body));
  assert.match(JSON.stringify(refused.body), /allow_backend_remote_code/);

  const set = await post("/internal/set", { allow_backend_remote_code: true });
  assert.equal(set.status, 200, JSON.stringify(set.body));
  const loaded = await post("/v1/load", { model_name: MODEL, ctx_size: CONTEXT, vllm_args: "--trust-remote-code" });
  assert.equal(loaded.status, 200, JSON.stringify(loaded.body) + server.log());
  assert.equal(vllm.launches().at(-1).argv.at(-1), "--trust-remote-code");
});

test("unloading stops the engine and removes its shim; the shipped configuration stays as it was", async () => {
  const shim = vllm.launches().at(-1).shim.dir;
  assert.ok(fs.existsSync(shim));
  const unloaded = await post("/v1/unload", { model_name: MODEL });
  assert.equal(unloaded.status, 200, JSON.stringify(unloaded.body));
  assert.equal(fs.existsSync(shim), false);
  assert.equal(fs.readFileSync(SHIPPED, "utf8"), shipped);
  assert.deepEqual(
    fs.readdirSync(path.dirname(SHIPPED)).filter((name) => name.startsWith("vllm_model_config")),
    ["vllm_model_config.json"],
  );
});
