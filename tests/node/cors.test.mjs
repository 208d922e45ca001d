// Cross-origin answers of the real nimbarid. A page on an allowed origin reads
// every answer, the refusals the front gives before any route included (a
// browser shows a refusal without the echo as a network error), and its
// preflight allows the headers the official clients send from a browser.
// The authentication page says what a start without keys still guards.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";

import { startNimbarid, importClient } from "./harness.mjs";

const ORIGIN = "http://localhost:5173";
const FOREIGN = "http://evil.example";
const FIXED_HEADERS =
  "Content-Type, Authorization, X-Client-Session-Id, X-Account-Session-Id, mcp-protocol-version, traceparent, " +
  "Mcp-Session-Id";

let server;
let host;

before(async () => {
  server = await startNimbarid();
  host = new URL(server.baseURL).host;
});

after(async () => {
  await server?.stop();
});

// `head` sent as is on a connection of its own, which the server ends; the
// answer's status, fields (lower-case names) and body.
function exchange(head) {
  const { port } = new URL(server.baseURL);
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port: Number(port), host: "127.0.0.1" });
    const chunks = [];
    socket.setTimeout(60000, () => socket.destroy(new Error("no answer within 60 s")));
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("error", reject);
    socket.on("close", () => {
      const text = Buffer.concat(chunks).toString("latin1");
      const end = text.indexOf("\r\n\r\n");
      const [line, ...fields] = text.slice(0, end).split("\r\n");
      const headers = {};
      for (const field of fields) {
        const colon = field.indexOf(":");
        headers[field.slice(0, colon).toLowerCase()] = field.slice(colon + 1).trim();
      }
      resolve({ status: Number(line.split(" ")[1]), headers, body: text.slice(end + 4) });
    });
    socket.write(head, "latin1");
  });
}

test("the front's own refusals carry the CORS headers, an allowed origin's echo included", async () => {
  const request = (line, fields, origin = ORIGIN) =>
    `${line} HTTP/1.1\r\nHost: ${host}\r\nOrigin: ${origin}\r\n${fields}Connection: close\r\n\r\n`;
  const json = "Content-Type: application/json\r\n";
  const cases = [
    {
      why: "a Content-Length above the body limit",
      head: request("POST /v1/chat/completions", `${json}Content-Length: 99999999999\r\n`),
      status: 413,
    },
    {
      why: "a chunk size above the body limit",
      head: request("POST /v1/chat/completions", `${json}Transfer-Encoding: chunked\r\n`) + "FFFFFFFFFF\r\nxx",
      status: 413,
    },
    {
      why: "Content-Length with Transfer-Encoding",
      head: request("POST /v1/chat/completions", `${json}Content-Length: 5\r\nTransfer-Encoding: chunked\r\n`),
      status: 400,
    },
    { why: "a NUL byte in the path", head: request("GET /v1/models%00x", ""), status: 400 },
    { why: "a second Host", head: request("GET /v1/models", `Host: ${host}\r\n`), status: 400 },
    {
      why: "a field line longer than the library reads",
      head: request("GET /v1/models", `X-Pad: ${"p".repeat(9000)}\r\n`),
      status: 400,
    },
    {
      why: "a body that never comes",
      head: request("POST /v1/chat/completions", `${json}Content-Length: 10\r\n`),
      status: 408,
    },
    {
      why: "a body above the limit from a foreign origin",
      head: request("POST /v1/chat/completions", `${json}Content-Length: 99999999999\r\n`, FOREIGN),
      status: 413,
      echo: false,
    },
  ];
  // At once: the body that never comes is waited for twenty seconds.
  const answers = await Promise.all(cases.map(({ head }) => exchange(head)));
  for (const [i, { why, status, echo = true }] of cases.entries()) {
    const { status: got, headers, body } = answers[i];
    assert.equal(got, status, `${why}: ${body}`);
    assert.equal(headers["access-control-allow-origin"], echo ? ORIGIN : undefined, why);
    assert.match(headers.vary ?? "", /\bOrigin\b/, why);
    assert.equal(headers["access-control-allow-methods"], "GET, POST, PUT, DELETE, OPTIONS", why);
    assert.equal(headers["access-control-allow-headers"], FIXED_HEADERS, why);
    assert.ok(JSON.parse(body).error, `${why}: ${body}`);
  }
});

// The names of the headers each official client sends from a browser, as a
// browser asks for them in a preflight: lower-case, sorted, without those
// the browser sets itself or that need no permission.
async function browserClientHeaders() {
  const { default: OpenAI } = await importClient("openai");
  const { default: Anthropic } = await importClient("@anthropic-ai/sdk");
  const own = new Set(["accept", "accept-encoding", "accept-language", "connection", "content-length", "host"]);
  own.add("sec-fetch-mode").add("user-agent");
  let sent;
  const capture = http.createServer((req, res) => {
    sent = Object.keys(req.headers).filter((name) => !own.has(name));
    res.writeHead(200, { "Content-Type": "application/json" }).end("{}");
  });
  await new Promise((resolve) => capture.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${capture.address().port}`;
  const clients = {
    openai: () =>
      new OpenAI({ baseURL: `${base}/v1`, apiKey: "K", dangerouslyAllowBrowser: true, maxRetries: 0 }).models.list(),
    anthropic: () =>
      new Anthropic({ baseURL: base, apiKey: "K", dangerouslyAllowBrowser: true, maxRetries: 0 }).messages.create({
        model: "m",
        max_tokens: 1,
        messages: [{ role: "user", content: "x" }],
      }),
  };
  const asked = {};
  try {
    for (const [name, call] of Object.entries(clients)) {
      sent = undefined;
      await call().catch(() => {});
      assert.ok(sent, `${name} sent nothing`);
      asked[name] = sent.sort().join(",");
    }
  } finally {
    capture.close();
  }
  return asked;
}

test("a preflight allows what the official browser clients send, and what else it asks for", async () => {
  const sdk = await browserClientHeaders();
  assert.match(sdk.openai, /x-stainless-/);
  assert.match(sdk.anthropic, /anthropic-dangerous-direct-browser-access/);
  const preflight = (origin, asked) =>
    exchange(
      `OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: ${host}\r\nOrigin: ${origin}\r\n` +
        "Access-Control-Request-Method: POST\r\n" +
        (asked === undefined ? "" : `Access-Control-Request-Headers: ${asked}\r\n`) +
        "Connection: close\r\n\r\n",
    );
  const cases = [
    { why: "the OpenAI client", asked: sdk.openai },
    { why: "the Anthropic client", asked: sdk.anthropic },
    { why: "an Anthropic-style client's key", asked: "anthropic-beta,anthropic-version,x-api-key" },
    { why: "nothing asked", asked: undefined, allowed: FIXED_HEADERS },
    { why: "listed names, in any case", asked: "authorization,CONTENT-TYPE", allowed: FIXED_HEADERS },
    {
      why: "a name that is no field name among others",
      asked: "x-one, bad name ,x-two",
      allowed: `${FIXED_HEADERS}, x-one, x-two`,
    },
  ];
  for (const { why, asked, allowed } of cases) {
    const { status, headers } = await preflight(ORIGIN, asked);
    assert.equal(status, 204, why);
    assert.equal(headers["access-control-allow-origin"], ORIGIN, why);
    const names = headers["access-control-allow-headers"].split(",").map((name) => name.trim().toLowerCase());
    assert.ok(headers["access-control-allow-headers"].startsWith(FIXED_HEADERS), why);
    for (const name of asked?.split(",") ?? []) {
      if (!/\s/.test(name.trim())) assert.ok(names.includes(name.trim().toLowerCase()), `${why}: ${name} refused`);
    }
    if (allowed) assert.equal(headers["access-control-allow-headers"], allowed, why);
  }
  const foreign = await preflight(FOREIGN, "x-api-key");
  assert.equal(foreign.status, 403);
  assert.equal(foreign.headers["access-control-allow-origin"], undefined);
  assert.equal(foreign.headers["access-control-allow-headers"], FIXED_HEADERS);
});

test("the authentication page says what a start without keys still guards", async () => {
  const response = await fetch(`${server.baseURL}/v1/docs/authentication`);
  assert.equal(response.status, 200);
  const page = (await response.text()).replace(/\s+/g, " ");
  assert.doesNotMatch(page, /nothing is guarded/);
  assert.match(page, /`\/internal\/` paths answer only clients on this machine/);
  assert.match(page, /by an address or one of its own names/);
  assert.match(page, /only `NIMBARI_ADMIN_API_KEY` set, the log and span streams/);
});
