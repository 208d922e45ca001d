#!/usr/bin/env node
// What nimbarid costs a streamed OpenAI chat (or, with --ollama, a streamed
// Ollama-style /api/chat) against llama-server's own /v1/chat/completions.
// Starts nimbarid on the tiny chat model (the Node tests' harness), loads and
// warms the model, then starts a second llama-server with the very argument
// vector and environment of nimbarid's own child (read from /proc), so both
// sides run the same binary, model, threads, slots and context. Only one side
// streams at a time: rounds alternate the order (through first, then direct
// first) and the idle side keeps its weights loaded and waits.
//
//   NIMBARID_PATH=build/rel/nimbarid NIMBO_WRITE_TINY_GGUF=build/rel/nimbo_write_tiny_gguf \
//   NIMBO_TEST_LLAMA_SERVER=$(scripts/build-llama-server.sh) \
//   NIMBO_TEST_LLAMA_SOURCE=$(scripts/build-llama-server.sh --source-dir) \
//   node bench/openai_proxy_bench.mjs [--rounds 7] [--tokens 256] [--models-seconds 3] \
//     [--threads 2] [--parallel 16] [--ollama]
//
// The model's saved options give llama-server --threads and --parallel (one
// slot per stream, else 16 streams queue behind one slot) and room for every
// slot's prompt and tokens; the direct side inherits them with the argv.
//
// Prints, per concurrency, the median of the rounds' tokens/s ratio
// (through / direct, all streams' tokens over the round's wall time) and of
// the rounds' time-to-first-token difference (median TTFT through minus
// direct, first content chunk), the requests/s of GET /v1/models, and the
// errors of 64 concurrent streams through nimbarid. With --ollama the side
// through nimbarid streams newline-delimited JSON from /api/chat, its tokens
// counted from the last line's eval_count; neither side then ignores the end
// of the text (the Ollama options have no such switch), so both generate the
// same greedy tokens.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { startNimbarid, freePort, CHAT_MODEL } = await import(path.join(here, "..", "tests", "node", "harness.mjs"));
const { llamaChildOf } = await import(path.join(here, "llama_child.mjs"));

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0) return fallback;
  const value = Number(process.argv[at + 1]);
  if (!Number.isFinite(value) || value <= 0) throw new Error(`--${name} wants a positive number`);
  return value;
}

const ROUNDS = option("rounds", 7);
const TOKENS = option("tokens", 256);
const MODELS_SECONDS = option("models-seconds", 3);
const THREADS = option("threads", 2);
const SLOTS = option("parallel", 16);
const CONCURRENCY = [1, 16];
const STRESS_STREAMS = 64;
const OLLAMA = process.argv.includes("--ollama");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const messages = [{ role: "user", content: "Tell me a long story." }];

// What one side streams: the path, the body, and the reader of one line,
// which gives the line's content, token count, end and error.
const openaiChat = {
  path: "/v1/chat/completions",
  body: JSON.stringify({
    model: CHAT_MODEL,
    messages,
    max_tokens: TOKENS,
    seed: 42,
    temperature: 0,
    ...(OLLAMA ? {} : { ignore_eos: true }),
    stream: true,
  }),
  read(line) {
    if (!line.startsWith("data:")) return {};
    const data = line.slice(5).trim();
    if (data === "[DONE]") return { done: true };
    const event = JSON.parse(data);
    const delta = event.choices?.[0]?.delta;
    return {
      error: event.error && JSON.stringify(event.error).slice(0, 200),
      content: Boolean(delta && (delta.content || delta.reasoning_content)),
      tokens: event.usage?.completion_tokens,
    };
  },
};
const ollamaChat = {
  path: "/api/chat",
  body: JSON.stringify({
    model: CHAT_MODEL,
    messages,
    stream: true,
    options: { num_predict: TOKENS, seed: 42, temperature: 0 },
  }),
  read(line) {
    if (!line) return {};
    const event = JSON.parse(line);
    const last = event.done === true && event.eval_count !== undefined;
    return {
      error: event.error && String(event.error).slice(0, 200),
      content: Boolean(event.message?.content),
      tokens: last ? event.eval_count : undefined,
      done: last,
    };
  },
};

// One streamed chat: the time to its first content chunk, its token count
// (the final usage when the server sends one, else the content chunks) and
// whether it ended cleanly ([DONE], or the last Ollama line).
function streamChat(port, agent, chat) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const result = { ttftMs: null, tokens: 0, chunks: 0, done: false, error: null };
    const request = http.request(
      {
        host: "127.0.0.1",
        port,
        path: chat.path,
        method: "POST",
        agent,
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(chat.body) },
      },
      (response) => {
        if (response.statusCode !== 200) result.error = `HTTP ${response.statusCode}`;
        response.setEncoding("utf8");
        let buffer = "";
        response.on("data", (text) => {
          buffer += text;
          let end;
          while ((end = buffer.indexOf("\n")) >= 0) {
            const line = buffer.slice(0, end).trimEnd();
            buffer = buffer.slice(end + 1);
            let event;
            try {
              event = chat.read(line);
            } catch {
              result.error ??= `unparsable line: ${line.slice(0, 80)}`;
              continue;
            }
            if (event.error) result.error ??= event.error;
            if (event.done) result.done = true;
            if (event.content) {
              if (result.ttftMs === null) result.ttftMs = Number(process.hrtime.bigint() - started) / 1e6;
              ++result.chunks;
            }
            if (event.tokens) result.tokens = event.tokens;
          }
        });
        response.on("end", () => {
          if (!result.tokens) result.tokens = result.chunks;
          if (!result.done && !result.error) result.error = "stream ended without its end";
          resolve(result);
        });
        response.on("error", (error) => {
          result.error ??= error.message;
          resolve(result);
        });
      },
    );
    request.on("error", (error) => {
      result.error ??= error.message;
      resolve(result);
    });
    request.end(chat.body);
  });
}

// `streams` chats at once: all tokens over the wall time, the median TTFT.
async function round(port, agent, streams, chat) {
  const started = process.hrtime.bigint();
  const results = await Promise.all(Array.from({ length: streams }, () => streamChat(port, agent, chat)));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const errors = results.filter((r) => r.error).map((r) => r.error);
  const tokens = results.reduce((sum, r) => sum + r.tokens, 0);
  const ttfts = results.filter((r) => r.ttftMs !== null).map((r) => r.ttftMs);
  return {
    tokensPerSecond: tokens / seconds,
    ttftMs: ttfts.length ? median(ttfts) : NaN,
    tokens: tokens / streams,
    errors,
  };
}

function get(port, agent, urlPath) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: "127.0.0.1", port, path: urlPath, agent }, (response) => {
      response.resume();
      response.on("end", () => resolve(response.statusCode));
    });
    request.on("error", reject);
  });
}

async function modelsPerSecond(port, agent, clients, seconds) {
  const until = Date.now() + seconds * 1000;
  let count = 0;
  let failed = 0;
  const started = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: clients }, async () => {
      while (Date.now() < until) {
        const status = await get(port, agent, "/v1/models");
        if (status === 200) ++count;
        else ++failed;
      }
    }),
  );
  return { rate: count / (Number(process.hrtime.bigint() - started) / 1e9), failed };
}

async function startDirect(model) {
  const port = await freePort();
  const argv = [...model.argv];
  const at = argv.indexOf("--port");
  if (at < 0) throw new Error(`no --port in the child's arguments: ${argv.join(" ")}`);
  argv[at + 1] = String(port);
  const logFile = path.join(os.tmpdir(), `openai-proxy-bench-llama-${process.pid}.log`);
  const out = fs.openSync(logFile, "w");
  const child = spawn(argv[0], argv.slice(1), { env: model.env, stdio: ["ignore", out, out] });
  fs.closeSync(out);
  const until = Date.now() + 60000;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`llama-server exited with ${child.exitCode}; see ${logFile}`);
    try {
      if ((await get(port, undefined, "/health")) === 200) return { child, port, logFile };
    } catch {
      // Not listening yet.
    }
    await sleep(100);
  }
  child.kill("SIGKILL");
  throw new Error(`llama-server did not get ready; see ${logFile}`);
}

const fmt = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : "n/a");

async function main() {
  const load = [os.loadavg()[0]];
  const throughChat = OLLAMA ? ollamaChat : openaiChat;
  const server = await startNimbarid();
  const nimbaridPort = Number(new URL(server.baseURL).port);
  // A fresh connection per request on both sides: llama-server drops idle
  // kept-alive connections, and a request on one that is just closing fails.
  const throughAgent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
  const directAgent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
  let direct;
  try {
    const options = {
      ctx_size: SLOTS * 1024,
      llamacpp_args: `--threads ${THREADS} --parallel ${SLOTS}`,
    };
    const saved = await fetch(`${server.baseURL}/v1/models/${CHAT_MODEL}/options`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(options),
    });
    if (!saved.ok) throw new Error(`saving the model's options failed: ${saved.status} ${await saved.text()}`);
    // The first chat loads the model; the second runs it warm.
    for (let i = 0; i < 2; ++i) {
      const warm = await round(nimbaridPort, throughAgent, 1, throughChat);
      if (warm.errors.length) throw new Error(`warm-up chat through nimbarid failed: ${warm.errors[0]}`);
    }
    const model = llamaChildOf(server.child.pid);
    direct = await startDirect(model);
    const sides = {
      through: { port: nimbaridPort, agent: throughAgent, chat: throughChat },
      direct: { port: direct.port, agent: directAgent, chat: openaiChat },
    };
    for (const streams of CONCURRENCY) {
      for (const { port, agent, chat } of Object.values(sides)) await round(port, agent, streams, chat);
    }
    console.log(`llama-server (both sides): ${model.argv.slice(1).join(" ")}`);

    const rows = [];
    for (const streams of CONCURRENCY) {
      const ratios = [];
      const ttftDiffs = [];
      const rates = { through: [], direct: [] };
      const ttfts = { through: [], direct: [] };
      let tokens = 0;
      let errors = 0;
      for (let r = 0; r < ROUNDS; ++r) {
        const order = r % 2 ? ["direct", "through"] : ["through", "direct"];
        const result = {};
        for (const side of order) {
          const { port, agent, chat } = sides[side];
          result[side] = await round(port, agent, streams, chat);
        }
        for (const side of order) {
          rates[side].push(result[side].tokensPerSecond);
          ttfts[side].push(result[side].ttftMs);
          errors += result[side].errors.length;
          if (result[side].errors.length) console.error(`${side} x${streams}: ${result[side].errors[0]}`);
        }
        tokens = result.through.tokens;
        console.error(
          `round ${r + 1}/${ROUNDS} x${streams}: ${fmt(result.through.tokensPerSecond)} / ${fmt(result.direct.tokensPerSecond)} tok/s`,
        );
        ratios.push(result.through.tokensPerSecond / result.direct.tokensPerSecond);
        ttftDiffs.push(result.through.ttftMs - result.direct.ttftMs);
      }
      load.push(os.loadavg()[0]);
      rows.push({ streams, ratios, ttftDiffs, rates, ttfts, tokens, errors });
    }

    const models = await modelsPerSecond(nimbaridPort, throughAgent, 16, MODELS_SECONDS);
    const stress = await round(nimbaridPort, throughAgent, STRESS_STREAMS, throughChat);
    load.push(os.loadavg()[0]);

    console.log(
      `\n${ROUNDS} alternating rounds of ${TOKENS}-token streamed chats (model ${CHAT_MODEL}), ` +
        `through nimbarid's ${throughChat.path} against llama-server's ${openaiChat.path}`,
    );
    console.log("streams | tok/s through | tok/s direct | ratio (median, min-max) | TTFT through | TTFT direct | TTFT diff ms (median) | tokens/stream | errors");
    for (const row of rows) {
      console.log(
        [
          String(row.streams).padStart(7),
          fmt(median(row.rates.through)).padStart(13),
          fmt(median(row.rates.direct)).padStart(12),
          `${fmt(median(row.ratios), 3)} (${fmt(Math.min(...row.ratios), 3)}-${fmt(Math.max(...row.ratios), 3)})`.padStart(23),
          fmt(median(row.ttfts.through), 2).padStart(12),
          fmt(median(row.ttfts.direct), 2).padStart(11),
          fmt(median(row.ttftDiffs), 2).padStart(21),
          fmt(row.tokens, 0).padStart(13),
          String(row.errors).padStart(6),
        ].join(" | "),
      );
    }
    console.log(`GET /v1/models: ${fmt(models.rate, 0)} requests/s (16 clients, ${MODELS_SECONDS} s, ${models.failed} failed)`);
    console.log(
      `${STRESS_STREAMS} concurrent streams through nimbarid: ${STRESS_STREAMS - stress.errors.length} complete, ` +
        `${stress.errors.length} errors${stress.errors.length ? ` (first: ${stress.errors[0]})` : ""}, ` +
        `${fmt(stress.tokens, 0)} tokens/stream, ${fmt(stress.tokensPerSecond, 0)} tok/s`,
    );
    console.log(`1-minute load average: ${load.map((l) => l.toFixed(2)).join(" -> ")} on ${os.cpus().length} CPUs`);
    if (rows.some((row) => row.errors) || stress.errors.length || models.failed) process.exitCode = 1;
  } finally {
    throughAgent.destroy();
    directAgent.destroy();
    if (direct && direct.child.exitCode === null) {
      const exited = new Promise((resolve) => direct.child.once("exit", resolve));
      direct.child.kill("SIGTERM");
      await exited;
      fs.rmSync(direct.logFile, { force: true });
    }
    await server.stop();
  }
}

await main();
