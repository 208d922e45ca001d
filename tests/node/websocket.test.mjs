// The WebSocket endpoints of the real nimbarid through the npm `ws` client: upgrades on
// the WebSocket port and on the HTTP port, refusals during the handshake, the log stream's
// snapshot and live records, a chat's span on the span stream (through the official OpenAI
// client), no descriptor left behind by a thousand connections, and a reader that cannot keep
// up closed at its queue limit while another stream goes on; subscribers arriving while clients
// flood a debug log have their upgrades answered at once; a slow reader that leaves in the
// middle of a large snapshot, with or without its close frame, is let go within seconds and
// costs the server nothing after; a handshake the server cannot
// complete is answered 400 saying why; text that is not UTF-8 closes its connection with 1007;
// connections that leave the most of a message unfinished give way to the messages of others;
// stopping the server or moving its WebSocket port sends
// every open stream a close frame first, and waits no longer than a short grace for one that
// does not read.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import { once } from "node:events";

import { startNimbarid, importClient, requireTools, sleep, freePort, connectionSocketsTo, CHAT_MODEL } from "./harness.mjs";

const { default: WebSocket } = await importClient("ws");
const { default: OpenAI } = await importClient("openai");

const KEY = "websocket-test-key";
const AUTH = { Authorization: `Bearer ${KEY}` };

let server;
let httpPort;
let wsPort;

before(async () => {
  requireTools();
  // Debug level: every request writes its request line to the log, and so to the log stream.
  server = await startNimbarid({ env: { NIMBARI_API_KEY: KEY }, config: { log_level: "debug" } });
  httpPort = new URL(server.baseURL).port;
  const health = await (await fetch(`${server.baseURL}/v1/health`, { headers: AUTH })).json();
  wsPort = health.websocket_port;
});

after(async () => {
  await server?.stop();
});

// Opens a connection; resolves with it once open, or with the handshake's failure.
function open(url, options = {}) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, options.protocols ?? [], { headers: options.headers ?? {} });
    const messages = [];
    const waiters = [];
    ws.on("message", (data) => {
      const message = JSON.parse(data.toString());
      messages.push(message);
      for (const waiter of [...waiters]) waiter();
    });
    // The next message that matches; the ones before it are dropped.
    ws.next = (match, timeoutMs = 15000) =>
      new Promise((found, failed) => {
        const look = () => {
          while (messages.length > 0) {
            const message = messages.shift();
            if (!match(message)) continue;
            waiters.splice(waiters.indexOf(look), 1);
            clearTimeout(timer);
            found(message);
            return;
          }
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(look), 1);
          failed(new Error(`no matching message within ${timeoutMs} ms`));
        }, timeoutMs);
        waiters.push(look);
        look();
      });
    ws.closed = new Promise((done) => ws.on("close", (code) => done(code)));
    ws.on("open", () => resolve({ ws }));
    ws.on("error", (error) => resolve({ error }));
    ws.on("unexpected-response", (_request, response) => resolve({ error: new Error(`HTTP ${response.statusCode}`) }));
  });
}

// A request that writes long log lines at the debug level: its tools, which a
// record quotes up to its 4 KiB excerpt, and the refusal of its unknown model.
const floodBody = JSON.stringify({
  model: "no-such-model",
  messages: [{ role: "user", content: "Hi" }],
  tools: [{ type: "function", function: { name: "f", description: "d".repeat(7000) } }],
});
function floodRequest(base) {
  const headers = { ...AUTH, "Content-Type": "application/json" };
  return fetch(`${base}/v1/chat/completions`, { method: "POST", headers, body: floodBody }).then((r) => r.arrayBuffer());
}

const ports = () => [
  ["the WebSocket port", () => wsPort],
  ["the HTTP port", () => httpPort],
];

test("both ports upgrade every endpoint with the key in a header, the query or the subprotocol", async () => {
  assert.ok(wsPort >= 9000 && wsPort <= 9999, `websocket_port ${wsPort}`);
  const bearer = "bearer." + Buffer.from(KEY).toString("base64url");
  for (const [where, port] of ports()) {
    for (const [path, options] of [
      ["/v1/logs/stream", { headers: AUTH }],
      ["/api/v1/spans/stream?api_key=" + KEY, {}],
      ["/realtime", { protocols: ["nimbari-realtime", bearer] }],
      ["/v0/traces/stream", {}],
    ]) {
      const { ws, error } = await open(`ws://127.0.0.1:${port()}${path}`, options);
      assert.ok(ws, `${path} on ${where}: ${error?.message}`);
      if (options.protocols) assert.equal(ws.protocol, "nimbari-realtime");
      ws.close();
      await ws.closed;
    }
  }
});

test("a wrong key is refused with 401 and a foreign Origin is dropped during the handshake", async () => {
  for (const [where, port] of ports()) {
    for (const [why, path, options, answer] of [
      ["a wrong key", "/logs/stream", { headers: { Authorization: "Bearer wrong" } }, "HTTP 401"],
      ["no key", "/logs/stream", {}, "HTTP 401"],
      ["a wrong key", "/v1/realtime", { headers: { Authorization: "Bearer wrong" } }, "HTTP 401"],
      ["a wrong key in the subprotocol", "/realtime", { protocols: ["nimbari-realtime", "bearer.d3Jvbmc"] }, "HTTP 401"],
      ["a foreign Origin", "/logs/stream", { headers: { ...AUTH, Origin: "http://evil.example" } }, "socket hang up"],
    ]) {
      const { ws, error } = await open(`ws://127.0.0.1:${port()}${path}`, options);
      assert.equal(ws, undefined, `${why} on ${path} on ${where} was upgraded`);
      assert.equal(error?.message, answer, `${why} on ${path} on ${where}`);
    }
  }
  const log = server.log();
  assert.match(log, /Rejected websocket connection with invalid API key for \/logs\/stream/);
  assert.match(log, /Rejected connection from unauthorized origin: http:\/\/evil\.example/);
});

// The answer to a raw upgrade request: its status, headers and body, once the server closed.
async function rawUpgrade(port, head) {
  const socket = net.connect({ port, host: "127.0.0.1" });
  await once(socket, "connect");
  socket.write(head);
  let answer = "";
  socket.on("data", (data) => (answer += data.toString("latin1")));
  await Promise.race([once(socket, "close"), sleep(5000)]);
  socket.destroy();
  const [top, body = ""] = answer.split("\r\n\r\n");
  const [statusLine, ...headers] = top.split("\r\n");
  return { status: Number(/^HTTP\/1\.\d (\d{3})/.exec(statusLine)?.[1] ?? 0), headers: headers.join("\n"), body };
}

test("a handshake without a Host or a valid key is answered 400 saying why on both ports", async () => {
  const key = `Sec-WebSocket-Key: ${Buffer.from("sixteen byte key").toString("base64")}\r\n`;
  const rest = `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer ${KEY}\r\n`;
  for (const [where, port] of ports()) {
    for (const [why, path, lines] of [
      ["no Sec-WebSocket-Key", "/logs/stream", `Host: 127.0.0.1\r\n`],
      ["a key of 3 bytes", "/v1/realtime", `Host: 127.0.0.1\r\nSec-WebSocket-Key: YWJj\r\n`],
      ["no Host", "/spans/stream", key],
    ]) {
      const answer = await rawUpgrade(port(), `GET ${path} HTTP/1.1\r\n${lines}${rest}\r\n`);
      const context = `${why} on ${path} on ${where}: ${JSON.stringify(answer)}`;
      assert.equal(answer.status, 400, context);
      assert.match(answer.headers, /^content-type: application\/json$/im, context);
      assert.match(JSON.parse(answer.body).error, /Host and a Sec-WebSocket-Key of 16 bytes/, context);
    }
  }
});

test("the log stream sends its snapshot, then the next request's log line", async () => {
  for (const [where, port] of ports()) {
    const { ws } = await open(`ws://127.0.0.1:${port()}/v1/logs/stream`, { headers: AUTH });
    ws.send(JSON.stringify({ type: "logs.subscribe" }));
    const snapshot = await ws.next(() => true);
    assert.equal(snapshot.type, "logs.snapshot", where);
    assert.ok(snapshot.entries.some((entry) => entry.line.includes("Starting Nimbari Server")), where);
    const last = snapshot.entries.at(-1).seq;

    const marker = `/v1/no-such-route-${Date.now()}`;
    const answer = await fetch(`${server.baseURL}${marker}`, { headers: AUTH });
    assert.equal(answer.status, 404);
    const live = await ws.next((m) => m.type === "logs.entry" && m.entry.line.includes(marker));
    assert.ok(live.entry.seq > last);
    assert.deepEqual(Object.keys(live.entry).sort(), ["line", "seq", "severity", "tag", "timestamp"]);
    ws.close();
    await ws.closed;
  }
});

test("the log stream's after_seq bounds the snapshot in every number form", async () => {
  // Sent as raw text: numbers past 2^53 keep their digits. A floating-point
  // bound is truncated, and one past 64 bits is past every record.
  const cases = [
    ["-1", true],
    ["-1e300", true],
    ["0.5", true],
    ["18446744073709551615", false],
    ["18446744073709551616", false],
    ["1e20", false],
    ["1e300", false],
  ];
  for (const [bound, seesFirst] of cases) {
    const { ws } = await open(`ws://127.0.0.1:${wsPort}/logs/stream`, { headers: AUTH });
    ws.send(`{"type": "logs.subscribe", "after_seq": ${bound}}`);
    const snapshot = await ws.next(() => true);
    assert.equal(snapshot.type, "logs.snapshot", bound);
    assert.equal(
      snapshot.entries.some((entry) => entry.seq === 1),
      seesFirst,
      `after_seq ${bound}: ${snapshot.entries.length} entries`,
    );
    if (!seesFirst) assert.deepEqual(snapshot.entries, [], bound);
    ws.close();
    await ws.closed;
  }
});

test("the span stream sends a chat's span without the key's digest", async () => {
  const { ws } = await open(`ws://127.0.0.1:${wsPort}/spans/stream`, {});
  // Without a credential the stream waits for an "auth" message.
  ws.send(JSON.stringify({ type: "auth", token: "wrong" }));
  assert.equal((await ws.next(() => true)).error.message, "Invalid API key");
  ws.send(JSON.stringify({ type: "auth", token: KEY }));
  assert.deepEqual(await ws.next(() => true), { type: "auth.ok" });

  const client = new OpenAI({
    baseURL: `${server.baseURL}/v1`,
    apiKey: KEY,
    maxRetries: 0,
    timeout: 120000,
    defaultHeaders: { "X-Client-Session-Id": "websocket-test" },
  });
  const reply = await client.chat.completions.create({
    model: CHAT_MODEL,
    messages: [{ role: "user", content: "Say hello." }],
    max_tokens: 4,
  });
  assert.ok(reply.choices.length > 0);
  const span = await ws.next((m) => m.name === "chat.completions", 30000);
  const attributes = Object.fromEntries(span.attributes.map((a) => [a.key, a.value]));
  assert.deepEqual(attributes["nimbo.client_session_id"], { stringValue: "websocket-test" });
  assert.equal(attributes["nimbo.auth_token_hash"], undefined);
  ws.close();
  await ws.closed;
});

function openDescriptors() {
  return fs.readdirSync(`/proc/${server.child.pid}/fd`).length;
}

test("a thousand connections opened and closed leave no descriptor behind", async () => {
  const before = openDescriptors();
  for (let batch = 0; batch < 20; ++batch) {
    const port = batch % 2 === 0 ? wsPort : httpPort;
    const opened = await Promise.all(
      Array.from({ length: 50 }, (_, i) =>
        open(`ws://127.0.0.1:${port}/${["realtime", "logs/stream", "spans/stream"][i % 3]}`, { headers: AUTH }),
      ),
    );
    for (const { ws, error } of opened) assert.ok(ws, error?.message);
    await Promise.all(
      opened.map(({ ws }, i) => {
        // Half say goodbye, half just drop the connection.
        if (i % 2 === 0) ws.close();
        else ws.terminate();
        return ws.closed;
      }),
    );
  }
  let now = openDescriptors();
  for (let i = 0; i < 100 && now > before; ++i) {
    await sleep(100);
    now = openDescriptors();
  }
  assert.ok(now <= before, `${now} descriptors open after the connections, ${before} before`);
});

test("a reader that never reads is closed at its queue limit while another stream goes on", async () => {
  const subscribe = JSON.stringify({ type: "logs.subscribe", after_seq: Number.MAX_SAFE_INTEGER });
  const { ws: slow } = await open(`ws://127.0.0.1:${wsPort}/logs/stream`, { headers: AUTH });
  const { ws: fast } = await open(`ws://127.0.0.1:${httpPort}/logs/stream`, { headers: AUTH });
  slow.send(subscribe);
  fast.send(subscribe);
  await slow.next((m) => m.type === "logs.snapshot");
  await fast.next((m) => m.type === "logs.snapshot");
  slow.pause();

  // Requests that make long log lines.
  let closedSlow = false;
  const overflow = fast.next((m) => m.type === "logs.entry" && m.entry.line.includes("with 1008: its reader fell behind"), 120000);
  overflow.then(() => (closedSlow = true), () => {});
  for (let round = 0; round < 500 && !closedSlow; ++round) {
    await Promise.all(Array.from({ length: 8 }, () => floodRequest(server.baseURL)));
  }
  const warning = await overflow;
  assert.match(warning.entry.line, /Closing connection \d+ with 1008/);

  // The other stream goes on.
  const marker = `/v1/after-the-overflow-${Date.now()}`;
  await fetch(server.baseURL + marker, { headers: AUTH });
  await fast.next((m) => m.type === "logs.entry" && m.entry.line.includes(marker));

  // Once it reads again, what it was sent drains and the close frame follows.
  slow.resume();
  assert.equal(await slow.closed, 1008);
  fast.close();
  await fast.closed;
});

// Opens a log stream that subscribes at once and reads without parsing (parsing
// 24 large snapshots would hold this process, and so the times it measures):
// resolves once open with the time the upgrade took; ws.snapshot resolves with
// the first message, a snapshot that holds records.
function subscribeQuietly(url) {
  return new Promise((resolve) => {
    const asked = performance.now();
    const ws = new WebSocket(url, [], { headers: AUTH });
    ws.snapshot = new Promise((found) => {
      ws.once("message", (data) => found(data.subarray(0, 13).toString() === '{"entries":[{'));
    });
    ws.closed = new Promise((done) => ws.on("close", (code) => done(code)));
    ws.on("open", () => {
      ws.send(JSON.stringify({ type: "logs.subscribe" }));
      resolve({ ws, ms: performance.now() - asked });
    });
    ws.on("error", (error) => resolve({ error }));
  });
}

test("subscribers arriving while clients flood a debug log have their upgrades answered at once", async () => {
  // Six clients flood the log: each request writes its debug lines, so the hub holds all it may.
  const flood = async (until) => {
    while (!until()) await floodRequest(server.baseURL);
  };
  for (let round = 0; round < 2; ++round) {
    let flooding = true;
    const flooders = Array.from({ length: 6 }, () => flood(() => !flooding));
    let arrivals;
    try {
      await sleep(2000);
      // Each subscribes as soon as it is open, while the next ones arrive.
      arrivals = await Promise.all(
        Array.from({ length: 24 }, async (_, i) => {
          await sleep(25 * i);
          return await Promise.race([
            subscribeQuietly(`ws://127.0.0.1:${i % 2 ? wsPort : httpPort}/logs/stream`),
            sleep(10000).then(() => ({ error: new Error("no answer within 10 s") })),
          ]);
        }),
      );
    } finally {
      flooding = false;
      await Promise.all(flooders);
    }
    const slow = arrivals.filter(({ ws, ms }) => !ws || ms > 1000);
    assert.equal(
      slow.length,
      0,
      `round ${round}: ${slow.length} of 24 upgrades took over a second: ` +
        slow.map(({ ms, error }) => error?.message ?? `${Math.round(ms)} ms`).join(", "),
    );
    // A later stream is answered at once while they take their snapshots; once
    // all but the first leave, it and the first get theirs.
    const later = await subscribeQuietly(`ws://127.0.0.1:${wsPort}/logs/stream`);
    assert.ok(later.ws && later.ms < 1000, `a later stream: ${later.error?.message ?? `${Math.round(later.ms)} ms`}`);
    const [first, ...others] = arrivals.map(({ ws }) => ws);
    await Promise.all(others.map((ws) => (ws.terminate(), ws.closed)));
    assert.ok(await first.snapshot);
    assert.ok(await later.ws.snapshot);
    await Promise.all([first, later.ws].map((ws) => (ws.close(), ws.closed)));
  }
});

// A frame as a client sends it, masked; the payload under 126 bytes, the
// message's last unless `final` is false.
function clientFrame(opcode, payload, { final = true } = {}) {
  const mask = Buffer.from([1, 2, 3, 4]);
  const header = Buffer.from([(final ? 0x80 : 0) | opcode, 0x80 | payload.length]);
  return Buffer.concat([header, mask, payload.map((b, i) => b ^ mask[i % 4])]);
}

// A log stream reader with a small window: a raw socket that subscribes, stops reading at once
// (the kernel's window then stays small) and leaves as `leave` does, reading nothing more.
async function subscribeAndLeave(port, headers, leave) {
  const socket = net.connect({ port, host: "127.0.0.1", allowHalfOpen: true });
  await once(socket, "connect");
  const head = Object.entries(headers).map(([name, value]) => `${name}: ${value}\r\n`).join("");
  socket.write(
    `GET /logs/stream HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${Buffer.from("sixteen byte key").toString("base64")}\r\nSec-WebSocket-Version: 13\r\n${head}\r\n`,
  );
  let answer = "";
  while (!answer.includes("\r\n\r\n")) answer += (await once(socket, "data"))[0].toString("latin1");
  assert.match(answer, /^HTTP\/1\.1 101/);
  socket.pause();
  socket.write(clientFrame(0x1, Buffer.from(JSON.stringify({ type: "logs.subscribe" }))));
  await sleep(500);
  leave(socket);
  return socket;
}

// How a reader in the middle of a snapshot leaves: the server's close frame, which waits
// behind the snapshot, never reaches one that reads nothing more.
const leavings = [
  ["shuts its side down without a close frame", (socket) => socket.end()],
  ["sends its close frame and reads nothing more", (socket) => socket.write(clientFrame(0x8, Buffer.from([0x03, 0xe8])))],
];

for (const [how, leave] of leavings) {
  test(`a slow reader that ${how} in the middle of a large snapshot costs nothing after`, async () => {
    const own = await startNimbarid({ env: { NIMBARI_API_KEY: KEY }, config: { log_level: "debug" } });
    let reader;
    try {
      const port = (await (await fetch(`${own.baseURL}/v1/health`, { headers: AUTH })).json()).websocket_port;
      // About 4 MB of log records, what the log keeps at most: each request logs 4.5 KB.
      for (let round = 0; round < 110; ++round) {
        await Promise.all(Array.from({ length: 8 }, () => floodRequest(own.baseURL)));
      }
      reader = await subscribeAndLeave(port, AUTH, leave);
      // Let go within seconds, not held while the reader's socket lives.
      const held = () => connectionSocketsTo(own.child.pid, reader.localPort, { closing: true }).size;
      for (let i = 0; i < 150 && held() > 0; ++i) await sleep(100);
      assert.equal(held(), 0, "the server still holds the reader's connection 15 s after it left");

      for (const where of [port, new URL(own.baseURL).port]) {
        const { ws, error } = await Promise.race([
          open(`ws://127.0.0.1:${where}/logs/stream`, { headers: AUTH }),
          sleep(10000).then(() => ({ error: new Error("no answer within 10 s") })),
        ]);
        assert.ok(ws, `a new upgrade on port ${where}: ${error?.message}`);
        ws.close();
        await ws.closed;
      }
    } finally {
      await own.stop();
      reader?.destroy();
    }
    assert.equal(own.child.signalCode, null, "SIGTERM did not end the server: it was killed");
    assert.equal(own.child.exitCode, 0);
  });
}

// The HTTP port and the WebSocket port of a server of its own.
async function ownServer() {
  const own = await startNimbarid({ env: { NIMBARI_API_KEY: KEY } });
  const health = await (await fetch(`${own.baseURL}/v1/health`, { headers: AUTH })).json();
  own.ports = [health.websocket_port, Number(new URL(own.baseURL).port)];
  return own;
}

async function stopCleanly(own) {
  await own.stop();
  assert.equal(own.child.signalCode, null, "the server died or had to be killed");
  assert.equal(own.child.exitCode, 0);
}

// Upgrades a raw socket, sends `frames`, and reads the server's frames until
// it ends the connection or 5 s pass: their opcodes and payloads, and
// whether the connection ended. A close frame is answered.
async function framesAfter(port, path, frames) {
  const socket = net.connect(port, "127.0.0.1");
  await once(socket, "connect");
  socket.write(
    `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer ${KEY}\r\n\r\n`,
  );
  let buffer = Buffer.alloc(0);
  let upgraded = false;
  const received = [];
  const ended = new Promise((done) => {
    socket.on("close", () => done(true));
    socket.on("error", () => {});
  });
  socket.on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    if (!upgraded) {
      const end = buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      assert.match(buffer.subarray(0, end).toString(), /^HTTP\/1\.1 101/);
      buffer = buffer.subarray(end + 4);
      upgraded = true;
      socket.write(Buffer.concat(frames));
    }
    // The server's frames are unmasked, and these are short.
    while (buffer.length >= 2 && buffer.length >= 2 + (buffer[1] & 0x7f) && (buffer[1] & 0x7f) < 126) {
      const length = buffer[1] & 0x7f;
      const frame = { opcode: buffer[0] & 0x0f, payload: buffer.subarray(2, 2 + length) };
      received.push(frame);
      buffer = buffer.subarray(2 + length);
      // A close is answered as a client answers it, with its code.
      if (frame.opcode === 8) socket.write(clientFrame(8, frame.payload.subarray(0, 2)));
    }
  });
  const closed = await Promise.race([ended, sleep(5000).then(() => false)]);
  socket.destroy();
  return { closed, received };
}

test("text that is not UTF-8 closes the connection with 1007 on every stream, and no close frame carries such text", async () => {
  const bytes = (...parts) => Buffer.concat(parts.map((part) => Buffer.from(part)));
  const cases = [
    ["a whole message", [clientFrame(1, bytes([0x7b, 0xff, 0xfe, 0x7d]))]],
    [
      "a message whose fragments end inside a character",
      [clientFrame(1, bytes('{"type":"x', [0xe2, 0x82]), { final: false }), clientFrame(0, bytes('"}'))],
    ],
  ];
  for (const port of ports()) {
    for (const path of ["/v1/realtime", "/logs/stream", "/spans/stream"]) {
      for (const [what, frames] of cases) {
        const where = `${what} on ${path} on ${port[0]}`;
        const { closed, received } = await framesAfter(port[1](), path, frames);
        const close = received.find((frame) => frame.opcode === 8);
        assert.ok(closed && close, `${where}: ${JSON.stringify(received.map((f) => f.payload.toString()))}`);
        assert.equal(close.payload.readUInt16BE(0), 1007, where);
        const answers = received.filter((frame) => frame.opcode === 1).map((frame) => frame.payload.toString());
        assert.ok(!answers.some((answer) => answer.includes("error")), `${where}: read as a message: ${answers}`);
      }
      // A close frame's reason that is not UTF-8 is not echoed back.
      const { closed, received } = await framesAfter(port[1](), path, [clientFrame(8, bytes([0x03, 0xe8, 0xff, 0xfe]))]);
      assert.ok(closed, `a bad close reason on ${path} on ${port[0]}`);
      for (const frame of received.filter((f) => f.opcode === 8))
        assert.ok(!frame.payload.subarray(2).includes(0xff), `a bad close reason echoed on ${path} on ${port[0]}`);
    }
  }
  // Text that is UTF-8, split inside a character across fragments, is still one message.
  const split = await framesAfter(wsPort, "/v1/realtime", [
    clientFrame(1, bytes('{"type":"x', [0xc3]), { final: false }),
    clientFrame(0, bytes([0xa9], '"}')),
  ]);
  const answers = split.received.filter((frame) => frame.opcode === 1).map((frame) => frame.payload.toString());
  assert.ok(answers.some((answer) => answer.includes("Unknown message type: x\u00e9")), JSON.stringify(answers));
  assert.equal(split.closed, false);
});

test("a message nested deeper than 512 levels is refused on every stream, and the server stays up", async () => {
  const own = await ownServer();
  try {
    // 300 KB: deep enough to exhaust the service thread's stack if anything copied it recursively.
    const deep = `{"type":"session.update","session":{"x":${"[".repeat(150000)}${"]".repeat(150000)}}}`;
    for (const port of own.ports) {
      for (const path of ["/v1/realtime", "/logs/stream", "/spans/stream"]) {
        const where = `${path} on port ${port}`;
        const { ws, error } = await open(`ws://127.0.0.1:${port}${path}`, { headers: AUTH });
        assert.ok(ws, `${where}: ${error?.message}`);
        ws.send(deep);
        const refused = await ws.next((m) => m.type === "error");
        assert.equal(refused.error.message, "Invalid JSON: nesting deeper than 512 levels", where);
        ws.close();
        await ws.closed;
      }
    }
  } finally {
    await stopCleanly(own);
  }
});

function residentBytes(pid) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]) * 1024;
}

// Under AddressSanitizer freed blocks stay resident for a while (its quarantine): there the closes alone show a bound.
const sanitized = (pid) => fs.readFileSync(`/proc/${pid}/maps`, "utf8").includes("libasan");

test("messages many connections leave unfinished hold at most 64 MiB together, and those that fit go through", async () => {
  const own = await ownServer();
  try {
    const before = residentBytes(own.child.pid);
    // Span streams opened without a key wait for an "auth" message: here 15 MiB ones that never end.
    const part = Buffer.alloc(15 * 1024 * 1024, "x");
    part.write(`{"type":"auth","token":"${KEY}","padding":"`);
    const clients = await Promise.all(
      Array.from({ length: 8 }, async (_, i) => {
        const { ws, error } = await open(`ws://127.0.0.1:${own.ports[i % 2]}/spans/stream`);
        assert.ok(ws, error?.message);
        ws.ended = new Promise((done) => ws.on("close", (code, reason) => done(`${code} ${reason}`)));
        ws.send(part, { fin: false });
        return ws;
      }),
    );
    // Four such messages fit: at least four connections are closed, saying why.
    const closeReason = "1009 unfinished messages past the server's bound";
    const ends = [];
    for (const ws of clients) ws.ended.then((end) => ends.push(end));
    for (let waited = 0; ends.length < 4 && waited < 60000; waited += 100) await sleep(100);
    assert.ok(ends.length >= 4, `${ends.length} of 8 connections closed`);
    const grown = residentBytes(own.child.pid) - before;
    if (!sanitized(own.child.pid))
      assert.ok(grown < 96 * 1024 * 1024, `the server grew by ${Math.round(grown / 1048576)} MiB`);

    // The others end their messages and are answered.
    const outcomes = await Promise.all(
      clients.map((ws) => {
        if (ws.readyState === WebSocket.OPEN) ws.send('"}', { fin: true });
        return Promise.race([ws.next((m) => m.type === "auth.ok", 30000).then(() => "auth.ok"), ws.ended]);
      }),
    );
    const answered = outcomes.filter((outcome) => outcome === "auth.ok").length;
    assert.ok(answered >= 1, JSON.stringify(outcomes));
    assert.deepEqual(
      outcomes.filter((outcome) => outcome !== "auth.ok"),
      Array(8 - answered).fill(closeReason),
    );
    for (const ws of clients) ws.terminate();
  } finally {
    await stopCleanly(own);
  }
});

test("connections that leave the most of a message unfinished give way to the messages of others", async () => {
  const own = await ownServer();
  try {
    // Four span streams that each leave a message of almost 16 MiB unfinished and say nothing more:
    // together they hold what the server lets all unfinished messages hold.
    const part = Buffer.alloc(16 * 1024 * 1024 - 4096, "x");
    part.write(`{"type":"auth","token":"${KEY}","padding":"`);
    const hogs = [];
    for (let i = 0; i < 4; ++i) {
      const { ws, error } = await open(`ws://127.0.0.1:${own.ports[i % 2]}/spans/stream`);
      assert.ok(ws, error?.message);
      ws.ended = new Promise((done) => ws.on("close", (code, reason) => done(`${code} ${reason}`)));
      ws.send(part, { fin: false });
      while (ws.bufferedAmount > 0) await sleep(10);
      hogs.push(ws);
    }
    await sleep(1000);
    // A message of 1 MiB on each port still goes through, in its own connection's turn.
    for (const port of own.ports) {
      const { ws, error } = await open(`ws://127.0.0.1:${port}/v1/realtime`, { headers: AUTH });
      assert.ok(ws, error?.message);
      await ws.next((m) => m.type === "session.created");
      ws.send(JSON.stringify({ type: "no.such.type", padding: "y".repeat(1024 * 1024) }));
      const answer = await Promise.race([ws.next((m) => m.type === "error"), ws.closed.then((code) => ({ closed: code }))]);
      assert.match(answer.error?.message ?? JSON.stringify(answer), /^Unknown message type: no\.such\.type/, `port ${port}`);
      ws.close();
      await ws.closed;
    }
    // Those that gave way were told why.
    const ended = await Promise.all(hogs.map((ws) => Promise.race([ws.ended, sleep(5000).then(() => "open")])));
    const closed = ended.filter((end) => end !== "open");
    assert.ok(closed.length >= 1, JSON.stringify(ended));
    for (const end of closed) assert.equal(end, "1009 unfinished messages past the server's bound");
    for (const ws of hogs) ws.terminate();
  } finally {
    await stopCleanly(own);
  }
});

// A stream on each endpoint on each of the server's ports, each with the close it saw.
async function openStreams(ports) {
  const streams = [];
  for (const port of ports) {
    for (const path of ["/v1/realtime", "/logs/stream", "/spans/stream"]) {
      const { ws, error } = await open(`ws://127.0.0.1:${port}${path}`, { headers: AUTH });
      assert.ok(ws, `${path} on port ${port}: ${error?.message}`);
      ws.ended = new Promise((done) => ws.on("close", (code, reason) => done(`${code} ${reason}`)));
      streams.push({ where: `${path} on port ${port}`, ws });
    }
  }
  return streams;
}

async function assertClosedWith(streams, end) {
  for (const { where, ws } of streams) {
    const seen = await Promise.race([ws.ended, sleep(10000).then(() => "no close within 10 s")]);
    assert.equal(seen, end, where);
  }
}

test("moving the WebSocket port and stopping the server send every open stream a close frame first", async () => {
  const own = await ownServer();
  let reader;
  try {
    const moved = await openStreams(own.ports);
    const newPort = await freePort();
    const set = await fetch(`${own.baseURL}/internal/set`, {
      method: "POST",
      headers: { ...AUTH, "Content-Type": "application/json" },
      body: JSON.stringify({ websocket_port: newPort }),
    });
    assert.equal(set.status, 200, await set.text());
    await assertClosedWith(moved, "1012 server restarting");

    const health = await (await fetch(`${own.baseURL}/v1/health`, { headers: AUTH })).json();
    assert.equal(health.websocket_port, newPort);
    const stopped = await openStreams([newPort, own.ports[1]]);
    // A reader that takes nothing more and never answers the close frame.
    reader = net.connect({ port: newPort, host: "127.0.0.1" });
    await once(reader, "connect");
    reader.write(
      `GET /logs/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${Buffer.from("sixteen byte key").toString("base64")}\r\nSec-WebSocket-Version: 13\r\n` +
        `Authorization: Bearer ${KEY}\r\n\r\n`,
    );
    assert.match((await once(reader, "data"))[0].toString("latin1"), /^HTTP\/1\.1 101/);
    reader.pause();
    const started = performance.now();
    const stop = own.stop();
    await assertClosedWith(stopped, "1001 server shutting down");
    await stop;
    const ms = performance.now() - started;
    assert.ok(ms < 10000, `the stop took ${Math.round(ms)} ms`);
  } finally {
    reader?.destroy();
    await own.stop();
  }
  assert.equal(own.child.signalCode, null, "SIGTERM did not end the server: it was killed");
  assert.equal(own.child.exitCode, 0);
});
