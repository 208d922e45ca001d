// SIGTERM with requests in flight, against the real nimbarid and the real
// llama-server: the stop is bounded, starts no child, and every request ends
// with an answer in its route's format. Plain requests to a hung child get
// the error of a server that shuts down.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test } from "node:test";
import assert from "node:assert/strict";

import { startNimbarid, processRuns, sleep, CHAT_MODEL } from "./harness.mjs";

const SHUTTING_DOWN = "The server is shutting down";
const messages = [{ role: "user", content: "Hello" }];

// The three chat routes: their requests, the status of a plain error answer (the
// Ollama routes answer every backend failure that is no client error with 500),
// and the error a plain answer carries, as { message, ... }.
const routes = [
  {
    path: "/v1/chat/completions",
    body: { model: CHAT_MODEL, messages, max_tokens: 30000, ignore_eos: true },
    plainStatus: 503,
    plainError: (json) => json?.error,
  },
  {
    path: "/v1/messages",
    body: { model: CHAT_MODEL, messages, max_tokens: 30000 },
    plainStatus: 503,
    plainError: (json) => (json?.type === "error" ? json.error : undefined),
  },
  {
    path: "/api/chat",
    body: { model: CHAT_MODEL, messages, options: { num_predict: 30000 } },
    plainStatus: 500,
    plainError: (json) => (typeof json?.error === "string" ? { message: json.error } : undefined),
  },
];

async function loadedChild(server) {
  const warm = await fetch(`${server.baseURL}/v1/chat/completions`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model: CHAT_MODEL, messages, max_tokens: 2 }),
  });
  assert.equal(warm.status, 200, await warm.text());
  const [child] = server.children().filter((c) => c.argv[0]?.includes("llama-server"));
  assert.ok(child, "no llama-server runs");
  return child;
}

// SIGTERM, then the time until nimbarid exited and its exit code; past
// `limitMs` it is killed, and the code reads "killed".
async function terminate(server, limitMs) {
  const exited = new Promise((resolve) => server.child.once("exit", (code) => resolve(code ?? "killed")));
  const started = Date.now();
  server.child.kill("SIGTERM");
  const timer = setTimeout(() => server.child.kill("SIGKILL"), limitMs);
  const code = await exited;
  clearTimeout(timer);
  return { ms: Date.now() - started, code };
}

// The lines nimbarid logged after the stop began.
const logAfterStop = (server) => server.log().slice(server.log().indexOf("Shutdown requested"));

test("a hung child at SIGTERM: every plain request is answered in its route's format, no child starts, and the exit is bounded", async () => {
  const server = await startNimbarid();
  const child = await loadedChild(server);
  try {
    const answers = routes.map(({ path, body }) =>
      fetch(`${server.baseURL}${path}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ ...body, stream: false }),
      })
        .then(async (response) => ({ status: response.status, text: await response.text() }))
        .catch((error) => ({ status: 0, text: `client error ${error.cause?.code ?? error.name}` })),
    );
    await sleep(500);
    process.kill(child.pid, "SIGSTOP");
    await sleep(300);

    const { ms, code } = await terminate(server, 20000);
    const log = logAfterStop(server);
    assert.ok(ms < 15000, `the exit took ${ms} ms\n${log}`);
    assert.equal(code, 0, log);
    assert.doesNotMatch(log, /Starting llama-server|Reloading model/);

    const done = await Promise.all(answers);
    routes.forEach(({ path, plainStatus, plainError }, i) => {
      const { status, text } = done[i];
      assert.equal(status, plainStatus, `${path}: ${text}`);
      assert.equal(plainError(JSON.parse(text))?.message, SHUTTING_DOWN, `${path}: ${text}`);
    });
  } finally {
    if (processRuns(child.pid)) process.kill(child.pid, "SIGKILL");
    await server.stop();
  }
});
