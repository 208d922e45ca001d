#!/usr/bin/env node
// What nimbarid costs as a proxy in front of its llama-server child, against
// the same llama-server called directly and against nginx as a plain reverse
// proxy in front of it. Starts nimbarid on the tiny chat model (the Node
// tests' harness), loads and warms the model, then starts a second
// llama-server with the very argument vector and environment of nimbarid's own
// child (read from /proc), so both sides run the same binary, model, threads,
// slots and context (with more HTTP threads: nginx's kept connections share
// it with the direct side's clients); nginx (started here, unprivileged, on a free loopback
// port with its own configuration: a worker per core of the proxies,
// buffering off either way, kept-alive upstream connections; stopped at the
// end) relays to that second
// llama-server. Only one side works at a time: the rounds rotate the order of
// the sides, and the idle ones wait. The client (this process and wrk), the
// proxies (nimbarid and nginx, on the same cores) and the children each run
// on cores of their own (taskset).
//
// Needs, besides the build: node 20, nginx, wrk, perf (linux-perf) and, for
// the packet timings, tcpdump, run as root (bench/install-deps.sh installs
// them).
//
//   NIMBARID_PATH=build/bench/nimbarid NIMBO_WRITE_TINY_GGUF=build/bench/tests/nimbo_write_tiny_gguf \
//   NIMBO_TEST_LLAMA_SERVER=$(scripts/build-llama-server.sh) \
//   NIMBO_TEST_LLAMA_SOURCE=$(scripts/build-llama-server.sh --source-dir) \
//   node bench/openai_proxy_bench.mjs [--parts streams,ttft,plain,clients,bodies,models,memory,tail,slow,cancel]
//     [--rounds 7] [--tokens 256] [--streams 1,4,16,64] [--threads 2] [--parallel 64]
//     [--clients 1,16,64] [--client-chats 10] [--load-rounds 5] [--model-connections 16,64]
//     [--cancel-rounds 5] [--cancel-tokens 4000]
//     [--syscall-streams 4] [--event-rounds 6] [--ttft-pairs 300] [--cpu-rounds 6] [--cpu-requests 40]
//     [--bodies 1,10,50] [--body-kinds image,text] [--body-rounds 5] [--models-seconds 3] [--connections 1000]
//     [--tail-connections 16,64] [--tail-kinds kept,fresh] [--tail-routes live,models,chat] [--tail-rounds 3]
//     [--tail-seconds 5] [--tail-after 30] [--tail-cpu-clients 16] [--load-threads 2] [--no-tail-wrk]
//     [--slow-loads body-expect,body-64k,keyed-expect,keyed-64k,heads,unread,unread-chat] [--slow-bodies 2000]
//     [--slow-heads 8000] [--slow-unread 512] [--unread-bytes 4194304] [--unread-path /]
//     [--slow-unread-chats 512] [--unread-tokens 2000]
//     [--body-interval 10000] [--head-interval 3000]
//     [--slow-rounds 3] [--slow-after 30] [--slow-settle 2000] [--probe-seconds 2] [--probe-pause-us 1000]
//     [--probe-timeout-ms 5000]
//     [--cpus client=0-1,proxy=2-3,child=4-7[,slow=0-1]] [--no-pin] [--no-nginx] [--no-pcap] [--ollama]
//     [--baseline path/to/another/nimbarid] [--baseline-log-level warning] [--accept-encoding 'gzip, deflate'] [--floor build/bench/bench/nimbo_front_floor] [--nginx-log] [--profile dir] [--profile-period 200000] [--profile-chats 600]
//
// The model's saved options give llama-server --threads and --parallel (one
// slot per stream, else 16 streams queue behind one slot) and room for every
// slot's prompt and tokens; the direct side inherits them with the argv.
//
// The parts, each printed with the 1-minute load average beside it:
// - streams: per concurrency, the median of the rounds' tokens/s ratio
//   (through / direct, all streams' tokens over the round's wall time) and of
//   the rounds' time-to-first-token difference (median TTFT through minus
//   direct, first content chunk), for nimbarid and for nginx; the system calls
//   and context switches per relayed event of each proxy (perf stat on the
//   kernel's system-call tracepoints for all its threads over one round of
//   --syscall-streams streams, divided by the events its clients got) and its CPU time per
//   relayed event (/proc schedstat of all its threads, median of
//   --event-rounds rotated rounds; its user and system parts from the clock
//   ticks of /proc stat over all those rounds).
// - ttft: --ttft-pairs rotated single streams of 4 tokens; the median
//   difference of each proxy's time to first token against the direct one's,
//   with the quartiles, and from a loopback capture its two legs: the last
//   request byte in to the first byte to the child, and the child's first
//   event to the proxy's first event to the client, beside the child's own
//   time from the request to its first event.
// - plain: non-streamed chats over fresh and over kept-alive client
//   connections: each proxy's CPU time per chat (median of --cpu-rounds
//   alternating rounds of --cpu-requests chats), its system calls per chat and
//   the share of chats that opened a new connection to the child (connect
//   calls, perf stat), its context switches and wake-ups per chat, and from a
//   loopback capture the time from the last request byte reaching the proxy
//   to the first byte the proxy sends the child (median, quartiles). Then the
//   same per thread role (a thread named by the call it waits in while idle,
//   e.g. "epoll_wait eventpoll" or "poll pipe,pipe,eventfd,pidfd"): CPU and
//   voluntary and involuntary switches per chat over the rounds, and every
//   system call per chat by name (perf record of the raw tracepoint, one more
//   round). With --profile, one more round per proxy and connection kind is
//   sampled over --profile-chats chats (perf record, one sample per
//   --profile-period ns of CPU, DWARF call chains; a shorter period loses
//   samples, the stacks copied outrunning perf's reader) into
//   <dir>/<side>-<fresh|kept>.data, with the chats, the CPU they took (schedstat,
//   the sampling's own cost included) and the thread roles beside it in a
//   .json (bench/profile_buckets.mjs reads both).
// - clients: non-streamed chats of 16 tokens from 1, 16 and 64 clients at once
//   (--clients), each sending --client-chats chats one after another, over
//   fresh and over kept-alive connections (each client's own, opened before
//   the count), on every side in --load-rounds rotated rounds: per side the
//   chats per second and the chats' p50 and p99 times, and per proxy its CPU
//   per chat (the on-CPU time of all its threads, median with quartiles) and
//   that over nginx's in the same round; then one counted round per proxy:
//   its system calls per chat, by call (perf stat).
// - bodies: chats whose only message holds a body of --bodies MiB (an image
//   in a data URL, or text), answered by the child at once (the tiny model
//   reads no images; a text that long overflows its context): the added time
//   to the first byte of the answer against the direct side (median of the
//   rounds' differences), the forwarding lag as in plain (negative while a
//   proxy forwards a body still arriving), each proxy's CPU time per body
//   (which the child's own varying time does not blur), and nimbarid's peak
//   resident size.
// - models: GET /v1/models over --model-connections kept-alive connections of
//   wrk (16 and 64) for --models-seconds, through each proxy against the
//   child's own route, in 3 rotated rounds: requests per second, the ratio of
//   the medians to the child's, and each side's 50th and 99th percentiles.
// - memory: nimbarid's resident size before, while and after --connections
//   kept-alive connections each asked one GET /v1/models and closed.
// - tail (bench/front_parts.mjs): --tail-connections clients at once (the C
//   client bench/http_load.c on --load-threads threads), kept-alive or a fresh
//   connection per request, each sending one request after another for
//   --tail-seconds: GET /live (the child's and nginx's GET /health), GET
//   /v1/models and a 16-token chat on every side in --tail-rounds rotated
//   rounds: p50/p90/p99/max, the p99 over the child's, and the answers each
//   connection got (min/median/max), and beside them wrk's --latency figures
//   of the same GET runs (wrk runs right after the client, same connections
//   and threads; without --no-tail-wrk); each proxy's threads before, at most
//   during, and --tail-after seconds after the runs; then the clients part's
//   CPU per kept-alive chat of --tail-cpu-clients clients over nginx's.
// - slow (bench/front_parts.mjs; run it last but cancel, on its own: a front
//   that grows for slow clients may stay grown): the tail's fresh requests
//   (GET /live and /v1/models, a new connection each and a kept one) timed
//   while the slow clients of bench/slow_clients.c (on the "slow" cores, else
//   the client's) are held, against the same server idle: --slow-bodies
//   trickled bodies (Content-Length 1000000, a byte every --body-interval ms,
//   under Expect: 100-continue or after 64 KiB at once; keyless to
//   /v1/chat/completions, or to POST /nope without the key on a second
//   nimbarid that has NIMBARI_API_KEY set), --slow-heads partial heads (a byte
//   every --head-interval ms) and --slow-unread clients that send at once
//   requests for --unread-bytes of answers (GET --unread-path on nimbarid,
//   its status page; nginx serves the same bytes itself) and never read, and
//   --slow-unread-chats streamed chats of --unread-tokens never read; for
//   nimbarid and nginx (one of its own, buffering requests and answers as its
//   defaults do: unbuffered, the slow bodies and unread answers hold the
//   child's HTTP threads and every fresh request through nginx waits for the
//   child, where nimbarid's fresh routes never reach it; its slow clients carry
//   the child's key where nimbarid's need none), with each proxy's threads,
//   resident memory and CPU before, during and --slow-after seconds after.
// - cancel (last: it reloads each nimbarid's model with one slot): an MCP
//   client (the official SDK) calls nimbari_chat for --cancel-tokens tokens
//   and aborts it (the SDK sends notifications/cancelled) once it runs; the
//   time from the abort to the answer of the next chat on the same model (2
//   tokens), beside that chat's time on the idle model, median over
//   --cancel-rounds rotated rounds.
// With --baseline a second nimbarid (another build, on its own child started
// the same way, on the proxies' cores) is one more side of every part, so a
// change is measured before and after in the same rotated rounds.
// --baseline-log-level sets that side's log_level (the same binary at
// "warning" shows what its logging costs). --accept-encoding sends that
// Accept-Encoding with every side's requests, as the SDKs send "gzip,
// deflate", so a proxy that encodes its answers shows what that costs.
// With --floor, bench/front_floor.cpp (the server's front, cpp-httplib and the
// child client relaying chats, without the server's routes) is one more side
// in front of nginx's child, on the proxies' cores: nimbarid's CPU per chat
// above it is what the server's own code spends. It serves chats and
// /health only: give it the parts that send nothing else (plain, clients).
// With --nginx-log, a second nginx, set up the same way but writing its access
// log (one line a request, to a file, as nginx is deployed by default), is one
// more side on the proxies' cores, and the clients part gives each proxy's CPU
// per chat over its, too: nimbarid logs each request at its default level, and
// the first nginx logs nothing. Like the floor, it is for the plain and clients
// parts.
// With --ollama the streams go through nimbarid's /api/chat (newline-delimited
// JSON, tokens from the last line's eval_count; neither side then ignores the
// end of the text, so both generate the same greedy tokens) and nginx, which
// relays only the OpenAI path, is left out of them.

import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { startNimbarid, freePort, importClient, CHAT_MODEL } = await import(
  path.join(here, "..", "tests", "node", "harness.mjs")
);
const { llamaChildOf, llamaServerOn, cpuMeter, threadMeter, cpuNsOf, cpuSplitMs } = await import(
  path.join(here, "llama_child.mjs")
);
const parts = await import(path.join(here, "proxy_parts.mjs"));
const front = await import(path.join(here, "front_parts.mjs"));
const { nginxBinary, writeNginxConfig } = await import(path.join(here, "nginx.mjs"));

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0) return fallback;
  const value = Number(process.argv[at + 1]);
  if (!Number.isFinite(value) || value <= 0) throw new Error(`--${name} wants a positive number`);
  return value;
}
function textOption(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at < 0 ? fallback : String(process.argv[at + 1]);
}
function listOption(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0) return fallback;
  const values = String(process.argv[at + 1])
    .split(",")
    .map(Number);
  if (!values.every((v) => Number.isInteger(v) && v > 0)) throw new Error(`--${name} wants positive integers`);
  return values;
}
const flag = (name) => process.argv.includes(`--${name}`);

const PARTS = new Set(textOption("parts", "streams,ttft,plain,clients,bodies,models,memory,cancel").split(","));
const TAIL = {
  connections: listOption("tail-connections", [16, 64]),
  kinds: textOption("tail-kinds", "kept,fresh").split(","),
  routes: textOption("tail-routes", "live,models,chat").split(","),
  rounds: option("tail-rounds", 3),
  seconds: option("tail-seconds", 5),
  afterSeconds: option("tail-after", 30),
  threads: option("load-threads", 2),
  timeoutMs: 10000,
  wrk: !flag("no-tail-wrk"),
};
const TAIL_CPU_CLIENTS = option("tail-cpu-clients", 16);
const SLOW = {
  loads: textOption("slow-loads", "body-expect,body-64k,keyed-expect,keyed-64k,heads,unread,unread-chat").split(","),
  bodies: option("slow-bodies", 2000),
  heads: option("slow-heads", 8000),
  unread: option("slow-unread", 512),
  unreadBytes: option("unread-bytes", 4 * 1024 * 1024),
  unreadPath: textOption("unread-path", "/"),
  unreadChats: option("slow-unread-chats", 512),
  unreadTokens: option("unread-tokens", 2000),
  bodyInterval: option("body-interval", 10000),
  headInterval: option("head-interval", 3000),
  rounds: option("slow-rounds", 3),
  afterSeconds: option("slow-after", 30),
  settleMs: option("slow-settle", 2000),
  probeSeconds: option("probe-seconds", 2),
  probePauseUs: option("probe-pause-us", 1000),
  probeTimeoutMs: option("probe-timeout-ms", 5000),
};
const SLOW_KEY = "front-bench-key";
const ROUNDS = option("rounds", 7);
const TOKENS = option("tokens", 256);
const MODELS_SECONDS = option("models-seconds", 3);
const THREADS = option("threads", 2);
const CONCURRENCY = listOption("streams", [1, 4, 16, 64]);
const SLOTS = option("parallel", Math.max(...CONCURRENCY));
const SYSCALL_STREAMS = option("syscall-streams", 4);
const EVENT_ROUNDS = option("event-rounds", 6);
const TTFT_PAIRS = option("ttft-pairs", 300);
const CPU_ROUNDS = option("cpu-rounds", 6);
const CPU_REQUESTS = option("cpu-requests", 40);
const BODY_MIB = listOption("bodies", [1, 10, 50]);
const BODY_KINDS = textOption("body-kinds", "image,text").split(",");
const BODY_ROUNDS = option("body-rounds", 5);
const CONNECTIONS = option("connections", 1000);
const CLIENTS = listOption("clients", [1, 16, 64]);
const CLIENT_CHATS = option("client-chats", 10);
const LOAD_ROUNDS = option("load-rounds", 5);
const MODEL_CONNECTIONS = listOption("model-connections", [16, 64]);
const CANCEL_ROUNDS = option("cancel-rounds", 5);
const CANCEL_TOKENS = option("cancel-tokens", 4000);
const OLLAMA = flag("ollama");
const BASELINE = textOption("baseline", "");
const BASELINE_LOG_LEVEL = textOption("baseline-log-level", "");
// Sent by every side's client, as the SDKs send "gzip, deflate".
const CLIENT_HEADERS = textOption("accept-encoding", "") ? { "Accept-Encoding": textOption("accept-encoding", "") } : {};
const FLOOR = textOption("floor", "");
const NGINX_LOG = flag("nginx-log");
const PROFILE = textOption("profile", "");
// perf writes into the folder, and makes none.
if (PROFILE) fs.mkdirSync(PROFILE, { recursive: true });
const PROFILE_PERIOD_NS = option("profile-period", 200000);
const PROFILE_CHATS = option("profile-chats", 600);
const NGINX = !flag("no-nginx");
const PCAP = !flag("no-pcap") && process.getuid?.() === 0 && fs.existsSync("/usr/bin/tcpdump");
const CPUS = flag("no-pin")
  ? {}
  : Object.fromEntries(
      textOption("cpus", "client=0-1,proxy=2-3,child=4-7")
        .split(",")
        .map((entry) => entry.split("=")),
    );

// One nginx worker per core of the proxies (startNginx).
const NGINX_WORKERS = CPUS.proxy ? parts.cpuCount(CPUS.proxy) : os.availableParallelism();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => quantile(values, 0.5);
function quantile(values, q) {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  return sorted[low] + (sorted[Math.min(low + 1, sorted.length - 1)] - sorted[low]) * (at - low);
}
const load = () => os.loadavg()[0].toFixed(2);
const fmt = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : "n/a");
const spread = (values, digits = 2) =>
  `${fmt(median(values), digits)} (quartiles ${fmt(quantile(values, 0.25), digits)}-${fmt(quantile(values, 0.75), digits)}, n ${values.filter(Number.isFinite).length})`;

const messages = [{ role: "user", content: "Tell me a long story." }];

// What one side streams: the path, the body, and the reader of one line,
// which gives the line's content, token count, end and error.
function openaiChat(tokens) {
  return {
    path: "/v1/chat/completions",
    body: JSON.stringify({
      model: CHAT_MODEL,
      messages,
      max_tokens: tokens,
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
}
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

// A chat whose one message carries `mib` MiB: an image as a data URL, or text.
function largeChatBody(kind, mib) {
  const size = mib * 1024 * 1024;
  let content;
  if (kind === "image") {
    const prefix = "data:image/png;base64,";
    const url = prefix + Buffer.alloc(Math.floor(((size - prefix.length) * 3) / 4), 7).toString("base64");
    content = [
      { type: "text", text: "What is in this image?" },
      { type: "image_url", image_url: { url } },
    ];
  } else {
    const words = 'the quick brown fox jumps over a lazy dog\\n and "quotes" é ';
    content = words.repeat(Math.ceil(size / words.length)).slice(0, size);
  }
  return Buffer.from(JSON.stringify({ model: CHAT_MODEL, messages: [{ role: "user", content }], max_tokens: 1 }));
}

function post(side, urlPath, body, agent = side.agent) {
  return http.request({
    host: "127.0.0.1",
    port: side.port,
    path: urlPath,
    method: "POST",
    agent,
    headers: { ...side.headers, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
  });
}

// One streamed chat: the time to its first content chunk, its token count
// (the final usage when the server sends one, else the content chunks), the
// events it got and whether it ended cleanly ([DONE], or the last Ollama line).
function streamChat(side, chat = side.chat) {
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

// One POST answered in one body: its status, the time to the answer's head
// and to its end, and the wall-clock window it took (for the capture).
function postOnce(side, body, agent) {
  return new Promise((resolve, reject) => {
    const from = parts.wallMicros();
    const started = performance.now();
    const request = post(side, "/v1/chat/completions", body, agent);
    request.on("response", (response) => {
      const head = performance.now() - started;
      response.resume();
      response.on("end", () =>
        resolve({
          status: response.statusCode,
          headMs: head,
          ms: performance.now() - started,
          from,
          to: parts.wallMicros(),
        }),
      );
    });
    request.on("error", reject);
    request.end(body);
  });
}

// One non-streamed chat; rejects unless it is answered 200.
async function plainChat(side, agent) {
  const answer = await postOnce(side, plainChatBody, agent);
  if (answer.status !== 200) throw new Error(`HTTP ${answer.status}`);
  return answer;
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

async function startDirect(model) {
  const port = await freePort();
  const argv = [...model.argv];
  const at = argv.indexOf("--port");
  if (at < 0) throw new Error(`no --port in the child's arguments: ${argv.join(" ")}`);
  argv[at + 1] = String(port);
  // This child is nginx's and the direct side's both: beside the direct
  // side's clients, each worker of each nginx keeps up to SLOTS idle
  // connections to it. It gets a fixed HTTP thread for each, as nimbarid
  // gives its own child one for each connection it keeps: a connection past
  // the fixed threads may wait for a kept one's keep-alive end, 5 s.
  const clients = Math.max(...CONCURRENCY, ...CLIENTS, ...TAIL.connections, ...MODEL_CONNECTIONS);
  const most = (NGINX_LOG ? 2 : 1) * NGINX_WORKERS * SLOTS + clients + 4;
  const threads = argv.indexOf("--threads-http");
  if (threads < 0) {
    argv.push("--threads-http", String(most));
  } else if (Number(argv[threads + 1]) < most) {
    argv[threads + 1] = String(most);
  }
  const logFile = path.join(os.tmpdir(), `openai-proxy-bench-llama-${process.pid}.log`);
  const out = fs.openSync(logFile, "w");
  // On the children's cores from its start, as nimbarid's child (llamaServerOn).
  const [program, ...args] = CPUS.child ? ["taskset", "-c", CPUS.child, ...argv] : argv;
  const child = spawn(program, args, { env: model.env, stdio: ["ignore", out, out] });
  started.add(child);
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

// nginx in front of the direct llama-server: one worker per core of the
// proxies (one event loop per core, as nginx is deployed; nimbarid fits its
// workers to the same cores, so with one worker nginx alone would never pay
// for spreading a load over them), no buffering either way, kept-alive
// connections to the child (as many as it has slots), every file in a
// directory of its own. Run as nobody when started as root.
async function startNginx(upstreamPort, { connections, buffering, page, accessLog } = {}) {
  const binary = nginxBinary();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "openai-proxy-bench-nginx-"));
  const port = await freePort();
  let pageFile;
  if (page) fs.writeFileSync((pageFile = path.join(dir, "page.html")), page);
  const args = writeNginxConfig({
    dir,
    port,
    upstreamPort,
    keepalive: SLOTS,
    workers: NGINX_WORKERS,
    connections,
    buffering,
    page: pageFile,
    accessLog,
  });
  const asRoot = process.getuid?.() === 0;
  if (asRoot) {
    fs.chmodSync(dir, 0o755);
    fs.chownSync(dir, 65534, 65534);
  }
  const child = spawn(binary, args, {
    stdio: ["ignore", "ignore", "inherit"],
    ...(asRoot ? { uid: 65534, gid: 65534 } : {}),
  });
  await untilListening(child, port, "nginx", `; see ${path.join(dir, "error.log")}`);
  parts.pin(child.pid, CPUS.proxy);
  for (const worker of childPids(child.pid)) parts.pin(worker, CPUS.proxy);
  return { child, port, dir };
}

// Until the started `child` (called `name`) answers GET /health on port; killed
// when it does not within 10 s. `hint` follows the message of an early exit.
async function untilListening(child, port, name, hint = "") {
  started.add(child);
  for (const until = Date.now() + 10000; Date.now() < until; await sleep(20)) {
    if (child.exitCode !== null) throw new Error(`${name} exited with ${child.exitCode}${hint}`);
    try {
      await get(port, undefined, "/health");
      return;
    } catch {
      // Not listening yet.
    }
  }
  child.kill("SIGKILL");
  throw new Error(`${name} did not start listening`);
}

// bench/front_floor.cpp relaying to the child on upstreamPort, with its key.
async function startFloor(binary, upstreamPort, key) {
  const port = await freePort();
  const argv = [binary, "--port", String(port), "--child-port", String(upstreamPort)];
  // Started on the proxies' cores, so it sizes itself to them.
  const [program, ...args] = CPUS.proxy ? ["taskset", "-c", CPUS.proxy, ...argv] : argv;
  const child = spawn(program, args, {
    stdio: ["ignore", "ignore", "inherit"],
    env: { ...process.env, LLAMA_API_KEY: key ?? "" },
  });
  await untilListening(child, port, binary);
  parts.pin(child.pid, CPUS.proxy);
  return { child, port };
}

// The process ids of nginx's workers.
function childPids(pid) {
  return fs
    .readdirSync(`/proc/${pid}/task`)
    .flatMap((task) => fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/))
    .filter(Boolean)
    .map(Number);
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
          Object.keys(sides)
            .map((name) => `${name} ${fmt(result[name].tokensPerSecond)}`)
            .join(", ") +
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
    const { result, total, calls, switches } = await parts.countSyscalls(pidsOf[name](), () =>
      round(sides[name], SYSCALL_STREAMS),
    );
    if (result.errors.length) console.error(`${name} while counting system calls: ${result.errors[0]}`);
    rows.push({ name, total, events: result.events, calls, switches, load: load() });
  }
  return rows;
}

// CPU of each proxy per relayed event: median of rotated rounds of
// SYSCALL_STREAMS streams, and its user and system parts over all rounds
// (clock ticks, too coarse for one round).
async function eventCpuRows(sides, pidsOf) {
  const names = Object.keys(pidsOf);
  const perEvent = Object.fromEntries(names.map((name) => [name, []]));
  const split = Object.fromEntries(names.map((name) => [name, { user: 0, system: 0, events: 0 }]));
  const splitOf = (pids) =>
    pids.map(cpuSplitMs).reduce((sum, part) => ({ user: sum.user + part.user, system: sum.system + part.system }));
  for (let r = 0; r < EVENT_ROUNDS; ++r) {
    for (const name of orderOf(names, r)) {
      const pids = pidsOf[name]();
      const meter = cpuMeter(pids);
      const ticks = splitOf(pids);
      const result = await round(sides[name], SYSCALL_STREAMS);
      perEvent[name].push(meter.stop() / 1e3 / result.events);
      const after = splitOf(pids);
      split[name].user += after.user - ticks.user;
      split[name].system += after.system - ticks.system;
      split[name].events += result.events;
    }
  }
  return names.map((name) => ({ name, values: perEvent[name], split: split[name], load: load() }));
}

// Single short streams in rotated order: each proxy's TTFT minus the direct
// one's; with the capture, each proxy's two legs of it: the last request byte
// in to the first byte to the child, and the child's first event to the
// proxy's first event to the client.
async function ttftRows(sides, childPortOf) {
  const chat = openaiChat(4);
  const proxies = Object.keys(sides).filter((n) => n !== "direct");
  const diffs = Object.fromEntries(proxies.map((name) => [name, []]));
  const windows = Object.fromEntries(proxies.map((name) => [name, []]));
  const capture = PCAP
    ? await parts.startCapture(
        proxies.flatMap((name) => [sides[name].port, childPortOf[name]]),
        { both: true },
      )
    : null;
  const direct = [];
  for (let i = 0; i < TTFT_PAIRS; ++i) {
    const result = {};
    for (const name of orderOf(Object.keys(sides), i)) {
      const from = parts.wallMicros();
      result[name] = await streamChat(sides[name], chat);
      if (name !== "direct") windows[name].push({ from, to: parts.wallMicros() });
    }
    if (Object.values(result).some((r) => r.error || r.ttftMs === null)) continue;
    direct.push(result.direct.ttftMs);
    for (const name of Object.keys(diffs)) diffs[name].push(result[name].ttftMs - result.direct.ttftMs);
  }
  const packets = capture ? await capture.stop() : [];
  const legs = (lags) =>
    Object.fromEntries(
      proxies.map((name) => [
        name,
        capture ? lags(packets, windows[name], sides[name].port, childPortOf[name]) : [],
      ]),
    );
  return {
    diffs,
    direct,
    requestLegs: legs(parts.forwardingLags),
    answerLegs: legs(parts.firstEventLags),
    childTimes: legs((packets, of, _port, childPort) => parts.childTimes(packets, of, childPort)),
    load: load(),
  };
}

// Non-streamed chats over fresh or kept-alive client connections: CPU per
// chat in alternating rounds (and per thread role: its CPU and context
// switches), then counted rounds per proxy (system calls, connects to the
// child and wake-ups; every call by thread role and name; with --profile, a
// sampled profile), the capture timing every chat of all.
async function plainRows(sides, pidsOf, childPortOf, kept) {
  const names = Object.keys(pidsOf);
  const agents = Object.fromEntries(
    names.map((name) => [name, kept ? new http.Agent({ keepAlive: true, maxSockets: 1 }) : false]),
  );
  const capture = PCAP
    ? await parts.startCapture(names.flatMap((name) => [sides[name].port, childPortOf[name]]))
    : null;
  const windows = Object.fromEntries(names.map((name) => [name, []]));
  const perRequest = Object.fromEntries(names.map((name) => [name, []]));
  const roles = {};
  const byRole = Object.fromEntries(names.map((name) => [name, {}]));
  const roleEntry = (name, tid) =>
    (byRole[name][roles[name].get(tid) ?? "started during the run"] ??= {
      cpuNs: 0,
      voluntary: 0,
      involuntary: 0,
      busy: new Set(),
      calls: {},
    });
  const counted = {};
  try {
    // Warm: the kept-alive connections are open before the first round.
    for (const name of names) for (let i = 0; i < 3; ++i) await plainChat(sides[name], agents[name]);
    await sleep(200);
    for (const name of names) roles[name] = new Map(pidsOf[name]().flatMap((pid) => [...parts.threadRoles(pid)]));
    for (let r = 0; r < CPU_ROUNDS; ++r) {
      for (const name of orderOf(names, r)) {
        const meter = threadMeter(pidsOf[name](), parts.taskCounters);
        for (let i = 0; i < CPU_REQUESTS; ++i) windows[name].push(await plainChat(sides[name], agents[name]));
        const threads = meter.stop();
        perRequest[name].push(cpuNsOf(threads) / 1e6 / CPU_REQUESTS);
        for (const [tid, grown] of threads) {
          const role = roleEntry(name, tid);
          role.cpuNs += grown.cpuNs;
          role.voluntary += grown.voluntary;
          role.involuntary += grown.involuntary;
          if (grown.cpuNs > 0) role.busy.add(tid);
        }
      }
    }
    for (const name of names) {
      const { total, calls, switches, wakeups } = await parts.countSyscalls(pidsOf[name](), async () => {
        for (let i = 0; i < CPU_REQUESTS; ++i) windows[name].push(await plainChat(sides[name], agents[name]));
      });
      counted[name] = { total: total / CPU_REQUESTS, calls, connects: calls.connect / CPU_REQUESTS, switches, wakeups };
      // Not timed: recording every call slows the proxy.
      const { byThread } = await parts.recordSyscalls(pidsOf[name](), async () => {
        for (let i = 0; i < CPU_REQUESTS; ++i) await plainChat(sides[name], agents[name]);
      });
      for (const [tid, each] of byThread) {
        const role = roleEntry(name, tid);
        for (const [call, count] of Object.entries(each)) role.calls[call] = (role.calls[call] ?? 0) + count;
      }
      if (PROFILE) {
        const file = path.join(PROFILE, `${name}-${kept ? "kept" : "fresh"}.data`);
        const pids = pidsOf[name]();
        const meter = cpuMeter(pids);
        await parts.recordProfile(pids, file, PROFILE_PERIOD_NS, CPUS.proxy, async () => {
          for (let i = 0; i < PROFILE_CHATS; ++i) await plainChat(sides[name], agents[name]);
        });
        const cpuNs = meter.stop();
        fs.writeFileSync(
          `${file}.json`,
          JSON.stringify({ chats: PROFILE_CHATS, periodNs: PROFILE_PERIOD_NS, cpuNs, roles: Object.fromEntries(roles[name]) }),
        );
      }
    }
  } finally {
    for (const agent of Object.values(agents)) if (agent) agent.destroy();
  }
  const packets = capture ? await capture.stop() : [];
  return names.map((name) => ({
    name,
    kept,
    cpu: perRequest[name],
    ...counted[name],
    roles: byRole[name],
    lags: capture ? parts.forwardingLags(packets, windows[name], sides[name].port, childPortOf[name]) : [],
    load: load(),
  }));
}

// `clients` clients at once, each sending CLIENT_CHATS non-streamed chats one
// after another, on connections of its own (kept: one kept-alive connection
// each, opened before the count). `wrap` runs the counted chats (and may
// measure them); its result comes back as `wrapped`, beside the round's
// wall time, every chat's time in ms and the failed chats.
async function clientRound(side, clients, kept, wrap = (work) => work()) {
  const agents = Array.from({ length: clients }, () =>
    kept ? new http.Agent({ keepAlive: true, maxSockets: 1 }) : false,
  );
  try {
    if (kept) await Promise.all(agents.map((agent) => plainChat(side, agent)));
    const times = [];
    let errors = 0;
    const started = performance.now();
    const wrapped = await wrap(() =>
      Promise.all(
        agents.map(async (agent) => {
          for (let i = 0; i < CLIENT_CHATS; ++i) {
            try {
              times.push((await plainChat(side, agent)).ms);
            } catch (error) {
              if (++errors === 1) console.error(`a chat failed: ${error.message}`);
            }
          }
        }),
      ),
    );
    return { seconds: (performance.now() - started) / 1e3, times, errors, chats: clients * CLIENT_CHATS, wrapped };
  } finally {
    for (const agent of agents) if (agent) agent.destroy();
  }
}

// Per client count: rotated rounds on every side (chats/s, p50/p99, each
// proxy's CPU per chat), then one round per proxy under perf stat.
async function clientRows(sides, pidsOf, kept, counts = CLIENTS) {
  const rows = [];
  const names = Object.keys(sides);
  for (const clients of counts) {
    const of = () => Object.fromEntries(names.map((name) => [name, []]));
    const [cpu, rates, p50, p99, overNginx, overLogging] = [of(), of(), of(), of(), of(), of()];
    let errors = 0;
    for (let r = 0; r < LOAD_ROUNDS; ++r) {
      const perChat = {};
      for (const name of orderOf(names, r)) {
        const pids = pidsOf[name]?.() ?? [];
        const round = await clientRound(sides[name], clients, kept, async (work) => {
          const meter = cpuMeter(pids);
          await work();
          return meter.stop();
        });
        errors += round.errors;
        rates[name].push(round.chats / round.seconds);
        p50[name].push(quantile(round.times, 0.5));
        p99[name].push(quantile(round.times, 0.99));
        if (pidsOf[name]) cpu[name].push((perChat[name] = round.wrapped / 1e6 / round.chats));
      }
      if (perChat.nginx) for (const name of Object.keys(perChat)) overNginx[name].push(perChat[name] / perChat.nginx);
      if (perChat.nginxlog)
        for (const name of Object.keys(perChat)) overLogging[name].push(perChat[name] / perChat.nginxlog);
    }
    const calls = {};
    for (const name of Object.keys(pidsOf)) {
      const round = await clientRound(sides[name], clients, kept, (work) => parts.countSyscalls(pidsOf[name](), work));
      calls[name] = { total: round.wrapped.total / round.chats, calls: round.wrapped.calls, chats: round.chats };
      if (PROFILE) await profileClients(name, sides[name], pidsOf[name](), clients, kept);
    }
    rows.push({ clients, cpu, rates, p50, p99, overNginx, overLogging, calls, errors, load: load() });
    console.error(`clients x${clients} ${kept ? "kept-alive" : "fresh"} done (load ${load()})`);
  }
  return rows;
}

// One more round of `clients` clients sampled into <PROFILE>/<side>-clients<N>-<fresh|kept>.data,
// with the chats, their CPU and the thread roles beside it (bench/profile_buckets.mjs reads both).
async function profileClients(name, side, pids, clients, kept) {
  const file = path.join(PROFILE, `${name}-clients${clients}-${kept ? "kept" : "fresh"}.data`);
  const roles = Object.fromEntries(pids.flatMap((pid) => [...parts.threadRoles(pid)]));
  const round = await clientRound(side, clients, kept, async (work) => {
    const meter = cpuMeter(pids);
    await parts.recordProfile(pids, file, PROFILE_PERIOD_NS, CPUS.proxy, work);
    return meter.stop();
  });
  fs.writeFileSync(
    `${file}.json`,
    JSON.stringify({ chats: round.chats, periodNs: PROFILE_PERIOD_NS, cpuNs: round.wrapped, roles }),
  );
}

function reportClients(rows, kept) {
  const connection = kept ? "kept-alive" : "fresh";
  for (const row of rows) {
    console.log(
      `non-streamed chats, ${row.clients} clients at once x ${CLIENT_CHATS} chats, ${connection} connections, ` +
        `${LOAD_ROUNDS} rotated rounds (load ${row.load}; failed chats ${row.errors}):`,
    );
    for (const name of Object.keys(row.rates)) {
      const proxy = row.cpu[name].length > 0;
      const calls = row.calls[name];
      const most = calls
        ? Object.entries(calls.calls)
            .filter(([, count]) => count > 0)
            .sort((a, b) => b[1] - a[1])
            .slice(0, 9)
            .map(([call, count]) => `${call} ${fmt(count / calls.chats, 2)}`)
            .join(", ")
        : "";
      console.log(
        `  ${label[name]}: ${fmt(median(row.rates[name]), 0)} chats/s, chat p50 ${fmt(median(row.p50[name]), 2)} ms ` +
          `p99 ${fmt(median(row.p99[name]), 2)} ms` +
          (proxy ? `; CPU per chat ${spread(row.cpu[name], 3)} ms` : "") +
          (row.overNginx[name]?.length && name !== "nginx" ? ` = ${spread(row.overNginx[name])} x nginx's` : "") +
          (row.overLogging[name]?.length && name !== "nginxlog"
            ? `, ${spread(row.overLogging[name])} x the logging nginx's`
            : "") +
          (calls ? `; system calls per chat ${fmt(calls.total, 2)} (${most})` : ""),
      );
    }
  }
}

// What the next chat on a model takes right after an MCP client aborted a
// long chat on it, beside the same chat on the idle model, per nimbarid side.
// Each side's model is reloaded with one slot first, so the next chat waits
// for the aborted one's slot.
async function cancelRows(sides, proxies) {
  const { Client } = await importClient("@modelcontextprotocol/sdk/client/index.js");
  const { StreamableHTTPClientTransport } = await importClient("@modelcontextprotocol/sdk/client/streamableHttp.js");
  const names = Object.keys(proxies);
  const clients = {};
  const nextChat = JSON.stringify({ model: CHAT_MODEL, messages, max_tokens: 2, seed: 42, temperature: 0 });
  const timeOf = async (side) => {
    const started = performance.now();
    const answer = await postOnce(side, nextChat, false);
    if (answer.status !== 200) throw new Error(`the next chat was answered ${answer.status}`);
    return performance.now() - started;
  };
  for (const name of names) {
    const base = `http://127.0.0.1:${sides[name].port}`;
    const postJson = (route, body) =>
      fetch(`${base}${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    await postJson("/v1/unload", { model_name: CHAT_MODEL });
    const loaded = await postJson("/v1/load", {
      model_name: CHAT_MODEL,
      ctx_size: 8192,
      llamacpp_args: `--threads ${THREADS} --parallel 1`,
    });
    if (!loaded.ok) throw new Error(`reloading the model with one slot failed: ${loaded.status} ${await loaded.text()}`);
    const client = new Client({ name: "openai-proxy-bench", version: "1.0.0" });
    await client.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp`)));
    clients[name] = client;
    await timeOf(sides[name]);
  }
  const next = Object.fromEntries(names.map((name) => [name, []]));
  const idle = Object.fromEntries(names.map((name) => [name, []]));
  try {
    for (let r = 0; r < CANCEL_ROUNDS; ++r) {
      for (const name of orderOf(names, r)) {
        idle[name].push(await timeOf(sides[name]));
        const abort = new AbortController();
        const call = clients[name]
          .callTool(
            { name: "nimbari_chat", arguments: { model: CHAT_MODEL, messages, max_tokens: CANCEL_TOKENS } },
            undefined,
            { signal: abort.signal, timeout: 600000 },
          )
          .catch(() => null);
        // Well into its generation.
        await sleep(500);
        const aborted = performance.now();
        abort.abort("the bench moves on");
        await postOnce(sides[name], nextChat, false);
        next[name].push(performance.now() - aborted);
        await call;
        // The aborted chat's slot is free before the next round.
        await sleep(1500);
      }
    }
  } finally {
    for (const client of Object.values(clients)) await client.close();
  }
  return { next, idle, load: load() };
}

function reportCancel({ next, idle, load: average }) {
  for (const name of Object.keys(next)) {
    console.log(
      `the next chat after an MCP client aborts a ${CANCEL_TOKENS}-token chat on the same one-slot model, ` +
        `${label[name]}: ${spread(next[name], 1)} ms from the abort to its answer ` +
        `(the same chat on the idle model ${spread(idle[name], 1)} ms; load ${average})`,
    );
  }
}

// Large bodies: added time to the answer's head, forwarding lag, CPU per body, nimbarid's peak RSS.
async function bodyRows(sides, pidsOf, childPortOf, nimbaridPid) {
  const rows = [];
  const names = Object.keys(sides);
  for (const kind of BODY_KINDS) {
    for (const mib of BODY_MIB) {
      const body = largeChatBody(kind, mib);
      const proxies = names.filter((name) => name !== "direct");
      const capture = PCAP
        ? await parts.startCapture(proxies.flatMap((name) => [sides[name].port, childPortOf[name]]))
        : null;
      const heads = Object.fromEntries(names.map((name) => [name, []]));
      const cpu = Object.fromEntries(proxies.map((name) => [name, []]));
      const windows = Object.fromEntries(names.map((name) => [name, []]));
      const statuses = new Set();
      const peaks = [];
      const idle = parts.memoryOf(nimbaridPid).rss;
      for (let r = 0; r < BODY_ROUNDS; ++r) {
        for (const name of orderOf(names, r)) {
          if (name === "through") parts.resetPeak(nimbaridPid);
          const pids = pidsOf[name]?.() ?? [];
          const meter = cpuMeter(pids);
          const answer = await postOnce(sides[name], body, false);
          if (pidsOf[name]) cpu[name].push(meter.stop() / 1e6);
          if (name === "through") peaks.push(parts.memoryOf(nimbaridPid).peak);
          statuses.add(`${name} ${answer.status}`);
          heads[name].push(answer.headMs);
          windows[name].push(answer);
        }
      }
      const packets = capture ? await capture.stop() : [];
      rows.push({
        kind,
        mib,
        bytes: body.length,
        heads,
        added: Object.fromEntries(proxies.map((name) => [name, heads[name].map((ms, i) => ms - heads.direct[i])])),
        cpu,
        lags: Object.fromEntries(
          proxies.map((name) => [
            name,
            capture ? parts.forwardingLags(packets, windows[name], sides[name].port, childPortOf[name]) : [],
          ]),
        ),
        receives: Object.fromEntries(
          names.map((name) => [name, capture ? parts.receiveTimes(packets, windows[name], sides[name].port) : []]),
        ),
        idleKiB: idle,
        peakKiB: peaks,
        statuses: [...statuses].join(", "),
        load: load(),
      });
      reportBodies(rows.slice(-1));
    }
  }
  return rows;
}

// wrk against one URL over `connections` kept-alive connections: requests/s
// and the 50th and 99th percentiles in ms.
function wrk(url, seconds, headers, connections = 16) {
  return new Promise((resolve, reject) => {
    const args = ["-t2", `-c${connections}`, `-d${seconds}s`, "--latency", ...headers.flatMap((h) => ["-H", h]), url];
    const command = CPUS.client ? ["taskset", "-c", CPUS.client, "wrk", ...args] : ["wrk", ...args];
    const child = spawn(command[0], command.slice(1), { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (text) => (out += text));
    child.on("error", reject);
    child.on("exit", (code) => {
      if (code !== 0) return reject(new Error(`wrk failed (apt-get install wrk): ${out}`));
      const rate = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1]);
      const scale = { us: 1e-3, ms: 1, s: 1e3 };
      const percentile = (p) => {
        const found = new RegExp(`\\s${p}%\\s+([\\d.]+)(us|ms|s)`).exec(out);
        return found ? Number(found[1]) * scale[found[2]] : NaN;
      };
      const non2xx = Number(/Non-2xx or 3xx responses: (\d+)/.exec(out)?.[1] ?? 0);
      resolve({ rate, p50: percentile(50), p99: percentile(99), non2xx });
    });
  });
}

// Per connection count, each side's wrk rounds against its GET /v1/models
// (the direct side is the child's own route), rotated.
async function modelRows(sides, direct) {
  const rows = [];
  for (const connections of MODEL_CONNECTIONS) {
    const names = Object.keys(sides);
    const runs = Object.fromEntries(names.map((name) => [name, []]));
    for (let r = 0; r < 3; ++r) {
      for (const name of orderOf(names, r)) {
        const auth = name === "through" || name === "baseline" ? [] : direct.auth;
        runs[name].push(await wrk(`http://127.0.0.1:${sides[name].port}/v1/models`, MODELS_SECONDS, auth, connections));
      }
    }
    rows.push({ connections, runs, load: load() });
  }
  return rows;
}

// Resident size around CONNECTIONS kept-alive connections that each asked GET /v1/models.
async function memoryRow(port, pid) {
  await sleep(1000);
  const idle = parts.memoryOf(pid);
  const sockets = [];
  const ask = (socket) =>
    new Promise((resolve, reject) => {
      let reply = "";
      socket.setEncoding("latin1");
      const onData = (text) => {
        reply += text;
        const head = reply.indexOf("\r\n\r\n");
        const length = Number(/content-length:\s*(\d+)/i.exec(reply)?.[1] ?? -1);
        if (head >= 0 && length >= 0 && reply.length >= head + 4 + length) {
          socket.off("data", onData);
          resolve();
        }
      };
      socket.on("data", onData);
      socket.once("error", reject);
      socket.write("GET /v1/models HTTP/1.1\r\nHost: bench\r\n\r\n");
    });
  for (let i = 0; i < CONNECTIONS; i += 50) {
    const batch = await Promise.all(
      Array.from(
        { length: Math.min(50, CONNECTIONS - i) },
        () =>
          new Promise((resolve, reject) => {
            const socket = net.connect(port, "127.0.0.1", () => resolve(socket));
            socket.once("error", reject);
          }),
      ),
    );
    await Promise.all(batch.map(ask));
    sockets.push(...batch);
  }
  const open = parts.memoryOf(pid);
  for (const socket of sockets) socket.destroy();
  await sleep(3000);
  const after = parts.memoryOf(pid);
  return { idle, open, after, load: load() };
}

const label = {
  through: "nimbarid",
  nginx: "nginx",
  direct: "direct",
  baseline: "nimbarid baseline",
  keyed: "nimbarid keyed",
  floor: "floor",
  nginxlog: "nginx with its access log",
};
const mb = (kib) => fmt(kib / 1024, 1);

function reportStreams(rows, syscalls, eventCpu, throughChat) {
  console.log(
    `\n${ROUNDS} rotating rounds of ${TOKENS}-token streamed chats (model ${CHAT_MODEL}), ` +
      `through nimbarid's ${throughChat.path}${NGINX ? " and through nginx" : ""} against llama-server's /v1/chat/completions`,
  );
  const proxies = Object.keys(rows[0].ratios);
  console.log(
    "streams | " +
      Object.keys(rows[0].rates)
        .map((name) => `tok/s ${label[name]}`)
        .join(" | ") +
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
    const most = Object.entries(row.calls)
      .filter(([, count]) => count > 0)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 6);
    console.log(
      `system calls per relayed event, ${label[row.name]} (${SYSCALL_STREAMS} streams, ${row.events} events): ` +
        `${fmt(row.total / row.events, 2)} (load ${row.load}); most: ` +
        most.map(([name, count]) => `${name} ${fmt(count / row.events, 2)}`).join(", ") +
        `; new child connections per stream ${fmt(row.calls.connect / SYSCALL_STREAMS, 2)}` +
        `; context switches per event ${fmt(row.switches / row.events, 2)}`,
    );
  }
  for (const row of eventCpu) {
    console.log(
      `CPU per relayed event, ${label[row.name]}: ${fmt(median(row.values), 1)} µs ` +
        `(median of ${row.values.length} rounds of ${SYSCALL_STREAMS} streams; ${row.values.map((v) => fmt(v, 1)).join(", ")}; ` +
        `over all rounds user ${fmt((row.split.user * 1e3) / row.split.events, 1)} µs, ` +
        `system ${fmt((row.split.system * 1e3) / row.split.events, 1)} µs; load ${row.load})`,
    );
  }
}

function reportTtft(ttft) {
  for (const [name, diffs] of Object.entries(ttft.diffs)) {
    console.log(
      `time to first token added, ${label[name]}: ${spread(diffs)} ms over ${TTFT_PAIRS} rotated single streams ` +
        `(direct TTFT median ${fmt(median(ttft.direct), 2)} ms; load ${ttft.load})` +
        (ttft.requestLegs[name].length
          ? `; last request byte in -> first byte to the child ${spread(ttft.requestLegs[name], 3)} ms, ` +
            `child's first event -> first event to the client ${spread(ttft.answerLegs[name], 3)} ms ` +
            `(the child's own time, request to first event, ${spread(ttft.childTimes[name], 3)} ms)`
          : ""),
    );
  }
}

function reportPlain(rows) {
  for (const row of rows) {
    const connection = row.kept ? "kept-alive" : "fresh";
    const most = Object.entries(row.calls)
      .filter(([, count]) => count > 0)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 9);
    console.log(
      `non-streamed chat, ${connection} client connection, ${label[row.name]}: CPU ${fmt(median(row.cpu), 3)} ms ` +
        `(median of ${row.cpu.length} rounds of ${CPU_REQUESTS}; ${row.cpu.map((v) => fmt(v, 3)).join(", ")}); ` +
        `system calls ${fmt(row.total, 1)} (${most.map(([name, count]) => `${name} ${fmt(count / CPU_REQUESTS, 1)}`).join(", ")}); ` +
        `new child connections ${fmt(row.connects * 100, 0)} %` +
        (row.lags.length ? `; last byte in -> first byte to the child ${spread(row.lags, 3)} ms` : "") +
        ` (load ${row.load})`,
    );
    reportRoles(row);
  }
}

// Per thread role of one proxy: CPU per chat over the rounds, context
// switches per chat, and its system calls per chat by name (counted round).
function reportRoles(row) {
  const chats = row.cpu.length * CPU_REQUESTS;
  const connection = row.kept ? "kept-alive" : "fresh";
  console.log(
    `  ${label[row.name]}, ${connection}: context switches ${fmt(row.switches / CPU_REQUESTS, 2)} and wake-ups made ` +
      `${fmt(row.wakeups / CPU_REQUESTS, 2)} per chat (counted round); by thread role (what the thread waits in while idle):`,
  );
  const entries = Object.entries(row.roles).sort((a, b) => b[1].cpuNs - a[1].cpuNs);
  for (const [role, each] of entries) {
    const calls = Object.entries(each.calls).sort((a, b) => b[1] - a[1]);
    const total = calls.reduce((sum, [, count]) => sum + count, 0);
    if (each.cpuNs === 0 && total === 0) continue;
    console.log(
      `    ${role} (${each.busy.size} busy): CPU ${fmt(each.cpuNs / 1e3 / chats, 1)} µs, switches voluntary ` +
        `${fmt(each.voluntary / chats, 2)} involuntary ${fmt(each.involuntary / chats, 2)}, system calls ` +
        `${fmt(total / CPU_REQUESTS, 2)}` +
        (calls.length ? ` (${calls.map(([call, count]) => `${call} ${fmt(count / CPU_REQUESTS, 2)}`).join(", ")})` : "") +
        " per chat",
    );
  }
}

function reportBodies(rows) {
  for (const row of rows) {
    const proxies = Object.keys(row.added);
    console.log(
      `${row.mib} MiB ${row.kind} body (${row.bytes} bytes), ${BODY_ROUNDS} rotated rounds: answer head direct ` +
        `${fmt(median(row.heads.direct), 1)} ms; ` +
        (row.receives.direct?.length
          ? `body arrives in ${Object.entries(row.receives)
              .map(([name, times]) => `${fmt(median(times), 1)} ms (${label[name]})`)
              .join(", ")}; `
          : "") +
        proxies
          .map(
            (name) =>
              `${label[name]} added ${spread(row.added[name], 1)} ms, CPU ${spread(row.cpu[name], 1)} ms` +
              (row.lags[name].length ? `, forwarding lag ${spread(row.lags[name], 2)} ms` : ""),
          )
          .join("; ") +
        `; nimbarid peak RSS ${mb(median(row.peakKiB))} MB (idle ${mb(row.idleKiB)} MB, ` +
        `${fmt((median(row.peakKiB) - row.idleKiB) / (row.bytes / 1024), 2)} x body above idle); ` +
        `answers ${row.statuses} (load ${row.load})`,
    );
  }
}

function reportModels(rows) {
  for (const { connections, runs, load: average } of rows) {
    const rate = (name) => median(runs[name].map((run) => run.rate));
    const of = (name, key) => median(runs[name].map((run) => run[key]));
    console.log(
      `GET /v1/models, wrk ${connections} kept-alive connections, ${MODELS_SECONDS} s x 3 rotated: ` +
        Object.keys(runs)
          .map(
            (name) =>
              `${label[name]} ${fmt(rate(name), 0)} requests/s` +
              (name === "direct" ? "" : ` (x ${fmt(rate(name) / rate("direct"), 3)} the child's)`) +
              `, p50 ${fmt(of(name, "p50"), 2)} ms, p99 ${fmt(of(name, "p99"), 2)} ms` +
              (name === "direct" ? "" : ` (x ${fmt(of(name, "p99") / of("direct", "p99"), 2)} the child's p99)`) +
              ` [p99s ${runs[name].map((run) => fmt(run.p99, 2)).join(", ")}]`,
          )
          .join("; ") +
        `; non-2xx ${Object.values(runs)
          .flat()
          .reduce((sum, run) => sum + run.non2xx, 0)} (load ${average})`,
    );
  }
}

function reportMemory(memory) {
  console.log(
    `nimbarid RSS around ${CONNECTIONS} kept-alive connections: idle ${mb(memory.idle.rss)} MB (${memory.idle.threads} threads), ` +
      `open ${mb(memory.open.rss)} MB (${memory.open.threads} threads), after closing ${mb(memory.after.rss)} MB ` +
      `(${memory.after.threads} threads), ${fmt((memory.after.rss - memory.idle.rss) / 1024, 1)} MB above idle (load ${memory.load})`,
  );
}

// The processes this run started, stopped when it is interrupted.
const started = new Set();

// The llama-server nimbarid runs: on the children's cores from its start.
const launcherDir = fs.mkdtempSync(path.join(os.tmpdir(), "openai-proxy-bench-child-"));
process.on("exit", () => fs.rmSync(launcherDir, { recursive: true, force: true }));
const CHILD_PROGRAM = llamaServerOn(CPUS.child, launcherDir);
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => {
    for (const child of started) child.kill("SIGTERM");
    setTimeout(() => process.exit(130), 2000);
  });
}

// nimbarid (the program at `program`) on the proxies' cores, its model's
// options saved and its child loaded and warmed: the server, the side
// and the child's process (llamaChildOf) and port.
async function startProxy(program, side, env, config) {
  const saved = process.env.NIMBARID_PATH;
  process.env.NIMBARID_PATH = program;
  let server;
  try {
    // Started on the proxies' cores, so it sizes itself to them.
    server = await startNimbarid({
      ...(CPUS.proxy ? { launcher: ["taskset", "-c", CPUS.proxy] } : {}),
      env: { NIMBARI_LLAMACPP_SYSTEM_BIN: CHILD_PROGRAM, ...env },
      ...(config ? { config } : {}),
    });
  } finally {
    process.env.NIMBARID_PATH = saved;
  }
  started.add(server.child);
  parts.pin(server.child.pid, CPUS.proxy);
  const options = {
    ctx_size: SLOTS * 1024,
    llamacpp_args: `--threads ${THREADS} --parallel ${SLOTS}`,
  };
  const answer = await fetch(`${server.baseURL}/v1/models/${CHAT_MODEL}/options`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...side.headers },
    body: JSON.stringify(options),
  });
  if (!answer.ok) throw new Error(`saving the model's options failed: ${answer.status} ${await answer.text()}`);
  side.port = Number(new URL(server.baseURL).port);
  // The first chat loads the model; the second runs it warm.
  for (let i = 0; i < 2; ++i) {
    const warm = await round(side, 1);
    if (warm.errors.length) throw new Error(`warm-up chat through ${program} failed: ${warm.errors[0]}`);
  }
  const model = llamaChildOf(server.child.pid);
  return { server, model, childPort: Number(model.argv[model.argv.indexOf("--port") + 1]) };
}

async function main() {
  const startLoad = load();
  parts.pin(process.pid, CPUS.client);
  const throughChat = OLLAMA ? ollamaChat : openaiChat(TOKENS);
  // A fresh connection per request on every side: llama-server drops idle
  // kept-alive connections, and a request on one that is just closing fails.
  const agents = [];
  const agent = () => agents[agents.push(new http.Agent({ keepAlive: false, maxSockets: Infinity })) - 1];
  let server;
  let baseline;
  let floor;
  let keyed;
  let slowNginx;
  let direct;
  let nginx;
  let nginxLog;
  let tools;
  try {
    const sides = { through: { agent: agent(), chat: throughChat, headers: { ...CLIENT_HEADERS } } };
    const proxy = await startProxy(process.env.NIMBARID_PATH, sides.through);
    ({ server } = proxy);
    const { model, childPort } = proxy;
    const nimbaridPort = sides.through.port;
    direct = await startDirect(model);
    // The child answers only requests with its key.
    const childKey = model.env.LLAMA_API_KEY ? { Authorization: `Bearer ${model.env.LLAMA_API_KEY}` } : {};
    direct.auth = Object.entries(childKey).map(([name, value]) => `${name}: ${value}`);
    sides.direct = { port: direct.port, agent: agent(), chat: openaiChat(TOKENS), headers: { ...CLIENT_HEADERS, ...childKey } };
    const pidsOf = { through: () => [server.child.pid] };
    const childPortOf = { through: childPort };
    if (NGINX) {
      nginx = await startNginx(direct.port);
      sides.nginx = { port: nginx.port, agent: agent(), chat: openaiChat(TOKENS), headers: { ...CLIENT_HEADERS, ...childKey } };
      pidsOf.nginx = () => childPids(nginx.child.pid);
      childPortOf.nginx = direct.port;
    }
    if (NGINX && NGINX_LOG) {
      nginxLog = await startNginx(direct.port, { accessLog: true });
      sides.nginxlog = { port: nginxLog.port, agent: agent(), chat: openaiChat(TOKENS), headers: childKey };
      pidsOf.nginxlog = () => childPids(nginxLog.child.pid);
      childPortOf.nginxlog = direct.port;
    }
    if (FLOOR) {
      floor = await startFloor(path.resolve(FLOOR), direct.port, model.env.LLAMA_API_KEY);
      sides.floor = { port: floor.port, agent: agent(), chat: openaiChat(TOKENS), headers: { ...CLIENT_HEADERS } };
      pidsOf.floor = () => [floor.child.pid];
      childPortOf.floor = direct.port;
    }
    if (BASELINE) {
      sides.baseline = { agent: agent(), chat: throughChat, headers: { ...CLIENT_HEADERS } };
      const config = BASELINE_LOG_LEVEL ? { log_level: BASELINE_LOG_LEVEL } : undefined;
      baseline = await startProxy(path.resolve(BASELINE), sides.baseline, undefined, config);
      pidsOf.baseline = () => [baseline.server.child.pid];
      childPortOf.baseline = baseline.childPort;
    }
    if (PARTS.has("slow") && NGINX) {
      // The slow part's own nginx: it holds more connections than the default configuration takes, and
      // buffers as its defaults do, so that a slow body or an unread answer holds nginx's connections
      // and not the child's HTTP threads, which nginx's fresh requests need and nimbarid's do not.
      const connections = Math.max(SLOW.heads, 2 * SLOW.bodies, 2 * SLOW.unread, 2 * SLOW.unreadChats) + 1024;
      // It serves nimbarid's page itself, for the clients that never read their answers.
      const page = Buffer.from(await (await fetch(`http://127.0.0.1:${sides.through.port}${SLOW.unreadPath}`)).arrayBuffer());
      slowNginx = await startNginx(direct.port, { connections, buffering: true, page });
      slowNginx.side = { port: slowNginx.port, agent: agent(), chat: openaiChat(TOKENS), headers: childKey };
    }
    if (PARTS.has("slow") && SLOW.loads.some((name) => name.startsWith("keyed"))) {
      // A side of the slow part alone.
      keyed = { side: { agent: agent(), chat: throughChat, headers: { Authorization: `Bearer ${SLOW_KEY}` } } };
      Object.assign(keyed, await startProxy(process.env.NIMBARID_PATH, keyed.side, { NIMBARI_API_KEY: SLOW_KEY }));
    }
    console.log(`llama-server (every side): ${model.argv.slice(1).join(" ")}`);
    console.log(
      `cores: ${
        CPUS.client
          ? Object.entries(CPUS)
              .map(([k, v]) => `${k} ${v}`)
              .join(", ")
          : "not pinned"
      }; ${os.cpus().length} CPUs`,
    );
    console.log(`1-minute load average at the start: ${startLoad}`);
    // The OpenAI sides only, for the parts that compare one request shape.
    const openaiSides = OLLAMA ? Object.fromEntries(Object.entries(sides).filter(([n]) => n !== "through" && n !== "baseline")) : sides;
    let failed = false;

    if (PARTS.has("streams")) {
      for (const streams of CONCURRENCY) for (const side of Object.values(sides)) await round(side, streams);
      const rows = await streamRows(sides);
      const syscalls = await syscallRows(sides, pidsOf);
      const eventCpu = await eventCpuRows(sides, pidsOf);
      reportStreams(rows, syscalls, eventCpu, throughChat);
      failed ||= rows.some((row) => row.errors);
    }
    if (PARTS.has("ttft") && !OLLAMA) reportTtft(await ttftRows(openaiSides, childPortOf));
    if (PARTS.has("plain") && !OLLAMA) {
      for (const kept of [false, true]) reportPlain(await plainRows(sides, pidsOf, childPortOf, kept));
    }
    if (PARTS.has("clients") && !OLLAMA) {
      for (const kept of [false, true]) {
        const rows = await clientRows(sides, pidsOf, kept);
        reportClients(rows, kept);
        failed ||= rows.some((row) => row.errors);
      }
    }
    if (PARTS.has("bodies") && !OLLAMA) await bodyRows(sides, pidsOf, childPortOf, server.child.pid);
    if (PARTS.has("models")) {
      const models = await modelRows(sides, direct);
      reportModels(models);
      failed ||= models.some((row) => Object.values(row.runs).flat().some((run) => run.non2xx));
    }
    if (PARTS.has("memory")) reportMemory(await memoryRow(nimbaridPort, server.child.pid));
    if (PARTS.has("tail") || PARTS.has("slow")) tools = front.buildFrontTools();
    // nginx's master beside its worker, for its threads and memory.
    const procsOf = Object.fromEntries(
      Object.entries(pidsOf).map(([name, pids]) => [name, name === "nginx" ? () => [nginx.child.pid, ...pids()] : pids]),
    );
    if (keyed) procsOf.keyed = () => [keyed.server.child.pid];
    if (slowNginx) procsOf.slowNginx = () => [slowNginx.child.pid, ...childPids(slowNginx.child.pid)];
    const frontOptions = { tools, orderOf, memoryOf: parts.memoryOf, label, procsOf };
    if (PARTS.has("tail") && !OLLAMA) {
      const chatBody = path.join(tools.dir, "chat.json");
      fs.writeFileSync(chatBody, plainChatBody);
      const o = { ...frontOptions, ...TAIL, sides, chatBody };
      front.reportTail(await front.tailRows(o), o);
      const rows = await clientRows(sides, pidsOf, true, [TAIL_CPU_CLIENTS]);
      reportClients(rows, true);
      failed ||= rows.some((row) => row.errors);
    }
    if (PARTS.has("slow") && NGINX) {
      const slowSides = { through: sides.through, nginx: slowNginx.side, ...(keyed ? { keyed: keyed.side } : {}) };
      const o = {
        ...frontOptions,
        procsOf: { ...procsOf, nginx: procsOf.slowNginx },
        ...SLOW,
        sides: slowSides,
        cpus: { slow: CPUS.slow },
        pin: parts.pin,
        cpuSplitMs,
        model: CHAT_MODEL,
      };
      front.reportSlow(await front.slowRows(o), o);
    }
    if (PARTS.has("cancel")) {
      const proxies = { through: server, ...(baseline ? { baseline: baseline.server } : {}) };
      reportCancel(await cancelRows(sides, proxies));
    }
    if (failed) process.exitCode = 1;
  } finally {
    for (const each of agents) each.destroy();
    for (const each of [nginx, nginxLog, slowNginx]) {
      if (!each) continue;
      await stopChild(each.child);
      fs.rmSync(each.dir, { recursive: true, force: true });
    }
    if (direct) {
      await stopChild(direct.child);
      fs.rmSync(direct.logFile, { force: true });
    }
    if (floor) await stopChild(floor.child);
    if (baseline) await baseline.server.stop();
    if (keyed) await keyed.server.stop();
    tools?.remove();
    if (server) await server.stop();
  }
}

await main();
