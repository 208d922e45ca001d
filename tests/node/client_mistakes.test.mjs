// Requests that are the client's mistake, against the real nimbarid and
// llama-server: each is answered with a 4xx and a message of the route's own
// error format, never a 500, a JSON library's text or the child's raw answer,
// and a well-formed request still works afterwards. The log tells each such
// mistake, and a client closing its own stream, once, as information, under
// the path the client used; a failed load's error is told once, as an error.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startNimbarid, sleep, CHAT_MODEL, EMBED_MODEL, postJson } from "./harness.mjs";

const BROKEN_MODEL = "tiny-broken";

let server;

before(async () => {
  server = await startNimbarid({ brokenModels: [BROKEN_MODEL] });
});

after(async () => {
  await server?.stop();
});

const post = (route, body) => postJson(server.baseURL, route, body);

const user = [{ role: "user", content: "Hello" }];
// Far more tokens than the chat model's context (256, the least llama-server
// runs with), and for the embedding model more than one batch of its 4096.
const longText = "the quick brown fox jumps over the lazy dog ".repeat(200);
const longerText = longText.repeat(3);

// An image to the chat model, which has no projector: in llama-server's words,
// which it answers with a 500.
const pngURL = "data:image/png;base64,iVBORw0KGgo=";
const noImages = /^image input is not supported/;

// path, body, status, a pattern the message must match.
const cases = [
  ["/api/chat", { model: CHAT_MODEL, messages: [5] }, 400, /messages/],
  ["/api/chat", { model: CHAT_MODEL, messages: [{ role: 5, content: "Hello" }] }, 400, /role/],
  ["/api/chat", { model: CHAT_MODEL, messages: user, options: { num_predict: -5 } }, 400, /num_predict/],
  // Past 32 bits, not read as what is left of it.
  ["/api/chat", { model: CHAT_MODEL, messages: user, options: { num_predict: 4294967301 } }, 400, /num_predict/],
  ["/api/generate", { model: CHAT_MODEL, prompt: "Hi", options: { num_predict: 2147483648 } }, 400, /num_predict/],
  ["/api/chat", { model: CHAT_MODEL, messages: user, options: { temperature: "hot" } }, 400, /temperature/],
  ["/api/chat", { model: CHAT_MODEL, messages: user, temperature: "hot" }, 400, /temperature/],
  ["/api/chat", { model: CHAT_MODEL, messages: [{ role: "user", content: longText }], stream: false }, 400, /context/],
  ["/api/generate", { model: CHAT_MODEL, prompt: 7 }, 400, /prompt/],
  ["/api/generate", { model: CHAT_MODEL, prompt: "Hi", options: { seed: "x" } }, 400, /seed/],
  ["/api/generate", { model: CHAT_MODEL, prompt: longText, stream: false }, 400, /context/],
  ["/api/embed", { model: EMBED_MODEL, input: [null] }, 400, /input/],
  ["/api/embed", { model: CHAT_MODEL, input: "one" }, 400, /embedding/],
  ["/api/embed", { model: EMBED_MODEL, input: ["short", longerText] }, 400, /input 2 is \d+ tokens, more than the model's context of 4096/],
  ["/api/embeddings", { model: CHAT_MODEL, prompt: "one" }, 400, /embedding/],
  // Refused before the load; in llama-server's words it was "Start it with `--embeddings`".
  ["/v1/embeddings", { model: CHAT_MODEL, input: "one" }, 400, /^Model '(extra\.)?tiny-chat' is not an embedding model/],
  // Parts of the request llama-server would fail on as its own error, a 500.
  ["/v1/chat/completions", { model: CHAT_MODEL, messages: [{ role: "user", content: [{ type: "text", text: 5 }] }] }, 400, /'messages\[0\]\.content\[0\]\.text': expected string/],
  ["/v1/chat/completions", { model: CHAT_MODEL, messages: [{ role: "assistant", tool_calls: [5] }] }, 400, /'messages\[0\]\.tool_calls\[0\]': expected object/],
  ["/v1/chat/completions", { model: CHAT_MODEL, messages: user, tools: [5] }, 400, /'tools\[0\]': expected object/],
  ["/v1/chat/completions", { model: CHAT_MODEL, messages: user, tools: [{ type: "function", function: { parameters: {} } }] }, 400, /'tools\[0\]\.function': expected object with 'name'/],
  ["/v1/chat/completions", { model: CHAT_MODEL, messages: user, tools: [{ type: "function", function: { name: "f", parameters: 5 } }] }, 400, /'tools\[0\]\.function\.parameters': expected object/],
  ["/v1/chat/completions", { model: CHAT_MODEL, messages: [{ role: "user", content: "Hello", name: 5 }] }, 400, /'messages\[0\]\.name': expected string/],
  // A tool of a type the schema cannot know is not llama-server's: its words, as the client's error.
  ["/v1/chat/completions", { model: CHAT_MODEL, messages: user, tools: [{ type: "bogus" }] }, 400, /^Failed to parse tools: Unsupported tool type/],
  ["/api/chat", { model: CHAT_MODEL, messages: user, tools: [5], stream: false }, 400, /'tools\[0\]': expected object/],
  ["/api/chat", { model: CHAT_MODEL, messages: [{ role: "assistant", content: "", tool_calls: [{ function: { name: 5, arguments: {} } }] }], stream: false }, 400, /'messages\[0\]\.tool_calls\[0\]\.function\.name': expected string/],
  ["/v1/messages", { model: CHAT_MODEL, max_tokens: 8, messages: [{ role: "assistant", content: [{ type: "tool_use", id: "a", name: 5, input: {} }] }] }, 400, /'messages\[0\]\.content\[0\]\.name': expected string/],
  ["/v1/messages", { model: CHAT_MODEL, max_tokens: 8, messages: [{ role: "user", content: [{ type: "tool_result", tool_use_id: 5, content: "x" }] }] }, 400, /'messages\[0\]\.content\[0\]\.tool_use_id': expected string/],
  ["/v1/responses", { model: CHAT_MODEL, input: [{ role: "user", content: [{ type: "input_text", text: 5 }] }] }, 400, /'input\[0\]\.content\[0\]\.text': expected string/],
  ["/v1/chat/completions", { model: CHAT_MODEL, messages: [{ role: "user", content: [{ type: "image_url", image_url: { url: pngURL } }] }] }, 400, noImages],
  ["/v1/responses", { model: CHAT_MODEL, input: [{ role: "user", content: [{ type: "input_image", image_url: pngURL }] }] }, 400, noImages],
  ["/v1/messages", { model: CHAT_MODEL, max_tokens: 8, messages: [{ role: "user", content: [{ type: "image", source: { type: "base64", media_type: "image/png", data: "iVBORw0KGgo=" } }] }] }, 400, noImages],
  ["/v1/install", { recipe: "no-such-recipe", backend: "cpu" }, 400, /no-such-recipe/],
  ["/v1/install/dry-run", { recipe: "no-such-recipe", backend: "cpu" }, 400, /no-such-recipe/],
  ["/v1/uninstall", { recipe: "no-such-recipe", backend: "cpu" }, 400, /no-such-recipe/],
  ["/v1/unload", { model_name: "" }, 400, /model_name/],
];

test("client mistakes are answered 4xx in the route's own words", async () => {
  assert.equal((await post("/v1/load", { model_name: CHAT_MODEL, ctx_size: 256 })).status, 200);
  assert.equal((await post("/v1/load", { model_name: EMBED_MODEL })).status, 200);
  for (const [path, body, status, pattern] of cases) {
    const what = `${path} ${JSON.stringify(body).slice(0, 120)}`;
    const answer = await post(path, body);
    assert.equal(answer.status, status, `${what}: ${answer.text.slice(0, 300)}`);
    assert.ok(answer.json, `${what}: not JSON: ${answer.text.slice(0, 300)}`);
    const error = answer.json.error;
    const message = typeof error === "string" ? error : error?.message;
    assert.equal(typeof message, "string", `${what}: ${answer.text.slice(0, 300)}`);
    assert.match(message, pattern, what);
    // Neither a JSON library's words nor the child's raw answer.
    assert.doesNotMatch(message, /json\.exception|type_error|\[json|"code":|"error":/, what);
  }
  // A streamed chat has answered 200 before the child refuses: its one line
  // is the error, in the same words.
  const streamed = await post("/api/chat", { model: CHAT_MODEL, messages: [{ role: "user", content: longText }] });
  assert.equal(streamed.status, 200, streamed.text);
  assert.deepEqual(
    streamed.text.trim().split("\n").map((line) => JSON.parse(line)),
    [{ error: "the input is 2228 tokens, more than the model's context of 256 tokens" }],
  );
  // So does a streamed chat completion, its one event the child's words as the client's error.
  const image = await post("/v1/chat/completions", {
    model: CHAT_MODEL,
    messages: [{ role: "user", content: [{ type: "image_url", image_url: { url: pngURL } }] }],
    stream: true,
  });
  assert.equal(image.status, 200, image.text);
  const event = JSON.parse(image.text.trim().replace(/^data: /, ""));
  assert.match(event.error.message, noImages);
  assert.equal(event.error.type, "invalid_request_error", image.text);
  assert.equal(event.error.status_code, 400, image.text);
  // The models are still loaded, and well-formed requests work.
  const loaded = await (await fetch(`${server.baseURL}/v1/health`)).json();
  const names = loaded.all_models_loaded.map((m) => m.model_name);
  assert.ok(names.includes(CHAT_MODEL) && names.includes(EMBED_MODEL), names.join(", "));
  const chat = await post("/api/chat", { model: CHAT_MODEL, messages: user, stream: false, options: { num_predict: 2 } });
  assert.equal(chat.status, 200, chat.text);
  // -2, "until the context is full", as the route's own schema reads.
  for (const path of ["/api/chat", "/api/generate"]) {
    const full = await post(path, { model: CHAT_MODEL, messages: user, prompt: "Hi", stream: false, options: { num_predict: -2 } });
    assert.equal(full.status, 200, `${path}: ${full.text}`);
  }
  const embed = await post("/api/embed", { model: EMBED_MODEL, input: ["one", "two"] });
  assert.equal(embed.status, 200, embed.text);
  assert.equal(embed.json.embeddings.length, 2);
});

// The log's lines written for what `act` did, nimbarid's own (a child's output
// lines, tagged "Process", are the child's words): the lines up to a marker
// request sent after it, whose own line is left out.
let marks = 0;
async function linesOf(act) {
  const from = server.log().length;
  await act();
  const marker = `/v1/log-mark-${++marks}`;
  await fetch(server.baseURL + marker);
  for (let i = 0; i < 200 && !server.log().includes(marker); ++i) await sleep(25);
  const lines = server.log().slice(from).split("\n");
  const end = lines.findIndex((line) => line.includes(marker));
  assert.ok(end >= 0, `the marker ${marker} was not logged`);
  return lines.slice(0, end).filter((line) => line && !line.includes("] (Process) "));
}

const loud = (lines) => lines.filter((line) => / \[(Warn|Error)\] /.test(line));

// Opens a stream, reads its first piece and closes the connection.
async function streamAndLeave(path, body) {
  const controller = new AbortController();
  const response = await fetch(server.baseURL + path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal: controller.signal,
  });
  assert.equal(response.status, 200, path);
  await response.body.getReader().read();
  controller.abort();
  // The server notices at its next write.
  await sleep(1000);
}

test("the log tells a client's mistake or hang-up once as information, under the path it used", async () => {
  assert.equal((await post("/v1/load", { model_name: CHAT_MODEL, ctx_size: 256 })).status, 200);
  assert.equal((await post("/v1/load", { model_name: EMBED_MODEL })).status, 200);
  const mistakes = [
    ...cases,
    ["/v1/chat/completions", { model: "no-such-model", messages: user }, 404],
    ["/api/v1/chat/completions", { model: CHAT_MODEL, messages: 5 }, 400],
    ["/v1/messages", { model: CHAT_MODEL, messages: 5, max_tokens: 8 }, 400],
  ];
  for (const [path, body, status] of mistakes) {
    const what = `${path} ${JSON.stringify(body).slice(0, 120)}`;
    const lines = await linesOf(async () => assert.equal((await post(path, body)).status, status, what));
    assert.deepEqual(loud(lines), [], what);
    const told = lines.filter((line) => line.includes(` ${status} `));
    assert.equal(told.length, 1, `${what}:\n${lines.join("\n")}`);
    assert.match(told[0], new RegExp(` \\[Info\\] \\(Server\\) POST ${path} - ${status} `), what);
  }
  for (const path of ["/v1/chat/completions", "/api/v1/chat/completions"]) {
    const lines = await linesOf(async () =>
      assert.equal((await post(path, { model: CHAT_MODEL, messages: user, max_tokens: 2 })).status, 200),
    );
    assert.ok(lines.some((line) => line.endsWith(`[Info] (Server) POST ${path} - 200 OK`)), lines.join("\n"));
  }
  const long = [{ role: "user", content: "Count from one to a thousand, in words." }];
  for (const [path, body] of [
    ["/v1/chat/completions", { model: CHAT_MODEL, messages: long, stream: true, max_tokens: 200 }],
    ["/v1/messages", { model: CHAT_MODEL, messages: long, stream: true, max_tokens: 200 }],
    ["/api/chat", { model: CHAT_MODEL, messages: long, stream: true, options: { num_predict: 200 } }],
  ]) {
    const lines = await linesOf(() => streamAndLeave(path, body));
    assert.deepEqual(loud(lines), [], `${path} closed by its client:\n${lines.join("\n")}`);
    const closed = lines.filter((line) => /stream cancelled|Client disconnected/.test(line));
    assert.equal(closed.length, 1, `${path} closed by its client:\n${lines.join("\n")}`);
  }
});

test("a failed load's error is told once, as an error of the request that asked for it", async () => {
  for (const [path, body] of [
    ["/v1/chat/completions", { model: BROKEN_MODEL, messages: user }],
    ["/v1/load", { model_name: BROKEN_MODEL }],
  ]) {
    let message = "";
    const lines = await linesOf(async () => {
      const answer = await post(path, body);
      assert.equal(answer.status, 500, answer.text);
      message = answer.json.error.message;
    });
    assert.match(message, /^Failed to load model 'tiny-broken': /);
    // The child's own words, as the answer quotes them, in one line of the log.
    const cause = message.slice(message.indexOf("E llama_model_load"), message.indexOf(" | "));
    assert.ok(cause.length > 20, message);
    const telling = lines.filter((line) => line.includes(cause));
    assert.equal(telling.length, 1, `${path}: the cause in ${telling.length} lines:\n${lines.join("\n")}`);
    assert.match(telling[0], new RegExp(` \\[Error\\] \\(Server\\) POST ${path} - 500 Internal Server Error: Failed to load model 'tiny-broken': `));
  }
});
