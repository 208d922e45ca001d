// The control plane under /internal/ end to end with the real nimbarid and
// llama-server: set requests and the config.json each leaves, live effects
// (the log level, the loaded-model limit with a reply streaming, the port, the llama.cpp program,
// telemetry switched off), the telemetry flush against the collector stand-in,
// a set racing cloud provider changes, a peer of another host refused, model
// sync against the loopback hub, and shutdown through the route.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import { CHAT_MODEL, freePort, processRuns, requestJson, requireTools, sleep, startNimbarid } from "./harness.mjs";
import { startCloudProvider } from "./cloud_provider.mjs";
import { startModelHub } from "./model_hub.mjs";
import { startCollector } from "./otlp_collector.mjs";

requireTools();

const running = [];
after(async () => {
  for (const stoppable of running.reverse()) await stoppable.stop();
});

async function start(options) {
  const server = await startNimbarid(options);
  running.push(server);
  return server;
}

const call = requestJson;

const configOf = (server) => JSON.parse(fs.readFileSync(path.join(server.dir, "config", "config.json"), "utf8"));
const loadedNames = async (server) =>
  (await call(server.baseURL, "GET", "/v1/health")).json.all_models_loaded.map((m) => m.model_name).sort();
const llamaChildren = (server) => server.children().filter((c) => c.argv.includes("--port"));

async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = await check();
    if (value) return value;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}

test("set requests answer by their table and leave config.json as the changes minus the defaults", async () => {
  const server = await start();
  const initial = configOf(server);
  const headers = (value) => ({ telemetry: { otlp: { headers: { Authorization: value } } } });
  const cases = [
    {
      name: "a valid key is saved",
      body: { log_level: "warning" },
      status: 200,
      answer: { status: "success", updated: { log_level: "warning" } },
      file: { ...initial, log_level: "warning", config_version: 2 },
    },
    {
      name: "a key set to its default leaves the file",
      body: { log_level: "info" },
      status: 200,
      file: { ...initial, config_version: 2 },
    },
    {
      name: "a flat recipe key joins its section",
      body: { llamacpp_args: "--threads 1 --ctx-size 512" },
      status: 200,
      answer: { status: "success", updated: { llamacpp: { args: "--threads 1 --ctx-size 512" } } },
      file: { ...initial, llamacpp: { backend: "system", args: "--threads 1 --ctx-size 512" }, config_version: 2 },
    },
    {
      name: "one unknown key refuses the whole request",
      body: { log_level: "debug", no_such_setting: 1 },
      status: 400,
      answer: { error: "Unknown config key: 'no_such_setting'" },
    },
    {
      name: "a value outside its range is refused",
      body: { max_loaded_models: 0 },
      status: 400,
    },
    {
      name: "a download base carrying a key in its address is refused",
      body: { release_web_base: "https://user:s3cret@127.0.0.1:9/mirror" },
      status: 400,
    },
    {
      name: "a value of the wrong type is refused by its argument",
      body: { port: "8080" },
      status: 400,
      answer: { code: "invalid_argument", error: "Invalid value for 'port': expected integer" },
    },
    {
      name: "a secret is answered as the marker and saved as sent",
      body: headers("Bearer s3cret"),
      status: 200,
      answer: { status: "success", updated: headers("[REDACTED]") },
      secret: "Bearer s3cret",
    },
    {
      name: "the marker sent back keeps the secret",
      body: headers("[REDACTED]"),
      status: 200,
      secret: "Bearer s3cret",
    },
  ];
  let file = initial;
  for (const c of cases) {
    const answer = await call(server.baseURL, "POST", "/internal/set", c.body);
    assert.equal(answer.status, c.status, `${c.name}: ${answer.text}`);
    if (c.answer) assert.deepEqual(answer.json, c.answer, c.name);
    if (c.status !== 200) {
      assert.deepEqual(configOf(server), file, `${c.name}: the file is unchanged`);
      continue;
    }
    if (c.file) assert.deepEqual(configOf(server), c.file, c.name);
    if (c.secret) assert.equal(configOf(server).telemetry.otlp.headers.Authorization, c.secret, c.name);
    file = configOf(server);
  }
  const read = await call(server.baseURL, "GET", "/internal/config");
  assert.equal(read.json.telemetry.otlp.headers.Authorization, "[REDACTED]");
  assert.ok(!read.text.includes("s3cret"), "the configuration read shows no secret");
  assert.ok(!server.log().includes("s3cret"), "nor does the log");
  assert.equal(read.json.llamacpp.args, "--threads 1 --ctx-size 512");
});

test("the files that hold secrets are written for their owner only, however readable they were", async () => {
  const server = await start();
  const config = path.join(server.dir, "config");
  const modeOf = (name) => fs.statSync(path.join(config, name)).mode & 0o777;
  const saves = [
    {
      file: "config.json",
      target: "/internal/set",
      body: { llamacpp: { args: "--threads 1 --hf-token SECRETFILETOK" } },
    },
    {
      file: "recipe_options.json",
      target: "/v1/load",
      body: { model_name: CHAT_MODEL, llamacpp_args: "--threads 1 --hf-token SECRETFILETOK", save_options: true },
    },
    {
      file: "user_models.json",
      target: "/v1/models/register",
      body: {
        model_name: "user.Copy",
        checkpoint: path.join(server.dir, "models", `${CHAT_MODEL}.gguf`),
        recipe: "llamacpp",
      },
    },
    {
      file: "jobs.json",
      target: "/v1/jobs",
      body: { steps: [{ id: "a", op: "sleep", params: { ms: 1 } }] },
      status: 202,
    },
  ];
  for (const save of saves) {
    // A file of an earlier save or of the user, readable by everyone, is replaced by an owner-only one.
    const existing = path.join(config, save.file);
    if (fs.existsSync(existing)) fs.chmodSync(existing, 0o644);
    const before = fs.existsSync(existing) ? fs.readFileSync(existing, "utf8") : null;
    const answer = await call(server.baseURL, "POST", save.target, save.body);
    assert.equal(answer.status, save.status ?? 200, `${save.target}: ${answer.text}`);
    assert.equal(modeOf(save.file).toString(8), "600", save.file);
    const after = fs.readFileSync(path.join(config, save.file), "utf8");
    assert.notEqual(after, before, save.file);
    JSON.parse(after);
  }
  assert.ok(fs.readFileSync(path.join(config, "config.json"), "utf8").includes("SECRETFILETOK"));
  // A second save keeps the mode.
  await call(server.baseURL, "POST", "/internal/set", { log_level: "warning" });
  assert.equal(modeOf("config.json").toString(8), "600");
});

test("the log level, the loaded-model limit and the llama.cpp program change while the server runs", async () => {
  const program = path.join(fs.mkdtempSync(path.join(process.env.TMPDIR ?? "/tmp", "nimbarid-bin-")), "llama-server");
  fs.symlinkSync(process.env.NIMBO_TEST_LLAMA_SERVER, program);
  const server = await start({
    chatModels: ["tiny-second"],
    // The program comes from the setting alone, so that changing it counts.
    env: { NIMBARI_LLAMACPP_SYSTEM_BIN: undefined },
    config: {
      max_loaded_models: 2,
      llamacpp: { backend: "system", args: "--threads 1", system_bin: process.env.NIMBO_TEST_LLAMA_SERVER },
    },
  });

  // The next line after the change is written at the new level.
  let mark = server.log().length;
  assert.equal((await call(server.baseURL, "POST", "/internal/set", { log_level: "debug" })).status, 200);
  await call(server.baseURL, "GET", "/v1/models");
  assert.match(server.log().slice(mark), /\[Debug\] \(Server\) GET \/v1\/models/);
  assert.equal((await call(server.baseURL, "POST", "/internal/set", { log_level: "info" })).status, 200);
  mark = server.log().length;
  await call(server.baseURL, "GET", "/v1/models");
  assert.doesNotMatch(server.log().slice(mark), /\[Debug\]/);

  for (const model of [CHAT_MODEL, "tiny-second"]) {
    const loaded = await call(server.baseURL, "POST", "/v1/load", { model_name: model });
    assert.equal(loaded.status, 200, loaded.text);
  }
  assert.equal(llamaChildren(server).length, 2);
  // The first loaded is the least recently used: it goes.
  assert.equal((await call(server.baseURL, "POST", "/internal/set", { max_loaded_models: 1 })).status, 200);
  const left = await loadedNames(server);
  assert.equal(left.length, 1, JSON.stringify(left));
  assert.match(left[0], /tiny-second$/);
  assert.equal(llamaChildren(server).length, 1);

  // A new program for the backend the loaded model runs on: it is reloaded on it.
  const before = llamaChildren(server)[0];
  const changed = await call(server.baseURL, "POST", "/internal/set", { llamacpp: { system_bin: program } });
  assert.equal(changed.status, 200, changed.text);
  const after = llamaChildren(server);
  assert.equal(after.length, 1, "the model is loaded again");
  assert.notEqual(after[0].pid, before.pid);
  assert.equal(after[0].argv[0], program);
  assert.ok(!processRuns(before.pid), "the old child is gone");
  assert.match((await loadedNames(server))[0], /tiny-second$/);
  const chat = await call(server.baseURL, "POST", "/v1/chat/completions", {
    model: "tiny-second",
    messages: [{ role: "user", content: "Hi" }],
    max_tokens: 2,
  });
  assert.equal(chat.status, 200, chat.text);
});

test("a lowered loaded-model limit unloads the idle model, not the one streaming a reply", async () => {
  const server = await start({
    chatModels: ["tiny-second"],
    config: { max_loaded_models: 2, llamacpp: { backend: "system", args: "--threads 1" } },
  });
  for (const model of [CHAT_MODEL, "tiny-second"]) {
    const loaded = await call(server.baseURL, "POST", "/v1/load", { model_name: model });
    assert.equal(loaded.status, 200, loaded.text);
  }
  // The streaming model was asked first, so it is the less recently used by the time of its last request.
  const abort = new AbortController();
  const streaming = await fetch(`${server.baseURL}/v1/chat/completions`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      model: CHAT_MODEL,
      stream: true,
      max_tokens: 4000,
      messages: [{ role: "user", content: "Hi" }],
    }),
    signal: abort.signal,
  });
  assert.equal(streaming.status, 200);
  const reader = streaming.body.getReader();
  await reader.read();
  const idle = await call(server.baseURL, "POST", "/v1/chat/completions", {
    model: "tiny-second",
    messages: [{ role: "user", content: "Hi" }],
    max_tokens: 1,
  });
  assert.equal(idle.status, 200, idle.text);

  const lowered = await call(server.baseURL, "POST", "/internal/set", { max_loaded_models: 1 });
  assert.equal(lowered.status, 200, lowered.text);
  assert.deepEqual(await loadedNames(server), [CHAT_MODEL]);
  assert.equal(llamaChildren(server).length, 1);
  const next = await reader.read();
  assert.ok(!next.done && next.value.length > 0, "the stream goes on");
  abort.abort();
  await reader.cancel().catch(() => {});
});

test("the telemetry flush answers once the queued span reached the collector, and switching telemetry off sends the rest", async () => {
  const collector = await startCollector();
  running.push(collector);
  // Batches would wait a minute: only a flush sends them sooner.
  const server = await start({
    config: { telemetry: { enabled: true, otlp: { endpoint: collector.endpoint, batch_timeout_s: 60 } } },
  });
  const chat = async () => {
    const answer = await call(server.baseURL, "POST", "/v1/chat/completions", {
      model: CHAT_MODEL,
      messages: [{ role: "user", content: "Hi" }],
      max_tokens: 2,
    });
    assert.equal(answer.status, 200, answer.text);
  };
  const chatSpans = async () => (await collector.spans()).filter((s) => s.name === "chat.completions").length;

  await chat();
  const flushed = await call(server.baseURL, "POST", "/internal/telemetry/flush");
  assert.deepEqual([flushed.status, flushed.json], [200, { status: "flushed" }]);
  assert.equal(await chatSpans(), 1, "the span arrived before the answer");

  await chat();
  const off = await call(server.baseURL, "POST", "/internal/set", { telemetry: { enabled: false } });
  assert.equal(off.status, 200, off.text);
  assert.equal(await chatSpans(), 2, "the span queued while export was on went out with the change");
  await chat();
  await call(server.baseURL, "POST", "/internal/telemetry/flush");
  assert.equal(await chatSpans(), 2, "nothing is exported once telemetry is off");
});

test("a port change moves the listener, and a restart keeps the new port", async () => {
  const server = await start({ portInConfig: true });
  const oldBase = server.baseURL;
  const port = await freePort();
  const moved = await call(oldBase, "POST", "/internal/set", { port });
  assert.equal(moved.status, 200, moved.text);
  const newBase = `http://127.0.0.1:${port}`;
  // The listener moves once the answer has left on the old one.
  await until("the new port", async () => (await fetch(`${newBase}/live`).catch(() => null))?.ok);
  await assert.rejects(fetch(`${oldBase}/live`), "the old port refuses");
  assert.equal(configOf(server).port, port);

  // Stopped as a supervisor stops it, and started again over the same files.
  await server.stop({ keepDir: true });
  running.splice(running.indexOf(server), 1);
  const again = await start({ dir: server.dir, keepConfig: true, portInConfig: true });
  assert.equal(again.baseURL, newBase);
  assert.equal((await call(newBase, "GET", "/live")).status, 200);
});

test("a set request and cloud provider changes at the same time are all kept", async () => {
  const provider = await startCloudProvider();
  running.push(provider);
  const server = await start({ env: provider.env });
  const install = (name) =>
    call(server.baseURL, "POST", "/v1/install", {
      backend: "cloud",
      provider: name,
      base_url: provider.baseURL,
      api_key: provider.key,
    });
  const answers = await Promise.all([
    install("acme"),
    call(server.baseURL, "POST", "/internal/set", { global_timeout: 120 }),
    install("globex"),
    call(server.baseURL, "POST", "/internal/set", { auto_update_models: true }),
    install("initech"),
    call(server.baseURL, "POST", "/internal/set", { llamacpp_args: "--threads 1 -n 8" }),
  ]);
  for (const answer of answers) assert.equal(answer.status, 200, answer.text);
  const stored = configOf(server);
  assert.deepEqual(stored.cloud_providers.map((p) => p.name).sort(), ["acme", "globex", "initech"]);
  assert.equal(stored.global_timeout, 120);
  assert.equal(stored.auto_update_models, true);
  assert.equal(stored.llamacpp.args, "--threads 1 -n 8");
  assert.ok(!JSON.stringify(stored).includes(provider.key), "no key in the file");
  const read = await call(server.baseURL, "GET", "/internal/config");
  assert.deepEqual(read.json.cloud_providers.map((p) => p.name).sort(), ["acme", "globex", "initech"]);
});

// One request from the given local address.
function requestFrom(localAddress, url, method = "GET") {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method, localAddress }, (response) => {
      let text = "";
      response.on("data", (chunk) => (text += chunk));
      response.on("end", () => resolve({ status: response.statusCode, text }));
    });
    request.on("error", reject);
    request.end();
  });
}

test("without an admin key a peer of another host is refused and this host is served", async () => {
  // 127.0.0.3 stands for another host of a server listening on 127.0.0.2.
  const server = await start({ host: "127.0.0.2" });
  const foreign = await requestFrom("127.0.0.3", `${server.baseURL}/internal/config`);
  assert.equal(foreign.status, 403, foreign.text);
  assert.match(JSON.parse(foreign.text).error, /NIMBARI_ADMIN_API_KEY/);
  const shutdown = await requestFrom("127.0.0.3", `${server.baseURL}/internal/shutdown`, "POST");
  assert.equal(shutdown.status, 403);
  assert.equal((await requestFrom("127.0.0.3", `${server.baseURL}/v1/models`)).status, 200, "the API is not guarded");
  assert.equal((await requestFrom("127.0.0.2", `${server.baseURL}/internal/config`)).status, 200);
  assert.equal((await call(server.baseURL, "GET", "/live")).status, 200, "still running");
});

test("model sync against the hub downloads a newer commit in the background", async () => {
  const hub = await startModelHub();
  running.push(hub);
  const repo = "org/tiny-GGUF";
  const first = "1111111111111111111111111111111111111111";
  const second = "2222222222222222222222222222222222222222";
  const gguf = (seed) => Buffer.concat([Buffer.from("GGUF"), Buffer.alloc(64 << 10, seed)]);
  const publish = (commit, seed) => {
    hub.writeFile(repo, commit, "tiny-Q4_0.gguf", gguf(seed));
    hub.writeFacts(repo, { refs: { main: commit } });
  };
  publish(first, 1);
  const userModels = { Tiny: { checkpoint: `${repo}:Q4_0`, recipe: "llamacpp", labels: ["chat"] } };
  const server = await start({ env: hub.env, userModels, config: { auto_check_model_updates: false } });
  const pulled = await call(server.baseURL, "POST", "/api/pull", { model: "user.Tiny", stream: false });
  assert.equal(pulled.status, 200, pulled.text);

  const idle = await call(server.baseURL, "GET", "/internal/models/sync/status");
  assert.deepEqual([idle.status, idle.json.status, idle.json.sync_id], [200, "idle", 0]);

  publish(second, 2);
  const dry = await call(server.baseURL, "POST", "/internal/models/sync", { dry_run: true });
  assert.equal(dry.status, 200, dry.text);
  assert.deepEqual([dry.json.dry_run, dry.json.models_updated], [true, ["Tiny"]]);

  const started = await call(server.baseURL, "POST", "/internal/models/sync");
  assert.equal(started.status, 202, started.text);
  assert.equal(started.json.message, "Model synchronization dispatched in background");
  assert.deepEqual([started.json.async, started.json.already_in_progress], [true, false]);
  const id = started.json.sync_id;
  const done = await until("the sync", async () => {
    const status = (await call(server.baseURL, "GET", `/internal/models/sync/status?sync_id=${id}`)).json;
    return status.status === "in_progress" ? null : status;
  });
  assert.equal(done.status, "success", JSON.stringify(done));
  assert.deepEqual(done.models_updated, ["Tiny"]);
  const files = fs.readdirSync(server.dir, { recursive: true, withFileTypes: true });
  const updated = files.find((e) => e.name === "tiny-Q4_0.gguf" && path.basename(e.parentPath ?? e.path) === second);
  assert.ok(updated, "the new commit's file is on disk");
  assert.ok(fs.readFileSync(path.join(updated.parentPath ?? updated.path, updated.name)).equals(gguf(2)));

  const unknown = await call(server.baseURL, "GET", "/internal/models/sync/status?sync_id=99");
  assert.equal(unknown.json.status, "not_found");
  const waited = await call(server.baseURL, "POST", "/internal/models/sync", { async: false });
  assert.equal(waited.status, 200, waited.text);
  assert.deepEqual([waited.json.status, waited.json.models_updated], ["success", []]);
});

test("the shutdown route unloads every model, answers, and nimbarid exits 0 with no child left", async () => {
  const server = await start();
  const loaded = await call(server.baseURL, "POST", "/v1/load", { model_name: CHAT_MODEL });
  assert.equal(loaded.status, 200, loaded.text);
  const children = server.children();
  assert.equal(children.length, 1);
  const exited = new Promise((resolve) => server.child.once("exit", (code, signal) => resolve({ code, signal })));
  const answer = await call(server.baseURL, "POST", "/internal/shutdown");
  assert.deepEqual([answer.status, answer.json], [200, { status: "shutting down" }]);
  assert.ok(!processRuns(children[0].pid), "llama-server has exited by the time the answer is read");
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.match(server.log(), /Cleanup complete/);
  assert.doesNotMatch(server.log(), /ERROR: (Address|Leak)Sanitizer/);
});
