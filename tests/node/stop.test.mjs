// SIGTERM with requests in flight, against the real nimbarid and the real
// llama-server: the stop is bounded, starts no child, and every request ends
// with an answer in its route's format. Plain requests to a hung child get
// the error of a server that shuts down; streams on the OpenAI, Anthropic and
// Ollama routes get their route's error event and a complete chunked body.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";

import { startNimbarid, processRuns, sleep, CHAT_MODEL } from "./harness.mjs";

const SHUTTING_DOWN = "The server is shutting down";
const messages = [{ role: "user", content: "Hello" }];

// The three chat routes: their requests, the status of a plain error answer (the
// Ollama routes answer every backend failure that is no client error with 500),
// and the error their answer carries, as { message, ... } or null for none, read
// from a plain body or a stream's body.
const routes = [
  {
    path: "/v1/chat/completions",
    body: { model: CHAT_MODEL, messages, max_tokens: 30000, ignore_eos: true },
    plainStatus: 503,
    plainError: (json) => json?.error,
    streamError: (text) => dataEvents(text).findLast((event) => event.error)?.error ?? null,
  },
  {
    path: "/v1/messages",
    body: { model: CHAT_MODEL, messages, max_tokens: 30000 },
    plainStatus: 503,
    plainError: (json) => (json?.type === "error" ? json.error : undefined),
    streamError: (text) => {
      const at = text.lastIndexOf("event: error\ndata: ");
      return at < 0 ? null : JSON.parse(text.slice(at).split("\n")[1].slice(6)).error;
    },
  },
  {
    path: "/api/chat",
    body: { model: CHAT_MODEL, messages, options: { num_predict: 30000 } },
    plainStatus: 500,
    plainError: (json) => (typeof json?.error === "string" ? { message: json.error } : undefined),
    streamError: (text) => {
      const last = text.trim().split("\n").filter((line) => line.startsWith("{")).map((line) => JSON.parse(line)).at(-1);
      return typeof last?.error === "string" ? { message: last.error } : null;
    },
  },
];

const dataEvents = (text) =>
  text
    .split("\n")
    .filter((line) => line.startsWith("data: {"))
    .map((line) => JSON.parse(line.slice(6)));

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

// A request on a socket of its own: its bytes as they came, and how the socket ended.
function rawPost(port, path, body) {
  const socket = net.connect(port, "127.0.0.1");
  const chunks = [];
  const ended = new Promise((resolve) => {
    socket.on("end", () => resolve("FIN"));
    socket.on("error", (error) => resolve(error.code));
  });
  socket.on("data", (data) => chunks.push(data));
  const text = JSON.stringify({ ...body, stream: true });
  socket.write(
    `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`,
  );
  return { bytes: () => Buffer.concat(chunks), ended };
}

// The status, the chunked body decoded, and whether it ended with its terminating chunk.
function readChunked(bytes) {
  const headEnd = bytes.indexOf("\r\n\r\n");
  const head = bytes.subarray(0, headEnd).toString("latin1");
  const parts = [];
  let at = headEnd + 4;
  for (;;) {
    const lineEnd = bytes.indexOf("\r\n", at);
    if (lineEnd < 0) return { head, body: Buffer.concat(parts).toString("utf8"), complete: false };
    const size = parseInt(bytes.subarray(at, lineEnd).toString("latin1"), 16);
    if (size === 0) {
      const complete = bytes.subarray(lineEnd, lineEnd + 4).toString("latin1") === "\r\n\r\n";
      return { head, body: Buffer.concat(parts).toString("utf8"), complete };
    }
    if (bytes.length < lineEnd + 2 + size + 2) return { head, body: Buffer.concat(parts).toString("utf8"), complete: false };
    parts.push(bytes.subarray(lineEnd + 2, lineEnd + 2 + size));
    at = lineEnd + 2 + size + 2;
  }
}

test("streams at SIGTERM each end with their route's error event and a complete chunked body, and the exit is bounded", async () => {
  const server = await startNimbarid();
  await loadedChild(server);
  const port = Number(new URL(server.baseURL).port);
  try {
    const streams = routes.map(({ path, body }) => rawPost(port, path, body));
    // Every stream has begun: its head and something of its body came.
    for (const until = Date.now() + 10000; streams.some((s) => s.bytes().indexOf("\r\n\r\n") < 0); await sleep(50))
      assert.ok(Date.now() < until, "a stream did not begin");
    await sleep(500);

    const { ms, code } = await terminate(server, 20000);
    const log = logAfterStop(server);
    assert.ok(ms < 12000, `the exit took ${ms} ms\n${log}`);
    assert.equal(code, 0, log);
    for (const [i, { path, streamError }] of routes.entries()) {
      await streams[i].ended;
      const { head, body, complete } = readChunked(streams[i].bytes());
      assert.match(head, /^HTTP\/1\.1 200 /, path);
      assert.ok(complete, `${path}: the body has no terminating chunk: ...${body.slice(-300)}`);
      assert.equal(streamError(body)?.message, SHUTTING_DOWN, `${path}: ...${body.slice(-300)}`);
      assert.doesNotMatch(body, /\[DONE\]/, path);
    }
    assert.doesNotMatch(log, /Starting llama-server|Reloading model/);
    // The requests were ended once: the router's last unload finds nothing to wait for.
    assert.doesNotMatch(log, /Deferring eviction/);
  } finally {
    await server.stop();
  }
});
