// Speech through the official OpenAI client, unchanged, against the real nimbarid: transcription
// on the real whisper-server with the tiny random-weight model (its words are noise, so the test
// checks each response format's shape, never the text), of WAV and MP3 speech that espeak-ng and
// sox made, and of MP3 that whisper-server converts with ffmpeg when asked to; a file that is not
// audio and a model that does not exist; Moonshine and Kokoro on the
// speech stand-in, with the bytes of a streamed speech answer as the child sent them.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { startNimbarid, importClient, requireTools, sleep } from "./harness.mjs";
import { requireSpeechTools, speechBackends, WHISPER_MODEL, MOONSHINE_MODEL, KOKORO_MODEL } from "./speech_backends.mjs";

const { default: OpenAI, toFile } = await importClient("openai");

let server;
let client;
let speech;
let scratch;

before(async () => {
  requireTools();
  requireSpeechTools();
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-speech-"));
  speech = speechBackends(scratch);
  server = await startNimbarid({
    env: speech.env,
    userModels: speech.userModels,
    config: { whispercpp: { args: "-t 1" } },
  });
  client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 120000 });
});

after(async () => {
  await server?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const transcribe = (file, format, model = WHISPER_MODEL) =>
  client.audio.transcriptions.create({ file: fs.createReadStream(file), model, response_format: format });

test("whisper.cpp answers every response format in its own shape", async () => {
  const plain = await transcribe(speech.fixtures.wav, "json");
  assert.equal(typeof plain.text, "string", JSON.stringify(plain));

  const verbose = await transcribe(speech.fixtures.wav, "verbose_json");
  assert.ok(Array.isArray(verbose.segments), JSON.stringify(verbose));
  assert.equal(typeof verbose.text, "string");
  assert.equal(verbose.language, "english");
  assert.ok(verbose.duration > 1 && verbose.duration < 10, JSON.stringify(verbose.duration));
  for (const segment of verbose.segments) {
    assert.equal(typeof segment.text, "string");
    assert.ok(segment.end >= segment.start, JSON.stringify(segment));
  }

  // The plain-text formats come back as the body itself.
  const text = await transcribe(speech.fixtures.wav, "text");
  assert.equal(typeof text, "string");
  const srt = await transcribe(speech.fixtures.wav, "srt");
  assert.equal(typeof srt, "string");
  if (srt.trim() !== "") assert.match(srt, /^1\r?\n\d\d:\d\d:\d\d,\d\d\d --> \d\d:\d\d:\d\d,\d\d\d/);
  const vtt = await transcribe(speech.fixtures.wav, "vtt");
  assert.match(vtt, /^WEBVTT/);

  // An MP3 of the same speech: the child decodes it itself.
  const mp3 = await transcribe(speech.fixtures.mp3, "verbose_json");
  assert.ok(Array.isArray(mp3.segments), JSON.stringify(mp3));
  assert.ok(Math.abs(mp3.duration - verbose.duration) < 0.5, `${mp3.duration} vs ${verbose.duration}`);
});

test("whisper.cpp set to convert uploads does so with ffmpeg, in the server's own temporary folder", async () => {
  const set = (args) =>
    fetch(`${server.baseURL}/internal/set`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ whispercpp: { args } }),
    });
  const converting = await set("-t 1 --convert");
  assert.equal(converting.status, 200, await converting.text());
  // A setting reaches the child at its next start.
  const unload = () =>
    fetch(`${server.baseURL}/v1/unload`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ model_name: WHISPER_MODEL }),
    });
  await unload();
  try {
    const mp3 = await transcribe(speech.fixtures.mp3, "verbose_json");
    assert.ok(Array.isArray(mp3.segments), JSON.stringify(mp3));
    const child = server.children().find((c) => c.argv.includes("--convert"));
    assert.ok(child, JSON.stringify(server.children().map((c) => c.argv)));
    const folder = child.argv[child.argv.indexOf("--tmp-dir") + 1];
    assert.ok(folder?.startsWith(server.dir + path.sep), `${child.argv.join(" ")}`);
    assert.deepEqual(fs.readdirSync(folder), []);
  } finally {
    assert.equal((await set("-t 1")).status, 200);
    await unload();
  }
});

test("an empty file is the client's mistake, and a control byte in a file's name is no mistake", async () => {
  const empty = await toFile(Buffer.alloc(0), "empty.wav");
  await assert.rejects(client.audio.transcriptions.create({ file: empty, model: WHISPER_MODEL }), (error) => {
    assert.equal(error.status, 400, error.message);
    assert.match(error.message, /Transcription failed: Empty audio data/);
    return true;
  });
  const named = await toFile(fs.readFileSync(speech.fixtures.wav), "take\x01one.wav");
  const text = await client.audio.transcriptions.create({ file: named, model: WHISPER_MODEL });
  assert.equal(typeof text.text, "string");
});

test("a file that is not audio is the client's mistake, and an unknown model is named", async () => {
  const notes = await toFile(Buffer.from("these are notes, not speech"), "notes.txt");
  await assert.rejects(client.audio.transcriptions.create({ file: notes, model: WHISPER_MODEL }), (error) => {
    assert.equal(error.status, 400, error.message);
    assert.equal(error.error?.type ?? error.type, "audio_processing_error");
    assert.match(error.message, /Transcription failed: whisper-server returned status 400/);
    return true;
  });
  await assert.rejects(
    client.audio.transcriptions.create({ file: fs.createReadStream(speech.fixtures.wav), model: "no-such-whisper" }),
    (error) => {
      assert.equal(error.status, 404, error.message);
      assert.match(error.message, /no-such-whisper/);
      return true;
    },
  );
});

test("a streamed transcription is refused naming the flag, never answered with a stream of no events", async () => {
  const streamed = client.audio.transcriptions.create({ file: fs.createReadStream(speech.fixtures.wav), model: WHISPER_MODEL, stream: true });
  await assert.rejects(
    (async () => {
      for await (const event of await streamed) assert.fail(`an event: ${JSON.stringify(event)}`);
    })(),
    (error) => {
      assert.equal(error.status, 400, error.message);
      assert.equal(error.error?.code ?? error.code, "invalid_argument");
      assert.match(error.message, /'stream' is not supported for transcriptions/);
      return true;
    },
  );
  const whole = await client.audio.transcriptions.create({ file: fs.createReadStream(speech.fixtures.wav), model: WHISPER_MODEL, stream: false });
  assert.equal(typeof whole.text, "string", JSON.stringify(whole));
});

test("Moonshine transcribes through its child and refuses what is not a WAV", async () => {
  const plain = await transcribe(speech.fixtures.wav, "json", MOONSHINE_MODEL);
  assert.match(plain.text, /^heard \d+ samples$/);
  const text = await transcribe(speech.fixtures.wav, "text", MOONSHINE_MODEL);
  assert.match(text, /^heard \d+ samples$/);
  const [launch] = speech.launches("moonshine-server");
  const port = Number(launch.argv[launch.argv.indexOf("--port") + 1]);
  assert.equal(launch.argv[launch.argv.indexOf("--tcp-port") + 1], String(port + 2));
  assert.equal(launch.argv[launch.argv.indexOf("--model-arch") + 1], "2");

  await assert.rejects(transcribe(speech.fixtures.mp3, "json", MOONSHINE_MODEL), (error) => {
    assert.equal(error.status, 400, error.message);
    assert.match(error.message, /Transcription failed: Not a valid RIFF file/);
    return true;
  });
});

test("Kokoro speaks: a buffered WAV, and streamed PCM with the child's own bytes", async () => {
  const wav = await client.audio.speech.create({ model: KOKORO_MODEL, input: "four words of speech", voice: "af_sky", response_format: "wav" });
  const wavBytes = Buffer.from(await wav.arrayBuffer());
  assert.equal(wavBytes.subarray(0, 4).toString("latin1"), "RIFF");
  assert.equal(wavBytes.length, 44 + 4 * 2400 * 2);

  const streamed = await client.audio.speech.create({
    model: KOKORO_MODEL,
    input: "three streamed words",
    voice: "af_sky",
    response_format: "pcm",
    stream_format: "audio",
  });
  let chunks = 0;
  let bytes = 0;
  for await (const chunk of streamed.body) {
    chunks += 1;
    bytes += chunk.length;
  }
  assert.equal(bytes, 3 * 2400 * 2);
  assert.ok(chunks >= 1);
  const asked = speech.requests("koko");
  assert.equal(asked.at(-1).json.model, "kokoro");
  assert.equal(asked.at(-1).json.stream, true);
  assert.equal(asked.at(-1).json.voice, "af_sky");
});

test("an empty or blank speech input is refused before the child hears it, buffered or streamed", async () => {
  const asked = speech.requests("koko").length;
  for (const [input, extra] of [["", {}], ["  \n\t ", {}], ["", { response_format: "pcm", stream_format: "audio" }]]) {
    const label = `${JSON.stringify(input)} ${JSON.stringify(extra)}`;
    await assert.rejects(client.audio.speech.create({ model: KOKORO_MODEL, input, voice: "af_sky", ...extra }), (error) => {
      assert.equal(error.status, 400, `${label}: ${error.message}`);
      assert.equal(error.error?.code ?? error.code, "invalid_argument", label);
      assert.equal(error.error?.type ?? error.type, "invalid_request_error", label);
      assert.match(error.message, /Invalid value for 'input': the text to speak is empty/, label);
      return true;
    });
  }
  // A job's speech step is refused alike.
  const created = await fetch(`${server.baseURL}/v1/jobs`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      name: "speak",
      steps: [
        { id: "load", op: "load", params: { model: KOKORO_MODEL } },
        { id: "speak", op: "audio_speech", params: { model: KOKORO_MODEL, input: " ", voice: "af_sky" } },
      ],
    }),
  });
  assert.equal(created.status, 202, await created.clone().text());
  const { id } = await created.json();
  let job;
  for (const until = Date.now() + 60000; Date.now() < until; await sleep(100)) {
    job = await (await fetch(`${server.baseURL}/v1/jobs/${id}`)).json();
    if (!["queued", "running"].includes(job.status)) break;
  }
  assert.equal(job.status, "failed", JSON.stringify(job));
  assert.match(job.error, /Invalid value for 'input': the text to speak is empty/);
  assert.equal(speech.requests("koko").length, asked, "the child was asked nothing");
});
