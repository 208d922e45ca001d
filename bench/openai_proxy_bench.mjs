#!/usr/bin/env node
// What nimbarid costs a streamed OpenAI chat (or, with --ollama, a streamed
// Ollama-style /api/chat) against llama-server's own /v1/chat/completions,
// and against nginx as a plain reverse proxy in front of the same child.
// Starts nimbarid on the tiny chat model (the Node tests' harness), loads and
// warms the model, then starts a second llama-server with the very argument
// vector and environment of nimbarid's own child (read from /proc), so both
// sides run the same binary, model, threads, slots and context; nginx
// (`apt-get install nginx`; started here, unprivileged, on a free loopback
// port with its own configuration, buffering off, and stopped at the end)
// relays to that second llama-server. Only one side streams at a time: the
// rounds rotate the order of the sides, and the idle ones wait.
//
//   NIMBARID_PATH=build/bench/nimbarid NIMBO_WRITE_TINY_GGUF=build/bench/nimbo_write_tiny_gguf \
//   NIMBO_TEST_LLAMA_SERVER=$(scripts/build-llama-server.sh) \
//   NIMBO_TEST_LLAMA_SOURCE=$(scripts/build-llama-server.sh --source-dir) \
//   node bench/openai_proxy_bench.mjs [--rounds 7] [--tokens 256] [--streams 1,4,16,64] \
//     [--models-seconds 3] [--threads 2] [--parallel 64] [--syscall-streams 4] \
//     [--cpu-rounds 6] [--cpu-requests 40] [--no-nginx] [--ollama]
//
// The model's saved options give llama-server --threads and --parallel (one
// slot per stream, else 16 streams queue behind one slot) and room for every
// slot's prompt and tokens; the direct side inherits them with the argv.
//
// Prints, per concurrency, the median of the rounds' tokens/s ratio
// (through / direct, all streams' tokens over the round's wall time) and of
// the rounds' time-to-first-token difference (median TTFT through minus
// direct, first content chunk), for nimbarid and for nginx; the system calls
// per relayed event of each proxy (counted by `perf stat` on the kernel's
// system-call tracepoints for all its threads over one round of
// --syscall-streams streams, divided by the events its clients got);
// the CPU time of each proxy per non-streamed chat (/proc schedstat of all its
// threads over --cpu-requests sequential chats, median of alternating
// rounds); the requests/s of GET /v1/models; the 1-minute load average beside
// every figure. With --ollama the side through nimbarid streams
// newline-delimited JSON from /api/chat, its tokens counted from the last
// line's eval_count; neither side then ignores the end of the text (the Ollama
// options have no such switch), so both generate the same greedy tokens, and
// nginx, which relays only the OpenAI path, is left out:
//
//   node bench/openai_proxy_bench.mjs --ollama --streams 1,16

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { startNimbarid, freePort, CHAT_MODEL } = await import(path.join(here, "..", "tests", "node", "harness.mjs"));
const { llamaChildOf, cpuNanoseconds } = await import(path.join(here, "llama_child.mjs"));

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

const ROUNDS = option("rounds", 7);
const TOKENS = option("tokens", 256);
const MODELS_SECONDS = option("models-seconds", 3);
const THREADS = option("threads", 2);
const CONCURRENCY = listOption("streams", [1, 4, 16, 64]);
const SLOTS = option("parallel", Math.max(...CONCURRENCY));
const SYSCALL_STREAMS = option("syscall-streams", 4);
const CPU_ROUNDS = option("cpu-rounds", 6);
const CPU_REQUESTS = option("cpu-requests", 40);
const OLLAMA = process.argv.includes("--ollama");
const NGINX = !OLLAMA && !process.argv.includes("--no-nginx");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const load = () => os.loadavg()[0].toFixed(2);
const fmt = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : "n/a");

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
// A short chat answered in one body, for the CPU a proxy spends per request.
const plainChatBody = JSON.stringify({ model: CHAT_MODEL, messages, max_tokens: 16, seed: 42, temperature: 0 });

function post(side, urlPath, body) {
  return http.request({
    host: "127.0.0.1",
    port: side.port,
    path: urlPath,
    method: "POST",
    agent: side.agent,
    headers: { ...side.headers, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
  });
}

// One streamed chat: the time to its first content chunk, its token count
// (the final usage when the server sends one, else the content chunks), the
// events it got and whether it ended cleanly ([DONE], or the last Ollama line).
function streamChat(side) {
  const chat = side.chat;
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const result = { ttftMs: null, tokens: 0, chunks: 0, events: 0, done: false, error: null };
    const request = post(side, chat.path, chat.body);
    request.on("response", (response) => {
      if (response.statusCode !== 200) result.error = `HTTP ${response.statusCode}`;
      response.setEncoding("utf8");
      let buffer = "";
      response.on("data", (text) => {
        buffer += text;
        let end;
        while ((end = buffer.indexOf("\n")) >= 0) {
          const line = buffer.slice(0, end).trimEnd();
          buffer = buffer.slice(end + 1);
          if (line && !line.startsWith(":")) ++result.events;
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
    });
    request.on("error", (error) => {
      result.error ??= error.message;
      resolve(result);
    });
    request.end(chat.body);
  });
}

// `streams` chats at once: all tokens over the wall time, the median TTFT.
async function round(side, streams) {
  const started = process.hrtime.bigint();
  const results = await Promise.all(Array.from({ length: streams }, () => streamChat(side)));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const errors = results.filter((r) => r.error).map((r) => r.error);
  const tokens = results.reduce((sum, r) => sum + r.tokens, 0);
  const ttfts = results.filter((r) => r.ttftMs !== null).map((r) => r.ttftMs);
  return {
    tokensPerSecond: tokens / seconds,
    ttftMs: ttfts.length ? median(ttfts) : NaN,
    tokens: tokens / streams,
    events: results.reduce((sum, r) => sum + r.events, 0),
    errors,
  };
}

// One non-streamed chat; rejects unless it is answered 200.
function plainChat(side) {
  return new Promise((resolve, reject) => {
    const request = post(side, "/v1/chat/completions", plainChatBody);
    request.on("response", (response) => {
      response.resume();
      response.on("end", () => (response.statusCode === 200 ? resolve() : reject(new Error(`HTTP ${response.statusCode}`))));
    });
    request.on("error", reject);
    request.end(plainChatBody);
  });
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

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  await exited;
}

// nginx in front of the direct llama-server: one worker, no buffering either
// way, a fresh connection to the child per request (as nimbarid opens one),
// every file in a directory of its own. Run as nobody when started as root.
async function startNginx(upstreamPort) {
  const binary = ["/usr/sbin/nginx", "/usr/bin/nginx"].find((file) => fs.existsSync(file));
  if (!binary) throw new Error("nginx is not installed (apt-get install nginx), or run with --no-nginx");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "openai-proxy-bench-nginx-"));
  const port = await freePort();
  const temp = (name) => `${name}_temp_path ${path.join(dir, name)};`;
  fs.writeFileSync(
    path.join(dir, "nginx.conf"),
    `daemon off;
worker_processes 1;
pid ${path.join(dir, "nginx.pid")};
error_log ${path.join(dir, "error.log")} warn;
events { worker_connections 4096; }
http {
  access_log off;
  ${["client_body", "proxy", "fastcgi", "uwsgi", "scgi"].map(temp).join("\n  ")}
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://127.0.0.1:${upstreamPort};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 600s;
    }
  }
}
`,
  );
  const asRoot = process.getuid?.() === 0;
  if (asRoot) {
    fs.chmodSync(dir, 0o755);
    fs.chownSync(dir, 65534, 65534);
  }
  const child = spawn(binary, ["-p", dir, "-c", path.join(dir, "nginx.conf"), "-e", path.join(dir, "error.log")], {
    stdio: ["ignore", "ignore", "inherit"],
    ...(asRoot ? { uid: 65534, gid: 65534 } : {}),
  });
  for (const until = Date.now() + 10000; Date.now() < until; await sleep(20)) {
    if (child.exitCode !== null) throw new Error(`nginx exited with ${child.exitCode}; see ${path.join(dir, "error.log")}`);
    try {
      await get(port, undefined, "/health");
      return { child, port, dir };
    } catch {
      // Not listening yet.
    }
  }
  child.kill("SIGKILL");
  throw new Error("nginx did not start listening");
}

// The process ids that relay for a side: nimbarid itself; nginx's workers.
function childPids(pid) {
  return fs
    .readdirSync(`/proc/${pid}/task`)
    .flatMap((task) => fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/))
    .filter(Boolean)
    .map(Number);
}

// The system calls counted by name, beside the total.
const COUNTED_CALLS = ["poll", "ppoll", "epoll_wait", "recvfrom", "sendto", "sendmsg", "writev", "read", "write", "futex"];

// System calls of `pids` (all their threads) while `work` runs: the total and
// the most frequent of COUNTED_CALLS. Counted by the kernel's tracepoints
// (perf stat), which do not stop the process as strace's ptrace does: under
// strace the relay falls behind the child, events queue up and share
// wake-ups, and the count per event drifts with the token rate.
async function countSyscalls(pids, work) {
  const file = path.join(os.tmpdir(), `openai-proxy-bench-syscalls-${process.pid}.csv`);
  const events = ["raw_syscalls:sys_enter", ...COUNTED_CALLS.map((name) => `syscalls:sys_enter_${name}`)];
  const perf = spawn("perf", ["stat", "-x,", "-o", file, "-p", pids.join(","), ...events.flatMap((e) => ["-e", e])], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  await sleep(500);
  if (perf.exitCode !== null) throw new Error("perf stat did not start (the perf package, and tracepoints, are needed)");
  const exited = new Promise((resolve) => perf.once("exit", resolve));
  let result;
  try {
    result = await work();
  } finally {
    perf.kill("SIGINT");
    await exited;
  }
  const counts = {};
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const fields = line.split(",");
    if (fields.length > 2 && /^\d+$/.test(fields[0])) counts[fields[2]] = Number(fields[0]);
  }
  fs.rmSync(file, { force: true });
  const calls = COUNTED_CALLS.map((name) => ({ name, count: counts[`syscalls:sys_enter_${name}`] ?? 0 }))
    .filter((c) => c.count > 0)
    .sort((a, b) => b.count - a.count);
  return { result, total: counts["raw_syscalls:sys_enter"] ?? NaN, calls };
}

// The order of the sides in round `r`: every side in every place in turn.
function orderOf(names, r) {
  const turned = names.map((_, i) => names[(i + r) % names.length]);
  return Math.floor(r / names.length) % 2 ? turned.reverse() : turned;
}

async function streamRows(sides) {
  const proxies = Object.keys(sides).filter((name) => name !== "direct");
  const rows = [];
  for (const streams of CONCURRENCY) {
    const rates = Object.fromEntries(Object.keys(sides).map((name) => [name, []]));
    const ttfts = Object.fromEntries(Object.keys(sides).map((name) => [name, []]));
    const ratios = Object.fromEntries(proxies.map((name) => [name, []]));
    const ttftDiffs = Object.fromEntries(proxies.map((name) => [name, []]));
    let tokens = 0;
    let errors = 0;
    for (let r = 0; r < ROUNDS; ++r) {
      const result = {};
      for (const name of orderOf(Object.keys(sides), r)) result[name] = await round(sides[name], streams);
      for (const [name, side] of Object.entries(result)) {
        rates[name].push(side.tokensPerSecond);
        ttfts[name].push(side.ttftMs);
        errors += side.errors.length;
        if (side.errors.length) console.error(`${name} x${streams}: ${side.errors[0]}`);
      }
      for (const name of proxies) {
        ratios[name].push(result[name].tokensPerSecond / result.direct.tokensPerSecond);
        ttftDiffs[name].push(result[name].ttftMs - result.direct.ttftMs);
      }
      tokens = result.through.tokens;
      console.error(
        `round ${r + 1}/${ROUNDS} x${streams}: ` +
          Object.keys(sides).map((name) => `${name} ${fmt(result[name].tokensPerSecond)}`).join(", ") +
          " tok/s",
      );
    }
    rows.push({ streams, rates, ttfts, ratios, ttftDiffs, tokens, errors, load: load() });
  }
  return rows;
}

// System calls per relayed event of each proxy, over one round of SYSCALL_STREAMS streams.
async function syscallRows(sides, pidsOf) {
  const rows = [];
  for (const name of Object.keys(pidsOf)) {
    const { result, total, calls } = await countSyscalls(pidsOf[name](), () => round(sides[name], SYSCALL_STREAMS));
    if (result.errors.length) console.error(`${name} while counting system calls: ${result.errors[0]}`);
    rows.push({ name, total, events: result.events, calls: calls.slice(0, 6), load: load() });
  }
  return rows;
}

// CPU of each proxy per non-streamed chat: median of alternating rounds.
async function cpuRows(sides, pidsOf) {
  const perRequest = Object.fromEntries(Object.keys(pidsOf).map((name) => [name, []]));
  for (let r = 0; r < CPU_ROUNDS; ++r) {
    for (const name of orderOf(Object.keys(pidsOf), r)) {
      const pids = pidsOf[name]();
      const cpu = () => pids.reduce((sum, pid) => sum + cpuNanoseconds(pid), 0);
      const before = cpu();
      for (let i = 0; i < CPU_REQUESTS; ++i) await plainChat(sides[name]);
      perRequest[name].push((cpu() - before) / 1e6 / CPU_REQUESTS);
    }
  }
  return Object.entries(perRequest).map(([name, values]) => ({ name, values, load: load() }));
}

const label = { through: "nimbarid", nginx: "nginx", direct: "direct" };

function report(rows, syscalls, cpu, models, throughChat) {
  console.log(
    `\n${ROUNDS} rotating rounds of ${TOKENS}-token streamed chats (model ${CHAT_MODEL}), ` +
      `through nimbarid's ${throughChat.path}${NGINX ? " and through nginx" : ""} against llama-server's ${openaiChat.path}`,
  );
  const proxies = Object.keys(rows[0].ratios);
  console.log(
    "streams | " +
      Object.keys(rows[0].rates).map((name) => `tok/s ${label[name]}`).join(" | ") +
      " | " +
      proxies.map((name) => `ratio ${label[name]} (median, min-max) | TTFT diff ms ${label[name]}`).join(" | ") +
      " | TTFT direct ms | tokens/stream | errors | load",
  );
  for (const row of rows) {
    console.log(
      [
        String(row.streams).padStart(7),
        ...Object.values(row.rates).map((values) => fmt(median(values))),
        ...proxies.flatMap((name) => [
          `${fmt(median(row.ratios[name]), 3)} (${fmt(Math.min(...row.ratios[name]), 3)}-${fmt(Math.max(...row.ratios[name]), 3)})`,
          fmt(median(row.ttftDiffs[name]), 2),
        ]),
        fmt(median(row.ttfts.direct), 2),
        fmt(row.tokens, 0),
        String(row.errors),
        row.load,
      ].join(" | "),
    );
  }
  for (const row of syscalls) {
    console.log(
      `system calls per relayed event, ${label[row.name]} (${SYSCALL_STREAMS} streams, ${row.events} events): ` +
        `${fmt(row.total / row.events, 2)} (load ${row.load}); most: ` +
        row.calls.map((c) => `${c.name} ${fmt(c.count / row.events, 2)}`).join(", "),
    );
  }
  for (const row of cpu) {
    console.log(
      `CPU per non-streamed chat, ${label[row.name]}: ${fmt(median(row.values), 3)} ms ` +
        `(median of ${row.values.length} rounds of ${CPU_REQUESTS}; ${row.values.map((v) => fmt(v, 3)).join(", ")}; load ${row.load})`,
    );
  }
  console.log(
    `GET /v1/models: ${fmt(models.rate, 0)} requests/s (16 clients, ${MODELS_SECONDS} s, ${models.failed} failed; load ${load()})`,
  );
  console.log(`${os.cpus().length} CPUs`);
}

async function main() {
  const startLoad = load();
  const throughChat = OLLAMA ? ollamaChat : openaiChat;
  const server = await startNimbarid();
  const nimbaridPort = Number(new URL(server.baseURL).port);
  // A fresh connection per request on every side: llama-server drops idle
  // kept-alive connections, and a request on one that is just closing fails.
  const agents = [];
  const agent = () => agents[agents.push(new http.Agent({ keepAlive: false, maxSockets: Infinity })) - 1];
  let direct;
  let nginx;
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
    const sides = { through: { port: nimbaridPort, agent: agent(), chat: throughChat, headers: {} } };
    // The first chat loads the model; the second runs it warm.
    for (let i = 0; i < 2; ++i) {
      const warm = await round(sides.through, 1);
      if (warm.errors.length) throw new Error(`warm-up chat through nimbarid failed: ${warm.errors[0]}`);
    }
    const model = llamaChildOf(server.child.pid);
    direct = await startDirect(model);
    // The child answers only requests with its key.
    const childKey = model.env.LLAMA_API_KEY ? { Authorization: `Bearer ${model.env.LLAMA_API_KEY}` } : {};
    sides.direct = { port: direct.port, agent: agent(), chat: openaiChat, headers: childKey };
    const pidsOf = { through: () => [server.child.pid] };
    if (NGINX) {
      nginx = await startNginx(direct.port);
      sides.nginx = { port: nginx.port, agent: agent(), chat: openaiChat, headers: childKey };
      pidsOf.nginx = () => childPids(nginx.child.pid);
    }
    for (const streams of CONCURRENCY) for (const side of Object.values(sides)) await round(side, streams);
    console.log(`llama-server (every side): ${model.argv.slice(1).join(" ")}`);
    console.log(`1-minute load average at the start: ${startLoad}`);

    const rows = await streamRows(sides);
    const syscalls = await syscallRows(sides, pidsOf);
    const cpu = await cpuRows(sides, pidsOf);
    const models = await modelsPerSecond(nimbaridPort, sides.through.agent, 16, MODELS_SECONDS);
    report(rows, syscalls, cpu, models, throughChat);
    if (rows.some((row) => row.errors) || models.failed) process.exitCode = 1;
  } finally {
    for (const each of agents) each.destroy();
    if (nginx) {
      await stopChild(nginx.child);
      fs.rmSync(nginx.dir, { recursive: true, force: true });
    }
    if (direct) {
      await stopChild(direct.child);
      fs.rmSync(direct.logFile, { force: true });
    }
    await server.stop();
  }
}

await main();
