// The speech children of the Node tests: the real whisper-server (built by
// scripts/build-whisper-server.sh, named by NIMBO_TEST_WHISPER_SERVER) with the
// tiny random-weight model nimbo_write_tiny_whisper writes, the speech stand-in
// (tests/support/media_backend.py) as koko and moonshine-server, and speech
// fixtures that Debian's espeak-ng and sox make. gpuMediaBackends(dir) writes the
// same stand-in as the GPU children (moss-tts-server, ts-server, ace-server,
// trellis-server) with a model of each.
//
//   import { requireSpeechTools, speechBackends } from "./speech_backends.mjs";
//   requireSpeechTools();                          // exits 77 when a tool is missing
//   const speech = speechBackends(dir);            // models, fixtures and stand-in programs
//   startNimbarid({ env: speech.env, userModels: speech.userModels })

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { skip } from "./harness.mjs";

export const WHISPER_MODEL = "user.tiny-whisper";
export const MOONSHINE_MODEL = "user.moonshine-tiny";
export const KOKORO_MODEL = "user.kokoro-v1";

const STAND_IN = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "support", "media_backend.py");

// Skips (exit 77) unless whisper-server, the model writer, espeak-ng and sox are there.
export function requireSpeechTools() {
  for (const [name, how] of [
    ["NIMBO_TEST_WHISPER_SERVER", "scripts/test.sh sets it from scripts/build-whisper-server.sh"],
    ["NIMBO_WRITE_TINY_WHISPER", "ctest sets it to the model writer the build makes"],
  ]) {
    if (!process.env[name]) skip(`${name} is not set (${how})`);
    if (!fs.existsSync(process.env[name])) skip(`${name} names no file: ${process.env[name]}`);
  }
  for (const program of ["/usr/bin/espeak-ng", "/usr/bin/sox"]) {
    if (!fs.existsSync(program)) skip(`${program} is missing (scripts/install-deps.sh installs it)`);
  }
}

function run(program, args) {
  const result = spawnSync(program, args, { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`${program} ${args.join(" ")} failed: ${result.stderr || result.error}`);
}

// Spoken English as a 16 kHz mono 16-bit WAV; with seconds, silence after it up to that length.
export function speechWav(file, text, seconds) {
  const raw = `${file}.raw.wav`;
  run("/usr/bin/espeak-ng", ["-w", raw, text]);
  const length = seconds ? ["pad", "0", String(seconds), "trim", "0", String(seconds)] : [];
  run("/usr/bin/sox", [raw, "-r", "16000", "-c", "1", "-b", "16", file, ...length]);
  fs.rmSync(raw, { force: true });
  return file;
}

// The 16-bit samples of a WAV that sox made (its data chunk follows a 44-byte header).
export function wavSamples(file) {
  const bytes = fs.readFileSync(file);
  const at = bytes.indexOf("data", 12, "latin1");
  return bytes.subarray(at + 8);
}

// A wrapper that runs the stand-in as one service with a state directory.
function wrapper(file, service, state) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `#!/bin/sh\nNIMBO_MEDIA_STATE='${state}' exec /usr/bin/python3 '${STAND_IN}' ${service} "$@"\n`);
  fs.chmodSync(file, 0o755);
  return file;
}

function records(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

// Writes the models, the fixtures and the stand-in wrappers under dir.
export function speechBackends(dir) {
  const root = path.join(dir, "speech");
  const state = path.join(root, "state");
  fs.mkdirSync(state, { recursive: true });
  const whisperModel = path.join(root, "models", "ggml-tiny.bin");
  fs.mkdirSync(path.dirname(whisperModel), { recursive: true });
  const written = spawnSync(process.env.NIMBO_WRITE_TINY_WHISPER, [whisperModel], { encoding: "utf8" });
  if (written.status !== 0) throw new Error(`writing ${whisperModel} failed: ${written.stderr}`);
  const moonshineDir = path.join(root, "models", "moonshine-tiny");
  fs.mkdirSync(moonshineDir, { recursive: true });
  const kokoroIndex = path.join(root, "models", "kokoro", "index.json");
  fs.mkdirSync(path.dirname(kokoroIndex), { recursive: true });
  fs.writeFileSync(kokoroIndex, JSON.stringify({ model: "kokoro-v1.0.onnx", voices: "voices-v1.0.bin" }));

  const fixtures = path.join(root, "fixtures");
  fs.mkdirSync(fixtures, { recursive: true });
  const wav = speechWav(path.join(fixtures, "speech.wav"), "The quick brown fox jumps over the lazy dog.");
  const mp3 = path.join(fixtures, "speech.mp3");
  run("/usr/bin/sox", [wav, mp3]);

  const koko = wrapper(path.join(root, "bin", "kokoro", "koko"), "koko", state);
  const moonshine = wrapper(path.join(root, "bin", "moonshine", "moonshine-server"), "moonshine-server", state);
  return {
    fixtures: { wav, mp3, dir: fixtures },
    env: {
      NIMBARI_WHISPERCPP_CPU_BIN: process.env.NIMBO_TEST_WHISPER_SERVER,
      NIMBARI_MOONSHINE_CPU_BIN: moonshine,
      NIMBARI_KOKORO_CPU_BIN: koko,
    },
    userModels: {
      "tiny-whisper": { checkpoint: whisperModel, recipe: "whispercpp", source: "local_path", labels: ["transcription"] },
      "moonshine-tiny": { checkpoint: moonshineDir, recipe: "moonshine", source: "local_path", labels: ["transcription"] },
      "kokoro-v1": { checkpoint: kokoroIndex, recipe: "kokoro", source: "local_path", labels: ["tts"] },
    },
    // What the stand-in was started with and asked, by service.
    launches: (service) => records(path.join(state, "launches.jsonl")).filter((r) => !service || r.service === service),
    requests: (service) => records(path.join(state, "requests.jsonl")).filter((r) => !service || r.service === service),
    setFaults: (rules) => fs.writeFileSync(path.join(state, "faults.json"), JSON.stringify(rules)),
  };
}

// The GPU media children on the stand-in, each the bin setting of its Vulkan build (the build an x86-64
// host chooses by itself), and a model of each recipe: OpenMOSS with its voice-design checkpoint,
// ThinkSound, ACE-Step and TRELLIS on snapshot directories.
export function gpuMediaBackends(dir) {
  const root = path.join(dir, "gpu-media");
  const state = path.join(root, "state");
  fs.mkdirSync(state, { recursive: true });
  const models = path.join(root, "models");
  const snapshot = path.join(models, "snapshot");
  fs.mkdirSync(snapshot, { recursive: true });
  const speechFile = path.join(models, "moss.gguf");
  const voicegenFile = path.join(models, "moss-voicegen.gguf");
  fs.writeFileSync(speechFile, "speech weights");
  fs.writeFileSync(voicegenFile, "voice weights");
  const bin = (recipe, program, service) => wrapper(path.join(root, "bin", recipe, program), service, state);
  return {
    env: {
      NIMBARI_OPENMOSS_VULKAN_BIN: bin("openmoss", "moss-tts-server", "moss-tts"),
      NIMBARI_THINKSOUND_VULKAN_BIN: bin("thinksound", "ts-server", "ts-server"),
      NIMBARI_ACESTEP_VULKAN_BIN: bin("acestep", "ace-server", "ace-server"),
      NIMBARI_TRELLIS_VULKAN_BIN: bin("trellis", "trellis-server", "trellis"),
    },
    files: { speech: speechFile, voicegen: voicegenFile, snapshot },
    userModels: {
      moss: {
        checkpoint: speechFile,
        checkpoints: { voicegen: voicegenFile },
        recipe: "openmoss",
        source: "local_path",
        labels: ["tts"],
      },
      foley: { checkpoint: snapshot, recipe: "thinksound", source: "local_path", labels: ["audio-generation"] },
      composer: { checkpoint: snapshot, recipe: "acestep", source: "local_path", labels: ["audio-generation"] },
      sculptor: { checkpoint: snapshot, recipe: "trellis", source: "local_path", labels: ["3d"] },
    },
    launches: (service) => records(path.join(state, "launches.jsonl")).filter((r) => !service || r.service === service),
    requests: (service) => records(path.join(state, "requests.jsonl")).filter((r) => !service || r.service === service),
    aborts: (service) => records(path.join(state, "aborts.jsonl")).filter((r) => !service || r.service === service),
    setFaults: (rules) => fs.writeFileSync(path.join(state, "faults.json"), JSON.stringify(rules)),
  };
}
