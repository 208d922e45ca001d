// The MCP transcription tool with the official Model Context Protocol client
// over its Streamable HTTP transport against the real nimbarid and the real
// whisper-server with the tiny random-weight model: speech that espeak-ng
// made, read from the audio directory or sent as wrapped base64, and paths
// out of the directory or broken base64 refused before any model loads.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { importClient, requireTools, startNimbarid } from "./harness.mjs";
import { requireSpeechTools, speechBackends, WHISPER_MODEL } from "./speech_backends.mjs";

const { Client } = await importClient("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await importClient("@modelcontextprotocol/sdk/client/streamableHttp.js");

let scratch;
let speech;
let server;
let client;

function call(args) {
  return client.callTool({ name: "nimbari_transcribe_audio", arguments: args }, undefined, { timeout: 120000 });
}

async function loadedModels() {
  const health = await (await fetch(`${server.baseURL}/v1/health`)).json();
  return health.all_models_loaded.map((entry) => entry.model_name);
}

before(async () => {
  requireTools();
  requireSpeechTools();
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-mcp-transcribe-"));
  speech = speechBackends(scratch);
  fs.writeFileSync(path.join(scratch, "outside.wav"), fs.readFileSync(speech.fixtures.wav));
  server = await startNimbarid({
    env: { ...speech.env, NIMBARI_MCP_AUDIO_DIR: speech.fixtures.dir },
    // The one transcription model here, so that a call without a model finds it.
    userModels: { "tiny-whisper": speech.userModels["tiny-whisper"] },
    config: { whispercpp: { args: "-t 1" } },
  });
  client = new Client({ name: "nimbarid-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${server.baseURL}/mcp`)));
});

after(async () => {
  await client?.close();
  await server?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test("paths out of the audio directory and broken base64 are refused before any model loads", async () => {
  const root = fs.realpathSync(speech.fixtures.dir);
  // An existing file and a missing one outside get the same answer.
  for (const outside of ["../outside.wav", "../missing.wav", path.join(scratch, "outside.wav"), "/etc/passwd"]) {
    const refused = await call({ audio_path: outside });
    assert.equal(refused.isError, true, JSON.stringify(refused));
    assert.equal(refused.content[0].text,
      `Error: \`audio_path\` must name a file inside the MCP audio directory (${root}). ` +
      `Set NIMBARI_MCP_AUDIO_DIR to change it. Rejected: ${outside}`);
  }
  const cut = fs.readFileSync(speech.fixtures.wav).toString("base64");
  const broken = await call({ audio_base64: `${cut.slice(0, 400)}!${cut.slice(400)}` });
  assert.equal(broken.isError, true);
  assert.match(broken.content[0].text, /^Error: audio_base64 is not valid base64/);
  assert.deepEqual(await loadedModels(), []);
});

test("speech from the audio directory and as wrapped base64 is transcribed whole by whisper-server", async () => {
  // No model named: the downloaded whisper model is the one used.
  const fromPath = await call({ audio_path: "speech.wav", response_format: "verbose_json" });
  assert.equal(fromPath.isError, false, JSON.stringify(fromPath));
  // Shown under its bare name, which no other model claims.
  assert.deepEqual(await loadedModels(), [WHISPER_MODEL.slice("user.".length)]);
  const verbose = JSON.parse(fromPath.content[1].text);
  // Random weights: the words are noise, the shape and the length are whisper-server's own.
  assert.equal(fromPath.content[0].text, verbose.text);
  assert.ok(Array.isArray(verbose.segments), JSON.stringify(verbose));
  assert.equal(verbose.language, "english");
  assert.ok(verbose.duration > 1 && verbose.duration < 10, JSON.stringify(verbose.duration));

  // Base64 wrapped at 76 columns with CRLF, as mail tools write it: the line breaks are skipped
  // and the whole recording arrives.
  const wrapped = fs.readFileSync(speech.fixtures.wav).toString("base64").match(/.{1,76}/g).join("\r\n");
  const fromBase64 = await call({ audio_base64: wrapped, model: WHISPER_MODEL, response_format: "verbose_json" });
  assert.equal(fromBase64.isError, false, JSON.stringify(fromBase64));
  assert.equal(JSON.parse(fromBase64.content[1].text).duration, verbose.duration);
});
