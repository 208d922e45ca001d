// Large chat and Responses bodies for a loaded llama.cpp model go on to its
// child unchanged, against the real nimbarid with the scripted backend standing in for
// llama-server (its JSON answer echoes the body as it came, "body_text"): the
// child gets the very bytes the client sent, whatever their framing, one
// request per chat; a body the route refuses gets the route's error and the
// child no request; and a client that dies mid-body leaves the child no
// request either, nor a connection: a body is read whole before it goes on.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";

import { startNimbarid, connectionSocketsTo, scriptedChild, sleep, CHAT_MODEL } from "./harness.mjs";

// A chat body of exactly `size` bytes, the model first and spaced as no
// serialiser writes it, one long message holding escapes and non-ASCII text;
// with `list` "input" for "messages", the same as a Responses body.
function chatBody(size, tail = ',  "max_tokens": 4 , "seed" :1}', list = "messages") {
  const head = `{"model": "${CHAT_MODEL}",\n  "${list}": [ {"role": "user", "content": "`;
  const close = '"}]';
  const filler = 'a \\"quoted\\" word\\n é ';
  const room = size - Buffer.byteLength(head + close + tail);
  let content = filler.repeat(Math.floor(room / Buffer.byteLength(filler)));
  content += "x".repeat(room - Buffer.byteLength(content));
  return Buffer.from(head + content + close + tail);
}

// Posts `body` to the chat route (or `path`): with its length, or chunked in pieces of `piece` bytes.
function postChat(server, body, { chunked = false, piece = 65537, path = "/v1/chat/completions" } = {}) {
  const url = new URL(server.baseURL);
  return new Promise((resolve, reject) => {
    const headers = { "Content-Type": "application/json" };
    if (!chunked) headers["Content-Length"] = body.length;
    const request = http.request(
      { host: url.hostname, port: url.port, path, method: "POST", headers },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => resolve({ status: response.statusCode, text }));
      },
    );
    request.on("error", reject);
    if (!chunked) return request.end(body);
    for (let at = 0; at < body.length; at += piece) request.write(body.subarray(at, at + piece));
    request.end();
  });
}

async function childRequests(child, path = "/v1/chat/completions") {
  const response = await fetch(`http://127.0.0.1:${child.port}/control/requests`);
  return (await response.json()).filter((request) => request.path === path).length;
}

describe("chat bodies forwarded as they arrive", () => {
  let server;
  let child;
  before(async () => {
    server = await startNimbarid({ env: scriptedChild() });
    const first = await postChat(server, Buffer.from(JSON.stringify({ model: CHAT_MODEL, messages: [{ role: "user", content: "hi" }] })));
    assert.equal(first.status, 200, first.text);
    child = server.children().find((c) => c.port > 0);
    assert.ok(child, "the chat model's child runs");
  });
  after(async () => server?.stop());

  test("reach the child byte for byte, with a length or chunked, around the buffers' sizes", async () => {
    const KiB = 1024;
    const sizes = [256 * KiB, 256 * KiB + 1, 320 * KiB - 1, 1024 * KiB + 1, 3 * 1024 * KiB + 7];
    for (const size of sizes) {
      for (const chunked of [false, true]) {
        const body = chatBody(size);
        const before = await childRequests(child);
        const answer = await postChat(server, body, { chunked });
        const what = `${size} bytes${chunked ? ", chunked" : ""}`;
        assert.equal(answer.status, 200, `${what}: ${answer.text.slice(0, 300)}`);
        const echoed = JSON.parse(answer.text).body_text;
        assert.equal(echoed.length, body.toString().length, `${what}: the child got ${echoed.length} characters`);
        assert.ok(echoed === body.toString(), `${what}: the child got other bytes`);
        assert.equal(await childRequests(child), before + 1, `${what}: one request reached the child`);
      }
    }
  });

  test("a streamed chat's body reaches the child byte for byte too", async () => {
    const body = chatBody(512 * 1024, ', "stream": true, "script": {"echo": true}}');
    const answer = await postChat(server, body);
    assert.equal(answer.status, 200, answer.text.slice(0, 300));
    const first = answer.text.split("\n").find((line) => line.startsWith("data: {"));
    assert.ok(first, answer.text.slice(0, 300));
    assert.ok(JSON.parse(first.slice(6)).body_text === body.toString(), "the child got other bytes");
  });

  test("the route still refuses a malformed or invalid body, and the child gets none", async () => {
    const cases = [
      { why: "a body cut before its end", body: chatBody(512 * 1024).subarray(0, 512 * 1024 - 1), message: /Invalid JSON/ },
      { why: "an argument of the wrong type last", body: chatBody(512 * 1024, ', "stream": "yes"}'), message: /stream/ },
    ];
    for (const { why, body, message } of cases) {
      const before = await childRequests(child);
      const answer = await postChat(server, body);
      assert.equal(answer.status, 400, `${why}: ${answer.text.slice(0, 300)}`);
      assert.match(JSON.parse(answer.text).error.message, message, why);
      assert.equal(await childRequests(child), before, `${why}: the child got a request`);
    }
  });

  test("a Responses body reaches the child byte for byte, and a bad one still gets its error", async () => {
    const path = "/v1/responses";
    const cases = [
      { why: "with a length", body: chatBody(1024 * 1024 + 1, ', "temperature" : 0.5}', "input"), status: 200 },
      { why: "chunked", body: chatBody(300 * 1024, ', "temperature" : 0.5}', "input"), chunked: true, status: 200 },
      { why: "streamed", body: chatBody(512 * 1024, ', "stream": true, "script": {"echo": true}}', "input"), status: 200 },
      { why: "cut before its end", body: chatBody(512 * 1024, "}", "input").subarray(0, 512 * 1024 - 1), status: 400, message: /Invalid JSON/ },
      { why: "with an argument of the wrong type last", body: chatBody(512 * 1024, ', "stream": "yes"}', "input"), status: 400, message: /stream/ },
      { why: "without its input", body: chatBody(512 * 1024, "}", "messages"), status: 400, message: /input/ },
    ];
    for (const { why, body, chunked, status, message } of cases) {
      const before = await childRequests(child, path);
      const answer = await postChat(server, body, { chunked, path });
      assert.equal(answer.status, status, `${why}: ${answer.text.slice(0, 300)}`);
      if (message) {
        assert.match(JSON.parse(answer.text).error.message, message, why);
        assert.equal(await childRequests(child, path), before, `${why}: the child got a request`);
        continue;
      }
      const first = answer.text.startsWith("{") ? answer.text : answer.text.split("\n").find((line) => line.startsWith("data: {"))?.slice(6);
      assert.ok(first, `${why}: ${answer.text.slice(0, 300)}`);
      assert.ok(JSON.parse(first).body_text === body.toString(), `${why}: the child got other bytes`);
      assert.equal(await childRequests(child, path), before + 1, `${why}: one request reached the child`);
    }
  });

  test("a client that dies mid-body leaves the child no request", async () => {
    const before = await childRequests(child);
    // A kept connection the child closes meanwhile would hide the new one from a count.
    const kept = connectionSocketsTo(server.child.pid, child.port);
    const forwarded = () => [...connectionSocketsTo(server.child.pid, child.port)].filter((socket) => !kept.has(socket));
    const body = chatBody(2 * 1024 * 1024);
    const url = new URL(server.baseURL);
    const socket = net.connect(Number(url.port), url.hostname);
    await new Promise((resolve) => socket.on("connect", resolve));
    socket.write(
      `POST /v1/chat/completions HTTP/1.1\r\nHost: ${url.host}\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${body.length}\r\n\r\n`,
    );
    // The half that came in waits in the server, which closes when the client goes.
    await new Promise((resolve) => socket.write(body.subarray(0, body.length / 2), resolve));
    const closed = new Promise((resolve) => socket.on("close", resolve));
    await sleep(200);
    socket.destroy();
    await closed;
    await sleep(200);
    assert.deepEqual(forwarded(), [], "the child got a connection for the half body");
    assert.equal(await childRequests(child), before, "the child got the half request");
    const next = await postChat(server, chatBody(300 * 1024));
    assert.equal(next.status, 200, next.text.slice(0, 300));
    assert.equal(await childRequests(child), before + 1);
  });
});
