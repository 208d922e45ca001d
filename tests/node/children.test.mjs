// The real nimbarid and its real llama-server children under faults: a child
// answers only the server, a plain request whose client went frees the
// child's slot, and children end with the server however it ends. A child
// that daemonizes (it exits 0 at once, its fork serving on) fails its load
// and leaves nothing of its own running.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { startNimbarid, scriptedChild, processRuns, CHAT_MODEL, sleep } from "./harness.mjs";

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

test("a child answers only the server, with a key that is in neither its argument vector nor the log", async () => {
  const plain = await chat({ max_tokens: 4 });
  assert.equal(plain.status, 200, await plain.clone().text());
  const streamed = await chat({ max_tokens: 4, stream: true });
  assert.equal(streamed.status, 200);
  assert.match(await streamed.text(), /data: \[DONE\]/);

  const child = chatChild();
  const key = child.env.LLAMA_API_KEY;
  assert.match(key ?? "", /^[0-9a-f]{64}$/);
  assert.ok(!child.argv.some((arg) => arg.includes(key) || arg.startsWith("--api-key")), child.argv.join(" "));
  assert.ok(!server.log().includes(key), "the child's key is in the server's log");
  assert.equal(child.env.NIMBARI_API_KEY, undefined, "the server's own key was passed on");

  const direct = `http://127.0.0.1:${child.port}`;
  const asked = [
    ["GET", "/v1/models"],
    ["GET", "/slots"],
    ["POST", "/v1/chat/completions"],
  ];
  for (const [method, path] of asked) {
    const body = method === "POST" ? JSON.stringify({ messages: [{ role: "user", content: "Hi" }], max_tokens: 1 }) : undefined;
    const headers = { Origin: "http://evil.example", "Content-Type": "application/json" };
    const refused = await fetch(`${direct}${path}`, { method, headers, body });
    assert.equal(refused.status, 401, `${method} ${path} without the key`);
    const withKey = await fetch(`${direct}${path}`, { method, headers: { ...headers, Authorization: `Bearer ${key}` }, body });
    assert.equal(withKey.status, 200, `${method} ${path} with the key`);
  }
});

test("a plain chat whose client went away frees the child's slot", async () => {
  const controller = new AbortController();
  const pending = chat({ max_tokens: 60000, ignore_eos: true }, { signal: controller.signal });
  await eventually(async () => (await server.busySlots()) > 0, 60000, "the child never started generating");
  controller.abort();
  await assert.rejects(pending);
  // Alone, the generation fills the model's whole context (4096 tokens):
  // more than six seconds. The child looks at its connection after a second
  // without news from its task queue, and every question to /slots is such
  // news: they are asked seldom.
  await sleep(1200);
  await eventually(async () => (await server.busySlots()) === 0, 3000, "the child still generates for a client that left", 1200);
});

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

test("a child that daemonizes fails its load, and what it left running ends", async () => {
  const own = await startNimbarid({ env: { ...scriptedChild(), NIMBO_SCRIPTED_DAEMONIZE: "1" } });
  // The forks are the init process's: found by the model path in their argument vectors.
  const forks = () =>
    fs
      .readdirSync("/proc")
      .filter((entry) => /^\d+$/.test(entry) && processRuns(entry))
      .filter((entry) => {
        try {
          return fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").includes(path.join(own.dir, "models", `${CHAT_MODEL}.gguf`));
        } catch {
          return false;
        }
      });
  try {
    const load = await fetch(`${own.baseURL}/v1/load`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ model_name: CHAT_MODEL }),
    });
    const text = await load.text();
    assert.equal(load.status, 500, text);
    assert.match(JSON.parse(text).error.message, /llama-server failed to start/, text);
    await eventually(() => forks().length === 0, 10000, `left running: ${forks()}`);
  } finally {
    for (const pid of forks()) process.kill(Number(pid), "SIGKILL");
    await own.stop();
  }
});
