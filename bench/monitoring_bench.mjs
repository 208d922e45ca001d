#!/usr/bin/env node
// What the monitoring routes cost with one model loaded: requests per second
// of GET /live, GET /v1/health and GET /metrics at 16 clients, and the
// no-op POST /v1/load of the loaded model against a chat of one token.
//
//   NIMBARID_PATH=build/test/nimbarid NIMBO_WRITE_TINY_GGUF=build/test/tests/nimbo_write_tiny_gguf \
//   NIMBO_TEST_LLAMA_SERVER=$(scripts/build-llama-server.sh) \
//   NIMBO_TEST_LLAMA_SOURCE=$(scripts/build-llama-server.sh --source-dir) \
//   node bench/monitoring_bench.mjs [--clients 16] [--seconds 5] [--rounds 21]
//
// Throughput: each of the clients sends its next request as soon as the
// previous answer has arrived, on a kept-alive connection of its own, for the
// given seconds after a one-second warm-up; every answer must be 200. The
// no-op load and the chat: the median wall time of sequential requests, after
// two warm-ups; the chat asks for one token, greedy. The 1-minute load average
// stands beside every figure: the machine is shared.

import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { startNimbarid, CHAT_MODEL } = await import(path.join(here, "..", "tests", "node", "harness.mjs"));

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  const value = Number(at < 0 ? fallback : process.argv[at + 1]);
  if (!Number.isFinite(value) || value <= 0) throw new Error(`--${name} wants a positive number`);
  return value;
}
const CLIENTS = option("clients", 16);
const SECONDS = option("seconds", 5);
const ROUNDS = option("rounds", 21);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const load = () => os.loadavg()[0].toFixed(2);

function request(agent, port, method, urlPath, body) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const headers = body ? { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } : {};
    const req = http.request({ host: "127.0.0.1", port, path: urlPath, method, agent, headers }, (response) => {
      response.resume();
      response.on("end", () => resolve({ status: response.statusCode, ms: performance.now() - started }));
      response.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

async function throughput(port, urlPath) {
  const agents = Array.from({ length: CLIENTS }, () => new http.Agent({ keepAlive: true, maxSockets: 1 }));
  let counting = false;
  let stop = false;
  let count = 0;
  const client = async (agent) => {
    while (!stop) {
      const answer = await request(agent, port, "GET", urlPath);
      if (answer.status !== 200) throw new Error(`${urlPath} answered ${answer.status}`);
      if (counting) ++count;
    }
  };
  const running = agents.map(client);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  counting = true;
  const started = performance.now();
  await new Promise((resolve) => setTimeout(resolve, SECONDS * 1000));
  counting = false;
  const elapsed = (performance.now() - started) / 1000;
  stop = true;
  await Promise.all(running);
  for (const agent of agents) agent.destroy();
  return count / elapsed;
}

async function medianMs(port, method, urlPath, body) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const times = [];
  for (let i = 0; i < ROUNDS + 2; ++i) {
    const answer = await request(agent, port, method, urlPath, body);
    if (answer.status !== 200) throw new Error(`${method} ${urlPath} answered ${answer.status}`);
    if (i >= 2) times.push(answer.ms);
  }
  agent.destroy();
  return median(times);
}

const server = await startNimbarid();
try {
  const port = Number(new URL(server.baseURL).port);
  const loadBody = JSON.stringify({ model_name: CHAT_MODEL, ctx_size: 1024 });
  const first = await request(undefined, port, "POST", "/v1/load", loadBody);
  if (first.status !== 200) throw new Error(`the first load answered ${first.status}`);
  console.log(`${CLIENTS} clients, ${SECONDS} s each, one model loaded (${CHAT_MODEL})`);
  for (const urlPath of ["/live", "/v1/health", "/metrics"]) {
    const rate = await throughput(port, urlPath);
    console.log(`GET ${urlPath.padEnd(11)} ${rate.toFixed(0).padStart(7)} requests/s   (load ${load()})`);
  }
  const noop = await medianMs(port, "POST", "/v1/load", loadBody);
  console.log(`POST /v1/load, already loaded: median ${noop.toFixed(2)} ms   (load ${load()})`);
  const chatBody = JSON.stringify({
    model: CHAT_MODEL,
    messages: [{ role: "user", content: "Hi" }],
    max_tokens: 1,
    temperature: 0,
  });
  const chat = await medianMs(port, "POST", "/v1/chat/completions", chatBody);
  console.log(`chat of 1 token:               median ${chat.toFixed(2)} ms   (load ${load()})`);
} finally {
  await server.stop();
}
