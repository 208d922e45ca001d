#!/usr/bin/env node
// What tracing costs a streamed chat: two nimbarid servers on the tiny chat
// model (the Node tests' harness), alike but for telemetry: one with export
// off, one exporting every span as OTLP protobuf to the loopback collector
// stand-in (tests/support/otlp_collector.py, a process of its own). Each
// model runs with the same saved options (--threads, one slot per stream).
// Only one side streams at a time: the rounds rotate the order of the sides.
//
//   NIMBARID_PATH=build/bench/nimbarid NIMBO_WRITE_TINY_GGUF=build/bench/tests/nimbo_write_tiny_gguf \
//   NIMBO_TEST_LLAMA_SERVER=$(scripts/build-llama-server.sh) \
//   NIMBO_TEST_LLAMA_SOURCE=$(scripts/build-llama-server.sh --source-dir) \
//   taskset -c 0-3 node bench/telemetry_bench.mjs [--rounds 9] [--tokens 256] [--streams 1,16] [--threads 2]
//
// Prints, per concurrency, the median (and range) over the rounds of the
// tokens/s ratio (export on / export off, all streams' tokens over the
// round's wall time), of each side's tokens/s and of the CPU time nimbarid
// spent per request (all its threads, /proc schedstat, its llama-server child
// not included) and their difference: what a span costs the server; the
// spans the collector received against the requests made; the 1-minute load
// average beside every row.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { startNimbarid, CHAT_MODEL } = await import(path.join(here, "..", "tests", "node", "harness.mjs"));
const { startCollector } = await import(path.join(here, "..", "tests", "node", "otlp_collector.mjs"));
const { cpuMeter } = await import(path.join(here, "llama_child.mjs"));

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0) return fallback;
  const value = Number(process.argv[at + 1]);
  if (!Number.isFinite(value) || value <= 0) throw new Error(`--${name} wants a positive number`);
  return value;
}
function listOption(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0) return fallback;
  const values = String(process.argv[at + 1]).split(",").map(Number);
  if (!values.every((v) => Number.isInteger(v) && v > 0)) throw new Error(`--${name} wants positive integers`);
  return values;
}

const ROUNDS = option("rounds", 9);
const TOKENS = option("tokens", 256);
const THREADS = option("threads", 2);
const CONCURRENCY = listOption("streams", [1, 16]);
const SLOTS = Math.max(...CONCURRENCY);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const load = () => os.loadavg()[0].toFixed(2);
const fmt = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : "n/a");
const range = (values, digits) => `${fmt(Math.min(...values), digits)}-${fmt(Math.max(...values), digits)}`;

const body = JSON.stringify({
  model: CHAT_MODEL,
  messages: [{ role: "user", content: "Tell me a long story." }],
  max_tokens: TOKENS,
  seed: 42,
  temperature: 0,
  ignore_eos: true,
  stream: true,
  stream_options: { include_usage: true },
});

// One streamed chat: its token count (the final usage) and whether it ended with [DONE].
function streamChat(port, agent) {
  return new Promise((resolve) => {
    const result = { tokens: 0, chunks: 0, done: false, error: null };
    const request = http.request({
      host: "127.0.0.1",
      port,
      path: "/v1/chat/completions",
      method: "POST",
      agent,
      headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
    });
    request.on("response", (response) => {
      if (response.statusCode !== 200) result.error = `HTTP ${response.statusCode}`;
      response.setEncoding("utf8");
      let buffer = "";
      response.on("data", (text) => {
        buffer += text;
        let end;
        while ((end = buffer.indexOf("\n")) >= 0) {
          const line = buffer.slice(0, end).trim();
          buffer = buffer.slice(end + 1);
          if (!line.startsWith("data:")) continue;
          const data = line.slice(5).trim();
          if (data === "[DONE]") {
            result.done = true;
            continue;
          }
          try {
            const event = JSON.parse(data);
            if (event.error) result.error ??= JSON.stringify(event.error).slice(0, 200);
            if (event.choices?.[0]?.delta?.content) ++result.chunks;
            if (event.usage?.completion_tokens) result.tokens = event.usage.completion_tokens;
          } catch {
            result.error ??= `unparsable line: ${line.slice(0, 80)}`;
          }
        }
      });
      response.on("end", () => {
        if (!result.tokens) result.tokens = result.chunks;
        if (!result.done && !result.error) result.error = "stream ended without [DONE]";
        resolve(result);
      });
    });
    request.on("error", (error) => {
      result.error ??= error.message;
      resolve(result);
    });
    request.end(body);
  });
}

// `streams` chats at once on one side: tokens/s over the wall time, and
// nimbarid's CPU milliseconds per request.
async function round(side, streams) {
  const meter = cpuMeter([side.pid]);
  const started = process.hrtime.bigint();
  const results = await Promise.all(Array.from({ length: streams }, () => streamChat(side.port, side.agent)));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const cpuMs = meter.stop() / 1e6 / streams;
  const tokens = results.reduce((sum, r) => sum + r.tokens, 0);
  return { tokensPerSecond: tokens / seconds, cpuMs, errors: results.filter((r) => r.error).map((r) => r.error) };
}

function orderOf(names, r) {
  const turned = names.map((_, i) => names[(i + r) % names.length]);
  return Math.floor(r / names.length) % 2 ? turned.reverse() : turned;
}

async function prepare(server) {
  const saved = await fetch(`${server.baseURL}/v1/models/${CHAT_MODEL}/options`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ ctx_size: SLOTS * 1024, llamacpp_args: `--threads ${THREADS} --parallel ${SLOTS}` }),
  });
  if (!saved.ok) throw new Error(`saving the model's options failed: ${saved.status} ${await saved.text()}`);
  const side = {
    port: Number(new URL(server.baseURL).port),
    pid: server.child.pid,
    // A fresh connection per request, as the other benchmarks make them.
    agent: new http.Agent({ keepAlive: false, maxSockets: Infinity }),
  };
  // The first chat loads the model; the second runs it warm.
  for (let i = 0; i < 2; ++i) {
    const warm = await round(side, 1);
    if (warm.errors.length) throw new Error(`warm-up chat failed: ${warm.errors[0]}`);
  }
  return side;
}

async function main() {
  const startLoad = load();
  const collector = await startCollector();
  const servers = [];
  try {
    const off = await startNimbarid({ config: { telemetry: { enabled: false } } });
    servers.push(off);
    const on = await startNimbarid({
      config: {
        telemetry: {
          enabled: true,
          otlp: {
            endpoint: collector.endpoint,
            protocol: "http/protobuf",
            batch_timeout_s: 1,
            semantics: ["openinference", "otel_genai"],
          },
        },
      },
    });
    servers.push(on);
    const sides = { off: await prepare(off), on: await prepare(on) };
    // The warm-up chats' spans go out within the 1 s batch time-out; the count starts after them.
    await new Promise((resolve) => setTimeout(resolve, 2500));
    await collector.clear();
    let requestsOn = 0;
    const rows = [];
    for (const streams of CONCURRENCY) {
      for (const side of Object.values(sides)) await round(side, streams);
      requestsOn += streams;
      const rates = { off: [], on: [] };
      const cpu = { off: [], on: [] };
      const ratios = [];
      const cpuDiffs = [];
      let errors = 0;
      for (let r = 0; r < ROUNDS; ++r) {
        const result = {};
        for (const name of orderOf(["off", "on"], r)) result[name] = await round(sides[name], streams);
        for (const name of ["off", "on"]) {
          rates[name].push(result[name].tokensPerSecond);
          cpu[name].push(result[name].cpuMs);
          errors += result[name].errors.length;
          if (result[name].errors.length) console.error(`${name} x${streams}: ${result[name].errors[0]}`);
        }
        requestsOn += streams;
        ratios.push(result.on.tokensPerSecond / result.off.tokensPerSecond);
        cpuDiffs.push(result.on.cpuMs - result.off.cpuMs);
        console.error(
          `round ${r + 1}/${ROUNDS} x${streams}: off ${fmt(result.off.tokensPerSecond)}, on ${fmt(result.on.tokensPerSecond)} tok/s; ` +
            `CPU/request off ${fmt(result.off.cpuMs, 3)}, on ${fmt(result.on.cpuMs, 3)} ms (load ${load()})`,
        );
      }
      rows.push({ streams, rates, cpu, ratios, cpuDiffs, errors, load: load() });
    }
    // Every span of the export side has reached the collector once its batch was sent.
    const spans = await collector.waitForSpans((s) => s.name === "chat.completions", requestsOn, 20000);

    console.log(
      `\n${ROUNDS} rotating rounds of ${TOKENS}-token streamed chats (model ${CHAT_MODEL}, --threads ${THREADS} ` +
        `--parallel ${SLOTS}); export on: OTLP protobuf to the loopback collector, both semantics`,
    );
    console.log(`1-minute load average at the start: ${startLoad}; ${os.cpus().length} CPUs visible`);
    console.log(
      "streams | tok/s off | tok/s on | ratio on/off (median, min-max) | CPU ms/request off | on | on - off (median, min-max) | errors | load",
    );
    for (const row of rows) {
      console.log(
        [
          String(row.streams).padStart(7),
          fmt(median(row.rates.off)),
          fmt(median(row.rates.on)),
          `${fmt(median(row.ratios), 3)} (${range(row.ratios, 3)})`,
          fmt(median(row.cpu.off), 3),
          fmt(median(row.cpu.on), 3),
          `${fmt(median(row.cpuDiffs), 3)} (${range(row.cpuDiffs, 3)})`,
          String(row.errors),
          row.load,
        ].join(" | "),
      );
    }
    console.log(`spans received by the collector: ${spans.length} of ${requestsOn} requests with export on`);
    if (rows.some((row) => row.errors) || spans.length !== requestsOn) process.exitCode = 1;
  } finally {
    for (const server of servers) await server.stop();
    await collector.stop();
  }
}

await main();
