// Speech, sound, music and meshes of the GPU media backends against the real nimbarid, through the
// official OpenAI client unchanged (speech) and plain HTTP (the audio and 3D generation routes), with
// each child the media stand-in as its Vulkan build: the child's exact command line, the request as it
// reached it, a voice designed on the model's voice-design checkpoint, a mesh request without an
// image refused in the route's format, and the image of base64 broken into lines sent whole. Exits 77 (skipped under ctest) when a tool or the packages are
// missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { startNimbarid, importClient, requireTools, skip } from "./harness.mjs";
import { gpuMediaBackends } from "./speech_backends.mjs";

const { default: OpenAI } = await importClient("openai");

let server;
let client;
let media;
let scratch;

before(async () => {
  requireTools();
  for (const program of ["/usr/bin/espeak-ng", "/usr/bin/sox"]) {
    if (!fs.existsSync(program)) skip(`${program} is missing (scripts/install-deps.sh installs it)`);
  }
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-gpu-media-"));
  media = gpuMediaBackends(scratch);
  server = await startNimbarid({ env: media.env, userModels: media.userModels });
  client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 120000 });
});

after(async () => {
  await server?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const post = (route, body) =>
  fetch(`${server.baseURL}${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
const isWav = (bytes) =>
  bytes.subarray(0, 4).toString("latin1") === "RIFF" && bytes.subarray(8, 12).toString("latin1") === "WAVE";
const posts = (service) => media.requests(service).filter((r) => r.method === "POST");

test("OpenMOSS speaks through the OpenAI client, in a voice designed from its description", async () => {
  const speak = async (request) =>
    Buffer.from(await (await client.audio.speech.create({ model: "user.moss", voice: "alloy", ...request })).arrayBuffer());
  const plain = await speak({ input: "good evening", response_format: "wav" });
  assert.ok(isWav(plain), plain.subarray(0, 16).toString("latin1"));
  const [launch] = media.launches("moss-tts");
  const port = launch.argv[5];
  assert.deepEqual(launch.argv, ["--model", media.files.speech, "--host", "127.0.0.1", "--port", port, "--no-webui"]);

  const designed = await speak({ input: "welcome", response_format: "wav", voice_design_description: "a calm, low voice" });
  assert.ok(isWav(designed));
  const models = media.launches("moss-tts").map((l) => l.argv[1]);
  assert.deepEqual(models, [media.files.speech, media.files.voicegen, media.files.speech], "the design child between");
  const spoken = posts("moss-tts").at(-1).json;
  assert.equal(spoken.input, "welcome");
  assert.equal(spoken.voice_design_description, undefined);
  assert.ok(isWav(Buffer.from(spoken.reference_wav_b64, "base64")), "the designed voice's sample is the reference");
});

test("ThinkSound and ACE-Step answer the audio generation route with WAV", async () => {
  const sound = await post("/v1/audio/generations", { model: "user.foley", prompt: "rain", duration: 0.5 });
  assert.equal(sound.status, 200, await sound.clone().text());
  assert.equal(sound.headers.get("content-type"), "audio/wav");
  assert.ok(isWav(Buffer.from(await sound.arrayBuffer())));
  assert.deepEqual(posts("ts-server")[0].json, { caption: "rain", description: "rain", duration: 0.5 });
  const [ts] = media.launches("ts-server");
  assert.deepEqual(ts.argv, ["--dir", media.files.snapshot, "--host", "127.0.0.1", "--port", ts.argv[5]]);

  const song = await post("/v1/audio/generations", { model: "user.composer", prompt: "piano", lyrics: "la la" });
  assert.equal(song.status, 200, await song.clone().text());
  assert.ok(isWav(Buffer.from(await song.arrayBuffer())));
  assert.deepEqual(posts("ace-server").map((r) => r.path), ["/lm", "/synth"]);
  const [ace] = media.launches("ace-server");
  const acePort = ace.argv[5];
  assert.deepEqual(ace.argv, ["--models", media.files.snapshot, "--host", "127.0.0.1", "--port", acePort, "--keep-loaded"]);
});

test("TRELLIS makes a GLB from an image, and a request without one is refused before the child", async () => {
  const png = Buffer.concat([Buffer.from("89504e470d0a1a0a", "hex"), Buffer.alloc(24)]).toString("base64");
  const mesh = await post("/v1/3d/generations", { model: "user.sculptor", image: `data:image/png;base64,${png}` });
  assert.equal(mesh.status, 200, await mesh.clone().text());
  assert.equal(mesh.headers.get("content-type"), "model/gltf-binary");
  assert.equal(Buffer.from(await mesh.arrayBuffer()).subarray(0, 4).toString("latin1"), "glTF");
  assert.equal(posts("trellis")[0].form[0].filename, "input.png");

  const refused = await post("/v1/3d/generations", { model: "user.sculptor" });
  assert.equal(refused.status, 400);
  const { error } = await refused.json();
  assert.equal(error.type, "invalid_request_error", JSON.stringify(error));
  assert.equal(posts("trellis").length, 1, "nothing more reached the child");
});

test("TRELLIS gets the whole image of base64 broken into lines, and base64 that is not valid is refused", async () => {
  const png = Buffer.concat([Buffer.from("89504e470d0a1a0a", "hex"), Buffer.alloc(202)]); // 280 characters, no padding
  const text = png.toString("base64");
  for (const eol of ["\n", "\r\n"]) {
    const lines = text.match(/.{1,76}/g).join(eol) + eol; // as `base64` and Python's base64.encodebytes write it
    const mesh = await post("/v1/3d/generations", { model: "user.sculptor", image: lines });
    assert.equal(mesh.status, 200, await mesh.clone().text());
    assert.equal(posts("trellis").at(-1).form[0].size, png.length, "the child got the whole image");
  }
  const sent = posts("trellis").length;
  // Each passes the route's alphabet and type checks, and would pass for the image if cut short at its fault.
  for (const image of [`${text.slice(0, 100)}=${text.slice(100)}`, `${text}A`, `${text}=`]) {
    const refused = await post("/v1/3d/generations", { model: "user.sculptor", image });
    assert.equal(refused.status, 400, image.slice(-8));
    const { error } = await refused.json();
    assert.equal(error.type, "invalid_request_error", JSON.stringify(error));
    assert.equal(error.message, "'image' must be base64 data or a base64 data: URL");
  }
  assert.equal(posts("trellis").length, sent, "nothing more reached the child");
});
