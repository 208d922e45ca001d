#!/usr/bin/env node
// The instructions and heap allocations nimbarid spends on each non-streamed
// chat, by thread role: figures a shared machine's load does not move, where
// CPU time does. Runs each arm's nimbarid under callgrind on the tiny chat
// model, warms it, zeroes the counts, sends --chats chats one after another
// (over one kept-alive connection, or with --fresh a new one each), dumps one
// profile per thread and sums the threads by what they run: the connection
// loop's workers (the request path), the log's flush timer, the child's output
// reader, the accept loop, and the rest. The instructions of the child and of
// the kernel are not counted.
//
//   NIMBO_WRITE_TINY_GGUF=build/bench/tests/nimbo_write_tiny_gguf \
//   NIMBO_TEST_LLAMA_SERVER=... NIMBO_TEST_LLAMA_SOURCE=... \
//   node bench/chat_instructions.mjs --arms before=/tmp/nimbarid-before,after=build/bench/nimbarid
//     [--chats 50] [--warm 5] [--fresh] [--keep dir]
//
// With --stream, each chat is streamed and generates that many tokens, and
// the counts are given per event as well.
//
// With --nginx, nginx as a plain reverse proxy (one process, under callgrind)
// is counted too, in front of the llama-server child of the first arm's
// nimbarid, which runs outside callgrind and serves nothing meanwhile.
//
// The arms run one after another (the counts do not depend on the order).
// Each profile goes to a temporary directory, or to --keep dir, where
// callgrind_annotate reads it: <arm>.<pid>.out.1-<thread>.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { startNimbarid, freePort, sleep, CHAT_MODEL } = await import(path.join(here, "..", "tests", "node", "harness.mjs"));
const { textOption, integerOption: option } = await import(path.join(here, "options.mjs"));
const { llamaChildOf } = await import(path.join(here, "llama_child.mjs"));
const { nginxBinary, writeNginxConfig } = await import(path.join(here, "nginx.mjs"));
const { chatBody, postChat } = await import(path.join(here, "chat_request.mjs"));

const CHATS = option("chats", 50);
const WARM = option("warm", 5);
const FRESH = process.argv.includes("--fresh");
const NGINX = process.argv.includes("--nginx");
const STREAM = process.argv.includes("--stream") ? option("stream", 1) : 0;
const KEEP = textOption("keep", "");
const ARMS = textOption("arms", `nimbarid=${process.env.NIMBARID_PATH ?? ""}`)
  .split(",")
  .map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]);

// Told by a function the thread runs; the first that names one wins.
const ROLES = [
  ["request path", /ConnectionLoop::work\(/],
  ["log flush", /start_deferred_flush/],
  ["child's output reader", /ChildProcess::read_loop/],
  ["accept loop", /accept_connections/],
  ["nginx", /ngx_process_events_and_timers/],
];
const ALLOCATORS = new Set(["malloc", "calloc", "realloc"]);

const body = chatBody(CHAT_MODEL, { content: "hi", tokens: STREAM || 2, stream: STREAM > 0 });
const chat = (port, agent, headers) => postChat(port, agent, body, headers);

// One thread's profile: its instructions, its calls into the allocator, and its role.
function readThread(file) {
  const names = new Map();
  let role = "other";
  let instructions = 0;
  let allocations = 0;
  let callee = "";
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const named = /^(c?fn)=\((\d+)\)(?: (.*))?$/.exec(line);
    if (named) {
      if (named[3] !== undefined) {
        names.set(named[2], named[3]);
        if (role === "other") role = ROLES.find(([, pattern]) => pattern.test(named[3]))?.[0] ?? "other";
      }
      callee = named[1] === "cfn" ? (names.get(named[2]) ?? "") : "";
      continue;
    }
    if (line.startsWith("calls=") && ALLOCATORS.has(callee)) allocations += Number(line.slice(6).split(" ")[0]);
    else if (line.startsWith("summary:")) instructions = Number(line.split(/\s+/)[1]);
  }
  return { role, instructions, allocations };
}

function callgrindControl(prefix, flag, pid) {
  const done = spawnSync("callgrind_control", [`--vgdb-prefix=${prefix}`, flag, String(pid)], { encoding: "utf8" });
  if (done.status !== 0) throw new Error(`callgrind_control ${flag} failed: ${done.stderr || done.stdout}`);
}

const valgrind = (dir, name, prefix) => [
  "valgrind",
  "--tool=callgrind",
  `--callgrind-out-file=${path.join(dir, `${name}.%p.out`)}`,
  "--dump-instr=no",
  "--separate-threads=yes",
  `--vgdb-prefix=${prefix}`,
];

// Warms the proxy on port, counts CHATS chats of its process pid and prints them by role.
async function count(name, pid, port, prefix, dir, headers = {}) {
  const agent = () => (FRESH ? new http.Agent({ keepAlive: false }) : kept);
  const kept = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let events = 0;
  try {
    for (let i = 0; i < WARM; ++i) await chat(port, agent(), headers);
    // The child's lines of the warm chats are logged before the counts start.
    await sleep(500);
    callgrindControl(prefix, "-z", pid);
    for (let i = 0; i < CHATS; ++i) events += await chat(port, agent(), headers);
    await sleep(500);
    callgrindControl(prefix, "-d", pid);
  } finally {
    kept.destroy();
  }
  const byRole = new Map();
  const total = { instructions: 0, allocations: 0 };
  for (const file of fs.readdirSync(dir).filter((f) => f.startsWith(`${name}.${pid}.out.1-`))) {
    const thread = readThread(path.join(dir, file));
    const entry = byRole.get(thread.role) ?? { instructions: 0, allocations: 0, threads: 0 };
    entry.instructions += thread.instructions;
    entry.allocations += thread.allocations;
    // Busy: a hundred instructions a chat or more; idle workers wake now and then.
    entry.threads += thread.instructions >= CHATS * 100 ? 1 : 0;
    byRole.set(thread.role, entry);
    total.instructions += thread.instructions;
    total.allocations += thread.allocations;
  }
  const per = (entry) =>
    `${(entry.instructions / CHATS / 1000).toFixed(1)}k instructions, ${(entry.allocations / CHATS).toFixed(1)} allocations`;
  const kind = `${FRESH ? "fresh" : "kept-alive"} connections, ${CHATS} ${STREAM ? "streamed " : ""}chats`;
  console.log(`${name} (${kind}): ${per(total)} per chat`);
  if (STREAM)
    console.log(`  ${(events / CHATS).toFixed(1)} events a chat: ${(total.instructions / events / 1000).toFixed(2)}k instructions per event`);
  for (const [role, entry] of [...byRole].sort((a, b) => b[1].instructions - a[1].instructions))
    if (entry.threads > 0) console.log(`  ${role} (${entry.threads} busy): ${per(entry)}`);
}

async function measure(name, binary, dir) {
  process.env.NIMBARID_PATH = binary;
  const prefix = path.join(dir, `vgdb-${name}`);
  const server = await startNimbarid({ launcher: valgrind(dir, name, prefix) });
  try {
    await count(name, server.child.pid, Number(new URL(server.baseURL).port), prefix, dir);
  } finally {
    await server.stop();
  }
}

async function measureNginx(binary, dir) {
  process.env.NIMBARID_PATH = binary;
  const server = await startNimbarid({});
  let nginx;
  try {
    // The child is started by the first chat.
    await chat(Number(new URL(server.baseURL).port), undefined);
    const { argv, env } = llamaChildOf(server.child.pid);
    const upstreamPort = Number(argv[argv.indexOf("--port") + 1]);
    // nginx passes the client's key on, so the client holds the child's.
    const headers = env.LLAMA_API_KEY ? { Authorization: `Bearer ${env.LLAMA_API_KEY}` } : {};
    const conf = fs.mkdtempSync(path.join(dir, "nginx-"));
    const port = await freePort();
    const args = writeNginxConfig({ dir: conf, port, upstreamPort, keepalive: 4, single: true });
    const prefix = path.join(dir, "vgdb-nginx");
    const [program, ...programArgs] = [...valgrind(dir, "nginx", prefix), nginxBinary(), ...args];
    nginx = spawn(program, programArgs, { stdio: ["ignore", "ignore", "inherit"] });
    for (const until = Date.now() + 30000; ; await sleep(100)) {
      if (nginx.exitCode !== null) throw new Error(`nginx exited with ${nginx.exitCode}; see ${conf}/error.log`);
      if (Date.now() > until) throw new Error("nginx did not start listening");
      if (await chat(port, undefined, headers).then(() => true, () => false)) break;
    }
    await count("nginx", nginx.pid, port, prefix, dir, headers);
  } finally {
    if (nginx && nginx.exitCode === null) {
      const exited = new Promise((resolve) => nginx.once("exit", resolve));
      nginx.kill("SIGTERM");
      await exited;
    }
    await server.stop();
  }
}

const dir = KEEP || fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-instructions-"));
fs.mkdirSync(dir, { recursive: true });
try {
  for (const [name, binary] of ARMS) {
    if (!name || !fs.existsSync(binary)) throw new Error(`--arms wants name=binary pairs; "${name}" names no file`);
    await measure(name, binary, dir);
  }
  if (NGINX) await measureNginx(ARMS[0][1], dir);
} finally {
  if (!KEEP) fs.rmSync(dir, { recursive: true, force: true });
}
