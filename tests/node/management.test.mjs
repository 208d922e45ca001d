// The model life cycle over the management API, end to end with the real
// nimbarid, the loopback hub and the real llama-server: a pull as a progress
// event stream (read as a browser's EventSource reads it), a load with a
// context size seen in health, a chat through the official OpenAI client, an
// unload and a delete; a pull run as a server-owned job, paused,
// resumed and listed; a blocking pull whose client goes stops its download;
// a checkpoint outside the model cache is refused with nothing stored, and a
// row stored with one by hand is deleted or replaced; a repository id whose
// cache folder another id could share is refused at every door, and a stored
// one is left out with its files kept; a delete while the model loads leaves
// it neither listed nor loaded.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import {
  requireTools, requestJson, scriptedChild, startNimbarid, tinyChatModelBytes, importClient, sleep,
} from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";

const { default: OpenAI } = await importClient("openai");

// Before the hub starts: a skip must not leave its child behind.
requireTools();

const COMMIT = "7777777777777777777777777777777777777777";
const HELD_MS = 120000;  // the hub holds a file back this long; every wait here is far shorter
let hub;
let server;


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

function definition(name, repo) {
  return { model_name: `user.${name}`, checkpoint: `${repo}:Q4_0`, recipe: "llamacpp", labels: ["chat"] };
}

async function post(path, body, init = {}, base = server.baseURL) {
  const response = await fetch(`${base}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    ...init,
  });
  return { status: response.status, body: await response.json() };
}

async function downloaded(id) {
  const { data } = await (await fetch(`${server.baseURL}/v1/models?show_all=true`)).json();
  return data.find((entry) => entry.id === id)?.downloaded === true;
}

// The hub was asked for a file of the repository.
async function fileAsked(repo) {
  return (await hub.requests()).some((r) => r.route === "hf.resolve" && r.method === "GET" && r.repo === repo);
}

// The text/event-stream framing as the EventSource algorithm reads it: lines
// end in CR LF, LF or CR; a blank line dispatches the event; a line that
// starts with ":" is a comment; "field: value" loses one leading space.
async function* readEventStream(body) {
  const decoder = new TextDecoder();
  let buffer = "";
  let event = { type: "message", data: [] };
  for await (const chunk of body) {
    buffer += decoder.decode(chunk, { stream: true });
    for (;;) {
      const match = /\r\n|\n|\r/.exec(buffer);
      if (!match || (match[0] === "\r" && match.index === buffer.length - 1)) break;
      const line = buffer.slice(0, match.index);
      buffer = buffer.slice(match.index + match[0].length);
      if (line === "") {
        if (event.data.length) yield { type: event.type, data: event.data.join("\n") };
        event = { type: "message", data: [] };
        continue;
      }
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "event") event.type = value;
      else if (field === "data") event.data.push(value);
    }
  }
  assert.equal(buffer, "", "the stream ended inside an event");
}

before(async () => {
  const model = tinyChatModelBytes();
  hub = await startModelHub();
  for (const repo of ["org/tiny-GGUF", "org/job-GGUF", "org/gone-GGUF"]) {
    hub.writeFile(repo, COMMIT, "tiny-Q4_0.gguf", model);
    hub.writeFacts(repo, { refs: { main: COMMIT } });
  }
  server = await startNimbarid({ env: hub.env });
});

after(async () => {
  await server?.stop();
  await hub?.stop();
});

test("a streamed pull installs a model that is loaded with a context size, chats, is unloaded and deleted", async () => {
  const response = await fetch(`${server.baseURL}/v1/pull`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ ...definition("Tiny", "org/tiny-GGUF"), stream: true }),
  });
  assert.equal(response.status, 200);
  assert.match(response.headers.get("content-type"), /^text\/event-stream/);
  const events = [];
  for await (const event of readEventStream(response.body)) events.push(event);
  const types = events.map((event) => event.type);
  assert.ok(types.includes("progress"), types.join(", "));
  assert.equal(types.at(-1), "complete", JSON.stringify(events));
  assert.ok(!types.includes("error"), JSON.stringify(events));
  const progress = JSON.parse(events.find((event) => event.type === "progress").data);
  assert.equal(progress.file, "tiny-Q4_0.gguf");
  assert.equal(await downloaded("Tiny"), true);

  const loaded = await post("/v1/load", { model_name: "Tiny", ctx_size: 512 });
  assert.equal(loaded.status, 200, JSON.stringify(loaded.body));
  const health = await (await fetch(`${server.baseURL}/v1/health`)).json();
  const running = health.all_models_loaded.find((entry) => ["Tiny", "user.Tiny"].includes(entry.model_name));
  assert.ok(running, JSON.stringify(health));
  assert.equal(running.recipe_options.ctx_size, 512, JSON.stringify(running));

  const client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 120000 });
  const reply = await client.chat.completions.create({
    model: "Tiny",
    messages: [{ role: "user", content: "Hello" }],
    max_tokens: 4,
    temperature: 0,
  });
  assert.equal(reply.choices[0].message.role, "assistant");

  const unloaded = await post("/v1/unload", { model_name: "Tiny" });
  assert.equal(unloaded.status, 200, JSON.stringify(unloaded.body));
  assert.equal(unloaded.body.status, "success");
  const after = await (await fetch(`${server.baseURL}/v1/health`)).json();
  assert.deepEqual(after.all_models_loaded, [], JSON.stringify(after));

  const deleted = await post("/v1/delete", { model: "Tiny" });
  assert.deepEqual(deleted, { status: 200, body: { status: "success", message: "Deleted model: Tiny" } });
  const models = await client.models.list();
  assert.ok(!models.data.some((entry) => entry.id === "Tiny"), JSON.stringify(models.data));
  const again = await post("/v1/delete", { model: "Tiny" });
  assert.deepEqual(again, { status: 422, body: { error: "Model not found: Tiny" } });
});

test("a pull as a job is listed, paused while the hub holds its file, resumed and completed", async () => {
  await hub.addFault({ route: "hf.resolve", repo: "org/job-GGUF", delay_ms: HELD_MS, times: 1 });
  const request = { ...definition("Job", "org/job-GGUF"), stream: true, subscribe: false };
  const started = await post("/v1/pull", request);
  assert.equal(started.status, 200);
  assert.equal(started.body.id, "model:user.Job");
  assert.equal(started.body.status, "downloading");
  await until("the hub to be asked for the job's file", () => fileAsked("org/job-GGUF"));

  const listed = (await (await fetch(`${server.baseURL}/v1/downloads`)).json()).map((job) => job.id);
  assert.deepEqual(listed, ["model:user.Job"]);
  const paused = await post("/v1/downloads/control", { id: "model:user.Job", action: "pause" });
  assert.equal(paused.body.status, "paused");
  const stopped = await until("the paused job's worker to stop", async () => {
    const jobs = await (await fetch(`${server.baseURL}/v1/downloads`)).json();
    return jobs.find((job) => job.id === "model:user.Job" && job.running === false);
  });
  assert.equal(stopped.status, "paused");
  assert.equal(await downloaded("Job"), false);

  // Started again, the job resumes; the hub's hold has fired once and does not come back.
  assert.equal((await post("/v1/pull", request)).body.status, "downloading");
  const completed = await until("the resumed job to complete", async () => {
    const jobs = await (await fetch(`${server.baseURL}/v1/downloads`)).json();
    return jobs.find((job) => job.id === "model:user.Job" && job.status === "completed" && !job.running);
  });
  assert.equal(completed.complete, true);
  assert.equal(await downloaded("Job"), true);
  assert.deepEqual((await post("/v1/downloads/control", { id: "model:user.Job", action: "remove" })).body, {
    status: "ok",
  });
});

test("a blocking pull stops downloading when its client goes", async () => {
  await hub.addFault({ route: "hf.resolve", repo: "org/gone-GGUF", delay_ms: HELD_MS, times: 1 });
  const abort = new AbortController();
  const pulled = post("/v1/pull", definition("Gone", "org/gone-GGUF"), { signal: abort.signal });
  await until("the hub to be asked for the file", () => fileAsked("org/gone-GGUF"));
  abort.abort();
  await assert.rejects(pulled, { name: "AbortError" });
  await until("nimbarid to cancel the pull", () => server.log().includes("Client disconnected, cancelled the pull of user.Gone"));
  assert.equal(await downloaded("Gone"), false);
});

test("with an admin key set, backend arguments nested in a new definition need it", async () => {
  const guarded = await startNimbarid({ env: { ...hub.env, NIMBARI_ADMIN_API_KEY: "admin-secret" } });
  try {
    const nested = { ...definition("Args", "org/tiny-GGUF"), recipe_options: { llamacpp_args: "--threads 1" } };
    const send = async (path, body, key) => {
      const response = await fetch(`${guarded.baseURL}${path}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", ...(key ? { Authorization: `Bearer ${key}` } : {}) },
        body: JSON.stringify(body),
      });
      return { status: response.status, body: await response.json() };
    };
    const embedded = { model_name: "user.Kit", recipe: "collection.omni", components: ["user.Args"], models: [nested] };
    for (const [path, body] of [["/v1/models/register", nested], ["/v1/pull", nested], ["/v1/pull", embedded]]) {
      const refused = await send(path, body);
      assert.equal(refused.status, 403, `${path}: ${JSON.stringify(refused.body)}`);
      assert.equal(refused.body.code, "admin_required");
    }
    const { data } = await (await fetch(`${guarded.baseURL}/v1/models?show_all=true`)).json();
    assert.ok(!data.some((entry) => entry.id === "Args" || entry.id === "Kit"), JSON.stringify(data));

    const allowed = await send("/v1/models/register", nested, "admin-secret");
    assert.equal(allowed.status, 200, JSON.stringify(allowed.body));
    assert.equal(allowed.body.canonical_model_name, "user.Args");
  } finally {
    await guarded.stop();
  }
});

function userRows(dir) {
  const file = path.join(dir, "config", "user_models.json");
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
}

// Checkpoints that name a file outside the model cache: [definition, the refusal].
const OUTSIDE_THE_CACHE = [
  [{ model_name: "user.Up", checkpoint: "org/../../x:Q4_0", recipe: "llamacpp" },
    "Model 'user.Up': the checkpoint 'main' (org/../../x:Q4_0) is not valid: 'org/../../x' is not a valid " +
    "repository id, as it has a '..' segment"],
  [{ model_name: "user.Dots", checkpoint: "org/..:Q4_0", recipe: "llamacpp" },
    "Model 'user.Dots': the checkpoint 'main' (org/..:Q4_0) is not valid: 'org/..' is not a valid repository id, " +
    "as it has a '..' segment"],
  [{ model_name: "user.Out", checkpoint: "org/tiny-GGUF:Q4_0", mmproj: "../../x.gguf", recipe: "llamacpp" },
    "Model 'user.Out': the checkpoint 'mmproj' (org/tiny-GGUF:../../x.gguf) is not valid: the variant " +
    "'../../x.gguf' has a '..' segment, so it names no file of the repository"],
];

test("a checkpoint outside the model cache is refused by register and pull, and nothing is stored", async () => {
  for (const route of ["/api/v1/models/register", "/v1/pull"]) {
    for (const [body, error] of OUTSIDE_THE_CACHE) {
      assert.deepEqual(await post(route, body), { status: 400, body: { error } }, route);
    }
  }
  const names = OUTSIDE_THE_CACHE.map(([body]) => body.model_name.slice("user.".length));
  assert.deepEqual(Object.keys(userRows(server.dir)).filter((key) => names.includes(key)), []);
  const registered = await post("/api/v1/models/register", definition("Up", "org/tiny-GGUF"));
  assert.equal(registered.status, 200, JSON.stringify(registered.body));
});

test("a user_models.json row whose checkpoint is never offered is deleted, or replaced by register and pull", async () => {
  const stuck = { checkpoint: "org/../../x:Q4_0", recipe: "llamacpp" };
  const old = await startNimbarid({ env: hub.env, userModels: { Gone: stuck, Again: stuck, Pulled: stuck } });
  try {
    const send = (route, body) => post(route, body, {}, old.baseURL);
    assert.deepEqual(await send("/api/v1/delete", { model_name: "user.Gone" }), {
      status: 200,
      body: { status: "success", message: "Deleted model: user.Gone" },
    });
    const registered = await send("/api/v1/models/register", definition("Again", "org/tiny-GGUF"));
    assert.equal(registered.status, 200, JSON.stringify(registered.body));
    assert.equal(registered.body.model?.checkpoint, "org/tiny-GGUF:Q4_0", JSON.stringify(registered.body));
    const pulled = await send("/v1/pull", definition("Pulled", "org/tiny-GGUF"));
    assert.equal(pulled.status, 200, JSON.stringify(pulled.body));
    const rows = userRows(old.dir);
    assert.deepEqual(Object.keys(rows).sort(), ["Again", "Pulled"]);
    for (const key of ["Again", "Pulled"]) assert.equal(rows[key].checkpoint, "org/tiny-GGUF:Q4_0", key);
    const { data } = await (await fetch(`${old.baseURL}/v1/models?show_all=true`)).json();
    assert.equal(data.find((entry) => entry.id === "Pulled")?.downloaded, true, JSON.stringify(data));
  } finally {
    await old.stop();
  }
});

// Repository ids whose cache folder another id would share, as the folder writes each '/' as "--"
// (org/b--c-GGUF and org--b/c-GGUF are both models--org--b--c-GGUF): [definition, the refusal].
const SHARED_FOLDER = [
  [definition("Inner", "org/b--c-GGUF"),
    "Model 'user.Inner': the checkpoint 'main' (org/b--c-GGUF:Q4_0) is not valid: 'org/b--c-GGUF' is not a valid " +
    "repository id, as it has a segment holding '--', so its cache folder could be another repository's"],
  [definition("Outer", "org--b/c-GGUF"),
    "Model 'user.Outer': the checkpoint 'main' (org--b/c-GGUF:Q4_0) is not valid: 'org--b/c-GGUF' is not a valid " +
    "repository id, as it has a segment holding '--', so its cache folder could be another repository's"],
  [{ ...definition("Trail", "a-/b-GGUF"), source: "modelscope" },
    "Model 'user.Trail': the checkpoint 'main' (a-/b-GGUF:Q4_0) is not valid: 'a-/b-GGUF' is not a valid " +
    "repository id, as it has a segment that begins or ends with '-', so its cache folder could be another " +
    "repository's"],
  [{ model_name: "user.Lead", checkpoints: { main: "org/tiny-GGUF:Q4_0", mmproj: "a/-b-GGUF:mmproj.gguf" },
    recipe: "llamacpp" },
    "Model 'user.Lead': the checkpoint 'mmproj' (a/-b-GGUF:mmproj.gguf) is not valid: 'a/-b-GGUF' is not a " +
    "valid repository id, as it has a segment that begins or ends with '-', so its cache folder could be " +
    "another repository's"],
];

// The doors that take a new definition: [route, what the body adds].
const DEFINITION_DOORS = [
  ["/api/v1/models/register", {}],
  ["/v1/pull", {}],
  ["/v1/pull", { stream: true }],
  ["/v1/pull", { stream: true, subscribe: false }],
];

test("a repository id whose cache folder another id could share is refused at every door, and nothing is stored", async () => {
  for (const [route, extra] of DEFINITION_DOORS) {
    for (const [body, error] of SHARED_FOLDER) {
      assert.deepEqual(await post(route, { ...body, ...extra }), { status: 400, body: { error } }, route);
    }
  }
  const names = SHARED_FOLDER.map(([body]) => body.model_name.slice("user.".length));
  assert.deepEqual(Object.keys(userRows(server.dir)).filter((key) => names.includes(key)), []);
  const asked = (await hub.requests()).filter((r) => /b--c|org--b|a-\/|\/-b/.test(r.repo ?? ""));
  assert.deepEqual(asked, []);
});

test("a stored row whose repository shares a cache folder is left out, and a catalog's row on that folder cannot take its files", async () => {
  const ONE = "1111111111111111111111111111111111111111";
  const TWO = "2222222222222222222222222222222222222222";
  const one = tinyChatModelBytes();
  const two = Buffer.concat([one, Buffer.alloc(64)]);
  hub.writeFile("org--b/c-GGUF", TWO, "tiny-Q4_0.gguf", two);
  hub.writeFacts("org--b/c-GGUF", { refs: { main: TWO } });
  const dir = fs.mkdtempSync(path.join(server.dir, "shared-"));
  // One's files as an earlier nimbarid left them.
  const folder = path.join(dir, ".cache", "huggingface", "hub", "models--org--b--c-GGUF");
  fs.mkdirSync(path.join(folder, "snapshots", ONE), { recursive: true });
  fs.mkdirSync(path.join(folder, "refs"));
  fs.writeFileSync(path.join(folder, "refs", "main"), ONE);
  fs.writeFileSync(path.join(folder, "snapshots", ONE, "tiny-Q4_0.gguf"), one);
  const catalog = path.join(dir, "team.json");
  fs.writeFileSync(catalog, JSON.stringify({ Two: { checkpoint: "org--b/c-GGUF:Q4_0", recipe: "llamacpp" } }));
  const old = await startNimbarid({
    dir,
    env: hub.env,
    config: { model_catalogs: [{ id: "team", path: catalog }] },
    userModels: { One: { checkpoint: "org/b--c-GGUF:Q4_0", recipe: "llamacpp", source: "huggingface" } },
  });
  try {
    const send = (route, body) => post(route, body, {}, old.baseURL);
    const pulled = await send("/v1/pull", { model_name: "Two" });
    // Left out of the set, the catalog's row is a name no pull knows.
    assert.equal(pulled.status, 400, JSON.stringify(pulled.body));
    assert.equal(pulled.body.code, "unknown_model", JSON.stringify(pulled.body));
    const { data } = await (await fetch(`${old.baseURL}/v1/models?show_all=true`)).json();
    assert.deepEqual(data.filter((entry) => ["One", "user.One", "Two"].includes(entry.id)), [], JSON.stringify(data));
    const loaded = await send("/v1/load", { model_name: "user.One" });
    assert.equal(loaded.status, 404, JSON.stringify(loaded.body));
    assert.equal(loaded.body.error?.message,
      "Model 'user.One' is not available on this system. The checkpoint 'main' (org/b--c-GGUF:Q4_0) names a " +
      "repository whose cache folder could be another repository's, so this model is not offered.");
    assert.deepEqual(fs.readdirSync(path.join(folder, "snapshots")), [ONE]);
    assert.ok(fs.readFileSync(path.join(folder, "snapshots", ONE, "tiny-Q4_0.gguf")).equals(one));
    assert.ok(userRows(dir).One, "the stored row is kept");
    assert.ok(!(await hub.requests()).some((r) => r.repo === "org--b/c-GGUF"));
  } finally {
    await old.stop();
  }
});

test("a checkpoint written hf://org/repo names that repository at every door that takes one", async () => {
  const dir = fs.mkdtempSync(path.join(server.dir, "scheme-"));
  const catalog = path.join(dir, "team.json");
  const written = { checkpoint: "hf://org/tiny-GGUF:Q4_0", recipe: "llamacpp", labels: ["chat"] };
  fs.writeFileSync(catalog, JSON.stringify({ Team: written }));
  const own = await startNimbarid({
    dir, env: hub.env, config: { model_catalogs: [{ id: "team", path: catalog }] }, userModels: { Stored: written },
  });
  try {
    const send = (route, body) => post(route, body, {}, own.baseURL);
    const registered = await send("/v1/models/register", { model_name: "user.Registered", ...written });
    assert.equal(registered.status, 200, JSON.stringify(registered.body));
    const row = userRows(dir).Registered;
    assert.deepEqual([row.checkpoint, row.source], ["org/tiny-GGUF:Q4_0", "huggingface"], JSON.stringify(row));
    for (const name of ["user.Registered", "user.Stored", "Team"]) {
      const pulled = await send("/v1/pull", { model_name: name });
      assert.equal(pulled.status, 200, `${name}: ${JSON.stringify(pulled.body)}`);
      const model = await (await fetch(`${own.baseURL}/v1/models/${name}`)).json();
      assert.deepEqual([model.checkpoint, model.registry_source, model.downloaded],
        ["org/tiny-GGUF:Q4_0", "huggingface", true], `${name}: ${JSON.stringify(model)}`);
    }
    assert.equal(userRows(dir).Stored.checkpoint, written.checkpoint, "the hand-written row is read, not rewritten");
    const elsewhere = await send("/v1/models/register", { model_name: "user.Elsewhere", ...written, source: "modelscope" });
    assert.deepEqual(elsewhere,
      { status: 400, body: { error: "checkpoint URL uses huggingface but source was set to modelscope" } });
    assert.equal(userRows(dir).Elsewhere, undefined);
    const variants = await requestJson(own.baseURL, "GET", "/v1/pull/variants?checkpoint=hf://org/tiny-GGUF:Q4_0");
    assert.equal(variants.status, 200, variants.text);
    assert.deepEqual([variants.json.checkpoint, variants.json.source], ["org/tiny-GGUF", "huggingface"]);
  } finally {
    await own.stop();
  }
});

// The doors that name a model this machine leaves out of the list: [what, method, path, body, status, the
// message]. A catalog's row too large for any memory and a user row whose recipe needs an NPU go through each.
const HIDDEN_DOORS = [
  ["a pull", "POST", "/v1/pull", (name) => ({ model_name: name }), 400, (answer) => answer.error],
  ["a load", "POST", "/v1/load", (name) => ({ model_name: name }), 404, (answer) => answer.error.message],
  ["a delete", "POST", "/v1/delete", (name) => ({ model_name: name }), 422, (answer) => answer.error],
  ["an Ollama pull", "POST", "/api/pull", (name) => ({ model: name, stream: false }), 404, (answer) => answer.error],
  ["an Ollama delete", "DELETE", "/api/delete", (name) => ({ model: name }), 404, (answer) => answer.error],
];

test("a model this machine leaves out is refused at every door saying why and how to list it, and its row is kept", async () => {
  const dir = fs.mkdtempSync(path.join(server.dir, "hidden-"));
  const catalog = path.join(dir, "team.json");
  fs.writeFileSync(catalog, JSON.stringify({ Huge: { checkpoint: "org/huge-GGUF:Q4_0", recipe: "llamacpp", size: 1e6 } }));
  const npu = { checkpoint: "org/npu-onnx", recipe: "talvorai-llm" };
  const own = await startNimbarid({
    dir, env: hub.env, config: { model_catalogs: [{ id: "team", path: catalog }] }, userModels: { Npu: npu },
  });
  const hint = " Setting `disable_model_filtering` to true lists it anyway.";
  try {
    for (const [name, reason] of [["Huge", "This model requires approximately 1000000.0 GB of memory"],
      ["user.Npu", "Requires "]]) {
      const doors = name === "user.Npu"
        ? [...HIDDEN_DOORS, ["a registration", "POST", "/v1/models/register",
          () => ({ model_name: name, checkpoint: "org/tiny-GGUF:Q4_0", recipe: "llamacpp" }), 400,
          (answer) => answer.error]]
        : HIDDEN_DOORS;
      for (const [what, method, route, body, status, message] of doors) {
        const answer = await requestJson(own.baseURL, method, route, body(name));
        const said = `${what} of ${name}: ${answer.status} ${answer.text}`;
        assert.equal(answer.status, status, said);
        const text = message(answer.json);
        assert.ok(text.includes(`'${name}'`) && text.includes("is not available on this system") &&
          text.includes(reason) && text.endsWith(hint), said);
      }
    }
    assert.deepEqual(userRows(dir), { Npu: npu });
    assert.ok(!(await hub.requests()).some((r) => /huge|npu/.test(r.repo ?? "")));
  } finally {
    await own.stop();
  }
});

test("turning model filtering off while the server runs lists a model this machine left out, and on again hides it", async () => {
  const dir = fs.mkdtempSync(path.join(server.dir, "filtering-"));
  const catalog = path.join(dir, "team.json");
  fs.writeFileSync(catalog, JSON.stringify({ Huge: { checkpoint: "org/huge-GGUF:Q4_0", recipe: "llamacpp", size: 1e6 } }));
  const own = await startNimbarid({ dir, env: hub.env, config: { model_catalogs: [{ id: "team", path: catalog }] } });
  try {
    for (const [off, status] of [[true, 200], [false, 404]]) {
      const set = await post("/internal/set", { disable_model_filtering: off }, {}, own.baseURL);
      assert.equal(set.status, 200, JSON.stringify(set.body));
      const listed = await requestJson(own.baseURL, "GET", "/v1/models/Huge");
      assert.equal(listed.status, status, `filtering off: ${off}: ${listed.text}`);
    }
  } finally {
    await own.stop();
  }
});

// Refusals over HTTP: [what, method, path, body, status, members the answer holds].
const REFUSALS = [
  ["an unknown model", "POST", "/v1/pull", { model_name: "Nothing" }, 400, { code: "unknown_model" }],
  ["a pull without a name", "POST", "/v1/pull", { stream: true }, 400, { code: "missing_argument" }],
  ["variants of a bare name", "GET", "/v1/pull/variants?checkpoint=tiny", null, 400,
    { error: "Malformed 'checkpoint': expected a repository id of the form 'owner/name'" }],
  ["variants of a missing repository", "GET", "/v1/pull/variants?checkpoint=org/none", null, 404,
    { error: "Checkpoint 'org/none' not found on Hugging Face" }],
  ["a search of two letters", "GET", "/v1/registry/search?q=%20ab%20", null, 400,
    { error: { message: "Query parameter 'query' must contain at least 3 characters", type: "invalid_request_error" } }],
  ["a search limit of 51", "GET", "/v1/registry/search?q=tiny&limit=51", null, 400,
    { error: { message: "Query parameter 'limit' must be an integer from 1 to 50", type: "invalid_request_error" } }],
  ["a search limit that is no integer", "GET", "/v1/registry/search?q=tiny&limit=-1", null, 400,
    { code: "invalid_argument" }],
  ["a delete of no model", "POST", "/v1/delete", { model_name: "Nothing" }, 422, { error: "Model not found: Nothing" }],
  ["control of no job", "POST", "/v1/downloads/control", { id: "model:none", action: "cancel" }, 404,
    { error: "Download not found" }],
  ["remove of no job", "POST", "/v1/downloads/control", { id: "model:none", action: "remove" }, 200,
    { status: "ok", missing: true }],
];

async function expectRefusals(base, table) {
  for (const [what, method, path, body, status, members] of table) {
    const response = await fetch(`${base}${path}`, {
      method,
      headers: body ? { "Content-Type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const answer = await response.json();
    assert.equal(response.status, status, `${what}: ${JSON.stringify(answer)}`);
    for (const [key, value] of Object.entries(members)) assert.deepEqual(answer[key], value, `${what}: ${JSON.stringify(answer)}`);
  }
}

test("a pull or a delete of an alias names the model it stands for, and keeps the alias and the model", async () => {
  const bound = await post("/internal/aliases", { alias: "small", target: "Qwen3-0.6B-GGUF" });
  assert.equal(bound.status, 200, JSON.stringify(bound.body));
  try {
    await hub.clearRequests();
    const stands = "'small' is an alias of 'Qwen3-0.6B-GGUF', not a model: ";
    await expectRefusals(server.baseURL, [
      ["a pull of an alias", "POST", "/v1/pull", { model_name: "small" }, 400,
        { code: "unknown_model", error: `${stands}pull the model under its own name` }],
      ["a delete of an alias", "POST", "/v1/delete", { model_name: "small" }, 422,
        { error: `${stands}delete the model under its own name, or the alias through DELETE /internal/aliases/{alias}` }],
      // The Ollama doors answered that no model 'small' was found, though show and chat follow the alias.
      ["an Ollama pull of an alias", "POST", "/api/pull", { name: "small" }, 404,
        { error: `${stands}pull the model under its own name` }],
      ["an Ollama delete of an alias", "DELETE", "/api/delete", { name: "small" }, 404,
        { error: `${stands}delete the model under its own name, or the alias through DELETE /internal/aliases/{alias}` }],
    ]);
    assert.equal((await fetch(`${server.baseURL}/v1/models/small`)).status, 200, "the alias still names the model");
    assert.deepEqual(await hub.requests(), []);
  } finally {
    await fetch(`${server.baseURL}/internal/aliases/small`, { method: "DELETE" });
  }
});

// Pulls whose definition names what the repository lacks, or what the name already holds: [body, the refusal's start].
const DEFINITION_MISTAKES = [
  [definition("Held", "org/job-GGUF"), "Model 'user.Held' is already registered with different model metadata: " +
    "checkpoint (existing='org/tiny-GGUF:Q4_0', requested='org/job-GGUF:Q4_0')."],
  [{ ...definition("NoVariant", "org/tiny-GGUF"), checkpoint: "org/tiny-GGUF:Q9_9" },
    "No .gguf files found for variant Q9_9. "],
  [{ ...definition("NoFile", "org/tiny-GGUF"), checkpoint: "org/tiny-GGUF:absent.gguf" },
    "File absent.gguf not found in remote model repository org/tiny-GGUF. "],
];

test("a pull naming a variant the repository lacks, or another definition of a registered name, is the client's error", async () => {
  const held = await post("/v1/models/register", definition("Held", "org/tiny-GGUF"));
  assert.equal(held.status, 200, JSON.stringify(held.body));
  const before = userRows(server.dir);
  try {
    await hub.clearRequests();
    for (const [body, refusal] of DEFINITION_MISTAKES) {
      const answer = await post("/v1/pull", body);
      assert.equal(answer.status, 400, JSON.stringify(answer.body));
      assert.ok(answer.body.error.startsWith(refusal), JSON.stringify(answer.body));
    }
    assert.deepEqual(userRows(server.dir), before, "a refused pull stores nothing");
    assert.ok(!(await hub.requests()).some((r) => r.route === "hf.resolve"), "nothing was downloaded");
  } finally {
    await post("/v1/delete", { model_name: "user.Held" });
  }
});

test("a local file registered again stays a local model that chats", async () => {
  const file = path.join(server.dir, "local-tiny.gguf");
  fs.writeFileSync(file, tinyChatModelBytes());
  const local = { model_name: "user.Local", checkpoint: file, recipe: "llamacpp", labels: ["chat"] };
  for (const route of ["/v1/models/register", "/v1/models/register", "/v1/pull"]) {
    const answer = await post(route, local);
    assert.equal(answer.status, 200, `${route}: ${JSON.stringify(answer.body)}`);
    const model = await (await fetch(`${server.baseURL}/v1/models/user.Local`)).json();
    assert.equal(model.downloaded, true, `after ${route}: ${JSON.stringify(model)}`);
  }
  const chat = await post("/v1/chat/completions", {
    model: "user.Local",
    messages: [{ role: "user", content: "hi" }],
    max_tokens: 2,
  });
  assert.equal(chat.status, 200, JSON.stringify(chat.body));
  assert.equal((await post("/v1/delete", { model_name: "user.Local" })).status, 200);
  assert.ok(fs.existsSync(file), "the delete removed the user's own file");
});

test("refusals answer their statuses and bodies, and a stream reports an unknown model as an error event", async () => {
  await expectRefusals(server.baseURL, REFUSALS);
  const response = await fetch(`${server.baseURL}/v1/pull`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model_name: "Nothing", stream: true }),
  });
  assert.equal(response.status, 200);
  const events = [];
  for await (const event of readEventStream(response.body)) events.push(event);
  assert.deepEqual(events.map((event) => event.type), ["error"]);
  assert.equal(JSON.parse(events[0].data).code, "unknown_model");
});

test("offline, a pull registers its definition and nothing reaches the hub", async () => {
  const offline = await startNimbarid({ env: hub.env, config: { offline: true } });
  try {
    await hub.clearRequests();
    const offlineError = { error: "Nimbarid is in offline mode, models not downloaded", code: "nimbarid_offline" };
    await expectRefusals(offline.baseURL, [
      ["a pull", "POST", "/v1/pull", definition("Offline", "org/tiny-GGUF"), 400, offlineError],
      ["variants", "GET", "/v1/pull/variants?checkpoint=org/tiny-GGUF", null, 400, offlineError],
      ["a search", "GET", "/v1/registry/search?q=tiny", null, 400,
        { error: { message: "Nimbarid is in offline mode, registry search is unavailable", type: "invalid_request_error",
          code: "nimbarid_offline" } }],
    ]);
    const { data } = await (await fetch(`${offline.baseURL}/v1/models?show_all=true`)).json();
    assert.equal(data.find((entry) => entry.id === "Offline")?.downloaded, false, JSON.stringify(data));
    assert.deepEqual(await hub.requests(), []);
  } finally {
    await offline.stop();
  }
});

// [the door that loads, its body, the door that deletes, its method and body] for a model named `name`.
const LOADS_RACING_DELETES = [
  ["/v1/chat/completions", (name) => ({ model: name, messages: [{ role: "user", content: "hi" }], max_tokens: 2 }),
    "/api/v1/delete", "POST", (name) => ({ model_name: name })],
  ["/api/v1/load", (name) => ({ model_name: name }), "/api/delete", "DELETE", (name) => ({ model: name })],
];

test("a delete while its model loads leaves the model neither listed nor loaded, whichever door each takes", async () => {
  // A child that starts slowly holds the load long enough for the delete to come in the middle of it.
  const own = await startNimbarid({
    env: scriptedChild(),
    config: { llamacpp: { backend: "system", args: "--threads 1 --startup-delay-ms 1500" } },
  });
  try {
    const file = path.join(own.dir, "racing.gguf");
    fs.writeFileSync(file, tinyChatModelBytes());
    for (const [loadPath, loadBody, deletePath, method, deleteBody] of LOADS_RACING_DELETES) {
      const name = "user.Racing";
      const registered = await post("/api/v1/models/register", { model_name: name, checkpoint: file, recipe: "llamacpp" },
        {}, own.baseURL);
      assert.equal(registered.status, 200, JSON.stringify(registered.body));
      const logged = own.log().length;
      const loading = requestJson(own.baseURL, "POST", loadPath, loadBody(name));
      const deadline = Date.now() + 30000;
      while (!own.log().slice(logged).includes(`Loading model: ${name}`)) {
        assert.ok(Date.now() < deadline, `no load began\n${own.log()}`);
        await sleep(20);
      }
      const deleted = await requestJson(own.baseURL, method, deletePath, deleteBody(name));
      assert.equal(deleted.status, 200, `${deletePath}: ${deleted.text}`);
      // Served before the delete took it, or not found after: never a failure of its own.
      const loaded = await loading;
      assert.ok([200, 404].includes(loaded.status), `${loadPath}: ${loaded.status} ${loaded.text}`);
      const health = await (await fetch(`${own.baseURL}/api/v1/health`)).json();
      assert.deepEqual(health.all_models_loaded.map((m) => m.model_name), [], `${loadPath}: ${JSON.stringify(health)}`);
      const listed = await fetch(`${own.baseURL}/v1/models/${name}`);
      assert.equal(listed.status, 404, loadPath);
    }
  } finally {
    await own.stop();
  }
});
