// The load, unload, health, live, metrics and stats routes against the real
// nimbarid and the real llama-server: a model of the extra models directory
// loaded with a context size, chatted with through the official OpenAI
// client, seen in health and on the Prometheus page (checked by promtool),
// and unloaded; an unload of every model that a long chat holds back, which
// names the model it left loaded, and an unload or pin by name sent meanwhile
// through each door, which acts on the model it left; then the refusals of
// these routes as a table, and the doors that take a name in the path reaching
// models and an alias whose names hold a line break.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { startNimbarid, processRuns, promtoolProblems, writeModel, CHAT_MODEL, importClient, sleep } from "./harness.mjs";

const { default: OpenAI } = await importClient("openai");


let server;
let client;
const BROKEN_LINE_MODELS = ["line\nfeed", "carriage\rreturn"];

before(async () => {
  server = await startNimbarid({
    // A registered upscaler: on-demand, so /v1/load refuses it before anything is downloaded.
    userModels: { Upscaler: { checkpoint: "org/Upscaler-GGUF:Q8_0", recipe: "llamacpp", labels: ["on-demand"] } },
    // Models whose file names, and so their model names, hold a line feed and a carriage return.
    prepareModels: (extra) => {
      for (const name of BROKEN_LINE_MODELS) writeModel(path.join(extra, `${name}.gguf`), false);
    },
  });
  client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 60000 });
});

after(async () => {
  await server?.stop();
});

async function call(method, path, body) {
  const init = { method };
  if (body !== undefined) {
    init.body = typeof body === "string" ? body : JSON.stringify(body);
    init.headers = { "Content-Type": "application/json" };
  }
  const response = await fetch(`${server.baseURL}${path}`, init);
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // Not JSON: the caller reads the text.
  }
  return { status: response.status, type: response.headers.get("content-type"), text, json };
}

const health = async () => (await call("GET", "/v1/health")).json;

function llamaServers() {
  return server.children().filter((child) => child.argv.includes("--ctx-size"));
}

test("a model loaded with a context size serves a chat, shows in health and on /metrics, and unloads", async () => {
  const before = await health();
  assert.equal(before.model_loaded, null);
  assert.deepEqual(before.all_models_loaded, []);
  assert.deepEqual(Object.keys(before.model_sync).sort(), ["completed_sync_id", "status", "sync_id"]);
  assert.ok(["idle", "in_progress", "success", "failed"].includes(before.model_sync.status), before.model_sync.status);
  assert.equal(typeof before.models_generation, "number");

  const loaded = await call("POST", "/v1/load", { model_name: CHAT_MODEL, ctx_size: 1024 });
  assert.equal(loaded.status, 200, loaded.text);
  assert.equal(loaded.json.status, "success");
  assert.equal(loaded.json.model_name, CHAT_MODEL);
  assert.equal(loaded.json.recipe, "llamacpp");
  assert.equal(typeof loaded.json.checkpoint, "string");
  const [child] = llamaServers();
  assert.ok(child, "a llama-server child runs");
  assert.equal(child.argv[child.argv.indexOf("--ctx-size") + 1], "1024");

  const reply = await client.chat.completions.create({
    model: CHAT_MODEL,
    messages: [{ role: "user", content: "Hello" }],
    max_tokens: 4,
  });
  assert.equal(reply.choices[0].message.role, "assistant");

  const up = await health();
  assert.equal(up.model_loaded, CHAT_MODEL);
  assert.equal(up.all_models_loaded.length, 1);
  assert.equal(up.all_models_loaded[0].model_name, CHAT_MODEL);
  assert.equal(up.all_models_loaded[0].recipe_options.ctx_size, 1024);
  assert.equal(up.all_models_loaded[0].pid, child.pid);

  // The same load again changes nothing; stats count the chat.
  const again = await call("POST", "/v1/load", { model_name: CHAT_MODEL, ctx_size: 1024 });
  assert.equal(again.status, 200, again.text);
  assert.deepEqual(llamaServers().map((c) => c.pid), [child.pid]);
  const stats = await call("GET", "/v1/stats");
  assert.equal(stats.status, 200);
  assert.ok(stats.json.request_count_total >= 1, stats.text);

  const metrics = await call("GET", "/metrics");
  assert.equal(metrics.status, 200);
  assert.equal(metrics.type, "text/plain; version=0.0.4; charset=utf-8");
  assert.match(metrics.text, /^nimbari_loaded_models 1$/m);
  assert.match(metrics.text, new RegExp(`^nimbari_model_loaded\\{[^}]*model_name="${CHAT_MODEL}"[^}]*\\} 1$`, "m"));
  // The backend's own metrics, renamed and labelled with the model.
  assert.match(metrics.text, new RegExp(`^nimbari_llamacpp_prompt_tokens_total\\{[^}]*model_name="${CHAT_MODEL}"`, "m"));
  // The child is labelled with the device it computes on: the "system"
  // llama-server of a machine without a GPU runs on the CPU.
  const devices = (await call("GET", "/v1/system-info")).json.devices;
  const gpus = [...(devices.corvane_gpu ?? []), ...(devices.nvidia_gpu ?? [])].filter((gpu) => gpu.available);
  const device = gpus.length > 0 || devices.corvane_npu?.available || process.platform === "darwin" ? "gpu" : "cpu";
  assert.equal(up.all_models_loaded[0].device, device);
  assert.match(metrics.text, new RegExp(`^nimbari_model_loaded\\{[^}]*device="${device}"[^}]*\\} 1$`, "m"));
  const problems = promtoolProblems(metrics.text);
  if (problems === null) {
    console.log("promtool is not installed (Debian package prometheus): the page is not linted");
  } else {
    assert.deepEqual(problems, [], metrics.text);
  }

  const unloaded = await call("POST", "/v1/unload", { model_name: CHAT_MODEL });
  assert.equal(unloaded.status, 200, unloaded.text);
  assert.deepEqual(unloaded.json, { status: "success", message: "Model unloaded successfully", model_name: CHAT_MODEL });
  for (let i = 0; i < 200 && processRuns(child.pid); ++i) await sleep(50);
  assert.equal(processRuns(child.pid), false, "the llama-server child has ended");
  assert.equal((await health()).model_loaded, null);
});

// The chat model loaded with a long context and a stream begun on it, its first part read. Filling a
// context this long takes the tiny model far more than the 5 s an unload of every model waits.
async function longStream(controller) {
  const loaded = await call("POST", "/v1/load", { model_name: CHAT_MODEL, ctx_size: 65536 });
  assert.equal(loaded.status, 200, loaded.text);
  const [child] = llamaServers();
  const streamed = await fetch(`${server.baseURL}/v1/chat/completions`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model: CHAT_MODEL, messages: [{ role: "user", content: "Hello" }], max_tokens: 65000, ignore_eos: true, stream: true }),
    signal: controller.signal,
  });
  assert.equal(streamed.status, 200);
  const reader = streamed.body.getReader();
  await reader.read();
  return { child, reader };
}

test("unloading every model during a long streamed chat names the model it left loaded, which goes on serving", async () => {
  const controller = new AbortController();
  try {
    const { child, reader } = await longStream(controller);
    const unloaded = await call("POST", "/v1/unload", {});
    controller.abort();
    await reader.read().catch(() => {});
    assert.equal(unloaded.status, 500, unloaded.text);
    assert.deepEqual(unloaded.json, {
      error: `Model '${CHAT_MODEL}' was left loaded: requests were still running on it after 5 s. Every other model ` +
        "was unloaded; unloading by name waits for the requests to end.",
    });
    const reply = await client.chat.completions.create({
      model: CHAT_MODEL,
      messages: [{ role: "user", content: "Hello" }],
      max_tokens: 2,
    });
    assert.equal(reply.choices[0].message.role, "assistant");
    assert.deepEqual(llamaServers().map((c) => c.pid), [child.pid]);
  } finally {
    controller.abort();
    assert.equal((await call("POST", "/v1/unload", { model_name: CHAT_MODEL })).status, 200);
  }
});

// Each door that unloads or pins one model by name, the answer it gives, and whether the model is gone after it.
const byNameDoors = [
  ["/v1/unload", { model_name: CHAT_MODEL }, (json) => json.status === "success", true],
  ["/api/chat", { model: CHAT_MODEL, messages: [], keep_alive: 0 }, (json) => json.done_reason === "unload", true],
  ["/api/generate", { model: CHAT_MODEL, prompt: "", keep_alive: 0 }, (json) => json.done_reason === "unload", true],
  ["/internal/pin", { model_name: CHAT_MODEL, pinned: true }, (json) => json.pinned === true, false],
];
for (const [route, body, answered, gone] of byNameDoors) {
  test(`${route} by name while an unload of every model waits on a long stream acts on the model it left loaded`, async () => {
    const controller = new AbortController();
    try {
      const { child, reader } = await longStream(controller);
      // The unload of every model waits 5 s on the stream and leaves the model loaded; an unload by name sent meanwhile waits for the stream.
      const all = call("POST", "/v1/unload", {});
      await sleep(1000);
      const byName = call("POST", route, body);
      assert.equal((await all).status, 500);
      controller.abort();
      await reader.read().catch(() => {});
      const acted = await byName;
      assert.equal(acted.status, 200, acted.text);
      assert.ok(answered(acted.json), acted.text);
      for (let i = 0; i < 200 && gone && processRuns(child.pid); ++i) await sleep(50);
      assert.equal(processRuns(child.pid), !gone, `after ${route} answered ${acted.text}`);
      const models = (await health()).all_models_loaded;
      assert.deepEqual(models.map((m) => m.pinned), gone ? [] : [true], JSON.stringify(models));
    } finally {
      controller.abort();
      await call("POST", "/v1/unload", {});
    }
  });
}

test("secrets in load arguments stay out of every answer, log and command line, and reach llama-server", async () => {
  // Its own server, logging at debug level, where every line about a load is written.
  const own = await startNimbarid({ config: { log_level: "debug" } });
  try {
    const get = async (target) => (await fetch(`${own.baseURL}${target}`)).text();
    const post = async (target, body) => {
      const init = { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
      const response = await fetch(`${own.baseURL}${target}`, init);
      return { status: response.status, text: await response.text() };
    };
    const args = "--threads 1 --hf-token SECRETLOADTOK2";
    const shown = "--threads 1 --hf-token ***";
    const loaded = await post("/v1/load", { model_name: CHAT_MODEL, llamacpp_args: args, save_options: true });
    assert.equal(loaded.status, 200, loaded.text);

    const options = JSON.parse(await get(`/v1/models/${CHAT_MODEL}/options`));
    assert.equal(options.saved.llamacpp_args, shown);
    for (const target of ["/v1/models", `/v1/models/${CHAT_MODEL}`, `/v1/models/${CHAT_MODEL}/options`, "/v1/health"]) {
      const text = await get(target);
      assert.ok(!text.includes("SECRET"), `${target}: ${text}`);
    }

    const [child] = own.children().filter((c) => c.argv.includes("--ctx-size"));
    assert.ok(child, "a llama-server runs");
    assert.ok(!child.argv.some((arg) => arg.includes("SECRET")), child.argv.join(" "));
    assert.equal(child.env.HF_TOKEN, "SECRETLOADTOK2");
    const chat = await post("/v1/chat/completions", {
      model: CHAT_MODEL,
      messages: [{ role: "user", content: "hi" }],
      max_tokens: 2,
    });
    assert.equal(chat.status, 200, chat.text);

    // The options view sent back, as a save and as a load body, keeps the secrets in use.
    const saved = await post(`/v1/models/${CHAT_MODEL}/options`, { llamacpp_args: options.effective.llamacpp_args });
    assert.equal(saved.status, 200, saved.text);
    const reloaded = await post("/v1/load", { ...options.effective, save_options: false });
    assert.equal(reloaded.status, 200, reloaded.text);
    const stored = JSON.parse(fs.readFileSync(path.join(own.dir, "config", "recipe_options.json"), "utf8"));
    const kept = stored[`extra.${CHAT_MODEL}`].llamacpp_args;
    assert.ok(kept.includes("--hf-token SECRETLOADTOK2"), kept);
    assert.ok(!kept.includes("***"), kept);
    const [again] = own.children().filter((c) => c.argv.includes("--ctx-size"));
    assert.equal(again.env.HF_TOKEN, "SECRETLOADTOK2");

    // llama-server's short spelling of the flag is as secret.
    const short = await post("/v1/load", { model_name: CHAT_MODEL, llamacpp_args: "-hft SECRETSHORT3", save_options: true });
    assert.equal(short.status, 200, short.text);
    for (const target of ["/v1/models", `/v1/models/${CHAT_MODEL}`, `/v1/models/${CHAT_MODEL}/options`, "/v1/health"]) {
      const text = await get(target);
      assert.ok(!text.includes("SECRET"), `${target}: ${text}`);
    }
    const [third] = own.children().filter((c) => c.argv.includes("--ctx-size"));
    assert.ok(!third.argv.some((arg) => arg.includes("SECRET")), third.argv.join(" "));
    assert.equal(third.env.HF_TOKEN, "SECRETSHORT3");

    // A job's load step holds the flag too; its record is answered without it.
    const job = await post("/v1/jobs", {
      steps: [{ id: "a", op: "load", params: { model: CHAT_MODEL, llamacpp_args: "--threads 1 --hf-token SECRETJOB4" } }],
    });
    assert.equal(job.status, 202, job.text);
    const { id } = JSON.parse(job.text);
    let record;
    for (const until = Date.now() + 30000; ; await new Promise((resolve) => setTimeout(resolve, 50))) {
      record = JSON.parse(await get(`/v1/jobs/${id}`));
      if (record.status === "completed" || Date.now() > until) break;
    }
    assert.equal(record.status, "completed", JSON.stringify(record));
    assert.equal(record.steps[0].params.llamacpp_args, "--threads 1 --hf-token ***");
    assert.ok(!(await get("/v1/jobs")).includes("SECRET"));

    const leaks = own.log().split("\n").filter((line) => line.includes("SECRET"));
    assert.deepEqual(leaks, []);
    assert.match(own.log(), /Ensuring model loaded: tiny-chat llamacpp_args=.*--hf-token \*\*\*/);
  } finally {
    await own.stop();
  }
});

test("the refusals and the small monitoring answers", async () => {
  const cases = [
    ["POST", "/v1/load", { model_name: "no-such-model" }, 404, (j) => j.error.code === "model_not_found"],
    [
      "POST",
      "/v1/load",
      { model_name: "user.Upscaler" },
      400,
      (j) =>
        j.error.message === "On-demand models cannot be loaded through this endpoint." &&
        j.error.type === "invalid_request_error" &&
        !("code" in j.error),
    ],
    ["POST", "/v1/load", "[1, 2]", 400, (j) => j.error.code === "invalid_json"],
    ["POST", "/v1/load", { ctx_size: 512 }, 400, (j) => j.error.code === "missing_argument"],
    ["POST", "/v1/load", { model_name: CHAT_MODEL, backend_source: "ftp" }, 400, (j) => j.error.code === "invalid_argument"],
    ["POST", "/v1/unload", { model_name: CHAT_MODEL }, 404, (j) => j.error === `Model not loaded: ${CHAT_MODEL}`],
    ["POST", "/v1/unload", "", 200, (j) => j.message === "All models unloaded successfully"],
    ["GET", "/v1/docs/..%2F..%2Fresources%2Fstatic%2Findex", undefined, 404, (j) => j.error === "Documentation page not found"],
    ["GET", "/v1/docs/..%2Fconfig", undefined, 404, (j) => j.error === "Documentation page not found"],
    ["GET", "/live", undefined, 200, (j, text) => text === '{"status":"ok"}'],
    ["GET", "/v1/live", undefined, 404, () => true],
    ["GET", "/v1/system-stats", undefined, 200, (j) => "cpu_percent" in j && Array.isArray(j.gpus)],
  ];
  for (const [method, path, body, status, check] of cases) {
    const answer = await call(method, path, body);
    assert.equal(answer.status, status, `${method} ${path} ${JSON.stringify(body)}: ${answer.text}`);
    assert.ok(check(answer.json, answer.text), `${method} ${path} ${JSON.stringify(body)}: ${answer.text}`);
  }
  for (const path of ["/live", "/metrics", "/v1/health", "/v1/stats", "/v1/system-stats"]) {
    const head = await call("HEAD", path);
    assert.equal(head.status, 200, path);
    assert.equal(head.text, "", path);
  }
});

test("a model or alias whose name holds a line break is reached by the doors that take a name in the path", async () => {
  const [feed, carriage] = BROKEN_LINE_MODELS;
  const listed = (await call("GET", "/v1/models")).json.data.map((model) => model.id);
  for (const name of BROKEN_LINE_MODELS) assert.ok(listed.includes(name), JSON.stringify(listed));
  const alias = "alias\nwith a line feed";
  assert.equal((await call("POST", "/internal/aliases", { alias, target: CHAT_MODEL })).status, 200);
  const at = (name) => encodeURIComponent(name);
  const cases = [
    ["GET", `/v1/models/${at(feed)}`, 200, (j) => j.id === feed],
    ["GET", `/api/v1/models/${at(carriage)}`, 200, (j) => j.id === carriage],
    ["GET", `/v1/models/${at(feed)}/options`, 200, (j) => j.model_name === feed],
    ["GET", `/v1/models/${at(carriage)}/files`, 200, (j) => j.model_id === carriage],
    ["GET", `/v1/models/${at(alias)}`, 200, (j) => j.id === alias],
    ["DELETE", `/internal/aliases/${at(alias)}`, 200, (j) => j.alias === alias && j.status === "deleted"],
    ["GET", "/v1/docs/page%0Aname", 404, (j) => j.error === "Documentation page not found"],
  ];
  for (const [method, route, status, check] of cases) {
    const answer = await call(method, route);
    assert.equal(answer.status, status, `${method} ${route}: ${answer.text}`);
    assert.ok(check(answer.json), `${method} ${route}: ${answer.text}`);
  }
  const aliases = (await call("GET", "/internal/aliases")).json.aliases.map((entry) => entry.alias);
  assert.ok(!aliases.includes(alias), JSON.stringify(aliases));
});

test("the status page links to the documentation index, which serves its pages", async () => {
  const page = await call("GET", "/");
  // Relative to the page's root, which is "/" here.
  assert.match(page.text, /href="v1\/docs"/);
  const index = await call("GET", "/v1/docs");
  assert.equal(index.status, 200);
  assert.ok(index.json.docs.length > 0);
  const first = await call("GET", index.json.docs[0].url);
  assert.equal(first.status, 200);
  assert.equal(first.type, "text/markdown");
});
