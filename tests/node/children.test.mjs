// The real nimbarid and its real llama-server children under faults:
// children end with the server however it ends.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startNimbarid, processRuns, CHAT_MODEL } from "./harness.mjs";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const KEY = "the-servers-own-key";

let server;

before(async () => {
  // A context far beyond what a request needs (the child caps it at the
  // model's 4096), so that an unbounded generation runs for seconds if
  // nothing stops it.
  server = await startNimbarid({ env: { NIMBARI_API_KEY: KEY }, config: { ctx_size: 65536 } });
});

after(async () => {
  await server?.stop();
});

function chat(body, init = {}) {
  return fetch(`${server.baseURL}/v1/chat/completions`, {
    method: "POST",
    headers: { Authorization: `Bearer ${KEY}`, "Content-Type": "application/json" },
    body: JSON.stringify({ model: CHAT_MODEL, messages: [{ role: "user", content: "Hello" }], ...body }),
    ...init,
  });
}

async function eventually(condition, limitMs, what, intervalMs = 50) {
  const until = Date.now() + limitMs;
  while (!(await condition())) {
    assert.ok(Date.now() < until, what);
    await sleep(intervalMs);
  }
}

function chatChild(target = server) {
  const children = target.children().filter((child) => child.port > 0);
  assert.equal(children.length, 1, JSON.stringify(children.map((child) => child.argv)));
  return children[0];
}

test("children end when the server is killed", async () => {
  const doomed = await startNimbarid();
  try {
    const loaded = await fetch(`${doomed.baseURL}/v1/chat/completions`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ model: CHAT_MODEL, messages: [{ role: "user", content: "Hello" }], max_tokens: 1 }),
    });
    assert.equal(loaded.status, 200);
    const child = chatChild(doomed);
    doomed.child.kill("SIGKILL");
    await eventually(() => !processRuns(child.pid), 10000, `llama-server (PID ${child.pid}) outlived its server`);
  } finally {
    await doomed.stop();
  }
});
