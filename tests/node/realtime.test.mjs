// Realtime transcription over WebSocket through the npm `ws` client with the "nimbari-realtime"
// subprotocol, against the real nimbarid: speech that espeak-ng made, sent as base64 16-bit PCM
// in 100 ms and in 20 ms chunks, detected and transcribed by the real whisper-server with its
// random-weight model (the words are noise: the test checks events and their order); a commit
// with nothing to commit, audio that is not PCM text, turn-detection settings the detector
// cannot use, and a client that leaves during a transcription; and streaming mode against the
// Moonshine stand-in, with its socket cut, with it stopped while audio flows and with it stopped
// while sessions open.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { startNimbarid, importClient, requireTools, sleep, quarantineOff } from "./harness.mjs";
import {
  requireSpeechTools,
  speechBackends,
  speechWav,
  wavSamples,
  WHISPER_MODEL,
  MOONSHINE_MODEL,
} from "./speech_backends.mjs";

const { default: WebSocket } = await importClient("ws");

let server;
let speech;
let scratch;
let wsPort;
let utterance; // 16 kHz 16-bit PCM: speech, then silence

before(async () => {
  requireTools();
  requireSpeechTools();
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-realtime-"));
  speech = speechBackends(scratch);
  utterance = wavSamples(speechWav(path.join(scratch, "utterance.wav"), "Hello there, this is a test.", 4));
  server = await startNimbarid({ env: speech.env, userModels: speech.userModels, config: { whispercpp: { args: "-t 1" } } });
  wsPort = (await (await fetch(`${server.baseURL}/v1/health`)).json()).websocket_port;
});

after(async () => {
  await server?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// Sessions transcribe with a loaded model: they never load one themselves.
async function load(model, on = server) {
  const loaded = await fetch(`${on.baseURL}/v1/load`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model_name: model }),
  });
  assert.equal(loaded.status, 200, await loaded.text());
}

// A realtime session (its model loaded first); resolves once "session.created" arrived.
async function session(model) {
  await load(model);
  return opened(model);
}

function opened(model, port = wsPort) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/realtime?model=${encodeURIComponent(model)}`, ["nimbari-realtime"]);
    const events = [];
    const waiters = new Set();
    ws.on("message", (data) => {
      events.push(JSON.parse(data.toString()));
      for (const waiter of [...waiters]) waiter();
    });
    // The first event of the type after `from`, waiting up to timeoutMs.
    ws.wait = (type, timeoutMs = 60000, from = 0) =>
      new Promise((found, failed) => {
        const look = () => {
          const index = events.findIndex((event, at) => at >= from && event.type === type);
          if (index < 0) return;
          waiters.delete(look);
          clearTimeout(timer);
          found(events[index]);
        };
        const timer = setTimeout(() => {
          waiters.delete(look);
          failed(new Error(`no ${type} within ${timeoutMs} ms; got ${JSON.stringify(events.map((e) => (e.type === "error" ? e : e.type)))}`));
        }, timeoutMs);
        waiters.add(look);
        look();
      });
    ws.events = events;
    ws.types = () => events.map((event) => event.type);
    ws.send_json = (message) => ws.send(JSON.stringify(message));
    ws.append = (pcm) => ws.send_json({ type: "input_audio_buffer.append", audio: Buffer.from(pcm).toString("base64") });
    ws.on("error", reject);
    ws.once("open", () => ws.wait("session.created", 15000).then(() => resolve(ws), reject));
  });
}

// Resolves once the client has handed all it was given to its socket.
async function drained(ws) {
  while (ws.bufferedAmount > 0) await sleep(10);
}

function sendInChunks(ws, pcm, chunkMs) {
  const bytes = chunkMs * 16 * 2;
  for (let at = 0; at < pcm.length; at += bytes) ws.append(pcm.subarray(at, Math.min(at + bytes, pcm.length)));
}

for (const chunkMs of [100, 20]) {
  test(`speech sent in ${chunkMs} ms chunks is detected and transcribed, in order`, async () => {
    const ws = await session(WHISPER_MODEL);
    assert.equal(ws.protocol, "nimbari-realtime");
    const created = ws.events[0];
    assert.match(created.session.id, /^sess_[0-9a-f]{32}$/);
    sendInChunks(ws, utterance, chunkMs);
    const started = await ws.wait("input_audio_buffer.speech_started");
    const stopped = await ws.wait("input_audio_buffer.speech_stopped");
    const completed = await ws.wait("conversation.item.input_audio_transcription.completed");
    assert.equal(typeof completed.transcript, "string");
    assert.ok(stopped.audio_end_ms >= started.audio_start_ms, JSON.stringify([started, stopped]));
    const order = ws.types().filter((type) => !type.endsWith(".delta"));
    assert.deepEqual(order, [
      "session.created",
      "input_audio_buffer.speech_started",
      "input_audio_buffer.speech_stopped",
      "conversation.item.input_audio_transcription.completed",
    ]);
    ws.close();
  });
}

test("a commit with nothing to commit clears, and audio that is not base64 text is refused", async () => {
  const ws = await session(WHISPER_MODEL);
  ws.send_json({ type: "input_audio_buffer.commit" });
  await ws.wait("input_audio_buffer.cleared", 10000);

  ws.send_json({ type: "input_audio_buffer.append", audio: [1, 2, 3] });
  const refused = await ws.wait("error", 10000);
  assert.equal(refused.error.message, 'Invalid message: "audio" must be a string');
  // Text that is no base64 adds no audio: a commit still finds nothing.
  ws.send_json({ type: "input_audio_buffer.append", audio: "*** not pcm ***" });
  const from = ws.events.length;
  ws.send_json({ type: "input_audio_buffer.commit" });
  await ws.wait("input_audio_buffer.cleared", 10000, from);
  ws.close();
});

test("turn-detection numbers a setting cannot hold are refused and change nothing", async () => {
  const ws = await session(WHISPER_MODEL);
  const refusals = [
    [{ silence_duration_ms: 1e12 }, "silence_duration_ms"],
    [{ prefix_padding_ms: -2147483649 }, "prefix_padding_ms"],
    [{ silence_duration_ms: 18446744073709551615 }, "silence_duration_ms"],
    [{ threshold: 1e300, silence_duration_ms: 500 }, "threshold"],
  ];
  for (const [turn_detection, member] of refusals) {
    const from = ws.events.length;
    ws.send_json({ type: "session.update", session: { turn_detection } });
    const refused = await ws.wait("error", 10000, from);
    assert.equal(refused.error.message, `Invalid message: 'turn_detection.${member}' is out of range`);
  }
  const from = ws.events.length;
  ws.send_json({ type: "session.update", session: { turn_detection: { silence_duration_ms: 2147483647.9 } } });
  const updated = await ws.wait("session.updated", 10000, from);
  assert.deepEqual(updated.session.turn_detection, { prefix_padding_ms: 250, silence_duration_ms: 2147483647, threshold: 0.009999999776482582 });
  ws.close();
});

test("turn detection the detector cannot use is an error event that changes nothing", async () => {
  const ws = await session(WHISPER_MODEL);
  const notAnObject = "'turn_detection' must be an object, or null to switch turn detection off";
  const refusals = [
    [{ silence_duration_ms: -5 }, "'turn_detection.silence_duration_ms' is out of range"],
    [{ prefix_padding_ms: -1 }, "'turn_detection.prefix_padding_ms' is out of range"],
    [{ threshold: -1 }, "'turn_detection.threshold' is out of range"],
    ["server_vad", notAnObject],
    [500, notAnObject],
    [[{ threshold: 0.5 }], notAnObject],
    [{ type: "nope" }, "'turn_detection.type' must be 'server_vad'"],
    [{ threshold: "high" }, "'turn_detection.threshold' must be a number"],
    [{ silence_duration_ms: [500] }, "'turn_detection.silence_duration_ms' must be a number"],
  ];
  const current = async () => {
    const from = ws.events.length;
    ws.send_json({ type: "session.update", session: {} });
    return (await ws.wait("session.updated", 10000, from)).session;
  };
  const before = await current();
  for (const [turn_detection, message] of refusals) {
    const from = ws.events.length;
    ws.send_json({ type: "session.update", session: { model: "other", turn_detection } });
    const refused = await ws.wait("error", 10000, from);
    assert.equal(refused.error.message, `Invalid message: ${message}`, JSON.stringify(turn_detection));
    assert.ok(!ws.types().slice(from).includes("session.updated"), JSON.stringify(turn_detection));
    assert.deepEqual(await current(), before, JSON.stringify(turn_detection));
  }
  const from = ws.events.length;
  ws.send_json({ type: "session.update", session: { model: 7, turn_detection: null } });
  assert.equal((await ws.wait("error", 10000, from)).error.message, "Invalid message: 'model' must be a string");
  assert.deepEqual(await current(), before);
  ws.close();
});

test("a client that leaves during a transcription leaves the server serving", async () => {
  const ws = await session(WHISPER_MODEL);
  ws.send_json({ type: "session.update", session: { turn_detection: null } });
  await ws.wait("session.updated", 10000);
  sendInChunks(ws, utterance, 100);
  ws.send_json({ type: "input_audio_buffer.commit" });
  await ws.wait("input_audio_buffer.committed", 10000);
  ws.terminate();

  const next = await session(WHISPER_MODEL);
  sendInChunks(next, utterance, 100);
  await next.wait("conversation.item.input_audio_transcription.completed");
  next.close();
  const health = await fetch(`${server.baseURL}/v1/health`);
  assert.equal(health.status, 200);
});

test("committed audio counts against max_realtime_audio_mb until transcribed, on one worker a session", async () => {
  const own = await startNimbarid({
    env: speech.env,
    userModels: speech.userModels,
    config: { whispercpp: { args: "-t 1" }, max_realtime_audio_mb: 8 },
  });
  try {
    await load(WHISPER_MODEL, own);
    const port = (await (await fetch(`${own.baseURL}/v1/health`)).json()).websocket_port;
    const threads = () => fs.readdirSync(`/proc/${own.child.pid}/task`).length;
    const ws = await opened(WHISPER_MODEL, port);
    ws.send_json({ type: "session.update", session: { turn_detection: null } });
    await ws.wait("session.updated", 10000);
    const idle = threads();
    // 3 MiB of speech a commit, ten times at once: two fit in 8 MiB while their transcriptions wait.
    const pcm = Buffer.concat(Array.from({ length: Math.ceil((3 << 20) / utterance.length) }, () => utterance)).subarray(0, 3 << 20);
    for (let i = 0; i < 10; ++i) {
      ws.append(pcm);
      ws.send_json({ type: "input_audio_buffer.commit" });
    }
    ws.send_json({ type: "input_audio_buffer.clear" });
    await ws.wait("input_audio_buffer.cleared", 60000);
    const refusals = ws.events.filter((event) => event.type === "error");
    assert.ok(refusals.length >= 1, JSON.stringify(ws.types()));
    for (const refusal of refusals) {
      assert.equal(
        refusal.error.message,
        "Audio buffer is full: commit or clear it before appending more (the sessions together keep at most 262 seconds of audio)",
      );
    }
    assert.ok(ws.types().filter((type) => type === "input_audio_buffer.committed").length <= 3, JSON.stringify(ws.types()));
    assert.ok(threads() <= idle + 2, `${threads()} threads while transcribing, ${idle} before`);
    // Once the client leaves, nothing it committed waits any longer.
    ws.terminate();
    let now = threads();
    for (let waited = 0; now > idle && waited < 10000; waited += 100) {
      await sleep(100);
      now = threads();
    }
    assert.ok(now <= idle, `${now} threads after the client left, ${idle} before`);
  } finally {
    await own.stop();
  }
});

test("many sessions committing at once share a bounded number of threads, each gets its transcript, and the server answers meanwhile", async () => {
  const own = await startNimbarid({ env: speech.env, userModels: speech.userModels, config: { whispercpp: { args: "-t 1" } } });
  const sessions = [];
  try {
    await load(WHISPER_MODEL, own);
    const port = (await (await fetch(`${own.baseURL}/v1/health`)).json()).websocket_port;
    const threads = () => fs.readdirSync(`/proc/${own.child.pid}/task`).length;
    const pcm = utterance.subarray(0, 16000 * 2);
    const completed = (ws) => ws.types().filter((type) => type === "conversation.item.input_audio_transcription.completed").length;
    // The threads the server adds while `count` sessions commit at once, until each has its transcript.
    const growth = async (count) => {
      const group = [];
      for (let i = 0; i < count; ++i) group.push(await opened(WHISPER_MODEL, port));
      sessions.push(...group);
      for (const ws of group) ws.send_json({ type: "session.update", session: { turn_detection: null } });
      await Promise.all(group.map((ws) => ws.wait("session.updated", 10000)));
      const idle = threads();
      let peak = idle;
      for (const ws of group) {
        ws.append(pcm);
        ws.send_json({ type: "input_audio_buffer.commit" });
      }
      // A fresh request and a fresh session are answered while transcriptions wait.
      assert.equal((await fetch(`${own.baseURL}/live`)).status, 200);
      assert.equal((await fetch(`${own.baseURL}/v1/models`)).status, 200);
      const fresh = await opened(WHISPER_MODEL, port);
      sessions.push(fresh);
      const answeredWith = group.filter((ws) => completed(ws) > 0).length;
      while (group.some((ws) => completed(ws) === 0)) {
        peak = Math.max(peak, threads());
        await sleep(20);
      }
      for (const ws of group) {
        assert.deepEqual(ws.types().slice(2), ["input_audio_buffer.committed", "conversation.item.input_audio_transcription.completed"]);
      }
      return { added: peak - idle, answeredWith };
    };
    const few = await growth(4);
    const many = await growth(40);
    assert.ok(many.answeredWith < 40, `all 40 were transcribed before a fresh request was answered`);
    assert.ok(many.added <= few.added + 2, `${many.added} threads added for 40 sessions, ${few.added} for 4`);
  } finally {
    for (const ws of sessions) ws.close();
    await own.stop();
  }
});

test("a streaming model relays its backend's events, and a cut socket is reported and reconnected", async () => {
  const ws = await session(MOONSHINE_MODEL);
  const chunk = utterance.subarray(0, 3200);
  ws.append(chunk);
  await ws.wait("input_audio_buffer.speech_started", 10000);
  ws.send_json({ type: "input_audio_buffer.commit" });
  await ws.wait("input_audio_buffer.committed", 10000);
  const completed = await ws.wait("conversation.item.input_audio_transcription.completed", 10000);
  assert.equal(completed.transcript, "heard 1600 samples");
  assert.ok(speech.requests("moonshine-stream").some((r) => r.type === "input_audio_buffer.commit"));

  // The stand-in closes the socket on the next append.
  speech.setFaults([{ service: "moonshine-stream", path: "append", drop_after: 1 }]);
  const from = ws.events.length;
  ws.append(chunk);
  await sleep(300);
  speech.setFaults([]);
  ws.append(chunk);
  const lost = await ws.wait("error", 10000, from);
  assert.equal(lost.error.type, "transcription_error");
  assert.match(lost.error.message, /not delivered/);
  // Back on a new connection without a word from the client.
  let delivered = null;
  for (let attempt = 0; attempt < 30 && !delivered; ++attempt) {
    await sleep(200);
    const before = ws.events.length;
    ws.send_json({ type: "input_audio_buffer.clear" });
    delivered = await ws.wait("input_audio_buffer.cleared", 1000, before).catch(() => null);
  }
  assert.ok(delivered, JSON.stringify(ws.types()));
  ws.close();
});

test("a streaming backend that stops reading holds no other session, and its own is told what it missed", async () => {
  const ws = await session(MOONSHINE_MODEL);
  const [child] = server.children().filter((c) => c.argv.some((arg) => arg.includes("moonshine-server")));
  assert.ok(child, JSON.stringify(server.children().map((c) => c.argv)));
  process.kill(child.pid, "SIGSTOP");
  try {
    // 16 MiB of audio, far more than the socket and the client's queue take unread.
    const chunk = Buffer.alloc(64000).toString("base64");
    for (let i = 0; i < 256; ++i) ws.send_json({ type: "input_audio_buffer.append", audio: chunk });
    const lost = await ws.wait("error", 20000);
    assert.equal(lost.error.message, "The streaming transcription backend is not connected; 'input_audio_buffer.append' was not delivered. Reconnecting.");
    const other = await Promise.race([opened(WHISPER_MODEL), sleep(5000).then(() => null)]);
    assert.ok(other, "no other session opened while the backend read nothing");
    other.close();
  } finally {
    process.kill(child.pid, "SIGCONT");
  }
  ws.close();
});

test("many streaming sessions whose backend stops reading hold no more than their shared bound, and one it reads is served meanwhile", async () => {
  const own = await startNimbarid({ env: { ...speech.env, ...quarantineOff() }, userModels: speech.userModels });
  const peakMiB = () => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${own.child.pid}/status`, "utf8"))[1]) / 1024;
  const sessions = [];
  try {
    await load(MOONSHINE_MODEL, own);
    const port = (await (await fetch(`${own.baseURL}/v1/health`)).json()).websocket_port;
    const reading = await opened(MOONSHINE_MODEL, port);
    sessions.push(reading);
    const stalled = [];
    for (let i = 0; i < 16; ++i) stalled.push(await opened(MOONSHINE_MODEL, port));
    sessions.push(...stalled);
    // The backend reads the small appends and none after a large one.
    speech.setFaults([{ service: "moonshine-stream", path: "append", stall_from_audio: 50000 }]);
    const peak = peakMiB();
    // 10 MiB a stalled session: past what its socket takes unread, under its own queue's bound of 8 MiB.
    const large = Buffer.alloc(64000).toString("base64");
    const small = utterance.subarray(0, 3200);
    const rounds = 120;
    for (let round = 0; round < rounds; ++round) {
      for (const ws of stalled) ws.send_json({ type: "input_audio_buffer.append", audio: large });
      reading.append(small);
      if (round % 10 === 9) await Promise.all(sessions.map((ws) => drained(ws)));
    }
    // Each session's messages are handled in order: its update's answer comes after its appends.
    const froms = stalled.map((ws) => ws.events.length);
    for (const ws of stalled) ws.send_json({ type: "session.update", session: {} });
    await Promise.all(stalled.map((ws, i) => ws.wait("session.updated", 60000, froms[i])));
    const held = peakMiB() - peak;

    const from = reading.events.length;
    reading.send_json({ type: "input_audio_buffer.commit" });
    const completed = await reading.wait("conversation.item.input_audio_transcription.completed", 20000, from);
    assert.equal(completed.transcript, `heard ${rounds * 1600} samples`);
    assert.deepEqual(reading.events.filter((event) => event.type === "error"), []);
    // 32 MiB the queues together, and as much again for the allocator's and the sanitizer's share and
    // the messages on their way; 16 queues each under its own bound held about 100 MiB.
    assert.ok(held < 64, `the peak grew by ${held} MiB while ${stalled.length} backends read nothing`);
    const told = stalled.filter((ws) => ws.events.some((event) => event.type === "error" && /not delivered/.test(event.error.message)));
    assert.ok(told.length > 0, "no stalled session lost its backend connection");
  } finally {
    speech.setFaults([]);
    for (const ws of sessions) ws.close();
    await own.stop();
  }
});

test("a streaming backend that takes no connection holds each new session no longer than one that refuses", async () => {
  const own = await startNimbarid({ env: speech.env, userModels: speech.userModels });
  const sessions = [];
  let child;
  try {
    await load(MOONSHINE_MODEL, own);
    const port = (await (await fetch(`${own.baseURL}/v1/health`)).json()).websocket_port;
    [child] = own.children().filter((c) => c.argv.some((arg) => arg.includes("moonshine-server")));
    assert.ok(child, JSON.stringify(own.children().map((c) => c.argv)));
    // Stopped, the backend accepts nothing: once its listen queue (16) is full, a connect waits on it.
    process.kill(child.pid, "SIGSTOP");
    for (let i = 0; i < 20; ++i) {
      const started = Date.now();
      const ws = await Promise.race([opened(MOONSHINE_MODEL, port), sleep(8000).then(() => null)]);
      assert.ok(ws, `session ${i} not opened within 8 s`);
      sessions.push(ws);
      assert.ok(Date.now() - started < 5000, `session ${i} took ${Date.now() - started} ms`);
    }
    const other = await Promise.race([opened(WHISPER_MODEL, port), sleep(5000).then(() => null)]);
    assert.ok(other, "no other session opened within 5 s");
    sessions.push(other);
  } finally {
    if (child) process.kill(child.pid, "SIGCONT");
    for (const ws of sessions) ws.close();
    await own.stop();
  }
});
