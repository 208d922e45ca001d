// The HTTP front's parts of the proxy benchmark (bench/openai_proxy_bench.mjs
// sets up the sides and calls them):
// - tail: many clients at once, kept-alive or on a fresh connection per
//   request, sending one request after another (bench/http_load.c, a wrk-like
//   closed loop that also counts each connection's answers): per side the
//   p50/p90/p99/max and the answers per connection (min/median/max) of the
//   "live" route (nimbarid's GET /live, the child's GET /health, through nginx
//   too), GET /v1/models and a short chat; each proxy's threads during the
//   load and some seconds after it.
// - slow: fresh requests (GET /live and GET /v1/models, each over a new
//   connection and over a kept one) timed while slow, silent or never-reading
//   clients (bench/slow_clients.c) are held: trickled bodies (under Expect:
//   100-continue, or after 64 KiB at once; keyless, or to a keyed server
//   without the key), partial heads, and streamed chats whose answers are
//   never read; beside the same server's idle figures, with each proxy's
//   threads, resident memory and CPU before, during and after.
// Both print the 1-minute load average beside each figure.

import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const load = () => os.loadavg()[0].toFixed(2);
function quantile(values, q) {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  return sorted[low] + (sorted[Math.min(low + 1, sorted.length - 1)] - sorted[low]) * (at - low);
}
const median = (values) => quantile(values, 0.5);
const fmt = (value, digits = 2) => (Number.isFinite(value) ? value.toFixed(digits) : "n/a");
// The median of the rounds with their range: "0.52 (0.41-0.60)".
const ranged = (values, digits = 2) =>
  `${fmt(median(values), digits)} (${fmt(Math.min(...values), digits)}-${fmt(Math.max(...values), digits)})`;

// Compiles the two C clients into a directory of their own; remove() deletes it.
export function buildFrontTools() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "front-bench-tools-"));
  const build = (name) => {
    const out = path.join(dir, name);
    const result = spawnSync("cc", ["-O2", "-pthread", "-o", out, path.join(here, `${name}.c`)], { encoding: "utf8" });
    if (result.status !== 0) throw new Error(`cc ${name}.c failed: ${result.stderr || result.error}`);
    return out;
  };
  return { dir, load: build("http_load"), slow: build("slow_clients"), remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Runs http_load with `args`; resolves with its JSON line.
function runLoad(tools, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(tools.load, args.map(String), { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (text) => (out += text));
    child.once("error", reject);
    child.once("exit", (code) => {
      if (code !== 0) return reject(new Error(`http_load exited with ${code}: ${args.join(" ")}`));
      resolve(JSON.parse(out));
    });
  });
}

// wrk -t<threads> -c<connections> --latency on the same request (GET only): its p50/p90/p99 and max in µs.
// wrk's figures weigh long requests more than one sample each (its mean exceeds what the connections'
// time allows: connections / requests per second), so they are printed beside the client's, not instead.
function runWrk({ port, path: urlPath, headers, connections, threads, seconds, fresh }) {
  const args = [`-t${threads}`, `-c${connections}`, `-d${seconds}s`, "--latency"];
  for (const [name, value] of Object.entries({ ...headers, ...(fresh ? { Connection: "close" } : {}) }))
    args.push("-H", `${name}: ${value}`);
  const result = spawnSync("wrk", [...args, `http://127.0.0.1:${port}${urlPath}`], { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`wrk failed: ${result.stderr || result.error}`);
  const us = (text) => {
    const [, number, unit] = /^([\d.]+)(us|ms|s|m)$/.exec(text) ?? [];
    return Number(number) * { us: 1, ms: 1e3, s: 1e6, m: 6e7 }[unit];
  };
  const at = (percent) => us(new RegExp(`^\\s+${percent}%\\s+(\\S+)`, "m").exec(result.stdout)?.[1] ?? "");
  const max = us(/^\s+Latency\s+\S+\s+\S+\s+(\S+)/m.exec(result.stdout)?.[1] ?? "");
  return { p50_us: at(50), p90_us: at(90), p99_us: at(99), max_us: max };
}

const headerArgs = (headers) => Object.entries(headers ?? {}).flatMap(([name, value]) => ["--header", `${name}: ${value}`]);

// The threads and resident memory (KiB) of all the processes together.
function usageOf(pids, memoryOf) {
  return pids.reduce(
    (sum, pid) => {
      try {
        const each = memoryOf(pid);
        return { threads: sum.threads + each.threads, rss: sum.rss + each.rss };
      } catch {
        return sum;
      }
    },
    { threads: 0, rss: 0 },
  );
}

// While `work` runs, the most threads and the most resident memory of `pids()` (sampled every 200 ms).
async function peakWhile(pids, memoryOf, work) {
  const peak = { threads: 0, rss: 0 };
  const sample = () => {
    const now = usageOf(pids(), memoryOf);
    peak.threads = Math.max(peak.threads, now.threads);
    peak.rss = Math.max(peak.rss, now.rss);
  };
  sample();
  const timer = setInterval(sample, 200);
  try {
    return { result: await work(), peak };
  } finally {
    clearInterval(timer);
    sample();
  }
}

// ---------------------------------------------------------------- tail

// What each side answers for a route: nimbarid's /live is the child's /health.
function routeOf(route, name) {
  if (route === "live") return { path: name === "through" || name === "baseline" ? "/live" : "/health", method: "GET" };
  if (route === "models") return { path: "/v1/models", method: "GET" };
  return { path: "/v1/chat/completions", method: "POST", body: true };
}

// Every cell (connections x fresh or kept x route) in `o.rounds` rounds that rotate the sides.
// o: { sides, procsOf, tools, orderOf, memoryOf, connections: [16, 64], routes, kinds, rounds, seconds,
//      threads (the client's), chatBody (file), timeoutMs, wrk (also time the GET routes with wrk, after) }
export async function tailRows(o) {
  const names = Object.keys(o.sides);
  const proxies = names.filter((name) => o.procsOf[name]);
  const base = Object.fromEntries(proxies.map((name) => [name, usageOf(o.procsOf[name](), o.memoryOf)]));
  const rows = [];
  for (const connections of o.connections) {
    for (const fresh of o.kinds.map((kind) => kind === "fresh")) {
      for (const route of o.routes) {
        const runs = Object.fromEntries(names.map((name) => [name, []]));
        for (let r = 0; r < o.rounds; ++r) {
          for (const name of o.orderOf(names, r)) {
            const { path: urlPath, method, body } = routeOf(route, name);
            const args = [
              "--port", o.sides[name].port, "--path", urlPath, "--method", method,
              ...(body ? ["--body-file", o.chatBody] : []),
              ...headerArgs(o.sides[name].headers),
              "--connections", connections, "--threads", Math.min(o.threads, connections),
              "--seconds", o.seconds, "--timeout-ms", o.timeoutMs, ...(fresh ? ["--fresh"] : []),
            ];
            const pids = o.procsOf[name] ?? (() => []);
            const { result, peak } = await peakWhile(pids, o.memoryOf, () => runLoad(o.tools, args));
            const wrk =
              o.wrk && !body
                ? runWrk({
                    port: o.sides[name].port,
                    path: urlPath,
                    headers: o.sides[name].headers,
                    connections,
                    threads: Math.min(o.threads, connections),
                    seconds: o.seconds,
                    fresh,
                  })
                : null;
            runs[name].push({ ...result, wrk, threads: peak.threads, load: load() });
          }
        }
        rows.push({ connections, fresh, route, runs, load: load() });
        console.error(`tail x${connections} ${fresh ? "fresh" : "kept-alive"} ${route} done (load ${load()})`);
      }
    }
  }
  const peak = Object.fromEntries(
    proxies.map((name) => [name, Math.max(...rows.flatMap((row) => row.runs[name].map((run) => run.threads)))]),
  );
  await sleep(o.afterSeconds * 1000);
  const after = Object.fromEntries(proxies.map((name) => [name, usageOf(o.procsOf[name](), o.memoryOf)]));
  return { rows, base, peak, after, afterLoad: load() };
}

export function reportTail({ rows, base, peak, after, afterLoad }, o) {
  console.log(
    `\nTail latency: every client sends one request after another (http_load, ${o.threads} client threads), ` +
      `${o.seconds} s a run, ${o.rounds} rounds rotating the sides; medians of the rounds (min-max); ` +
      `answers per connection min/median/max (median of the rounds); ms`,
  );
  const label = o.label;
  for (const row of rows) {
    console.log(
      `${row.route === "live" ? "GET /live (the child: GET /health)" : row.route === "models" ? "GET /v1/models" : "chat of 16 tokens"}, ` +
        `${row.connections} ${row.fresh ? "fresh connections (one per request)" : "kept-alive connections"} (load ${row.load}):`,
    );
    const direct = row.runs.direct;
    for (const [name, runs] of Object.entries(row.runs)) {
      const ms = (key) => runs.map((run) => run[key] / 1000);
      const counts = (pick) => runs.map((run) => pick([...run.per_connection].sort((a, b) => a - b)));
      const p99 = median(ms("p99_us"));
      const overChild = direct && name !== "direct" ? ` = ${fmt(p99 / median(direct.map((run) => run.p99_us / 1000)), 2)} x the child's` : "";
      const failed = runs.reduce((sum, run) => sum + run.timeouts + run.failures, 0);
      const non2xx = runs.reduce((sum, run) => sum + run.non2xx, 0);
      console.log(
        `  ${label[name].padEnd(18)} ${fmt(median(runs.map((run) => run.answered / run.seconds)), 0).padStart(7)} req/s; ` +
          `p50 ${ranged(ms("p50_us"), 3)}, p90 ${ranged(ms("p90_us"), 3)}, p99 ${ranged(ms("p99_us"), 3)}${overChild}, ` +
          `max ${ranged(ms("max_us"), 1)}; per connection ${fmt(median(counts((c) => c[0])), 0)}/` +
          `${fmt(median(counts((c) => quantile(c, 0.5))), 0)}/${fmt(median(counts((c) => c[c.length - 1])), 0)}` +
          (runs[0].wrk
            ? `; wrk p50 ${fmt(median(runs.map((run) => run.wrk.p50_us / 1000)), 3)} p90 ${fmt(median(runs.map((run) => run.wrk.p90_us / 1000)), 3)} ` +
              `p99 ${ranged(runs.map((run) => run.wrk.p99_us / 1000), 3)} max ${fmt(median(runs.map((run) => run.wrk.max_us / 1000)), 1)}`
            : "") +
          `${o.procsOf[name] ? `; threads up to ${Math.max(...runs.map((run) => run.threads))}` : ""}` +
          `${non2xx ? `; non-2xx ${non2xx}` : ""}${failed ? `; failed or timed out ${failed}` : ""}` +
          `; reconnects ${runs.reduce((sum, run) => sum + run.reconnects, 0)} (loads ${runs.map((run) => run.load).join(", ")})`,
      );
    }
  }
  for (const name of Object.keys(base)) {
    console.log(
      `${label[name]} threads: ${base[name].threads} before the tail runs, up to ${peak[name]} during them, ` +
        `${after[name].threads} ${o.afterSeconds} s after the last (load ${afterLoad})`,
    );
  }
}

// ---------------------------------------------------------------- slow

// The loads: what each slow connection sends (slow_clients' arguments), and the sides it runs on.
export function slowLoads(o) {
  const chatHead = (urlPath, headers, expect) =>
    `POST ${urlPath} HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n` +
    Object.entries(headers)
      .map(([name, value]) => `${name}: ${value}\r\n`)
      .join("") +
    `Content-Length: 1000000\r\n${expect ? "Expect: 100-continue\r\n" : ""}\r\n`;
  const body = (form, keyed) => ({
    count: o.bodies,
    trickle: "body",
    interval: o.bodyInterval,
    atOnce: form === "64k" ? 65536 : 0,
    head: (side) => chatHead(keyed ? "/nope" : "/v1/chat/completions", keyed ? {} : side.headers, form === "expect"),
    sides: [keyed ? "keyed" : "through", "nginx"],
    what:
      `${o.bodies} bodies of Content-Length 1000000 trickled a byte every ${o.bodyInterval / 1000} s ` +
      `${form === "expect" ? "under Expect: 100-continue" : "after 64 KiB at once"}` +
      (keyed ? ", POST /nope with no key to the keyed server" : ", POST /v1/chat/completions"),
  });
  return {
    "body-expect": body("expect", false),
    "body-64k": body("64k", false),
    "keyed-expect": body("expect", true),
    "keyed-64k": body("64k", true),
    heads: {
      count: o.heads,
      trickle: "head",
      interval: o.headInterval,
      atOnce: 0,
      head: () => `GET /v1/models HTTP/1.1\r\nHost: bench\r\nX-Slow: ${"a".repeat(4000)}`,
      sides: ["through", "nginx"],
      what: `${o.heads} partial request heads, a byte every ${o.headInterval / 1000} s`,
    },
    // Loopback's buffers take about a megabyte and a half of answers for a client that reads nothing (its 4 KiB
    // window, the sender's buffer sized for ten of lo's 64 KiB segments), so each client asks for more than that:
    // its requests for a page the server serves itself, all sent at once (a server that closes a connection after
    // so many requests answers no more of them).
    unread: {
      count: o.unread,
      trickle: "none",
      interval: 1000,
      atOnce: 0,
      rcvbuf: 4096,
      head: (side) =>
        `GET ${side.pagePath} HTTP/1.1\r\nHost: bench\r\n${Object.entries(side.headers)
          .map(([name, value]) => `${name}: ${value}\r\n`)
          .join("")}\r\n`.repeat(Math.ceil(o.unreadBytes / side.pageBytes)),
      sides: ["through", "nginx"],
      what:
        `${o.unread} clients each sending at once as many GET ${o.unreadPath} (nginx: the same bytes it serves itself) ` +
        `as make ${o.unreadBytes} bytes of answers and never reading (4 KiB receive buffers)`,
    },
    // Streamed chats never read: a long answer that the child makes, slowly; nginx's fresh requests then wait
    // for the child's HTTP threads that the streams hold, where nimbarid's never reach the child.
    "unread-chat": {
      count: o.unreadChats,
      trickle: "none",
      interval: 1000,
      atOnce: 0,
      rcvbuf: 4096,
      head: (side) => {
        const body = JSON.stringify({
          model: o.model,
          messages: [{ role: "user", content: "Tell me a long story." }],
          max_tokens: o.unreadTokens,
          ignore_eos: true,
          stream: true,
        });
        return (
          `POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n` +
          Object.entries(side.headers)
            .map(([name, value]) => `${name}: ${value}\r\n`)
            .join("") +
          `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`
        );
      },
      sides: ["through", "nginx"],
      what: `${o.unreadChats} streamed chats of ${o.unreadTokens} tokens whose answers are never read (4 KiB receive buffers)`,
    },
  };
}

// The slow clients of `load` against `side`, once all are open; end() closes them and resolves with the last status.
async function holdSlow(o, load, side) {
  const headFile = path.join(o.tools.dir, "head");
  fs.writeFileSync(headFile, load.head(side));
  const child = spawn(
    o.tools.slow,
    [
      "--port", side.port, "--head-file", headFile, "--connections", load.count, "--trickle", load.trickle,
      "--at-once", load.atOnce, "--interval-ms", load.interval, "--rcvbuf", load.rcvbuf ?? 0,
    ].map(String),
    { stdio: ["pipe", "pipe", "inherit"] },
  );
  if (o.cpus.slow) o.pin(child.pid, o.cpus.slow);
  const lines = [];
  let waiting = null;
  let text = "";
  child.stdout.on("data", (chunk) => {
    text += chunk;
    let end;
    while ((end = text.indexOf("\n")) >= 0) {
      lines.push(text.slice(0, end));
      text = text.slice(end + 1);
      waiting?.();
    }
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const nextLine = async () => {
    while (!lines.length) {
      if (child.exitCode !== null) throw new Error(`slow_clients exited with ${child.exitCode}`);
      await new Promise((resolve) => {
        waiting = resolve;
        setTimeout(resolve, 1000);
      });
    }
    return parseStatus(lines.shift());
  };
  const ready = await nextLine();
  return {
    ready,
    async status() {
      child.stdin.write("\n");
      return nextLine();
    },
    async end() {
      child.stdin.end();
      const last = await nextLine();
      await exited;
      return last;
    },
  };
}

const parseStatus = (line) =>
  Object.fromEntries(
    line
      .split(" ")
      .slice(1)
      .map((field) => field.split("="))
      .map(([key, value]) => [key, Number(value)]),
  );

// The fresh requests timed on a side: GET /live (the child's /health through nginx) and GET /v1/models,
// each over a new connection per request and over one kept connection, one after another.
async function probe(o, name) {
  const side = o.sides[name];
  const results = {};
  for (const route of ["live", "models"]) {
    for (const fresh of [true, false]) {
      const { path: urlPath } = routeOf(route, name === "keyed" ? "through" : name);
      results[`${route} ${fresh ? "fresh" : "kept"}`] = await runLoad(o.tools, [
        "--port", side.port, "--path", urlPath, ...headerArgs(side.headers), "--connections", 1,
        "--threads", 1, "--seconds", o.probeSeconds, "--timeout-ms", o.probeTimeoutMs,
        "--pause-us", o.probePauseUs, ...(fresh ? ["--fresh"] : []),
      ]);
    }
  }
  return results;
}

const PROBES = ["live fresh", "live kept", "models fresh", "models kept"];

// The bytes of the answer to GET `urlPath` on `side`, its head included, as they come over the wire.
function answerBytes(side, urlPath) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(side.port, "127.0.0.1", () =>
      socket.write(
        `GET ${urlPath} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n${Object.entries(side.headers)
          .map(([name, value]) => `${name}: ${value}\r\n`)
          .join("")}\r\n`,
      ),
    );
    let bytes = 0;
    socket.on("data", (chunk) => (bytes += chunk.length));
    socket.once("error", reject);
    socket.once("close", () => (bytes > 0 ? resolve(bytes) : reject(new Error(`no answer to GET ${urlPath}`))));
  });
}

// Per round: each side's idle probes, then every load on its sides in rotated order. A side's
// "after" figures are read o.afterSeconds after its slow clients closed, before its next load.
// o: { sides (through, keyed, nginx), procsOf, tools, orderOf, memoryOf, cpuSplitMs, pin, cpus, loads (names),
//      rounds, probeSeconds, probeTimeoutMs, probePauseUs, afterSeconds, settleMs, ...slowLoads' options }
export async function slowRows(o) {
  const loads = slowLoads(o);
  for (const [name, side] of Object.entries(o.sides)) {
    side.pagePath = name === "nginx" ? "/bench-page" : o.unreadPath;
    side.pageBytes = await answerBytes(side, side.pagePath);
  }
  const idle = Object.fromEntries(Object.keys(o.sides).map((name) => [name, []]));
  const runs = Object.fromEntries(o.loads.map((load) => [load, Object.fromEntries(loads[load].sides.map((n) => [n, []]))]));
  const pending = {};
  // Waits until `name`'s last slow clients closed afterSeconds ago and records its figures then.
  const settle = async (name) => {
    const last = pending[name];
    if (!last) return;
    delete pending[name];
    const wait = last.closedAt + o.afterSeconds * 1000 - Date.now();
    if (wait > 0) await sleep(wait);
    last.run.after = usageOf(o.procsOf[name](), o.memoryOf);
  };
  for (let r = 0; r < o.rounds; ++r) {
    for (const name of Object.keys(o.sides)) {
      await settle(name);
      idle[name].push({ probes: await probe(o, name), load: load() });
    }
    for (const loadName of o.loads) {
      const load_ = loads[loadName];
      for (const name of o.orderOf(load_.sides, r)) {
        await settle(name);
        const pids = o.procsOf[name];
        const before = usageOf(pids(), o.memoryOf);
        const cpuBefore = cpuOf(pids(), o.cpuSplitMs);
        const { result, peak } = await peakWhile(pids, o.memoryOf, async () => {
          const held = await holdSlow(o, load_, o.sides[name]);
          await sleep(o.settleMs);
          const probes = await probe(o, name);
          const status = await held.status();
          return { ready: held.ready, probes, status, end: await held.end() };
        });
        const run = { ...result, before, during: peak, cpuMs: cpuOf(pids(), o.cpuSplitMs) - cpuBefore, load: load() };
        runs[loadName][name].push(run);
        pending[name] = { closedAt: Date.now(), run };
        console.error(`slow ${loadName} on ${name}, round ${r + 1}/${o.rounds} done (load ${load()})`);
      }
    }
  }
  for (const name of Object.keys(pending)) await settle(name);
  return { idle, runs, loads };
}

const cpuOf = (pids, cpuSplitMs) =>
  pids.reduce((sum, pid) => {
    try {
      const { user, system } = cpuSplitMs(pid);
      return sum + user + system;
    } catch {
      return sum;
    }
  }, 0);

export function reportSlow({ idle, runs, loads }, o) {
  const label = o.label;
  const ms = (values) => values.map((v) => v / 1000);
  console.log(
    `\nFresh requests while slow clients are held (probes: one connection, ${o.probeSeconds} s each, ` +
      `${o.probePauseUs} µs between requests, ${o.probeTimeoutMs} ms timeout; ${o.rounds} rounds rotating the sides; ` +
      `medians of the rounds (min-max), ms; "answered" is all rounds' answered/started)`,
  );
  const idleP99 = {};
  for (const [name, rounds] of Object.entries(idle)) {
    idleP99[name] = {};
    const cells = PROBES.map((probeName) => {
      const each = rounds.map((round) => round.probes[probeName]);
      idleP99[name][probeName] = median(ms(each.map((p) => p.p99_us)));
      return `${probeName} p50 ${ranged(ms(each.map((p) => p.p50_us)), 3)} p99 ${ranged(ms(each.map((p) => p.p99_us)), 3)}`;
    });
    console.log(`idle, ${label[name]}: ${cells.join("; ")} (loads ${rounds.map((round) => round.load).join(", ")})`);
  }
  for (const [loadName, bySide] of Object.entries(runs)) {
    const pages =
      loadName === "unread"
        ? ` (answers of ${Object.keys(bySide)
            .map((name) => `${label[name]} ${o.sides[name].pageBytes} bytes`)
            .join(", ")})`
        : "";
    console.log(`${loadName}: ${loads[loadName].what}${pages}:`);
    for (const [name, each] of Object.entries(bySide)) {
      const cells = PROBES.map((probeName) => {
        const probes = each.map((run) => run.probes[probeName]);
        const started = probes.reduce((sum, p) => sum + p.answered + p.timeouts + p.failures, 0);
        const answered = probes.reduce((sum, p) => sum + p.answered, 0);
        const p99 = median(ms(probes.map((p) => (p.answered ? p.p99_us : NaN))));
        return (
          `${probeName} answered ${answered}/${started}, p50 ${ranged(ms(probes.map((p) => (p.answered ? p.p50_us : NaN))), 3)} ` +
          `p99 ${ranged(ms(probes.map((p) => (p.answered ? p.p99_us : NaN))), 3)} = ${fmt(p99 / idleP99[name][probeName], 1)} x idle`
        );
      });
      const fig = (key) => each.map((run) => run[key]);
      const at = (key, field) => ranged(fig(key).map((usage) => usage?.[field] ?? NaN), 0);
      const first = each[0];
      console.log(
        `  ${label[name]}: ${cells.join("; ")}\n` +
          `    threads before ${at("before", "threads")}, during ${at("during", "threads")}, ${o.afterSeconds} s after ${at("after", "threads")}; ` +
          `RSS MB before ${ranged(fig("before").map((u) => u.rss / 1024), 0)}, during ${ranged(fig("during").map((u) => u.rss / 1024), 0)}, ` +
          `after ${ranged(fig("after").map((u) => (u?.rss ?? NaN) / 1024), 0)}; CPU over the hold ${ranged(fig("cpuMs").map((v) => v / 1000), 2)} s; ` +
          `slow clients (round 1): opened ${first.ready.opened}, failed ${first.ready.failed}, at the end open ${first.status.open}, ` +
          `closed by the server ${first.status.closed}, answered ${first.status.replied} (1xx ${first.status["1xx"]}, ` +
          `4xx ${first.status["4xx"]}, 5xx ${first.status["5xx"]}) (loads ${each.map((run) => run.load).join(", ")})`,
      );
    }
  }
}
