// Children that stop working, against the real nimbarid: a child that goes on
// sending keep-alive comments but no tokens (the scripted backend child
// standing in for llama-server) meets the stall limit, set short here, with
// one error event and is reloaded for the next request, while streams queued
// behind a long one in a real llama-server meet it alone, as does a stream of
// a stopped llama-server, which is replaced only with the watchdog on; and a real
// llama-server, the real whisper-server and the speech and GPU media stand-ins
// that exit at their start name their own error in the load error; and the
// real whisper-server and the Moonshine stand-in, killed in the middle of a
// transcription, are reloaded for it and answer it and the next one. A child
// that misbehaves on the wire (bytes that are no UTF-8, a stream cut inside
// an event, a second reply to one request, a 200 whose JSON is no object,
// JSON nested a million levels deep) costs no route's client its text, its
// error or another request's answer, and lines of its metrics page that
// Prometheus cannot read never reach the server's page. A child whose output
// runs away (a line without end, lines of megabytes, bytes that are no UTF-8)
// costs the server's memory and log only the start of each line, and a reply
// past its bound, a chat's or a transcription's, is refused with a 502.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { startNimbarid, scriptedChild, sleep, CHAT_MODEL, EMBED_MODEL, RERANK_MODEL, postJson, promtoolProblems, quarantineOff, answerOf } from "./harness.mjs";
import {
  requireSpeechTools,
  speechBackends,
  gpuMediaBackends,
  WHISPER_MODEL,
  MOONSHINE_MODEL,
  KOKORO_MODEL,
} from "./speech_backends.mjs";

const post = (server, route, body) => postJson(server.baseURL, route, body);

const dataEvents = (text) =>
  text
    .split("\n")
    .filter((line) => line.startsWith("data: ") && line !== "data: [DONE]")
    .map((line) => JSON.parse(line.slice(6)));

describe("a child that sends keep-alive comments and no tokens", () => {
  const STALL_SECONDS = 2;
  let server;
  before(async () => {
    server = await startNimbarid({
      config: { global_timeout: STALL_SECONDS },
      // A streamed answer of comments only, for a minute; a plain one answers at once.
      env: scriptedChild({ chunks: Array(300).fill(": keep-alive\n\n"), interval_ms: 200 }),
    });
  });
  after(async () => server?.stop());

  test("meets the stall limit with one error event, and the next request finds it reloaded", async () => {
    const chat = { model: CHAT_MODEL, messages: [{ role: "user", content: "Hello" }], max_tokens: 8 };
    assert.equal((await post(server, "/v1/chat/completions", chat)).status, 200, server.log());
    const [first] = server.children().filter((child) => child.port > 0);
    assert.ok(first, "no child runs");

    const started = Date.now();
    const streamed = await post(server, "/v1/chat/completions", { ...chat, stream: true });
    const took = Date.now() - started;
    assert.equal(streamed.status, 200);
    assert.ok(took < (STALL_SECONDS + 8) * 1000, `the stream ran ${took} ms`);
    assert.doesNotMatch(streamed.text, /\[DONE\]/);
    const events = dataEvents(streamed.text);
    assert.equal(events.length, 1, streamed.text);
    const [error] = events;
    assert.equal(error.error.details.code, "backend_watchdog_reset", streamed.text);
    assert.equal(error.error.details.reason, `backend sent no tokens for ${STALL_SECONDS} s during a streaming request`);
    // It wrote no error line, so none of its lines is quoted as one.
    assert.equal(error.error.message, "llama-server was unresponsive and has been reset by the backend watchdog. The model will be reloaded automatically on retry.");
    assert.equal(error.error.details.backend_errors, undefined, streamed.text);

    // Reloaded right after the stream, before the next request asks: a new child answers it.
    const reloading = new RegExp(`Reloading model after backend watchdog reset: (extra\\.)?${CHAT_MODEL}`);
    for (const until = Date.now() + 10000; !reloading.test(server.log()); await sleep(50))
      assert.ok(Date.now() < until, server.log());
    const again = await post(server, "/v1/chat/completions", chat);
    assert.equal(again.status, 200, again.text);
    const [second] = server.children().filter((child) => child.port > 0);
    assert.ok(second && second.pid !== first.pid, JSON.stringify(server.children().map((c) => c.pid)));
  });
});

// A child of one slot serves one stream at a time: the others wait in its
// queue, answering nothing, while it answers the first and its health path.
describe("streams queued behind a long one in a llama-server", () => {
  const STALL_SECONDS = 3;
  let server;
  before(async () => {
    server = await startNimbarid({ config: { global_timeout: STALL_SECONDS } });
  });
  after(async () => server?.stop());

  test("meet the stall limit alone, each with an error in its own API's form, and the long one finishes", async () => {
    const messages = [{ role: "user", content: "Hello" }];
    assert.equal((await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages, max_tokens: 4 })).status, 200);
    const pids = () => server.children().filter((child) => child.port > 0).map((child) => child.pid);
    const [pid] = pids();
    assert.ok(pid, "no child runs");

    // Some 10 s of tokens on this machine's one thread, far past the limit.
    const long = post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages, stream: true, max_tokens: 3800, ignore_eos: true });
    await sleep(300);
    const stall = `backend sent no tokens for ${STALL_SECONDS} s during a streaming request`;
    const jsonLines = (text) => text.split("\n").filter((line) => line.startsWith("{")).map((line) => JSON.parse(line));
    const queued = [
      ["/v1/chat/completions", { max_tokens: 8 }, (text) => dataEvents(text).map((event) => event.error)],
      ["/api/chat", { options: { num_predict: 8 } }, (text) => jsonLines(text).filter((line) => line.error)],
      ["/v1/messages", { max_tokens: 8 }, (text) => dataEvents(text).filter((event) => event.type === "error").map((event) => event.error)],
    ];
    const answers = await Promise.all(queued.map(([route, extra]) => post(server, route, { model: CHAT_MODEL, messages, stream: true, ...extra })));
    const expected = {
      "/v1/chat/completions": [{ message: stall, type: "streaming_error" }],
      "/api/chat": [{ error: stall }],
      "/v1/messages": [{ message: stall, type: "api_error" }],
    };
    queued.forEach(([route, , errors], i) => {
      assert.equal(answers[i].status, 200, `${route}: ${answers[i].text}`);
      assert.deepEqual(errors(answers[i].text), expected[route], `${route}: ${answers[i].text}`);
    });

    const finished = await long;
    assert.equal(finished.status, 200);
    assert.ok(finished.text.endsWith("data: [DONE]\n\n"), finished.text.slice(-500));
    assert.deepEqual(dataEvents(finished.text).filter((event) => event.error), []);
    assert.deepEqual(pids(), [pid], "the child was replaced");
    assert.doesNotMatch(server.log(), /backend marked unavailable/);
  });
});

// A stopped llama-server (SIGSTOP) answers nothing, not even its health path,
// until it is continued. The stall limit ends the stream either way; only a
// watchdog that is on takes the silence for a hang and replaces the child.
describe("a llama-server stopped in the middle of a stream", () => {
  const STALL_SECONDS = 2;
  const messages = [{ role: "user", content: "hi" }];
  const stall = `backend sent no tokens for ${STALL_SECONDS} s during a streaming request`;
  // A replaced child is gone by then.
  const resume = (pid) => {
    try {
      process.kill(pid, "SIGCONT");
    } catch {}
  };
  for (const { watchdog, reset } of [
    { watchdog: "off", reset: false },
    { watchdog: "on", reset: true },
  ]) {
    test(`with the watchdog ${watchdog}: the stream ends at the limit and the child is ${reset ? "replaced" : "kept"}`, async () => {
      const server = await startNimbarid({ config: { global_timeout: STALL_SECONDS }, env: { NIMBARI_BACKEND_WATCHDOG: watchdog } });
      const pids = () => server.children().filter((child) => child.port > 0).map((child) => child.pid);
      let pid;
      try {
        assert.equal((await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages, max_tokens: 4 })).status, 200);
        [pid] = pids();
        assert.ok(pid, "no child runs");
        process.kill(pid, "SIGSTOP");
        const started = Date.now();
        const streamed = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages, stream: true, max_tokens: 20 });
        const took = Date.now() - started;
        resume(pid);
        assert.equal(streamed.status, 200);
        assert.doesNotMatch(streamed.text, /\[DONE\]/);
        const events = dataEvents(streamed.text);
        assert.equal(events.length, 1, streamed.text);
        if (reset) {
          assert.equal(events[0].error.details.code, "backend_watchdog_reset", streamed.text);
          assert.equal(events[0].error.details.reason, stall);
        } else {
          // Told at the limit, without waiting on a child's stop.
          assert.deepEqual(events[0], { error: { message: stall, type: "streaming_error" } });
          assert.ok(took < (STALL_SECONDS + 3) * 1000, `the stream ran ${took} ms`);
          assert.doesNotMatch(server.log(), /backend marked unavailable|reset by the backend watchdog/);
        }
        const again = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages, max_tokens: 4 });
        assert.equal(again.status, 200, again.text);
        const now = pids();
        assert.equal(now.length, 1, JSON.stringify(now));
        if (reset) assert.notEqual(now[0], pid);
        else assert.equal(now[0], pid);
      } finally {
        if (pid) resume(pid);
        await server.stop();
      }
    });
  }
});

describe("a llama-server that exits at its start", () => {
  let server;
  before(async () => {
    server = await startNimbarid();
  });
  after(async () => server?.stop());

  test("names its own error in the load error", async () => {
    // The model file itself as its LoRA adapter: inside the model's directory, so
    // the flag passes, and llama-server gives up once it reads the file.
    const adapter = path.join(server.dir, "models", `${CHAT_MODEL}.gguf`);
    const load = await post(server, "/v1/load", { model_name: CHAT_MODEL, llamacpp_args: `--lora ${adapter}` });
    assert.ok(load.status >= 400, load.text);
    const error = JSON.parse(load.text).error;
    const message = typeof error === "string" ? error : error.message;
    assert.match(message, /llama-server failed to start: .*failed to apply lora adapter: expect general\.type to be 'adapter'/, load.text);
    // A file outside the model's directory never reaches the child.
    const outside = await post(server, "/v1/load", { model_name: CHAT_MODEL, llamacpp_args: "--chat-template-file /etc/passwd" });
    assert.equal(outside.status, 400, outside.text);
    assert.match(outside.text, /cannot hold '--chat-template-file \/etc\/passwd'/);
    // The model loads as usual without them.
    assert.equal((await post(server, "/v1/load", { model_name: CHAT_MODEL })).status, 200);
  });
});

describe("the speech and GPU media children that exit at their start", () => {
  let server;
  let scratch;
  let speech;
  let media;
  before(async () => {
    requireSpeechTools();
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-child-faults-"));
    speech = speechBackends(scratch);
    media = gpuMediaBackends(scratch);
    const unreadable = path.join(scratch, "ggml-unreadable.bin");
    fs.writeFileSync(unreadable, "not a whisper model");
    server = await startNimbarid({
      env: { ...speech.env, ...media.env },
      userModels: {
        ...speech.userModels,
        ...media.userModels,
        "unreadable-whisper": { checkpoint: unreadable, recipe: "whispercpp", source: "local_path", labels: ["transcription"] },
      },
    });
  });
  after(async () => {
    await server?.stop();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  test("name their own error in the load error", async () => {
    const reason = "error: cannot map the model file";
    const rule = [{ path: "launch", lines: ["loading the model", reason], exit_code: 3 }];
    speech.setFaults(rule);
    media.setFaults(rule);
    const cases = [
      [MOONSHINE_MODEL, reason],
      [KOKORO_MODEL, reason],
      ["user.unreadable-whisper", "error: failed to initialize whisper context"],
      ["user.moss", reason],
      ["user.foley", reason],
      ["user.composer", reason],
      ["user.sculptor", reason],
    ];
    for (const [model, quoted] of cases) {
      const load = await post(server, "/v1/load", { model_name: model });
      assert.ok(load.status >= 400, `${model}: ${load.text}`);
      const error = JSON.parse(load.text).error;
      const message = typeof error === "string" ? error : error.message;
      assert.match(message, / failed to start: /, `${model}: ${load.text}`);
      assert.ok(message.endsWith(quoted), `${model}: ${load.text}`);
    }
  });
});

describe("speech children killed in the middle of a transcription", () => {
  let server;
  let scratch;
  let speech;
  before(async () => {
    requireSpeechTools();
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-child-faults-"));
    speech = speechBackends(scratch);
    server = await startNimbarid({ env: speech.env, userModels: speech.userModels, config: { whispercpp: { args: "-t 1" } } });
  });
  after(async () => {
    await server?.stop();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  async function transcribe(model) {
    const form = new FormData();
    form.append("file", new Blob([fs.readFileSync(speech.fixtures.wav)], { type: "audio/wav" }), "speech.wav");
    form.append("model", model);
    const response = await fetch(`${server.baseURL}/v1/audio/transcriptions`, { method: "POST", body: form });
    return { status: response.status, text: await response.text() };
  }

  // Whether bytes wait unread on a connection to the local port: a request the stopped child has not read.
  function unreadAt(port) {
    const local = `:${port.toString(16).toUpperCase().padStart(4, "0")}`;
    return fs
      .readFileSync("/proc/net/tcp", "utf8")
      .split("\n")
      .slice(1)
      .map((line) => line.trim().split(/\s+/))
      .some((f) => f.length > 9 && f[1].endsWith(local) && f[3] === "01" && parseInt(f[4].split(":")[1], 16) > 0);
  }

  for (const [model, program] of [
    [WHISPER_MODEL, "whisper-server"],
    [MOONSHINE_MODEL, "moonshine-server"],
  ]) {
    test(`${model}: the killed one and the next one are answered by one new child`, async () => {
      const children = () => server.children().filter((child) => child.argv.some((arg) => arg.includes(program)));
      const warm = await transcribe(model);
      assert.equal(warm.status, 200, warm.text);
      const [first] = children();
      assert.ok(first?.port > 0, JSON.stringify(server.children()));

      // Stopped, the child holds the request unanswered until it is killed.
      process.kill(first.pid, "SIGSTOP");
      const killed = transcribe(model);
      for (const until = Date.now() + 10000; !unreadAt(first.port); await sleep(10))
        assert.ok(Date.now() < until, `the request never reached ${program}`);
      process.kill(first.pid, "SIGKILL");
      const answers = [await killed, await transcribe(model)];
      for (const answer of answers) assert.equal(answer.status, 200, answer.text);
      const now = children().map((child) => child.pid);
      assert.equal(now.length, 1, JSON.stringify(now));
      assert.notEqual(now[0], first.pid);
    });
  }
});

// A child of another version that misbehaves on the wire, standing in as the
// scripted backend child: each request gets the script queued for it.
describe("a child that misbehaves on the wire", () => {
  let server;
  let port;
  const messages = [{ role: "user", content: "hi" }];
  before(async () => {
    // A routing collection whose every request goes to the chat model, the decision written into its stream.
    const routed = {
      recipe: "collection.router",
      version: "1",
      components: [CHAT_MODEL],
      routing: { candidates: [CHAT_MODEL], default_model: CHAT_MODEL, rules: [{ id: "never", match: { keywords_any: ["zzyzx"] }, route_to: CHAT_MODEL }] },
    };
    server = await startNimbarid({ env: scriptedChild(), reranker: true, userModels: { routed } });
    const loaded = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages });
    assert.equal(loaded.status, 200, loaded.text);
    [{ port }] = server.children().filter((child) => child.port > 0);
  });
  after(async () => server?.stop());

  async function queueAt(childPort, ...scripts) {
    const queued = await fetch(`http://127.0.0.1:${childPort}/control/queue`, { method: "POST", body: JSON.stringify(scripts) });
    assert.equal(queued.status, 200);
  }
  const queue = (...scripts) => queueAt(port, ...scripts);
  // The answer's bytes, which must be UTF-8, as text.
  async function postBytes(route, body) {
    const response = await fetch(`${server.baseURL}${route}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const bytes = Buffer.from(await response.arrayBuffer());
    let text;
    try {
      text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    } catch {
      assert.fail(`${route}: the answer is not UTF-8: ${JSON.stringify(bytes.toString("latin1").slice(0, 300))}`);
    }
    return { status: response.status, text };
  }

  test("sends bytes that are no UTF-8, which reach every route's client as U+FFFD, and a cut character whole", async () => {
    // "a", a byte that starts no character, "b", and a euro sign cut between two chunks (one byte a character).
    const [bad, euroHead, euroTail] = ["\u00ff", "\u00e2\u0082", "\u00ac"];
    const reply = JSON.stringify({
      choices: [{ index: 0, text: `a${bad}b${euroHead}${euroTail}`, message: { role: "assistant", content: `a${bad}b${euroHead}${euroTail}` }, finish_reason: "stop" }],
      usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
    });
    const delta = (piece) => JSON.stringify({ choices: [{ index: 0, delta: { content: piece } }] });
    const [before, after] = delta(`a${bad}b${euroHead}${euroTail}`).split(euroTail);
    const end = JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] });
    const json = { latin1: true, status: 200, content_type: "application/json", body: reply };
    const sse = { latin1: true, mode: "sse", chunks: [`data: ${before}`, `${euroTail}${after}\n\n`, `data: ${end}\n\n`, "data: [DONE]\n\n"] };
    const dataEvents = (text) => text.split("\n").filter((l) => l.startsWith("data: ") && l !== "data: [DONE]").map((l) => JSON.parse(l.slice(6)));
    const lines = (text) => text.split("\n").filter(Boolean).map((l) => JSON.parse(l));
    const cases = [
      ["/v1/chat/completions", {}, (t) => JSON.parse(t).choices[0].message.content],
      ["/v1/chat/completions", { stream: true }, (t) => dataEvents(t).map((e) => e.choices?.[0]?.delta?.content ?? "").join("")],
      ["/v1/messages", { max_tokens: 5 }, (t) => JSON.parse(t).content[0].text],
      ["/v1/messages", { max_tokens: 5, stream: true }, (t) => dataEvents(t).map((e) => e.delta?.text ?? "").join("")],
      ["/api/chat", { stream: false }, (t) => JSON.parse(t).message.content],
      ["/api/chat", {}, (t) => lines(t).map((l) => l.message?.content ?? "").join("")],
      ["/api/generate", { stream: false }, (t) => JSON.parse(t).response],
      ["/api/generate", {}, (t) => lines(t).map((l) => l.response ?? "").join("")],
    ];
    for (const [route, extra, textOf] of cases) {
      const generate = route === "/api/generate";
      const streamed = extra.stream ?? (route !== "/v1/chat/completions" && route !== "/v1/messages");
      await queue(streamed ? sse : json);
      const body = generate ? { model: CHAT_MODEL, prompt: "hi", ...extra } : { model: CHAT_MODEL, messages, ...extra };
      const answer = await postBytes(route, body);
      const name = `${route} ${JSON.stringify(extra)}`;
      assert.equal(answer.status, 200, `${name}: ${answer.text}`);
      assert.equal(textOf(answer.text), "a\ufffdb\u20ac", `${name}: ${answer.text}`);
    }
  });

  test("ends its stream inside an event, and every route's client reads the error that follows", async () => {
    const head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const chunk = (text) => `${text.length.toString(16)}\r\n${text}\r\n`;
    const event = 'data: {"choices":[{"index":0,"delta":{"content":"x"}}]}\n\n';
    const faults = {
      "cut inside a chunk": { raw: [head + chunk(event) + '40\r\ndata: {"cho'] },
      "a chunk longer than its size": { raw: [head + "5\r\n" + event + "\r\n0\r\n\r\n"] },
      "a JSON answer to a stream": { status: 200, content_type: "application/json", body: "[1,2,3]" },
    };
    const jsonLines = (text) => text.split("\n").filter(Boolean).map((line) => JSON.parse(line));
    const sseData = (text) => text.split("\n\n").flatMap((e) => e.split("\n").filter((l) => l.startsWith("data: ")).map((l) => l.slice(6)));
    // Every event JSON, as each client's stream helper parses each one.
    const openAiErrors = (text) => sseData(text).filter((d) => d !== "[DONE]").map((d) => JSON.parse(d)).filter((e) => e.error).map((e) => e.error.message);
    const routes = [
      ["/v1/chat/completions", openAiErrors],
      ["/v1/completions", openAiErrors, { prompt: "hi" }],
      ["/v1/messages", (text) => sseData(text).map((d) => JSON.parse(d)).filter((e) => e.type === "error").map((e) => e.error.message)],
      ["/api/chat", (text) => {
        const lines = jsonLines(text);
        assert.ok(!lines.some((line) => line.done), text);
        return lines.filter((line) => line.error).map((line) => line.error);
      }],
      ["/v1/responses", openAiErrors, { input: "hi" }],
    ];
    for (const [name, script] of Object.entries(faults)) {
      for (const [route, errorsOf, extra] of routes) {
        await queue(script);
        const answer = await post(server, route, { model: CHAT_MODEL, messages, stream: true, max_tokens: 5, ...extra });
        assert.equal(answer.status, 200, `${name}, ${route}: ${answer.text}`);
        let errors;
        try {
          errors = errorsOf(answer.text);
        } catch (error) {
          assert.fail(`${name}, ${route}: ${error.message}: ${answer.text}`);
        }
        assert.equal(errors.length, 1, `${name}, ${route}: ${answer.text}`);
        // A reset child is loaded again for the next case.
        assert.equal((await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages })).status, 200);
        [{ port }] = server.children().filter((child) => child.port > 0);
      }
    }
  });

  test("answers 200 with JSON that is no object, or no JSON, and every route's client reads a network error in its own format", async () => {
    const embedded = await post(server, "/v1/embeddings", { model: EMBED_MODEL, input: "hi" });
    assert.equal(embedded.status, 200, embedded.text);
    const reranked = await post(server, "/v1/reranking", { model: RERANK_MODEL, query: "a", documents: ["b"] });
    assert.equal(reranked.status, 200, reranked.text);
    const portOf = (model) => server.children().find((child) => child.port > 0 && child.argv.some((arg) => arg.includes(model))).port;
    const openAi = (json) => json.error.type === "network_error" && json.error.message;
    const routes = [
      [CHAT_MODEL, "/v1/chat/completions", { messages }, openAi],
      [CHAT_MODEL, "/v1/completions", { prompt: "hi" }, openAi],
      [CHAT_MODEL, "/v1/responses", { input: "hi" }, openAi],
      [CHAT_MODEL, "/v1/messages", { messages, max_tokens: 5 }, (json) => json.type === "error" && json.error.type === "api_error" && json.error.message],
      [CHAT_MODEL, "/api/chat", { messages, stream: false }, (json) => json.error],
      [CHAT_MODEL, "/api/generate", { prompt: "hi", stream: false }, (json) => json.error],
      [EMBED_MODEL, "/v1/embeddings", { input: "hi" }, openAi],
      [EMBED_MODEL, "/api/embed", { input: "hi" }, (json) => json.error],
      [EMBED_MODEL, "/api/embeddings", { prompt: "hi" }, (json) => json.error],
      [RERANK_MODEL, "/v1/reranking", { query: "a", documents: ["b"] }, openAi],
    ];
    const replies = {
      "[1,2,3]": /^Network error: the backend's reply is JSON array, not an object$/,
      null: /^Network error: the backend's reply is JSON null, not an object$/,
      '"hi"': /^Network error: the backend's reply is JSON string, not an object$/,
      "not json": /^Network error: .*parse error/,
    };
    for (const [model, route, body, messageOf] of routes) {
      for (const [reply, expected] of Object.entries(replies)) {
        await queueAt(portOf(model), { status: 200, content_type: "application/json", body: reply });
        const answer = await post(server, route, { model, ...body });
        const name = `${reply}, ${route}`;
        assert.equal(answer.status, 500, `${name}: ${answer.text}`);
        assert.match(String(answer.json && messageOf(answer.json)), expected, `${name}: ${answer.text}`);
      }
    }
  });

  test("answers with JSON nested a million levels deep, which costs the server nothing but that answer", async () => {
    const deep = "[".repeat(1e6) + "]".repeat(1e6);
    const call = { id: "c", type: "function", function: { name: "f", arguments: deep } };
    const reply = (message) => JSON.stringify({ choices: [{ index: 0, message: { role: "assistant", ...message }, finish_reason: "stop" }] });
    const json = (body, status = 200) => ({ status, content_type: "application/json", body });
    const x = `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: "x" } }] })}\n\n`;
    const end = `data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n`;
    const sse = (event) => ({ mode: "sse", chunks: [`data: ${event}\n\n`, x, end, "data: [DONE]\n\n"] });
    const scripts = {
      content: json(reply({ content: "@" }).replace('"@"', deep)),
      arguments: json(reply({ content: null, tool_calls: [call] })),
      "an error": json(`{"error":{"message":"m","x":${deep}}}`, 500),
      "a streamed event": sse(`{"choices":[{"index":0,"delta":{"content":${deep}}}]}`),
      "streamed arguments": sse(JSON.stringify({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, ...call }] } }] })),
    };
    // The lines of an answer short enough to read: never the deep value itself.
    const short = (text) => text.split("\n").filter((line) => line.length < 10000);
    const events = (text) => short(text).filter((l) => l.startsWith("data: {")).map((l) => JSON.parse(l.slice(6)));
    const lines = (text) => short(text).filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));
    const refused = "Network error: the backend's reply has nesting deeper than 512 levels";
    // [route, script, extra, what the client reads]
    const cases = [
      ["/v1/chat/completions", "content", {}, (a) => a.status === 200 && a.text === scripts.content.body],
      ["/v1/messages", "content", {}, (a) => a.status === 500 && a.json.error.message === refused],
      ["/api/chat", "content", { stream: false }, (a) => a.status === 500 && a.json.error === refused],
      ["/v1/chat/completions", "arguments", {}, (a) => a.json.choices[0].message.tool_calls[0].function.arguments === deep],
      ["/v1/messages", "arguments", {}, (a) => a.json.content.find((b) => b.type === "tool_use").input._raw === deep],
      ["/api/chat", "arguments", { stream: false }, (a) => JSON.stringify(a.json.message.tool_calls[0].function.arguments) === "{}"],
      ["/v1/chat/completions", "an error", {}, (a) => a.status === 500 && a.json.error.message.startsWith('{"error":{"message":"m"')],
      ["/v1/messages", "an error", {}, (a) => a.status === 500 && a.json.error.message.startsWith('{"error":{"message":"m"')],
      ["/api/chat", "an error", { stream: false }, (a) => a.status === 500 && a.json.error.startsWith('{"error":{"message":"m"')],
      ["/v1/chat/completions", "a streamed event", { stream: true }, (a) => events(a.text).some((e) => e.choices?.[0]?.delta?.content === "x")],
      ["/v1/messages", "a streamed event", { stream: true }, (a) => events(a.text).some((e) => e.delta?.text === "x")],
      ["/api/chat", "a streamed event", {}, (a) => lines(a.text).some((l) => l.message?.content === "x") && lines(a.text).at(-1).done],
      ["/v1/chat/completions", "streamed arguments", { stream: true }, (a) => a.text.endsWith("data: [DONE]\n\n")],
      ["/v1/messages", "streamed arguments", { stream: true }, (a) => events(a.text).at(-1).type === "message_stop"],
      ["/api/chat", "streamed arguments", {}, (a) => lines(a.text).at(-1).done],
    ];
    for (const [route, script, extra, read] of cases) {
      const name = `${script}, ${route}`;
      await queue(scripts[script]);
      let answer;
      try {
        answer = await post(server, route, { model: CHAT_MODEL, messages, max_tokens: 5, ...extra });
      } catch (error) {
        assert.fail(`${name}: ${error.message}\n${server.log().slice(-2000)}`);
      }
      assert.ok(read(answer), `${name}: ${answer.status} ${answer.text.slice(0, 300)} ... ${answer.text.slice(-300)}`);
      const next = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages });
      assert.equal(next.status, 200, `after ${name}: ${next.text}`);
    }
  });

  test("sends a second reply to one request, which the next request never gets", async () => {
    const reply = (content) => {
      const body = JSON.stringify({ choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }] });
      return `HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
    };
    // The second reply comes a moment after the first, on a connection the child keeps open.
    await queue({ raw: [reply("first"), reply("stale")], interval_ms: 20, raw_end: "hold" });
    const first = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages });
    assert.equal(first.status, 200, first.text);
    assert.equal(first.json.choices[0].message.content, "first");
    await sleep(100);
    const next = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages });
    assert.equal(next.status, 200, next.text);
    assert.equal(next.json.choices[0].message.content, "scripted", next.text);
  });

  test("goes silent while a stream's client leaves, and every door, converting or not, ends its request on the child", async () => {
    const stats = async () => (await fetch(`http://127.0.0.1:${port}/control/stats`)).json();
    const head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const chunk = (text) => `${Buffer.byteLength(text).toString(16)}\r\n${text}\r\n`;
    const chat = `data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"hi"}}]}\n\n`;
    const text = `data: {"id":"c","object":"text_completion","choices":[{"index":0,"text":"hi"}]}\n\n`;
    // The child holds the request unanswered, or after one event, until its connection hangs up.
    const silences = [
      ["before any event", () => ({ hang: "on_request" })],
      ["after an event", (event) => ({ raw: [head, chunk(event)], raw_end: "hold" })],
    ];
    const streamed = { model: CHAT_MODEL, messages, stream: true };
    // [door, the child's path, its event, body]
    const doors = [
      ["an OpenAI chat", "/v1/chat/completions", chat, streamed],
      ["a routing collection's chat", "/v1/chat/completions", chat, { ...streamed, model: "user.routed" }],
      ["a routing collection's completion", "/v1/completions", text, { model: "user.routed", prompt: "hi", stream: true }],
      ["a Responses stream", "/v1/responses", chat, { model: CHAT_MODEL, input: "hi", stream: true }],
      ["an Ollama chat", "/v1/chat/completions", chat, streamed],
      ["an Ollama generate", "/v1/completions", text, { model: CHAT_MODEL, prompt: "hi", stream: true }],
      ["an Anthropic message", "/v1/chat/completions", chat, { ...streamed, max_tokens: 8 }],
    ];
    const routes = { "an Ollama chat": "/api/chat", "an Ollama generate": "/api/generate", "an Anthropic message": "/v1/messages" };
    const { hostname, port: serverPort } = new URL(server.baseURL);
    const late = [];
    for (const [door, childPath, event, body] of doors) {
      for (const [silence, script] of silences) {
        const what = `${door}, ${silence}`;
        await queue({ path: childPath, ...script(event) });
        const { requests, hangups } = await stats();
        const sent = http.request({ host: hostname, port: serverPort, path: routes[door] ?? childPath, method: "POST", headers: { "Content-Type": "application/json" } });
        sent.on("error", () => {});
        sent.on("response", (response) => response.on("data", () => {}).on("error", () => {}));
        sent.end(JSON.stringify(body));
        for (const until = Date.now() + 10000; (await stats()).requests === requests; await sleep(20))
          assert.ok(Date.now() < until, `${what}: the child never got the request`);
        // What the child sent reaches the client before it leaves.
        await sleep(300);
        const leftAt = process.hrtime.bigint() / 1000n;
        sent.destroy();
        let hangup;
        for (const until = Date.now() + 5000; !hangup && Date.now() < until; await sleep(20)) {
          const now = (await stats()).hangups;
          if (now.length > hangups.length) hangup = now.at(-1);
        }
        const tookMs = hangup && Number(BigInt(hangup.t_us) - leftAt) / 1000;
        if (!hangup) late.push(`${what}: still open 5 s after the client left`);
        else if (tookMs >= 2000) late.push(`${what}: ended ${tookMs} ms after the client left`);
      }
    }
    assert.deepEqual(late, [], "the child's requests that outlived their clients");
    const next = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages });
    assert.equal(next.status, 200, next.text);
  });

  test("publishes a metrics page with lines Prometheus cannot read, which the server's page leaves out", async () => {
    const readable = ["# HELP llamacpp:kept Kept.", "# TYPE llamacpp:kept gauge", 'llamacpp:kept{slot="0"} 1'];
    const unreadable = [
      "# HELP llamacpp:dropped An \\x escape",
      "# TYPE llamacpp:dropped weird",
      "llamacpp:dropped notanumber",
      'llamacpp:dropped{p="a}b"} 3',
      'llamacpp:dropped{p="\\q"} 4',
      "llamacpp:dropped 7 8 9",
    ];
    const page = [...unreadable.slice(0, 2), ...readable, ...unreadable.slice(2)].join("\n") + "\n";
    // Every GET of the chat model's child (its metrics page) answers this page until the script is cleared.
    const script = (body) => fetch(`http://127.0.0.1:${port}/control/script`, { method: "POST", body: JSON.stringify(body) });
    assert.equal((await script({ body: page, content_type: "text/plain; version=0.0.4" })).status, 200);
    try {
      const metrics = await (await fetch(`${server.baseURL}/metrics`)).text();
      assert.match(metrics, new RegExp(`^nimbari_llamacpp_kept\\{slot="0",[^}]*model_name="${CHAT_MODEL}"[^}]*\\} 1$`, "m"), metrics);
      assert.ok(!metrics.includes("nimbari_llamacpp_dropped"), metrics);
      const problems = promtoolProblems(metrics);
      if (problems === null) console.log("promtool is not installed (Debian package prometheus): the page is not linted");
      else assert.deepEqual(problems, [], metrics);
    } finally {
      await script(null);
    }
  });
});

// A child may answer a request before it read the body, and close (RFC 9112
// 9.5): the client is to get that answer, not wait for the rest of the send.
describe("a child that answers before it read a large body", () => {
  let server;
  let port;
  const messages = [{ role: "user", content: "hi" }];
  before(async () => {
    // A short time-out: a send that waits out its child fails the test soon.
    server = await startNimbarid({ env: scriptedChild(), config: { global_timeout: 5 } });
    const loaded = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages });
    assert.equal(loaded.status, 200, loaded.text);
    [{ port }] = server.children().filter((child) => child.port > 0);
  });
  after(async () => server?.stop());

  test("has the client get that answer, and the next request a fresh connection", async () => {
    const refusal = JSON.stringify({ error: { code: 413, message: "the prompt is too large", type: "invalid_request_error" } });
    const early = {
      raw: [`HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: ${refusal.length}\r\n\r\n${refusal}`],
      before_body: true,
    };
    // The post that forwards the body as it arrives and the one that sends it whole both meet it.
    const queued = await fetch(`http://127.0.0.1:${port}/control/queue`, { method: "POST", body: JSON.stringify([early, early]) });
    assert.equal(queued.status, 200);
    const large = [{ role: "user", content: "x".repeat(8 << 20) }];
    const answer = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages: large });
    assert.match(answer.text, /the prompt is too large/, `${answer.status}: ${answer.text.slice(0, 300)}`);
    const next = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages });
    assert.equal(next.status, 200, next.text);
  });
});

describe("a child whose output runs away", () => {
  let server;
  let port;
  let scratch;
  const messages = [{ role: "user", content: "hi" }];
  // The scripted child stands in for whisper-server too, on a model file it never reads.
  const RUNAWAY_WHISPER = "user.runaway-whisper";
  const transcribe = async () => {
    const form = new FormData();
    form.append("file", new Blob([Buffer.from("RIFF....WAVE")], { type: "audio/wav" }), "speech.wav");
    form.append("model", RUNAWAY_WHISPER);
    return answerOf(await fetch(`${server.baseURL}/v1/audio/transcriptions`, { method: "POST", body: form }));
  };
  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-runaway-"));
    const whisperModel = path.join(scratch, "ggml-runaway.bin");
    fs.writeFileSync(whisperModel, "not read");
    server = await startNimbarid({
      env: { ...scriptedChild(), NIMBARI_WHISPERCPP_CPU_BIN: process.env.NIMBO_SCRIPTED_BACKEND, ...quarantineOff() },
      userModels: { "runaway-whisper": { checkpoint: whisperModel, recipe: "whispercpp", source: "local_path", labels: ["transcription"] } },
    });
    const loaded = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages });
    assert.equal(loaded.status, 200, loaded.text);
    [{ port }] = server.children().filter((child) => child.port > 0);
  });
  after(async () => {
    await server?.stop();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  const peakMiB = () => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${server.child.pid}/status`, "utf8"))[1]) / 1024;
  const logBytes = () => fs.statSync(server.logFile).size;

  test("costs the server's memory and log a small part of what it wrote, and every request is still served", async () => {
    const MiB = 1 << 20;
    // A line past the bound is logged as its start and its size.
    const cut = (start, bytes) => new RegExp(`${start}\\.\\.\\. \\(${bytes} bytes\\)`, "i");
    const cases = [
      // [what, the script's output, its latin1, a record the log holds of it]
      ["one line of 40 MiB without a line feed", { stream: "stderr", bytes: 40 * MiB }, false, null],
      ["that line ended", { stream: "stderr", bytes: 1, line_bytes: 1 }, false, cut("x", 40 * MiB + 1)],
      ["one line of 40 MiB with its line feed", { stream: "stdout", bytes: 40 * MiB, line_bytes: 40 * MiB }, false, cut("x", 40 * MiB)],
      ["one line of 8 MiB that is no UTF-8", { stream: "stderr", bytes: 8 * MiB, line_bytes: 8 * MiB, fill: "\u00ff" }, true, cut("(\\\\xff){64}", 8 * MiB)],
      ["16 MiB of short lines", { stream: "stderr", bytes: 16 * MiB, line_bytes: 100 }, false, null],
    ];
    const peak = peakMiB();
    for (const [what, output, latin1, record] of cases) {
      const logged = logBytes();
      const wrote = await fetch(`http://127.0.0.1:${port}/v1/chat/completions`, {
        method: "POST",
        body: JSON.stringify({ messages, script: { output, latin1 } }),
      });
      assert.equal(wrote.status, 200, what);
      await wrote.text();
      const chat = await post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages });
      assert.equal(chat.status, 200, `${what}: ${chat.text}`);
      assert.ok(peakMiB() - peak < 16, `${what}: the peak grew from ${peak} to ${peakMiB()} MiB`);
      // Short lines are each logged whole; a long one only as its start.
      if (output.line_bytes !== 100) assert.ok(logBytes() - logged < 8 * MiB, `${what}: the log grew by ${logBytes() - logged} bytes`);
      if (record) {
        for (const until = Date.now() + 5000; !record.test(server.log()) && Date.now() < until; ) await sleep(50);
        assert.ok(record.test(server.log().slice(logged)), `${what}: the log holds no ${record}`);
      }
    }
    assert.deepEqual(server.children().filter((child) => child.port > 0).map((child) => child.port), [port], "the child was replaced");
  });
  test("a plain reply past its bound is refused with a 502 naming it, held only up to the bound, and the next served", async () => {
    const MiB = 1 << 20;
    const chat = () => post(server, "/v1/chat/completions", { model: CHAT_MODEL, messages });
    const warm = await transcribe();
    assert.equal(warm.status, 200, warm.text);
    const [whisper] = server.children().filter((child) => child.port > 0 && child.port !== port);
    assert.ok(whisper, JSON.stringify(server.children()));
    // [door, its child's port and path, the request, the error's own form: message prefix and type]
    const doors = [
      ["a chat's post", port, "/v1/chat/completions", chat, "", undefined],
      ["a transcription's multipart post", whisper.port, "/inference", transcribe, "Transcription failed: whisper-server", "audio_processing_error"],
    ];
    for (const [door, childPort, childPath, ask, prefix, type] of doors) {
      const peak = peakMiB();
      // 640 MiB, two and a half times the bound of 256 MiB, in a body whose length is not announced.
      const runaway = [{ path: childPath, mode: "bytes", bytes: 640 * MiB, chunk_bytes: MiB }];
      const queued = await fetch(`http://127.0.0.1:${childPort}/control/queue`, { method: "POST", body: JSON.stringify(runaway) });
      assert.equal(queued.status, 200, door);
      const refused = await ask();
      assert.equal(refused.status, 502, `${door}: ${refused.text.slice(0, 300)}`);
      const message = refused.json?.error?.message ?? "";
      assert.match(message, /reply was refused: response body is larger than 268435456 bytes/, `${door}: ${refused.text.slice(0, 300)}`);
      assert.ok(message.startsWith(prefix), `${door}: ${message}`);
      if (type) assert.equal(refused.json.error.type, type, `${door}: ${refused.text.slice(0, 300)}`);
      // Read whole, the reply cost three times its size; stopped at the bound, twice the bound.
      assert.ok(peakMiB() - peak < 600, `${door}: the peak grew from ${peak} to ${peakMiB()} MiB`);
      const next = await ask();
      assert.equal(next.status, 200, `${door}: ${next.text}`);
    }
    const ports = server.children().filter((child) => child.port > 0).map((child) => child.port);
    assert.deepEqual(ports.sort(), [port, whisper.port].sort(), "a child was replaced");
  });
});
