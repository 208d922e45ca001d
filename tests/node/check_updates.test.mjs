// Model updates end to end with the real nimbarid and the loopback hub: a
// model pulled at one commit stays up to date when the hub publishes a commit
// that touches none of its files; a commit that changes its file is listed by
// POST /v1/models/check-updates, and after a restart with automatic updates
// the start-up sync generation downloads the new bytes. Then the route's
// answers as a table: offline, a body that is not JSON, a registry that lost
// the repository.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { requireTools, startNimbarid, sleep } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";

// Before the hub starts: a skip must not leave its child behind.
requireTools();

const REPO = "org/tiny-GGUF";
const FIRST = "1111111111111111111111111111111111111111";
const SECOND = "2222222222222222222222222222222222222222";
const THIRD = "3333333333333333333333333333333333333333";
const USER_MODELS = { Tiny: { checkpoint: `${REPO}:Q4_0`, recipe: "llamacpp", labels: ["chat"] } };
let hub;
let server;

after(async () => {
  await server?.stop();
  await hub?.stop();
});

// A GGUF-shaped file whose bytes follow from the seed.
function gguf(seed) {
  return Buffer.concat([Buffer.from("GGUF"), Buffer.alloc(64 << 10, seed)]);
}

function publish(commit, modelSeed, otherSeed) {
  hub.writeFile(REPO, commit, "tiny-Q4_0.gguf", gguf(modelSeed));
  hub.writeFile(REPO, commit, "tiny-Q8_0.gguf", gguf(otherSeed));
  hub.writeFacts(REPO, { refs: { main: commit } });
}

async function checkUpdates(body) {
  const response = await fetch(`${server.baseURL}/v1/models/check-updates`, { method: "POST", body });
  return { status: response.status, type: response.headers.get("content-type"), text: await response.text() };
}

async function listedModel() {
  const response = await fetch(`${server.baseURL}/v1/models?show_all=true`);
  return (await response.json()).data.find((entry) => entry.id === "Tiny" || entry.id === "user.Tiny");
}

function modelFile(commit) {
  for (const entry of fs.readdirSync(server.dir, { withFileTypes: true, recursive: true })) {
    const dir = entry.parentPath ?? entry.path;
    if (entry.name === "tiny-Q4_0.gguf" && path.basename(dir) === commit) return path.join(dir, entry.name);
  }
  return null;
}

// Ends nimbarid with SIGTERM (its orderly stop) and starts it again over the same directory.
async function restart(config) {
  await server.stop({ keepDir: true });
  server = await startNimbarid({ env: hub.env, dir: server.dir, userModels: USER_MODELS, config });
}

async function waitForLog(text) {
  for (let i = 0; i < 600 && !server.log().includes(text); ++i) await sleep(50);
  assert.ok(server.log().includes(text), `no "${text}" in the log:\n${server.log()}`);
}

const UP_TO_DATE = '{"failed_models":{},"models":[],"status":"success","updates_available":0}';

test("a changed file is listed by check-updates and a sync generation downloads it", async () => {
  hub = await startModelHub();
  publish(FIRST, 1, 2);
  server = await startNimbarid({ env: hub.env, userModels: USER_MODELS });
  const pulled = await fetch(`${server.baseURL}/api/pull`, {
    method: "POST",
    body: JSON.stringify({ model: "user.Tiny", stream: false }),
  });
  assert.equal(pulled.status, 200, await pulled.text());
  assert.deepEqual(await checkUpdates(), { status: 200, type: "application/json", text: UP_TO_DATE });

  // A commit that changes only another file of the repository.
  publish(SECOND, 1, 5);
  assert.equal((await checkUpdates()).text, UP_TO_DATE);
  assert.equal((await listedModel()).update_available, false);

  // A commit that changes the model's own file.
  publish(THIRD, 3, 5);
  assert.equal((await checkUpdates()).text, '{"failed_models":{},"models":["Tiny"],"status":"success","updates_available":1}');
  assert.equal((await listedModel()).update_available, true);
  assert.equal(modelFile(THIRD), null);

  // After a restart the start-up check finds the update and, with automatic
  // updates on, its sync generation downloads the new bytes.
  await restart({ auto_update_models: true });
  await waitForLog("Model sync 1 finished: 1 updated, 0 up to date, 0 failed");
  const file = modelFile(THIRD);
  assert.ok(file, "no file of the new commit");
  assert.ok(fs.readFileSync(file).equals(gguf(3)), "the file differs from the hub's new bytes");
  assert.equal((await listedModel()).update_available, false);
  assert.equal((await checkUpdates()).text, UP_TO_DATE);
});

test("the check-updates answers", async () => {
  const cases = [
    {
      name: "offline: refused, nothing asked of the hub",
      config: { offline: true },
      expect: { status: 409, body: { error: "Cannot check model updates while offline=true" } },
      hubRequests: 0,
    },
    {
      name: "a body that is not JSON is ignored",
      config: {},
      body: "{not json",
      expect: { status: 200, body: { failed_models: {}, models: [], status: "success", updates_available: 0 } },
    },
    {
      name: "a registry that lost the repository: 200 with the model failed",
      config: {},
      before: () => fs.rmSync(path.join(hub.fixtures, REPO), { recursive: true, force: true }),
      expect: { status: 200, status_member: "failed", failed: ["Tiny"] },
    },
  ];
  for (const c of cases) {
    await restart(c.config);
    c.before?.();
    await hub.clearRequests();
    const answer = await checkUpdates(c.body);
    assert.equal(answer.status, c.expect.status, `${c.name}: ${answer.text}`);
    assert.equal(answer.type, "application/json", c.name);
    const body = JSON.parse(answer.text);
    if (c.expect.body) assert.deepEqual(body, c.expect.body, c.name);
    if (c.expect.status_member) {
      assert.equal(body.status, c.expect.status_member, c.name);
      assert.deepEqual(Object.keys(body.failed_models), c.expect.failed, c.name);
      assert.deepEqual(body.models, [], c.name);
      assert.equal(body.updates_available, 0, c.name);
    }
    if (c.hubRequests !== undefined) assert.equal((await hub.requests()).length, c.hubRequests, c.name);
  }
});
