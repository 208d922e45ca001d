#!/usr/bin/env node
// What nimbarid adds to a transcription: a 10 s WAV (espeak-ng speech padded
// with silence by sox) transcribed through nimbarid's /v1/audio/transcriptions
// against the same whisper-server child called directly on its own
// "/inference", with the same form (json, temperature 0.0, language auto).
// Starts nimbarid with the tests' tiny random-weight whisper model (the Node
// tests' harness and speech helpers), loads and warms it, then alternates the
// two sides in rotated rounds; nimbarid and its child are pinned to cores of
// their own, the client to others.
//
// It also counts the upload's copies: a large body (below the 64 MiB request limit) that is not audio (the
// child reads it whole and refuses it at once) is posted through nimbarid
// after its peak resident size was reset (/proc/PID/clear_refs, as root); the
// peak's growth divided by the body's size is the number of whole copies of
// the upload nimbarid held at once.
//
//   NIMBARID_PATH=build/bench/nimbarid NIMBO_WRITE_TINY_GGUF=... NIMBO_WRITE_TINY_WHISPER=... \
//   NIMBO_TEST_LLAMA_SERVER=... NIMBO_TEST_LLAMA_SOURCE=... NIMBO_TEST_WHISPER_SERVER=$(scripts/build-whisper-server.sh) \
//   node bench/transcription_bench.mjs [--rounds 15] [--copy-mib 48] [--cpus client=0,server=1-2]

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { startNimbarid } = await import(path.join(here, "..", "tests", "node", "harness.mjs"));
const { cpuMeter } = await import(path.join(here, "llama_child.mjs"));
const { speechBackends, speechWav, WHISPER_MODEL } = await import(
  path.join(here, "..", "tests", "node", "speech_backends.mjs")
);

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at < 0 ? fallback : process.argv[at + 1];
}
const ROUNDS = Number(option("rounds", 15));
const COPY_MIB = Number(option("copy-mib", 48));
const CPUS = Object.fromEntries(
  String(option("cpus", "client=0,server=1-2"))
    .split(",")
    .map((entry) => entry.split("=")),
);

const median = (values) => quantile(values, 0.5);
function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  return sorted[low] + (sorted[Math.min(low + 1, sorted.length - 1)] - sorted[low]) * (at - low);
}
const fmt = (v, d = 1) => v.toFixed(d);
const spread = (values, d = 1) =>
  `${fmt(median(values), d)} (quartiles ${fmt(quantile(values, 0.25), d)}-${fmt(quantile(values, 0.75), d)}, n ${values.length})`;

function pin(pid, cpus) {
  if (cpus) execFileSync("taskset", ["-a", "-p", "-c", cpus, String(pid)], { stdio: "ignore" });
}

function form(fields, file) {
  const data = new FormData();
  for (const [name, value] of Object.entries(fields)) data.append(name, value);
  data.append("file", new Blob([file], { type: "audio/wav" }), "speech.wav");
  return data;
}

async function timed(url, fields, file) {
  const started = process.hrtime.bigint();
  const reply = await fetch(url, { method: "POST", body: form(fields, file) });
  const text = await reply.text();
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  return { ms, status: reply.status, text };
}

function peakKib(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
}
function rssKib(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-transcription-bench-"));
const speech = speechBackends(dir);
const wav = fs.readFileSync(speechWav(path.join(dir, "ten.wav"), "The quick brown fox jumps over the lazy dog.", 10));
pin(process.pid, CPUS.client);
const server = await startNimbarid({ env: speech.env, userModels: speech.userModels, config: { whispercpp: { args: "-t 1" } } });
try {
  const loaded = await fetch(`${server.baseURL}/v1/load`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model_name: WHISPER_MODEL }),
  });
  if (loaded.status !== 200) throw new Error(`load: ${await loaded.text()}`);
  const child = server.children().find((c) => c.argv[0].endsWith("whisper-server"));
  pin(server.child.pid, CPUS.server);
  pin(child.pid, CPUS.server);
  const sides = {
    direct: () =>
      timed(`http://127.0.0.1:${child.port}/inference`, { response_format: "json", temperature: "0.0", language: "auto" }, wav),
    nimbarid: () => timed(`${server.baseURL}/v1/audio/transcriptions`, { model: WHISPER_MODEL, response_format: "json" }, wav),
  };
  const cpuMs = [];
  for (const side of Object.values(sides)) {
    const warm = await side();
    if (warm.status !== 200) throw new Error(`warm-up: ${warm.status} ${warm.text}`);
  }
  const times = { direct: [], nimbarid: [] };
  const added = [];
  for (let round = 0; round < ROUNDS; ++round) {
    const order = round % 2 === 0 ? ["direct", "nimbarid"] : ["nimbarid", "direct"];
    const got = {};
    for (const name of order) {
      const meter = name === "nimbarid" ? cpuMeter([server.child.pid]) : null;
      const result = await sides[name]();
      if (meter) cpuMs.push(meter.stop() / 1e6);
      if (result.status !== 200) throw new Error(`${name}: ${result.status} ${result.text}`);
      got[name] = result.ms;
      times[name].push(result.ms);
    }
    added.push(got.nimbarid - got.direct);
  }
  console.log(`10 s WAV (${wav.length} bytes), ${ROUNDS} rotated rounds, load average ${os.loadavg()[0].toFixed(2)}`);
  console.log(`  direct whisper-server: ${spread(times.direct)} ms`);
  console.log(`  through nimbarid:      ${spread(times.nimbarid)} ms`);
  console.log(`  added per request:     ${spread(added, 2)} ms`);
  console.log(`  nimbarid's CPU time per transcription: ${spread(cpuMs, 2)} ms`);

  // The copies of a large upload: the peak resident size's growth over its size.
  const body = Buffer.alloc(COPY_MIB * 1024 * 1024, 0x41);
  const peaks = [];
  for (let round = 0; round < 3; ++round) {
    const idle = rssKib(server.child.pid);
    fs.writeFileSync(`/proc/${server.child.pid}/clear_refs`, "5");
    const reply = await fetch(`${server.baseURL}/v1/audio/transcriptions`, {
      method: "POST",
      body: form({ model: WHISPER_MODEL, response_format: "json" }, body),
    });
    const answer = await reply.text();
    if (reply.status !== 400) throw new Error(`the large upload: ${reply.status} ${answer.slice(0, 200)}`);
    peaks.push((peakKib(server.child.pid) - idle) / (COPY_MIB * 1024));
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  console.log(
    `  a ${COPY_MIB} MiB upload: nimbarid's peak resident size grows by ${spread(peaks, 2)} times the upload`,
  );
} finally {
  await server.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
