// Starts the real nimbarid with the real llama-server behind it, serving two
// tiny random-weight GGUF models from its extra models directory: "tiny-chat"
// (a chat model) and "tiny-embed" (mean pooling, in the embeddings folder).
// Every client test program imports it:
//
//   import { startNimbarid } from "./harness.mjs";
//   const server = await startNimbarid();   // exits 77 when a tool is missing
//   ... server.baseURL (http://127.0.0.1:PORT), server.log(), server.children()
//   await server.stop();
//
// Needs, from ctest and scripts/test.sh: NIMBARID_PATH, NIMBO_WRITE_TINY_GGUF,
// NIMBO_TEST_LLAMA_SERVER and NIMBO_TEST_LLAMA_SOURCE. nimbarid listens on
// 127.0.0.1 on a free port, sends no discovery datagrams, and keeps every file
// in a private temporary directory that stop() removes.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const CHAT_MODEL = "tiny-chat";
export const EMBED_MODEL = "tiny-embed";
// With options.reranker: the chat model's weights in the reranking folder, which
// llama-server serves with rank pooling.
export const RERANK_MODEL = "tiny-rerank";
// The width of the tiny models: the length of their embedding vectors.
export const TINY_WIDTH = 64;
// With options.classifier: a prompt-router encoder (a tiny model on the DeepSeek
// coder vocabulary with a rule head of four rows beside it) registered under this name.
export const CLASSIFY_MODEL = "user.tiny-classifier";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The programs the tests started, stopped however the test program ends, a
// skip's exit included: one left running keeps the output ctest reads open,
// and ctest waits for it until its timeout. `group`: the child leads a
// process group of its own, which goes with it.
const started = new Map();
export function ownChild(child, { group = false } = {}) {
  started.set(child, group);
  child.once("exit", () => started.delete(child));
  return child;
}
process.on("exit", () => {
  for (const [child, group] of started) {
    try {
      if (group) process.kill(-child.pid, "SIGKILL");
      else child.kill("SIGKILL");
    } catch {
      // Ended meanwhile.
    }
  }
});

// Prints why and exits 77, which ctest counts as skipped.
export function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(77);
}

// One of the official client packages tests/node pins; skips (exit 77) when it is not installed.
export async function importClient(name) {
  try {
    return await import(name);
  } catch (error) {
    skip(`the Node client packages are not installed (scripts/install-node-tests.sh): ${error.message}`);
  }
}

// Skips (exit 77) unless the built programs and the llama.cpp tools are named.
export function requireTools() {
  const wanted = {
    NIMBARID_PATH: "ctest sets it to the built nimbarid",
    NIMBO_WRITE_TINY_GGUF: "ctest sets it to the model writer the build makes",
    NIMBO_TEST_LLAMA_SERVER: "scripts/test.sh sets it from scripts/build-llama-server.sh",
    NIMBO_TEST_LLAMA_SOURCE: "scripts/test.sh sets it from scripts/build-llama-server.sh --source-dir",
  };
  for (const [name, how] of Object.entries(wanted)) {
    if (!process.env[name]) skip(`${name} is not set (${how})`);
    if (name !== "NIMBO_TEST_LLAMA_SOURCE" && !fs.existsSync(process.env[name])) {
      skip(`${name} names no file: ${process.env[name]}`);
    }
  }
}

// The environment that has nimbarid run the scripted stand-in for llama-server,
// which ctest names in NIMBO_SCRIPTED_BACKEND, with `script` (its
// NIMBO_SCRIPTED_SCRIPT) when given; skips (exit 77) when it is not named.
export function scriptedChild(script) {
  if (!process.env.NIMBO_SCRIPTED_BACKEND) skip("NIMBO_SCRIPTED_BACKEND is not set (ctest sets it)");
  return {
    NIMBARI_LLAMACPP_SYSTEM_BIN: process.env.NIMBO_SCRIPTED_BACKEND,
    NIMBO_SCRIPTED_IGNORE_UNKNOWN_FLAGS: "1",
    ...(script ? { NIMBO_SCRIPTED_SCRIPT: JSON.stringify(script) } : {}),
  };
}

// The environment of a server whose peak memory a test reads: under AddressSanitizer freed blocks
// stay resident in its quarantine, and without it the peak shows what the server holds.
export function quarantineOff() {
  return { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "quarantine_size_mb=0"].filter(Boolean).join(":") };
}

// A fetch's answer read whole: its status, its text, and its JSON (null when
// the text is none).
export async function answerOf(response) {
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // Checked by the caller.
  }
  return { status: response.status, text, json };
}

// A `method` request to the server at `base` with a JSON content type and
// `body` (a string as it is, anything else as JSON; undefined: none), read by answerOf.
export async function requestJson(base, method, route, body) {
  const init = { method, headers: { "Content-Type": "application/json" } };
  if (body !== undefined) init.body = typeof body === "string" ? body : JSON.stringify(body);
  return answerOf(await fetch(`${base}${route}`, init));
}

// A POST of `body` as JSON (a string too, as a JSON string).
export const postJson = (base, route, body) => requestJson(base, "POST", route, JSON.stringify(body));

// Writes a tiny random-weight model; `vocab` names another vocabulary of the writer (gpt-2, deepseek-coder).
export function writeModel(file, embedding, vocab) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const args = embedding ? [file, "--embedding"] : [file];
  if (vocab) args.push("--vocab", vocab);
  const result = spawnSync(process.env.NIMBO_WRITE_TINY_GGUF, args, { encoding: "utf8" });
  if (result.status === 77) skip(result.stderr.trim());
  if (result.status !== 0) throw new Error(`writing ${file} failed: ${result.stderr || result.error}`);
}

// The bytes of a tiny chat model, for a test hub to serve.
export function tinyChatModelBytes() {
  if (!process.env.NIMBO_WRITE_TINY_GGUF) skip("NIMBO_WRITE_TINY_GGUF is not set");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-model-"));
  try {
    writeModel(path.join(dir, "tiny.gguf"), false);
    return fs.readFileSync(path.join(dir, "tiny.gguf"));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A port nothing listens on now, on 127.0.0.1, drawn below the kernel's
// ephemeral range (32768 and up): a port the kernel picked could go to another
// test's child or to an outgoing connection before nimbarid binds it.
export async function freePort() {
  for (let attempt = 0; attempt < 64; ++attempt) {
    const port = 20000 + Math.floor(Math.random() * 12768);
    const server = net.createServer();
    const bound = await new Promise((resolve) => {
      server.once("error", () => resolve(false));
      server.listen({ port, host: "127.0.0.1", exclusive: true }, () => resolve(true));
    });
    if (bound) {
      await new Promise((resolve) => server.close(resolve));
      return port;
    }
  }
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function childEnvironment(dir) {
  const env = { ...process.env };
  for (const name of ["NIMBARI_API_KEY", "NIMBARI_ADMIN_API_KEY", "NIMBARI_ALLOWED_ORIGINS", "NIMBARI_CACHE_DIR"]) {
    delete env[name];
  }
  return {
    ...env,
    HOME: dir,
    TMPDIR: dir,
    XDG_CACHE_HOME: path.join(dir, "xdg-cache"),
    XDG_CONFIG_HOME: path.join(dir, "xdg-config"),
    // Model hubs, should anything probe them, are closed loopback ports.
    HF_ENDPOINT: "http://127.0.0.1:9",
    MODELSCOPE_ENDPOINT: "http://127.0.0.1:9",
    NIMBARI_LLAMACPP_SYSTEM_BIN: process.env.NIMBO_TEST_LLAMA_SERVER,
  };
}

// A user and mount namespace of its own, held open by a child, that a server started with its `launcher`
// runs in: a small file system mounted there over a folder of the server's (`mount`) fills as a real disk
// does, unseen by the rest of the machine, and needs no root. Null, with `why` set, where the kernel or
// util-linux does not offer it.
export async function startMountNamespace() {
  const holder = ownChild(spawn("unshare", ["--user", "--map-root-user", "--mount", "sleep", "infinity"], { stdio: "ignore" }));
  holder.once("error", () => {});
  const own = fs.readlinkSync("/proc/self/ns/mnt");
  for (let i = 0; i < 200 && holder.exitCode === null; ++i) {
    let theirs = null;
    try {
      theirs = fs.readlinkSync(`/proc/${holder.pid}/ns/mnt`);
    } catch {
      // Not started yet.
    }
    if (theirs && theirs !== own) break;
    await sleep(10);
  }
  const enter = ["nsenter", `--target=${holder.pid}`, "--user", "--mount", "--preserve-credentials"];
  const run = (args) => spawnSync(enter[0], [...enter.slice(1), ...args], { encoding: "utf8" });
  const probe = holder.exitCode === null && holder.pid ? run(["true"]) : null;
  if (!probe || probe.status !== 0) {
    holder.kill("SIGKILL");
    return { why: `no user and mount namespace here: ${probe?.stderr || probe?.error || "unshare failed"}` };
  }
  const checked = (args) => {
    const done = run(args);
    if (done.status !== 0) throw new Error(`${args.join(" ")}: ${done.stderr || done.error}`);
  };
  return {
    launcher: enter,
    // A tmpfs over the folder, which must exist, with mount's options ("size=4096", "ro").
    mount: (folder, options) => checked(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder]),
    // The file or folder `from` mounted over `onto`, as a container engine mounts one file of the host.
    bind: (from, onto) => checked(["mount", "--bind", from, onto]),
    unmount: (folder) => checked(["umount", folder]),
    // A path of the namespace's view as this process reaches it.
    seen: (file) => path.join(`/proc/${holder.pid}/root`, file),
    stop: () => holder.kill("SIGKILL"),
  };
}

// `key`: the API key the server was started with, if any.
async function waitUntilServing(base, child, deadlineMs, pollMs, key) {
  const until = Date.now() + deadlineMs;
  // A header carries a byte per character: a key beyond ASCII goes as its UTF-8 bytes.
  const headers = key ? { Authorization: `Bearer ${Buffer.from(key, "utf8").toString("latin1")}` } : {};
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`nimbarid exited with ${child.exitCode}`);
    try {
      const response = await fetch(`${base}/v1/models`, { headers });
      if (response.ok) return;
    } catch {
      // Not listening yet.
    }
    await sleep(pollMs);
  }
  throw new Error(`nimbarid did not answer within ${deadlineMs} ms`);
}

// options.config: members merged into config.json; options.env: extra environment
// (a member set to undefined is removed); options.dir: start over the directory
// of a server ended with kill() or stop({ keepDir: true }); options.keepConfig:
// with options.dir, start over its config.json as it was left; options.host: the
// address to listen on (127.0.0.1); options.portInConfig: the port comes from
// config.json ("port", chosen free when it names none), not the command line;
// options.userModels: the rows of user_models.json (registered models, "user." + key);
// options.reranker: also serve RERANK_MODEL; options.classifier: also register
// CLASSIFY_MODEL; options.chatModels: more names, each
// a tiny chat model of its own; options.brokenModels: names of tiny chat models
// cut short after their header, which llama-server fails to load;
// options.prepareModels(extraDir): puts more files into the extra models
// directory before the start; options.pollMs: how often the start is polled
// (50 ms); options.launcher: a program (with its arguments) that runs nimbarid, which must
// end by running it in its own process. server.startupMs is the time from the spawn to the
// first model list. options.relativeDirs: nimbarid runs in its directory and is given its
// cache and config folders by relative names.
export async function startNimbarid(options = {}) {
  requireTools();
  // options.dir: the directory of a killed server, to start again over its files.
  const dir = options.dir ?? fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-node-"));
  const extra = path.join(dir, "models");
  writeModel(path.join(extra, `${CHAT_MODEL}.gguf`), false);
  for (const name of options.chatModels ?? []) writeModel(path.join(extra, `${name}.gguf`), false);
  for (const name of options.brokenModels ?? []) {
    const file = path.join(extra, `${name}.gguf`);
    writeModel(file, false);
    fs.truncateSync(file, Math.floor(fs.statSync(file).size / 2));
  }
  writeModel(path.join(extra, "embeddings", `${EMBED_MODEL}.gguf`), true);
  options.prepareModels?.(extra);
  if (options.reranker) writeModel(path.join(extra, "reranking", `${RERANK_MODEL}.gguf`), false);
  const configDir = path.join(dir, "config");
  fs.mkdirSync(configDir, { recursive: true });
  // One thread is all a tiny model needs; llama-server's default, a thread per
  // core, spin-waits and slows to hundreds of milliseconds a token on a loaded machine.
  const configFile = path.join(configDir, "config.json");
  const config =
    options.keepConfig && fs.existsSync(configFile)
      ? JSON.parse(fs.readFileSync(configFile, "utf8"))
      : { extra_models_dir: extra, llamacpp: { backend: "system", args: "--threads 1" }, ...(options.config ?? {}) };
  fs.writeFileSync(configFile, JSON.stringify(config));
  const userModels = { ...(options.userModels ?? {}) };
  if (options.classifier) {
    const encoder = path.join(dir, "classifier");
    writeModel(path.join(encoder, "encoder.gguf"), false, "deepseek-coder");
    const head = new Float32Array(4 * (2 * TINY_WIDTH + 2) + 2).map((_, i) => Math.sin(0.37 * i));
    fs.writeFileSync(path.join(encoder, "rulehead.bin"), Buffer.from(head.buffer));
    userModels[CLASSIFY_MODEL.slice("user.".length)] = {
      checkpoint: path.join(encoder, "encoder.gguf"),
      checkpoints: { rulehead: path.join(encoder, "rulehead.bin") },
      recipe: "llamacpp",
      source: "local_path",
      labels: ["classification", "zero-shot"],
    };
  }
  if (Object.keys(userModels).length > 0) {
    fs.writeFileSync(path.join(configDir, "user_models.json"), JSON.stringify(userModels));
  }

  const logFile = path.join(dir, "nimbarid.log");
  const host = options.host ?? "127.0.0.1";
  const env = { ...childEnvironment(dir), ...(options.env ?? {}) };
  for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
  for (let attempt = 0; ; ++attempt) {
    let port;
    const portArgs = [];
    if (options.portInConfig) {
      if (!config.port || attempt > 0) {
        config.port = await freePort();
        fs.writeFileSync(configFile, JSON.stringify(config));
      }
      port = config.port;
    } else {
      port = await freePort();
      portArgs.push("--port", String(port));
    }
    const out = fs.openSync(logFile, "a");
    const folders = options.relativeDirs ? ["cache", "config"] : [path.join(dir, "cache"), configDir];
    const args = [...folders, ...portArgs, "--host", host, "--no-broadcast"];
    // options.launcher: a program and its arguments that run nimbarid (its path and arguments follow).
    const [program, ...programArgs] = [...(options.launcher ?? []), process.env.NIMBARID_PATH, ...args];
    const cwd = options.relativeDirs ? dir : undefined;
    const child = ownChild(spawn(program, programArgs, { env, cwd, stdio: ["ignore", out, out] }));
    fs.closeSync(out);
    const baseURL = `http://${host}:${port}`;
    const spawned = performance.now();
    try {
      await waitUntilServing(baseURL, child, 30000, options.pollMs ?? 50, options.env?.NIMBARI_API_KEY);
    } catch (error) {
      child.kill("SIGKILL");
      // Another process may have taken the port between the probe and the bind.
      if (attempt < 2 && child.exitCode === 1) continue;
      throw new Error(`${error.message}\n${fs.readFileSync(logFile, "utf8")}`);
    }
    const server = new NimbaridServer(child, baseURL, dir, logFile);
    server.startupMs = performance.now() - spawned;
    return server;
  }
}

function readProc(pid, name) {
  try {
    return fs.readFileSync(`/proc/${pid}/${name}`, "utf8");
  } catch {
    return null;
  }
}

// The processes whose parent is `parent`, as the children() method describes them.
export function childrenOf(parent) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = readProc(entry, "stat");
    // The fields after the command name, which may hold spaces: state, then the parent.
    const fields = stat?.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (!fields || Number(fields[1]) !== parent || fields[0] === "Z") continue;
    const argv = (readProc(entry, "cmdline") ?? "").split("\0").filter((arg) => arg.length > 0);
    const env = {};
    for (const item of (readProc(entry, "environ") ?? "").split("\0")) {
      const eq = item.indexOf("=");
      if (eq > 0) env[item.slice(0, eq)] = item.slice(eq + 1);
    }
    const portAt = argv.indexOf("--port");
    found.push({ pid: Number(entry), argv, env, port: portAt >= 0 ? Number(argv[portAt + 1]) : 0 });
  }
  return found;
}

// The open connections of process `pid` to the local port `port`, from /proc: its
// socket descriptors matched against the kernel's table of TCP connections.
export function connectionsTo(pid, port) {
  return connectionSocketsTo(pid, port).size;
}

// Those connections as the inodes of their sockets, which no later socket takes; with
// `closing`, also those the peer or the process began to close that the process still holds.
export function connectionSocketsTo(pid, port, { closing = false } = {}) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (target.startsWith("socket:[")) inodes.add(target.slice(8, -1));
    } catch {
      // Closed meanwhile.
    }
  }
  const wanted = port.toString(16).toUpperCase().padStart(4, "0");
  const open = fs
    .readFileSync(`/proc/${pid}/net/tcp`, "utf8")
    .split("\n")
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length > 9 && f[2].endsWith(`:${wanted}`) && (closing || f[3] === "01") && inodes.has(f[9]));
  return new Set(open.map((f) => f[9]));
}

// Whether a process of that pid still runs (a zombie does not).
export function processRuns(pid) {
  const stat = readProc(pid, "stat");
  return stat !== null && stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
}

// promtool's findings on a Prometheus page that its naming lint does not let through, or null
// when promtool is not installed. The page keeps two kinds of names of its own: the memory
// gauges in GiB, and a child's counter under the child's own name.
export function promtoolProblems(page) {
  const lint = spawnSync("promtool", ["check", "metrics"], { input: page, encoding: "utf8" });
  if (lint.error?.code === "ENOENT") return null;
  const output = `${lint.stdout}${lint.stderr}`;
  if (lint.status === 0) return [];
  if (lint.status !== 3) return [output];
  const accepted = [
    /^nimbari_(memory|vram)_used_gb metric names should not contain abbreviated units$/,
    /^nimbari_llamacpp_\w+ counter metrics should have "_total" suffix$/,
  ];
  return output.split("\n").filter((line) => line && !accepted.some((a) => a.test(line)));
}

class NimbaridServer {
  constructor(child, baseURL, dir, logFile) {
    this.child = child;
    this.baseURL = baseURL;
    this.dir = dir;
    this.logFile = logFile;
  }

  log() {
    return fs.readFileSync(this.logFile, "utf8");
  }

  // The running children of nimbarid, from /proc: pid, argument vector,
  // environment (name to value), and the port their "--port" names.
  children() {
    return childrenOf(this.child.pid);
  }

  // The busy slots of every llama-server child, asked of the children
  // themselves with the key each was given in its environment.
  async busySlots() {
    let busy = 0;
    for (const child of this.children()) {
      if (!child.port) continue;
      try {
        const headers = { Authorization: `Bearer ${child.env.LLAMA_API_KEY ?? ""}` };
        const response = await fetch(`http://127.0.0.1:${child.port}/slots`, { headers });
        if (!response.ok) continue;
        for (const slot of await response.json()) busy += slot.is_processing ? 1 : 0;
      } catch {
        // A child that is gone holds no slot.
      }
    }
    return busy;
  }

  // Ends nimbarid with SIGKILL and keeps its directory for a new start.
  async kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.kill("SIGKILL");
      await exited;
    }
  }

  // Stops nimbarid (which stops its children) and removes its directory;
  // options.keepDir keeps it for a new start (options.dir of startNimbarid).
  async stop(options = {}) {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.kill("SIGTERM");
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 15000);
      await exited;
      clearTimeout(timer);
    }
    if (!options.keepDir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
