#!/usr/bin/env node
// What a large model set costs nimbarid: the start-up, GET /v1/models and the
// idle CPU with 0, 1,000 and 5,000 more GGUF files in the extra models
// directory (hard links of the tiny chat model, beside the harness's two
// models), and what a model swap under max_loaded_models 1 adds to a bare
// llama-server child's stop, start and first answer.
//
//   NIMBARID_PATH=build/rel/nimbarid NIMBO_WRITE_TINY_GGUF=build/rel/nimbo_write_tiny_gguf \
//   NIMBO_TEST_LLAMA_SERVER=$(scripts/build-llama-server.sh) \
//   NIMBO_TEST_LLAMA_SOURCE=$(scripts/build-llama-server.sh --source-dir) \
//   node bench/model_set_bench.mjs [--counts 0,1000,5000] [--lists 21] [--idle-seconds 10] [--swaps 9]
//
// Start-up: from the spawn to the first answered GET /v1/models (polled every
// 5 ms); the restart: the same, started again over the same directory (the
// GGUF header facts then come from the cache file). The model list: the median wall time of sequential requests on fresh
// connections, after two warm-up requests. Idle CPU: the CPU time of all of
// nimbarid's threads (/proc/PID/task/*/schedstat) over the idle window, per
// second, after a 2 s settle. The swap: alternating rounds of a one-token chat
// that makes nimbarid stop the loaded child and start the other model's, and
// of the same cycle done by hand on a bare llama-server started with the very
// argument vector nimbarid gave its child: SIGTERM the old one, wait for its
// exit, spawn the new one, poll /health every 2 ms, send the chat. The 1-minute
// load average stands beside every figure: the machine is shared.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { startNimbarid, freePort, CHAT_MODEL } = await import(path.join(here, "..", "tests", "node", "harness.mjs"));
const { llamaChildOf, cpuMeter } = await import(path.join(here, "llama_child.mjs"));

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at < 0 ? fallback : process.argv[at + 1];
}
function positive(name, fallback) {
  const value = Number(option(name, fallback));
  if (!Number.isFinite(value) || value <= 0) throw new Error(`--${name} wants a positive number`);
  return value;
}

const COUNTS = String(option("counts", "0,1000,5000")).split(",").map(Number);
const LISTS = positive("lists", 21);
const IDLE_SECONDS = positive("idle-seconds", 10);
const SWAPS = positive("swaps", 9);
const SECOND_MODEL = "tiny-chat-b";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const fmt = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : "n/a");
const load = () => os.loadavg()[0].toFixed(2);

// One request on a fresh connection: its status, body and wall time.
function request(port, method, urlPath, body, extraHeaders = {}) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const headers = {
      ...extraHeaders,
      ...(body ? { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } : {}),
    };
    const req = http.request({ host: "127.0.0.1", port, path: urlPath, method, agent: false, headers }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () =>
        resolve({ status: response.statusCode, body: Buffer.concat(chunks), ms: performance.now() - started }),
      );
      response.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

// A tiny chat model written once, the source of every hard link.
function tinyModel(dir) {
  const file = path.join(dir, "tiny.gguf");
  const result = spawnSync(process.env.NIMBO_WRITE_TINY_GGUF ?? "", [file], { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`writing the tiny model failed: ${result.stderr || result.error}`);
  return file;
}

async function measureModelSet(source, count) {
  const linkFiles = (extra) => {
    for (let i = 0; i < count; ++i) fs.linkSync(source, path.join(extra, `bulk-${String(i).padStart(5, "0")}.gguf`));
  };
  const startLoad = load();
  const server = await startNimbarid({ prepareModels: linkFiles, pollMs: 5 });
  try {
    const port = Number(new URL(server.baseURL).port);
    const times = [];
    let listed = 0;
    for (let i = 0; i < LISTS + 2; ++i) {
      const answer = await request(port, "GET", "/v1/models");
      if (answer.status !== 200) throw new Error(`GET /v1/models answered ${answer.status}`);
      listed = JSON.parse(answer.body).data.length;
      if (i >= 2) times.push(answer.ms);
    }
    const listLoad = load();
    await sleep(2000);
    const meter = cpuMeter([server.child.pid]);
    const started = performance.now();
    await sleep(IDLE_SECONDS * 1000);
    const idle = meter.stop() / 1e6 / ((performance.now() - started) / 1000);
    const idleLoad = load();
    await server.stop({ keepDir: true });
    // Started again over the same files, as after a reboot or an update.
    const restartLoad = load();
    const again = await startNimbarid({ dir: server.dir, pollMs: 5 });
    await again.stop();
    return {
      count, listed, startupMs: server.startupMs, startLoad, restartMs: again.startupMs, restartLoad,
      listMs: median(times), listLoad, idle, idleLoad,
    };
  } finally {
    await server.stop();
  }
}

const chatBody = (model) =>
  JSON.stringify({ model, messages: [{ role: "user", content: "Hi" }], max_tokens: 1, temperature: 0 });

// The bare cycle's child: started with nimbarid's argument vector on a port of its own.
async function startBare(launch) {
  const port = await freePort();
  const argv = [...launch.argv];
  argv[argv.indexOf("--port") + 1] = String(port);
  const child = spawn(argv[0], argv.slice(1), { env: launch.env, stdio: "ignore" });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  for (const until = Date.now() + 60000; Date.now() < until; ) {
    if (child.exitCode !== null) throw new Error(`bare llama-server exited with ${child.exitCode}`);
    try {
      if ((await request(port, "GET", "/health")).status === 200) return { child, port, exited };
    } catch {
      // Not listening yet.
    }
    await sleep(2);
  }
  child.kill("SIGKILL");
  throw new Error("bare llama-server did not get ready");
}

async function stopBare(bare) {
  if (!bare) return;
  bare.child.kill("SIGTERM");
  await bare.exited;
}

async function measureSwap() {
  const server = await startNimbarid({ chatModels: [SECOND_MODEL], config: { max_loaded_models: 1 } });
  let bare;
  try {
    const port = Number(new URL(server.baseURL).port);
    const models = [CHAT_MODEL, SECOND_MODEL];
    const launches = [];
    for (const model of models) {
      const answer = await request(port, "POST", "/v1/chat/completions", chatBody(model));
      if (answer.status !== 200) throw new Error(`chat with ${model} answered ${answer.status}: ${answer.body}`);
      launches.push(llamaChildOf(server.child.pid));
    }
    bare = await startBare(launches[1]);
    const through = [];
    const direct = [];
    const loads = [];
    for (let r = 0; r < SWAPS; ++r) {
      const which = r % 2;
      const sides = {
        through: async () => {
          const answer = await request(port, "POST", "/v1/chat/completions", chatBody(models[which]));
          if (answer.status !== 200) throw new Error(`swap to ${models[which]} answered ${answer.status}`);
          return answer.ms;
        },
        direct: async () => {
          const started = performance.now();
          await stopBare(bare);
          bare = await startBare(launches[which]);
          // The child answers only requests with its key.
          const key = launches[which].env.LLAMA_API_KEY;
          const auth = key ? { Authorization: `Bearer ${key}` } : {};
          const answer = await request(bare.port, "POST", "/v1/chat/completions", chatBody(models[which]), auth);
          if (answer.status !== 200) throw new Error(`bare chat answered ${answer.status}`);
          return performance.now() - started;
        },
      };
      const order = r % 4 < 2 ? ["through", "direct"] : ["direct", "through"];
      const result = {};
      for (const side of order) result[side] = await sides[side]();
      through.push(result.through);
      direct.push(result.direct);
      loads.push(load());
      console.error(`swap ${r + 1}/${SWAPS}: through ${fmt(result.through)} ms, bare ${fmt(result.direct)} ms`);
    }
    const differences = through.map((ms, i) => ms - direct[i]);
    return { through: median(through), direct: median(direct), added: median(differences), differences, loads };
  } finally {
    await stopBare(bare);
    await server.stop();
  }
}

async function main() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "model-set-bench-"));
  try {
    const source = tinyModel(scratch);
    const rows = [];
    for (const count of COUNTS) {
      const row = await measureModelSet(source, count);
      console.error(`${count} files: start-up ${fmt(row.startupMs)} ms, list ${fmt(row.listMs, 2)} ms`);
      rows.push(row);
    }
    const swap = await measureSwap();

    console.log(
      "extra files | models listed | start-up ms (load) | restart ms (load) | GET /v1/models ms, median (load) | idle CPU ms/s (load)",
    );
    for (const row of rows) {
      console.log(
        [
          String(row.count).padStart(11),
          String(row.listed).padStart(13),
          `${fmt(row.startupMs)} (${row.startLoad})`.padStart(18),
          `${fmt(row.restartMs)} (${row.restartLoad})`.padStart(17),
          `${fmt(row.listMs, 2)} (${row.listLoad})`.padStart(32),
          `${fmt(row.idle, 2)} (${row.idleLoad})`.padStart(20),
        ].join(" | "),
      );
    }
    console.log(
      `model swap, max_loaded_models 1, ${SWAPS} alternating rounds: through nimbarid ${fmt(swap.through)} ms, ` +
        `bare child stop+start+answer ${fmt(swap.direct)} ms, added ${fmt(swap.added)} ms (median; ` +
        `rounds ${swap.differences.map((d) => fmt(d)).join(", ")}; load ${swap.loads.join(", ")})`,
    );
    console.log(`${os.cpus().length} CPUs`);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

await main();
