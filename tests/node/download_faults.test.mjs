// Downloads under faults, against the loopback hub: a delete during a slowed
// download ends the model's job before it removes anything, and ends a
// streamed pull with an error; neither a cancel nor SIGTERM waits
// out the back-off before a retry, and a cancel does not wait for a hub that
// never answers.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { requireTools, startNimbarid, sleep } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";

// Before the hub starts: a skip must not leave its child behind.
requireTools();

const COMMIT = "7777777777777777777777777777777777777777";
const BYTES = Buffer.concat([Buffer.from("GGUF"), Buffer.alloc(4 << 20, 7)]);
let hub;
let server;

after(async () => {
  await server?.stop();
  await hub?.stop();
});

async function post(route, body) {
  const response = await fetch(`${server.baseURL}${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json().catch(() => null) };
}

async function job(id) {
  const response = await fetch(`${server.baseURL}/v1/downloads`);
  return (await response.json()).find((entry) => entry.id === id);
}

async function until(what, check, ms = 30000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(20)) if (await check()) return;
  throw new Error(`timed out waiting for ${what}\n${server.log()}`);
}

// The files of the repository's snapshots in nimbarid's hub cache, partial ones included.
function repositoryFiles(repo) {
  const root = path.join(server.dir, ".cache", "huggingface", "hub", `models--${repo.replace("/", "--")}`);
  if (!fs.existsSync(root)) return [];
  return fs
    .readdirSync(root, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile() && entry.name.includes(".gguf"))
    .map((entry) => entry.name);
}

const retries = (n) => (server.log().match(new RegExp(`Retry ${n}/`, "g")) ?? []).length;

test("a delete during a slowed download ends the job before it removes the files", async () => {
  hub = await startModelHub();
  hub.writeFile("org/big-GGUF", COMMIT, "big-Q4_0.gguf", BYTES);
  hub.writeFile("org/slow-GGUF", COMMIT, "slow-Q4_0.gguf", BYTES);
  server = await startNimbarid({
    env: hub.env,
    userModels: { Big: { checkpoint: "org/big-GGUF:Q4_0", recipe: "llamacpp", labels: ["chat"] } },
  });
  await hub.addFault({ route: "hf.resolve", rate: 256 << 10 });
  const started = await post("/v1/pull", { model_name: "user.Big", stream: true, subscribe: false });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  await until("the first bytes", async () => (await job("model:user.Big"))?.bytes_downloaded > 0);

  const deleted = await post("/v1/delete", { model_name: "user.Big" });
  assert.equal(deleted.status, 200, JSON.stringify(deleted.body));
  const ended = await job("model:user.Big");
  assert.ok(!ended || (!ended.running && ended.status === "cancelled"), JSON.stringify(ended));
  await sleep(500);
  assert.deepEqual(repositoryFiles("org/big-GGUF"), [], "a file came back after the delete");
  assert.doesNotMatch(server.log(), /Failed to open file for writing/);

  // The repository is free for the next pull at once.
  await hub.clearFaults();
  const again = await post("/v1/pull", { model_name: "user.Big", checkpoint: "org/big-GGUF:Q4_0", recipe: "llamacpp" });
  assert.equal(again.status, 200, JSON.stringify(again.body));
});

// The streamed pulls a client reads to their end: [door, path, body, the last message of the stream's text, what it is].
const STREAMED_PULLS = [
  ["an Ollama pull", "/api/pull", { model: "user.Held" }, (text) => JSON.parse(text.trim().split("\n").at(-1)),
    { error: "Download cancelled" }],
  ["an event stream", "/v1/pull", { model_name: "user.Held", stream: true }, (text) => text.trim().split("\n\n").at(-1),
    'event: error\ndata: {"error":"Download cancelled"}'],
];

test("a delete during a streamed pull ends the stream with an error, not cut short", async () => {
  hub.writeFile("org/held-GGUF", COMMIT, "held-Q4_0.gguf", BYTES);
  for (const [door, route, body, last, expected] of STREAMED_PULLS) {
    const registered = await post("/v1/models/register",
      { model_name: "user.Held", checkpoint: "org/held-GGUF:Q4_0", recipe: "llamacpp", labels: ["chat"] });
    assert.equal(registered.status, 200, JSON.stringify(registered.body));
    await hub.addFault({ route: "hf.resolve", repo: "org/held-GGUF", rate: 256 << 10 });
    const pulling = fetch(`${server.baseURL}${route}`, { method: "POST", body: JSON.stringify(body) })
      .then((response) => response.text());
    await until(`the first bytes of ${door}`, () => repositoryFiles("org/held-GGUF").length > 0);
    const deleted = await fetch(`${server.baseURL}/api/delete`, { method: "DELETE", body: JSON.stringify({ model: "user.Held" }) });
    assert.equal(deleted.status, 200, await deleted.text());
    // The stream ended after its progress with neither: the Ollama client raised that it got no "success".
    const text = await pulling;
    assert.deepEqual(last(text), expected, `${door}: ${text.slice(-300)}`);
    await hub.clearFaults();
  }
});

test("neither a cancel nor SIGTERM waits out the back-off before a retry", async () => {
  await hub.addFault({ route: "hf.resolve", status: 503 });
  const pull = { model_name: "user.Slow", checkpoint: "org/slow-GGUF:Q4_0", recipe: "llamacpp", stream: true };
  assert.equal((await post("/v1/pull", { ...pull, subscribe: false })).status, 200);
  // After two failures the job sleeps 4 s before its third attempt.
  await until("the second back-off", () => retries(2) === 1);
  let start = Date.now();
  await post("/v1/downloads/control", { id: "model:user.Slow", action: "cancel" });
  await until("the cancelled job's end", async () => !(await job("model:user.Slow")).running, 10000);
  assert.ok(Date.now() - start < 2000, `the cancel took ${Date.now() - start} ms`);

  // Pulled again, the job reaches an 8 s back-off; SIGTERM ends the server at once.
  assert.equal((await post("/v1/pull", { ...pull, subscribe: false })).status, 200);
  await until("the third back-off", () => retries(3) === 1);
  start = Date.now();
  await server.stop({ keepDir: true });
  assert.ok(Date.now() - start < 4000, `the exit took ${Date.now() - start} ms`);
  assert.equal(server.child.exitCode, 0, server.log());
  fs.rmSync(server.dir, { recursive: true, force: true });
  server = null;
});

test("a cancel does not wait for a hub that never answers the listing", async () => {
  await hub.clearFaults();
  hub.writeFile("org/mute-GGUF", COMMIT, "mute-Q4_0.gguf", BYTES);
  server = await startNimbarid({ env: hub.env });
  await hub.addFault({ route: "hf.info", repo: "org/mute-GGUF", hold: "mute" });
  const pull = { model_name: "user.Mute", checkpoint: "org/mute-GGUF:Q4_0", recipe: "llamacpp", stream: true };
  const listed = async () => (await hub.requests()).filter((seen) => seen.route === "hf.info").length;
  await hub.clearRequests();
  assert.equal((await post("/v1/pull", { ...pull, subscribe: false })).status, 200);
  await until("the held listing", async () => (await listed()) === 1);
  const start = Date.now();
  await post("/v1/downloads/control", { id: "model:user.Mute", action: "cancel" });
  await until("the cancelled job's end", async () => !(await job("model:user.Mute")).running, 10000);
  assert.ok(Date.now() - start < 2000, `the cancel took ${Date.now() - start} ms`);
  await hub.release("mute");
});

test("a delete reads past a download manifest that is a directory", async () => {
  await hub.clearFaults();
  const pull = { model_name: "user.Mute", checkpoint: "org/mute-GGUF:Q4_0", recipe: "llamacpp", stream: false };
  assert.equal((await post("/v1/pull", pull)).status, 200);
  const snapshot = path.join(server.dir, ".cache", "huggingface", "hub", "models--org--mute-GGUF", "snapshots", COMMIT);
  fs.mkdirSync(path.join(snapshot, ".download_manifest.json"), { recursive: true });
  const deleted = await post("/v1/delete", { model_name: "user.Mute" });
  assert.equal(deleted.status, 200, JSON.stringify(deleted.body));
  assert.equal((await fetch(`${server.baseURL}/v1/models/user.Mute`)).status, 404);
});
