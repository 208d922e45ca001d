// Starts the loopback release host (tests/support/release_host.py, described
// in tests/support/README.md) for Node tests: the release API, its asset
// downloads and the mirror over HTTPS with a throw-away CA, on a port the
// kernel chooses, from a private fixture directory that stop() removes.
//
//   import { startReleaseHost } from "./release_host.mjs";
//   const releases = await startReleaseHost();
//   releases.asset("ggml-org/llama.cpp", "b8664", "llama-b8664-bin-ubuntu-x64.zip", bytes);
//   const server = await startNimbarid({ env: releases.env });
//   await releases.addFault({ route: "download", delay_ms: 60000, times: 1 });
//   ... await releases.requests(); await releases.stop();

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { standInControl, startStandIn, stopStandIn } from "./model_hub.mjs";

const PROGRAM = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "support", "release_host.py");

export async function startReleaseHost() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-releases-"));
  const fixtures = path.join(dir, "fixtures");
  fs.mkdirSync(fixtures);
  const args = ["serve", "--fixtures", fixtures, "--tls-dir", path.join(dir, "tls")];
  const { child, ready } = await startStandIn(PROGRAM, args, dir, "the release host");
  return new ReleaseHost(child, dir, fixtures, ready);
}

class ReleaseHost {
  constructor(child, dir, fixtures, ready) {
    this.child = child;
    this.dir = dir;
    this.fixtures = fixtures;
    this.url = ready.url;
    this.ca = ready.ca;
    this.env = {
      NIMBARI_RELEASE_API_BASE: `${this.url}/api`,
      NIMBARI_RELEASE_WEB_BASE: this.url,
      MODELSCOPE_ENDPOINT: this.url,
      NIMBARI_TESSAR_PACKAGE_HOST: this.url,
      SSL_CERT_FILE: this.ca,
    };
  }

  // One file of one release.
  asset(repo, tag, name, bytes) {
    const target = path.join(this.fixtures, repo, tag, name);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, bytes);
  }

  control(method, what, body) {
    return standInControl(this, "release host", `_host/${what}`, method, body);
  }

  addFault(rule) {
    return this.control("POST", "faults", rule);
  }
  // Every request seen, oldest first: method, target, route, repo, headers.
  requests() {
    return this.control("GET", "requests");
  }

  stop() {
    return stopStandIn(this.child, this.dir);
  }
}
