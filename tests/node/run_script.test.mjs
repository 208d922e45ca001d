// scripts/run.sh's llama-server check (scripts/ensure-llama-server.sh) on a
// machine without llama-server: the variable's program, else the one on PATH,
// else the pinned build, reused from its cache. A copy of the script beside a
// stand-in build script shows which way it went; the pinned build itself is
// only reused here, never rebuilt.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SCRIPTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "scripts");

let dir;

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-run-script-"));
});

after(() => {
  fs.rmSync(dir, { recursive: true, force: true });
});

// PATH without any directory that holds a llama-server.
function pathWithoutLlamaServer() {
  return (process.env.PATH ?? "/usr/bin:/bin")
    .split(":")
    .filter((entry) => entry && !fs.existsSync(path.join(entry, "llama-server")))
    .join(":");
}

function writeProgram(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `#!/bin/sh\n${text}\n`, { mode: 0o755 });
}

// Runs the check from scriptsDir with env over a PATH without llama-server.
function ensure(scriptsDir, env) {
  const base = { ...process.env, PATH: pathWithoutLlamaServer() };
  delete base.NIMBARI_LLAMACPP_SYSTEM_BIN;
  return spawnSync(path.join(scriptsDir, "ensure-llama-server.sh"), [], { env: { ...base, ...env }, encoding: "utf8" });
}

test("the check takes the machine's llama-server, else builds the pinned one", () => {
  const scripts = path.join(dir, "scripts");
  fs.mkdirSync(scripts);
  fs.copyFileSync(path.join(SCRIPTS, "ensure-llama-server.sh"), path.join(scripts, "ensure-llama-server.sh"));
  fs.chmodSync(path.join(scripts, "ensure-llama-server.sh"), 0o755);
  const built = path.join(dir, "cache", "llama-server");
  const buildLog = path.join(dir, "build.log");
  writeProgram(path.join(scripts, "build-llama-server.sh"), `echo built >> '${buildLog}'\necho '${built}'`);
  const named = path.join(dir, "named", "llama-server");
  writeProgram(named, "exit 0");
  const onPath = path.join(dir, "bin", "llama-server");
  writeProgram(onPath, "exit 0");

  // environment, the path printed, whether the build ran, a pattern standard error must match
  const cases = [
    [{ NIMBARI_LLAMACPP_SYSTEM_BIN: named }, named, false, /^$/],
    [{ PATH: `${path.dirname(onPath)}:${pathWithoutLlamaServer()}` }, onPath, false, /^$/],
    [{}, built, true, /no llama-server on PATH: building the pinned one/],
    [{ NIMBARI_LLAMACPP_SYSTEM_BIN: path.join(dir, "missing") }, built, true, /names no program: .*missing/],
  ];
  for (const [env, printed, builds, stderr] of cases) {
    fs.rmSync(buildLog, { force: true });
    const result = ensure(scripts, env);
    const what = JSON.stringify(env);
    assert.equal(result.status, 0, `${what}: ${result.stderr}`);
    assert.equal(result.stdout.trim(), printed, what);
    assert.equal(fs.existsSync(buildLog), builds, what);
    assert.match(result.stderr, stderr, what);
  }

  writeProgram(path.join(scripts, "build-llama-server.sh"), "echo 'no network' >&2\nexit 1");
  const failed = ensure(scripts, {});
  assert.equal(failed.status, 1);
  assert.equal(failed.stdout, "");
  assert.match(failed.stderr, /no llama-server: the build failed/);
});

test("without llama-server the check reuses the pinned build from its cache", (t) => {
  const cached = process.env.NIMBO_TEST_LLAMA_SERVER;
  if (!cached || !fs.existsSync(cached)) return t.skip("NIMBO_TEST_LLAMA_SERVER names no build");
  // <cache>/llama.cpp-<commit>/build/bin/llama-server
  const cache = path.resolve(cached, "..", "..", "..", "..");
  const result = ensure(SCRIPTS, { NIMBO_TOOLS_CACHE: cache });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), cached);
  assert.doesNotMatch(result.stderr, /fetching|cloning|building llama-server/);
});
