// Starts the loopback model hub (tests/support/model_hub.py, described in
// tests/support/README.md) for Node tests: both hubs' APIs over HTTPS with a
// throw-away CA, on a port the kernel chooses, from a private fixture
// directory that stop() removes.
//
//   import { startModelHub } from "./model_hub.mjs";
//   const hub = await startModelHub();
//   hub.writeFile("org/model", COMMIT, "model-Q4_0.gguf", bytes);
//   hub.writeFacts("org/model", { refs: { main: COMMIT } });
//   const server = await startNimbarid({ env: hub.env });   // HF_ENDPOINT, MODELSCOPE_ENDPOINT, SSL_CERT_FILE
//   await hub.addFault({ route: "hf.resolve", cut_after: 100, times: 1 });
//   ... await hub.requests(); await hub.stop();

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { ownChild } from "./harness.mjs";

const HUB_PROGRAM = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "support", "model_hub.py");

// The first line a stand-in of tests/support prints once it listens ({url, port, ca}).
export function readyLine(child, name = "the model hub") {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`${name} did not start within 30 s`)), 30000);
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const end = text.indexOf("\n");
      if (end < 0) return;
      clearTimeout(timer);
      resolve(JSON.parse(text.slice(0, end)));
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited with ${code}`));
    });
  });
}

// Starts a stand-in of tests/support serving from its private directory dir and waits for its ready
// line; a stand-in that does not start is killed and its directory removed.
export async function startStandIn(program, args, dir, name) {
  const child = ownChild(spawn(program, args, { stdio: ["ignore", "pipe", "inherit"] }));
  try {
    return { child, ready: await readyLine(child, name) };
  } catch (error) {
    child.kill("SIGKILL");
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}

// Ends a stand-in started by startStandIn and removes its directory.
export async function stopStandIn(child, dir) {
  if (child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    await exited;
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

// A request to a stand-in at `url` (HTTPS with the CA file `ca`, else plain
// HTTP); resolves to { status, headers, body } (body as text).
export function standInRequest(url, ca, target, { method = "GET", headers = {}, body } = {}) {
  const transport = ca ? https : http;
  const options = { method, headers, ...(ca ? { ca: fs.readFileSync(ca) } : {}) };
  return new Promise((resolve, reject) => {
    const req = transport.request(`${url}${target}`, options, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

// A call of a stand-in's control API (`/<what>` under its url, JSON in and out);
// anything but 200 rejects. `standIn` holds the url and ca.
export async function standInControl(standIn, name, what, method, body) {
  const headers = body === undefined ? {} : { "Content-Type": "application/json" };
  const res = await standInRequest(standIn.url, standIn.ca, `/${what}`, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (res.status !== 200) throw new Error(`${name} control ${method} ${what}: ${res.status}`);
  return JSON.parse(res.body);
}

// options.plain: serve plain HTTP instead of HTTPS.
export async function startModelHub(options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-hub-"));
  const fixtures = path.join(dir, "fixtures");
  fs.mkdirSync(fixtures);
  const args = ["serve", "--fixtures", fixtures, ...(options.plain ? ["--plain"] : ["--tls-dir", path.join(dir, "tls")])];
  const { child, ready } = await startStandIn(HUB_PROGRAM, args, dir, "the model hub");
  return new ModelHub(child, dir, fixtures, ready);
}

class ModelHub {
  constructor(child, dir, fixtures, ready) {
    this.child = child;
    this.dir = dir;
    this.fixtures = fixtures;
    this.url = ready.url;
    this.port = ready.port;
    this.ca = ready.ca;
    this.env = { HF_ENDPOINT: this.url, MODELSCOPE_ENDPOINT: this.url, ...(this.ca ? { SSL_CERT_FILE: this.ca } : {}) };
  }

  // One file of one commit's snapshot.
  writeFile(repo, commit, file, bytes) {
    const target = path.join(this.fixtures, repo, commit, file);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, bytes);
  }

  // The repository's hub.json: refs, tags, token, downloads ...
  writeFacts(repo, facts) {
    fs.mkdirSync(path.join(this.fixtures, repo), { recursive: true });
    fs.writeFileSync(path.join(this.fixtures, repo, "hub.json"), JSON.stringify(facts));
  }

  // GET a hub path; resolves to { status, headers, body } (body as text).
  request(target, options = {}) {
    return standInRequest(this.url, this.ca, target, options);
  }

  control(method, what, body) {
    return standInControl(this, "model hub", `_hub/${what}`, method, body);
  }

  // Lets the requests a fault rule holds under this name go on.
  release(hold) {
    return this.control("POST", "release", { hold });
  }

  addFault(rules) {
    return this.control("POST", "faults", rules);
  }
  clearFaults() {
    return this.control("DELETE", "faults");
  }
  // Every request seen, oldest first: method, target, route, repo, host, headers.
  requests() {
    return this.control("GET", "requests");
  }
  clearRequests() {
    return this.control("DELETE", "requests");
  }

  stop() {
    return stopStandIn(this.child, this.dir);
  }
}
