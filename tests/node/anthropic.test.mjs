// The official Anthropic client, unchanged, against nimbarid's /v1/messages:
// a tiny model on the real llama-server (plain, streamed, unknown model), the
// scripted backend child standing in for llama-server for tool calls (a tiny
// random model cannot call tools on purpose), and a loopback provider of the
// Anthropic wire format that the route relays to.

import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";

import { startNimbarid, scriptedChild, CHAT_MODEL, importClient } from "./harness.mjs";

const { default: Anthropic } = await importClient("@anthropic-ai/sdk");

const client = (server) => new Anthropic({ baseURL: server.baseURL, apiKey: "test-key", maxRetries: 0 });
const question = [{ role: "user", content: "Say hello." }];

describe("a tiny model on llama-server", () => {
  let server;
  before(async () => {
    server = await startNimbarid();
  });
  after(async () => server?.stop());

  test("messages.create answers with text, a stop reason, usage and the requested model", async () => {
    const reply = await client(server).messages.create({ model: CHAT_MODEL, max_tokens: 8, messages: question });
    assert.equal(reply.type, "message");
    assert.equal(reply.role, "assistant");
    assert.equal(reply.model, CHAT_MODEL);
    assert.match(reply.id, /^(msg_|chatcmpl)/);
    assert.equal(reply.content.length, 1);
    assert.equal(reply.content[0].type, "text");
    assert.equal(typeof reply.content[0].text, "string");
    assert.ok(["end_turn", "max_tokens"].includes(reply.stop_reason), reply.stop_reason);
    assert.equal(reply.stop_sequence, null);
    assert.ok(reply.usage.input_tokens > 0, JSON.stringify(reply.usage));
    assert.ok(reply.usage.output_tokens > 0 && reply.usage.output_tokens <= 8, JSON.stringify(reply.usage));
  });

  test("messages.stream gives the event sequence and a final message of the streamed text", async () => {
    const stream = client(server).messages.stream({ model: CHAT_MODEL, max_tokens: 8, messages: question });
    const events = [];
    let text = "";
    for await (const event of stream) {
      events.push(event.type);
      if (event.type === "content_block_delta") text += event.delta.text;
    }
    const message = await stream.finalMessage();
    assert.equal(events[0], "message_start");
    assert.equal(events[1], "content_block_start");
    assert.deepEqual(events.slice(-3), ["content_block_stop", "message_delta", "message_stop"]);
    assert.ok(events.slice(2, -3).every((type) => type === "content_block_delta"), events.join(","));
    assert.equal(message.model, CHAT_MODEL);
    assert.equal(message.content.length, 1);
    assert.equal(message.content[0].text, text);
    assert.ok(["end_turn", "max_tokens"].includes(message.stop_reason), message.stop_reason);
  });

  test("a model that does not exist is the SDK's NotFoundError", async () => {
    await assert.rejects(
      client(server).messages.create({ model: "no-such-model", max_tokens: 8, messages: question }),
      (error) => {
        assert.ok(error instanceof Anthropic.NotFoundError, error.constructor.name);
        assert.equal(error.status, 404);
        assert.equal(error.error.error.type, "not_found_error");
        assert.equal(error.error.error.message, "model 'no-such-model' not found, try pulling it first");
        return true;
      },
    );
  });

  test("dropped blocks keep the warnings header within 4 KiB, the body listing every one", async () => {
    const dropped = (type) => `Ignored unsupported message content block type: ${type}`;
    const long = "y".repeat(20000);
    // Joined, each list makes a header past the 16 KiB that Node's fetch accepts. The header's warnings
    // before the count of the rest: whole ones while they fit, or the first one cut.
    const cases = [
      [Array.from({ length: 40 }, (_, i) => `${"x".repeat(500)}${i}`), (types, n) => types.slice(0, n).map(dropped)],
      [[long, "z"], () => [`${dropped(long).slice(0, 4032)}... (${dropped(long).length} bytes)`]],
    ];
    for (const [types, shownOf] of cases) {
      const content = [{ type: "text", text: "Say hello." }, ...types.map((type) => ({ type }))];
      const request = { model: CHAT_MODEL, max_tokens: 4, messages: [{ role: "user", content }] };
      const plain = await client(server).messages.create(request).withResponse();
      const streamed = await client(server).messages.stream(request).withResponse();
      for (const { response } of [plain, streamed]) {
        const header = response.headers.get("x-nimbari-warning");
        assert.ok(header.length <= 4096, `${header.length} bytes`);
        const shown = header.split(" | ");
        assert.equal(shown.at(-1), `and ${types.length - (shown.length - 1)} more`);
        assert.deepEqual(shown.slice(0, -1), shownOf(types, shown.length - 1));
      }
      assert.deepEqual(plain.data.warnings, types.map(dropped));
    }
  });

  test("a streamed message reports the child's real token counts, as the plain answer does", async () => {
    const request = { model: CHAT_MODEL, max_tokens: 8, temperature: 0, messages: question };
    const plain = await client(server).messages.create(request);
    const streamed = await client(server).messages.stream(request).finalMessage();
    assert.ok(plain.usage.input_tokens > 0 && plain.usage.output_tokens > 0, JSON.stringify(plain.usage));
    assert.equal(streamed.usage.input_tokens, plain.usage.input_tokens);
    assert.equal(streamed.usage.output_tokens, plain.usage.output_tokens);
  });

  test("max_tokens below 1 or beyond 32 bits and a message without role are the SDK's BadRequestError", async () => {
    const cases = [
      ...[-1, 0, 4294967312].map((value) => [{ model: CHAT_MODEL, max_tokens: value, messages: question }, /max_tokens/]),
      [{ model: CHAT_MODEL, max_tokens: 8, messages: [{ content: "Hi" }] }, /messages\[0\]/],
    ];
    // With a time-out of its own the SDK sends a max_tokens that it would expect to run for hours.
    const anthropic = new Anthropic({ baseURL: server.baseURL, apiKey: "test-key", maxRetries: 0, timeout: 60000 });
    for (const [request, pattern] of cases) {
      await assert.rejects(anthropic.messages.create(request), (error) => {
        assert.ok(error instanceof Anthropic.BadRequestError, `${JSON.stringify(request)}: ${error}`);
        assert.equal(error.error.error.type, "invalid_request_error");
        assert.match(error.error.error.message, pattern);
        return true;
      });
    }
  });
});

describe("with NIMBARI_API_KEY set", () => {
  let server;
  before(async () => {
    server = await startNimbarid({ env: { NIMBARI_API_KEY: "sk-local" } });
  });
  after(async () => server?.stop());
  const keyed = (apiKey) => new Anthropic({ baseURL: server.baseURL, apiKey, maxRetries: 0 });

  // This SDK sends its key as a bearer token; other clients of the wire format send x-api-key.
  test("the key is accepted in x-api-key as in the bearer token, and a wrong one is 401", async () => {
    const reply = await keyed("sk-local").messages.create({ model: CHAT_MODEL, max_tokens: 4, messages: question });
    assert.equal(reply.type, "message");
    await assert.rejects(
      keyed("sk-wrong").messages.create({ model: CHAT_MODEL, max_tokens: 4, messages: question }),
      (error) => {
        assert.ok(error instanceof Anthropic.AuthenticationError, String(error));
        return true;
      },
    );
    for (const [key, status] of [["sk-local", 200], ["sk-wrong", 401]]) {
      const answer = await fetch(`${server.baseURL}/v1/messages`, {
        method: "POST",
        headers: { "content-type": "application/json", "x-api-key": key, "anthropic-version": "2023-06-01" },
        body: JSON.stringify({ model: CHAT_MODEL, max_tokens: 4, messages: question }),
      });
      assert.equal(answer.status, status, await answer.text());
    }
  });

  // Refused before its body is read, the request's connection closes after the
  // answer; an answer that promised keep-alive had the client's next request
  // sent into that close ("fetch failed", other side closed).
  test("a refused request's answer says that its connection closes", async () => {
    const body = JSON.stringify({ model: CHAT_MODEL, max_tokens: 4, messages: question });
    const socket = net.connect({ port: Number(new URL(server.baseURL).port), host: "127.0.0.1" });
    let reply = "";
    const ended = new Promise((resolve, reject) => {
      socket.on("data", (data) => (reply += data));
      socket.on("end", resolve);
      socket.on("error", reject);
    });
    socket.write(
      `POST /v1/messages HTTP/1.1\r\nHost: x\r\nx-api-key: sk-wrong\r\ncontent-type: application/json\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
    );
    await ended;
    socket.destroy();
    const head = reply.slice(0, reply.indexOf("\r\n\r\n") + 2);
    assert.match(head, /^HTTP\/1\.1 401 /, head);
    assert.match(head, /\r\nConnection: close\r\n/i, head);
    assert.doesNotMatch(head, /Keep-Alive/i, head);
  });
});

describe("tool calls through the scripted backend child", () => {
  let server;
  before(async () => {
    server = await startNimbarid({ env: scriptedChild({ mode: "tools", arguments: { city: "Paris" } }) });
  });
  after(async () => server?.stop());

  const tools = [
    {
      name: "get_weather",
      description: "The weather of a city",
      input_schema: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
    },
  ];

  test("a tool_use block comes out and the tool_result reaches the backend after the call", async () => {
    const anthropic = client(server);
    const asked = [{ role: "user", content: "Weather in Paris?" }];
    const call = await anthropic.messages.create({ model: CHAT_MODEL, max_tokens: 64, tools, messages: asked });
    assert.equal(call.stop_reason, "tool_use");
    const toolUse = call.content.find((block) => block.type === "tool_use");
    assert.ok(toolUse, JSON.stringify(call.content));
    assert.equal(toolUse.name, "get_weather");
    assert.deepEqual(toolUse.input, { city: "Paris" });

    const answered = await anthropic.messages.create({
      model: CHAT_MODEL,
      max_tokens: 64,
      tools,
      messages: [
        ...asked,
        { role: "assistant", content: call.content },
        {
          role: "user",
          content: [
            { type: "tool_result", tool_use_id: toolUse.id, content: "sunny, 21 C" },
            { type: "text", text: "Thanks. Shorts?" },
          ],
        },
      ],
    });
    assert.equal(answered.stop_reason, "end_turn");
    const received = JSON.parse(answered.content[0].text);
    assert.deepEqual(
      received.map((message) => message.role),
      ["user", "assistant", "tool", "user"],
    );
    assert.equal(received[1].tool_calls[0].id, toolUse.id);
    assert.equal(received[1].tool_calls[0].function.name, "get_weather");
    assert.deepEqual(JSON.parse(received[1].tool_calls[0].function.arguments), { city: "Paris" });
    assert.equal(received[2].tool_call_id, toolUse.id);
    assert.equal(received[2].content, "sunny, 21 C");
    assert.equal(received[3].content, "Thanks. Shorts?");
  });

  test("a streamed tool call arrives as a tool_use block with its input", async () => {
    const stream = client(server).messages.stream({
      model: CHAT_MODEL,
      max_tokens: 64,
      tools,
      messages: [{ role: "user", content: "Weather in Paris?" }],
    });
    const message = await stream.finalMessage();
    assert.equal(message.stop_reason, "tool_use");
    assert.equal(message.content.length, 1);
    assert.equal(message.content[0].type, "tool_use");
    assert.equal(message.content[0].name, "get_weather");
    assert.deepEqual(message.content[0].input, { city: "Paris" });
  });
});

describe("a loopback provider of the Anthropic wire format", () => {
  let provider;
  let server;
  const seen = [];
  const upstream = "claude-upstream";

  before(async () => {
    provider = http.createServer((req, res) => {
      if (req.method === "GET") {
        // The model list nimbarid asks for when it discovers the provider's models.
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ data: [], has_more: false }));
        return;
      }
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        const request = JSON.parse(body);
        seen.push({ url: req.url, headers: req.headers, body: request });
        const message = {
          id: "msg_relayed",
          type: "message",
          role: "assistant",
          model: request.model,
          content: [{ type: "text", text: "relayed" }],
          stop_reason: "end_turn",
          stop_sequence: null,
          usage: { input_tokens: 3, output_tokens: 1 },
        };
        if (!request.stream) {
          res.writeHead(200, { "content-type": "application/json", "request-id": "req_loop" });
          res.end(JSON.stringify(message));
          return;
        }
        res.writeHead(200, { "content-type": "text/event-stream" });
        const event = (name, data) => res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
        event("message_start", { type: "message_start", message: { ...message, content: [], stop_reason: null } });
        event("ping", { type: "ping" });
        event("content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } });
        event("content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "relayed" } });
        event("content_block_stop", { type: "content_block_stop", index: 0 });
        event("message_delta", { type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 1 } });
        event("message_stop", { type: "message_stop" });
        res.end();
      });
    });
    await new Promise((resolve) => provider.listen(0, "127.0.0.1", resolve));
    const base = `http://127.0.0.1:${provider.address().port}/v1`;
    server = await startNimbarid({
      config: {
        cloud_providers: [
          { name: "loop", base_url: base, wire_format: "anthropic", allow_insecure_http: true, auth_header_name: "x-api-key", auth_header_prefix: "" },
        ],
      },
      env: { NIMBARI_LOOP_API_KEY: "sk-loop" },
      userModels: { "loop-claude": { recipe: "cloud", cloud_provider: "loop", checkpoint: upstream } },
    });
  });
  after(async () => {
    await server?.stop();
    provider?.close();
  });

  test("messages.create is relayed unconverted with the provider's key and model id", async () => {
    const reply = await client(server).messages.create({
      model: "user.loop-claude",
      max_tokens: 16,
      metadata: { user_id: "u-1" },
      messages: question,
    });
    assert.equal(reply.id, "msg_relayed");
    assert.equal(reply.content[0].text, "relayed");
    const request = seen.at(-1);
    assert.equal(request.url, "/v1/messages");
    assert.equal(request.body.model, upstream);
    assert.deepEqual(request.body.metadata, { user_id: "u-1" });
    assert.equal(request.headers["x-api-key"], "sk-loop");
    assert.ok(request.headers["anthropic-version"], JSON.stringify(request.headers));
  });

  test("messages.stream passes the provider's events through", async () => {
    const stream = client(server).messages.stream({ model: "user.loop-claude", max_tokens: 16, messages: question });
    const message = await stream.finalMessage();
    assert.equal(message.id, "msg_relayed");
    assert.equal(message.content[0].text, "relayed");
    assert.equal(seen.at(-1).body.stream, true);
  });
});
