// The model life cycle over the management API, end to end with the real
// nimbarid, the loopback hub and the real llama-server: a pull as a progress
// event stream (read as a browser's EventSource reads it), a chat through the
// official OpenAI client, a delete; a pull run as a server-owned job, paused,
// resumed and listed; a blocking pull whose client goes stops its download.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { requireTools, startNimbarid, skip, tinyChatModelBytes } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";

let OpenAI;
try {
  OpenAI = (await import("openai")).default;
} catch (error) {
  skip(`the Node client packages are not installed (scripts/install-node-tests.sh): ${error.message}`);
}

// Before the hub starts: a skip must not leave its child behind.
requireTools();

const COMMIT = "7777777777777777777777777777777777777777";
const HELD_MS = 120000;  // the hub holds a file back this long; every wait here is far shorter
let hub;
let server;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

async function post(path, body, init = {}) {
  const response = await fetch(`${server.baseURL}${path}`, {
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

test("a streamed pull registers and installs a model that then chats and is deleted", async () => {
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

  const client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 120000 });
  const reply = await client.chat.completions.create({
    model: "Tiny",
    messages: [{ role: "user", content: "Hello" }],
    max_tokens: 4,
    temperature: 0,
  });
  assert.equal(reply.choices[0].message.role, "assistant");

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
