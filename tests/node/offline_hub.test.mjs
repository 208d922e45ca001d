// With the model hub switched off (the loopback hub started, then stopped),
// every request that reaches for it says what it tried: the hub's host, that
// a download (or a search) was attempted, and the settings that help offline.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { requireTools, startNimbarid, sleep } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";

requireTools();

let server;

before(async () => {
  const hub = await startModelHub();
  const endpoint = hub.url;
  await hub.stop();
  server = await startNimbarid({
    env: { HF_ENDPOINT: endpoint, MODELSCOPE_ENDPOINT: endpoint },
    userModels: { Tiny: { checkpoint: "org/tiny-GGUF:Q4_0", recipe: "llamacpp", labels: ["chat"] } },
  });
});

after(async () => {
  await server?.stop();
});

function assertExplains(message, what, purpose) {
  assert.equal(typeof message, "string", what);
  assert.match(message, /Could not reach the model hub at 127\.0\.0\.1 \(https:\/\/127\.0\.0\.1:\d+\)/, what);
  assert.match(message, purpose, what);
  for (const setting of ['"offline": true', "extra_models_dir", "HF_ENDPOINT"]) {
    assert.ok(message.includes(setting), `${what}: ${setting} missing from: ${message}`);
  }
}

async function call(method, path, body) {
  const response = await fetch(`${server.baseURL}${path}`, {
    method,
    headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: response.status, text: await response.text() };
}

function messageOf(text) {
  const error = JSON.parse(text).error;
  return typeof error === "string" ? error : (error?.message ?? error?.details ?? JSON.stringify(error));
}

test("pulls, variants, search and a chat name the hub they could not reach and the settings", async () => {
  const download = /while listing the files of org\/tiny-GGUF to download them/;
  const cases = [
    ["pull", "POST", "/v1/pull", { model_name: "user.Tiny" }, download],
    ["variants", "GET", "/v1/pull/variants?checkpoint=org/tiny-GGUF", null, download],
    ["search", "GET", "/v1/registry/search?q=tiny", null, /while searching it for models/],
    ["chat", "POST", "/v1/chat/completions", { model: "user.Tiny", messages: [{ role: "user", content: "Hi" }] }, download],
  ];
  for (const [what, method, path, body, purpose] of cases) {
    const answer = await call(method, path, body);
    assert.ok(answer.status >= 400, `${what}: ${answer.status} ${answer.text}`);
    assertExplains(messageOf(answer.text), `${what}: ${answer.text}`, purpose);
  }

  const streamed = await call("POST", "/v1/pull", { model_name: "user.Tiny", stream: true });
  const event = streamed.text.match(/event: error\ndata: (.*)\n/);
  assert.ok(event, streamed.text);
  const data = JSON.parse(event[1]);
  assertExplains(data.error ?? data.message, `streamed pull: ${event[1]}`, download);
});

test("a server-owned pull that could not reach the hub is listed as failed with the reason", async () => {
  const started = await call("POST", "/v1/pull", { model_name: "user.Tiny", stream: true, subscribe: false });
  assert.equal(started.status, 200, started.text);
  let job;
  for (let waited = 0; waited < 30000; waited += 100) {
    const jobs = JSON.parse((await call("GET", "/v1/downloads")).text);
    job = (Array.isArray(jobs) ? jobs : (jobs.downloads ?? jobs.data ?? [])).find((entry) => entry.id === "model:user.Tiny");
    if (job && !job.running) break;
    await sleep(100);
  }
  assert.equal(job?.status, "error", JSON.stringify(job));
  assertExplains(job.error, JSON.stringify(job), /to download them/);
});

async function listed(id) {
  const { data } = JSON.parse((await call("GET", "/v1/models?show_all=true")).text);
  return data.some((entry) => entry.id === id || `user.${entry.id}` === id);
}

function registered() {
  return JSON.parse(fs.readFileSync(path.join(server.dir, "config", "user_models.json"), "utf8"));
}

function savedOptions() {
  const file = path.join(server.dir, "config", "recipe_options.json");
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
}

async function jobEnded(id) {
  for (let waited = 0; waited < 30000; waited += 100) {
    const jobs = JSON.parse((await call("GET", "/v1/downloads")).text);
    const job = (Array.isArray(jobs) ? jobs : (jobs.downloads ?? jobs.data ?? [])).find((entry) => entry.id === id);
    if (job && !job.running) return job;
    await sleep(100);
  }
  return null;
}

test("a pull that could not reach the hub takes back the model it registered, and only that", async () => {
  // how the pull runs, and how its end is awaited
  const cases = [
    ["blocking", {}, async (answer) => assert.equal(answer.status, 500, answer.text)],
    ["streamed", { stream: true }, async (answer) => assert.match(answer.text, /event: error/)],
    ["job", { stream: true, subscribe: false }, async () => assert.equal((await jobEnded("model:user.New-job"))?.status, "error")],
  ];
  for (const [how, mode, ended] of cases) {
    const name = `user.New-${how}`;
    const answer = await call("POST", "/v1/pull", { model_name: name, checkpoint: "org/new-GGUF:Q4_0", recipe: "llamacpp",
                                                    recipe_options: { ctx_size: 2048 }, ...mode });
    await ended(answer);
    assert.equal(await listed(name), false, `${how}: ${name} is still listed`);
    assert.equal(registered()[name.slice("user.".length)], undefined, `${how}: ${JSON.stringify(registered())}`);
    assert.equal(savedOptions()[name], undefined, `${how}: ${JSON.stringify(savedOptions())}`);
  }
  // A model registered before its pull failed stays.
  assert.equal((await call("POST", "/v1/pull", { model_name: "user.Tiny" })).status, 500);
  assert.equal(await listed("user.Tiny"), true);
  assert.ok(registered().Tiny, JSON.stringify(registered()));
});
