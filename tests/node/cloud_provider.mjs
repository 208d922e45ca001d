// Starts the loopback cloud provider (tests/support/cloud_provider.py,
// described in tests/support/README.md) for Node tests: an OpenAI- and
// Anthropic-style API over HTTPS with a throw-away CA, on a port the kernel
// chooses, from a private directory that stop() removes.
//
//   import { startCloudProvider } from "./cloud_provider.mjs";
//   const provider = await startCloudProvider();
//   const server = await startNimbarid({ env: provider.env });   // SSL_CERT_FILE
//   ... provider.baseURL, provider.key, await provider.script({ path: "/chat", chunks: [...], cut: true })

import { spawn } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { readyLine } from "./model_hub.mjs";

const PROGRAM = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "support", "cloud_provider.py");

export async function startCloudProvider() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-provider-"));
  const key = "test-provider-key";
  const child = spawn(PROGRAM, ["serve", "--tls-dir", path.join(dir, "tls"), "--key", key], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  try {
    return new CloudProvider(child, dir, key, await readyLine(child, "the cloud provider"));
  } catch (error) {
    child.kill("SIGKILL");
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}

class CloudProvider {
  constructor(child, dir, key, ready) {
    this.child = child;
    this.dir = dir;
    this.key = key;
    this.url = ready.url;
    this.baseURL = `${ready.url}/v1`;
    this.ca = ready.ca;
    this.env = { SSL_CERT_FILE: this.ca };
  }

  control(method, what, body) {
    const options = { method, headers: { "Content-Type": "application/json" }, ca: fs.readFileSync(this.ca) };
    return new Promise((resolve, reject) => {
      const req = https.request(`${this.url}/_provider/${what}`, options, (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () =>
          res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`provider ${what}: ${res.statusCode}`)),
        );
      });
      req.on("error", reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  }

  // One scripted answer (or a list) for the next matching API requests.
  script(answers) {
    return this.control("POST", "script", answers);
  }
  // Every API request seen: method, path, host, headers, body.
  requests() {
    return this.control("GET", "requests");
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.kill("SIGTERM");
      await exited;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
