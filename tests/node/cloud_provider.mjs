// Starts the loopback cloud provider (tests/support/cloud_provider.py,
// described in tests/support/README.md) for Node tests: an OpenAI- and
// Anthropic-style API over HTTPS with a throw-away CA, on a port the kernel
// chooses, from a private directory that stop() removes.
//
//   import { startCloudProvider } from "./cloud_provider.mjs";
//   const provider = await startCloudProvider();
//   const server = await startNimbarid({ env: provider.env });   // SSL_CERT_FILE
//   ... provider.baseURL, provider.key, await provider.script({ path: "/chat", chunks: [...], cut: true })

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { standInControl, startStandIn, stopStandIn } from "./model_hub.mjs";

const PROGRAM = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "support", "cloud_provider.py");

export async function startCloudProvider() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-provider-"));
  const key = "test-provider-key";
  const args = ["serve", "--tls-dir", path.join(dir, "tls"), "--key", key];
  const { child, ready } = await startStandIn(PROGRAM, args, dir, "the cloud provider");
  return new CloudProvider(child, dir, key, ready);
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
    return standInControl(this, "cloud provider", `_provider/${what}`, method, body);
  }

  // One scripted answer (or a list) for the next matching API requests.
  script(answers) {
    return this.control("POST", "script", answers);
  }
  // Lets the streams held under this name end their bodies.
  release(hold) {
    return this.control("POST", "release", { hold });
  }
  // How many streams sent their chunks and wait for their release.
  async holds() {
    return (await this.control("GET", "holds")).waiting;
  }
  // Every API request seen: method, path, host, headers, body.
  requests() {
    return this.control("GET", "requests");
  }

  stop() {
    return stopStandIn(this.child, this.dir);
  }
}
