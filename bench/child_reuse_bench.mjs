#!/usr/bin/env node
// What nimbarid spends on each non-streamed chat under concurrent clients, in
// figures the machine's load does not move: the new connections it opens to
// its llama-server child per chat (connect calls), its system calls and futex
// calls per chat (perf stat on the kernel's tracepoints), and beside them its
// CPU time per chat (/proc schedstat of all its threads). Runs one nimbarid per
// arm (two builds side by side, or one), each on the tiny chat model with the
// same options, and alternates the arms in rotated rounds.
//
//   NIMBO_WRITE_TINY_GGUF=build/test/tests/nimbo_write_tiny_gguf \
//   NIMBO_TEST_LLAMA_SERVER=... NIMBO_TEST_LLAMA_SOURCE=... \
//   node bench/child_reuse_bench.mjs --arms before=/tmp/nimbarid-before,after=build/test/nimbarid[@NAME=VALUE...]
//     [--clients 16] [--chats 25] [--rounds 5] [--threads 1] [--parallel 16] [--kept] [--stream-tokens N]
//     [--cpus proxy=2-3,child=4-7,client=0-1]
//
// Each round sends --clients clients at once, each --chats chats one after
// another, over a fresh client connection per chat or (--kept) one kept-alive
// connection per client; with --stream-tokens each chat streams N tokens and
// the figures are per event the clients got, not per chat. Printed per arm: the medians over the rounds, with
// the quartiles, and the 1-minute load average; then the median count of each
// system call the benchmark names (bench/proxy_parts.mjs) per chat.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { startNimbarid, CHAT_MODEL } = await import(path.join(here, "..", "tests", "node", "harness.mjs"));
const { llamaServerOn, cpuMeter } = await import(path.join(here, "llama_child.mjs"));
const parts = await import(path.join(here, "proxy_parts.mjs"));
const { textOption, integerOption: option } = await import(path.join(here, "options.mjs"));
const { chatBody, postChat } = await import(path.join(here, "chat_request.mjs"));

const CLIENTS = option("clients", 16);
const CHATS = option("chats", 25);
const ROUNDS = option("rounds", 5);
const SLOTS = option("parallel", 16);
const THREADS = option("threads", 1);
const KEPT = process.argv.includes("--kept");
const STREAM_TOKENS = process.argv.includes("--stream-tokens") ? option("stream-tokens", 1) : 0;
const CPUS = Object.fromEntries(
  textOption("cpus", "client=0-1,proxy=2-3,child=4-7")
    .split(",")
    .map((entry) => entry.split("=")),
);
// name=binary, optionally followed by @NAME=VALUE settings of its environment.
const ARMS = textOption("arms", `nimbarid=${process.env.NIMBARID_PATH ?? ""}`)
  .split(",")
  .map((entry) => {
    const [arm, ...settings] = entry.split("@");
    const at = arm.indexOf("=");
    return [arm.slice(0, at), arm.slice(at + 1), Object.fromEntries(settings.map((e) => e.split("=")))];
  });

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  return sorted[low] + (sorted[Math.min(low + 1, sorted.length - 1)] - sorted[low]) * (at - low);
};
const spread = (values, digits) =>
  `${quantile(values, 0.5).toFixed(digits)} (${quantile(values, 0.25).toFixed(digits)}-${quantile(values, 0.75).toFixed(digits)})`;

const body = chatBody(CHAT_MODEL, {
  content: "Tell me a long story.",
  tokens: STREAM_TOKENS || 4,
  stream: STREAM_TOKENS > 0,
});
let events = 0;

async function chat(port, agent) {
  events += await postChat(port, agent, body);
}

async function round(arm) {
  const agents = Array.from({ length: CLIENTS }, () =>
    KEPT ? new http.Agent({ keepAlive: true, maxSockets: 1 }) : new http.Agent({ keepAlive: false }),
  );
  try {
    await Promise.all(agents.map(async (agent) => {
      for (let i = 0; i < CHATS; ++i) await chat(arm.port, agent);
    }));
  } finally {
    for (const agent of agents) agent.destroy();
  }
}

async function main() {
  parts.pin(process.pid, CPUS.client);
  // Each arm's llama-server runs on the children's cores from its start.
  const launcherDir = fs.mkdtempSync(path.join(os.tmpdir(), "child-reuse-bench-"));
  process.on("exit", () => fs.rmSync(launcherDir, { recursive: true, force: true }));
  const childProgram = llamaServerOn(CPUS.child, launcherDir);
  const arms = [];
  try {
    for (const [name, binary, env] of ARMS) {
      process.env.NIMBARID_PATH = binary;
      const server = await startNimbarid({ env: { NIMBARI_LLAMACPP_SYSTEM_BIN: childProgram, ...env } });
      const arm = { name, server, port: Number(new URL(server.baseURL).port), rows: [] };
      arms.push(arm);
      const saved = await fetch(`${server.baseURL}/v1/models/${CHAT_MODEL}/options`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ ctx_size: SLOTS * 512, llamacpp_args: `--threads ${THREADS} --parallel ${SLOTS}` }),
      });
      if (!saved.ok) throw new Error(`saving the options failed: ${saved.status} ${await saved.text()}`);
      await chat(arm.port, false);
      parts.pin(server.child.pid, CPUS.proxy);
      await round(arm);  // warm
    }
    for (let r = 0; r < ROUNDS; ++r) {
      for (let k = 0; k < arms.length; ++k) {
        const arm = arms[(r + k) % arms.length];
        const pid = arm.server.child.pid;
        const meter = cpuMeter([pid]);
        const got = events;
        const { total, calls } = await parts.countSyscalls([pid], () => round(arm));
        const cpu = meter.stop();
        const n = STREAM_TOKENS ? events - got : CLIENTS * CHATS;
        arm.rows.push({
          cpuMs: cpu / 1e6 / n,
          syscalls: total / n,
          futex: calls.futex / n,
          connects: (100 * calls.connect) / n,
          calls: Object.fromEntries(Object.entries(calls).map(([name, count]) => [name, count / n])),
        });
      }
    }
    console.log(
      `${CLIENTS} clients x ${CHATS} chats, ${KEPT ? "kept-alive" : "fresh"} client connections, ${ROUNDS} rounds, ` +
        `--parallel ${SLOTS}${STREAM_TOKENS ? `, ${STREAM_TOKENS} streamed tokens each, figures per event` : ""}; load ${os.loadavg()[0].toFixed(2)}; median (quartiles)`,
    );
    const unit = STREAM_TOKENS ? "event" : "chat";
    for (const arm of arms) {
      const of = (key) => arm.rows.map((row) => row[key]);
      console.log(
        `${arm.name}: new child connections ${spread(of("connects"), 1)} % of ${unit}s; system calls ${spread(of("syscalls"), 2)}, ` +
          `futex ${spread(of("futex"), 2)} per ${unit}; CPU ${spread(of("cpuMs"), 3)} ms per ${unit}`,
      );
      const names = Object.keys(arm.rows[0].calls).filter((name) => arm.rows[0].calls[name] > 0.05);
      console.log(`  per ${unit}: ${names.map((name) => `${name} ${quantile(arm.rows.map((row) => row.calls[name]), 0.5).toFixed(2)}`).join(", ")}`);
    }
  } finally {
    for (const arm of arms) await arm.server.stop();
  }
}

await main();
