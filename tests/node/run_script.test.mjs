// scripts/run.sh and its llama-server check (scripts/ensure-llama-server.sh)
// on a machine without llama-server: the variable's program, else the one on
// PATH, else the pinned build, reused from its cache. Copies of the scripts
// beside stand-ins for the build script, the package install and cmake show
// which way they went; the pinned build itself is only reused here, never
// rebuilt.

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
function ensure(scriptsDir, env, args = []) {
  const base = { ...process.env, PATH: pathWithoutLlamaServer() };
  delete base.NIMBARI_LLAMACPP_SYSTEM_BIN;
  return spawnSync(path.join(scriptsDir, "ensure-llama-server.sh"), args, { env: { ...base, ...env }, encoding: "utf8" });
}

// The first `count` CPUs this process may run on, as a taskset list; null when it may run on fewer.
function firstCpus(count) {
  const allowed = /Cpus_allowed_list:\s*(\S+)/.exec(fs.readFileSync("/proc/self/status", "utf8"))[1];
  const cpus = allowed.split(",").flatMap((part) => {
    const [from, to = from] = part.split("-").map(Number);
    return Array.from({ length: to - from + 1 }, (_, i) => from + i);
  });
  return cpus.length >= count ? cpus.slice(0, count).join(",") : null;
}

function copyScript(scripts, name) {
  fs.mkdirSync(scripts, { recursive: true });
  fs.copyFileSync(path.join(SCRIPTS, name), path.join(scripts, name));
  fs.chmodSync(path.join(scripts, name), 0o755);
}

// A stand-in build script: with --cached it prints STANDIN_CACHED when that is set (a finished
// build) and fails otherwise; a build appends to buildLog and prints `built`.
function writeBuildStandIn(scripts, buildLog, built) {
  writeProgram(
    path.join(scripts, "build-llama-server.sh"),
    `if [ "$1" = --cached ]; then [ -n "$STANDIN_CACHED" ] && echo "$STANDIN_CACHED" && exit 0; exit 1; fi\n` +
      `echo built >> '${buildLog}'\necho '${built}'`,
  );
}

test("the check takes the machine's llama-server, else reuses or builds the pinned one, and says which", () => {
  const scripts = path.join(dir, "scripts");
  copyScript(scripts, "ensure-llama-server.sh");
  copyScript(scripts, "build-estimate.sh");
  const built = path.join(dir, "cache", "llama-server");
  const buildLog = path.join(dir, "build.log");
  writeBuildStandIn(scripts, buildLog, built);
  const named = path.join(dir, "named", "llama-server");
  writeProgram(named, "exit 0");
  const onPath = path.join(dir, "bin", "llama-server");
  writeProgram(onPath, "exit 0");
  const cached = path.join(dir, "pinned", "llama-server");

  // environment, the path printed, whether the build ran, a pattern standard error must match,
  // and the one line --plan prints for it
  const cases = [
    [{ NIMBARI_LLAMACPP_SYSTEM_BIN: named }, named, false, /^$/, /^runs the llama-server NIMBARI_LLAMACPP_SYSTEM_BIN names: /],
    [{ PATH: `${path.dirname(onPath)}:${pathWithoutLlamaServer()}` }, onPath, false, /^$/, /^runs the llama-server on PATH: /],
    [{ STANDIN_CACHED: cached }, cached, false, /no llama-server on PATH: reusing the pinned build at /, /^reuses the pinned llama-server built before: /],
    [{}, built, true, /no llama-server on PATH: building the pinned one .*once, with 3 jobs \(NIMBO_LLAMA_JOBS sets how many\): an estimated \d+/, /^builds the pinned llama-server .*once, with 3 jobs \(NIMBO_LLAMA_JOBS sets how many\): an estimated \d+( to \d+)? minutes? \(9 to 13 minutes of CPU time/],
    [{ NIMBARI_LLAMACPP_SYSTEM_BIN: path.join(dir, "missing") }, built, true, /names no program: .*missing/, /^builds the pinned/],
  ];
  for (const [env, printed, builds, stderr, plan] of cases) {
    const what = JSON.stringify(env);
    fs.rmSync(buildLog, { force: true });
    const planned = ensure(scripts, { NIMBO_LLAMA_JOBS: "3", ...env }, ["--plan"]);
    assert.equal(planned.status, 0, `${what}: ${planned.stderr}`);
    assert.match(planned.stdout, plan, what);
    assert.equal(planned.stdout.trim().split("\n").length, 1, `${what}: ${planned.stdout}`);
    assert.equal(fs.existsSync(buildLog), false, `${what}: the plan built`);

    const result = ensure(scripts, { NIMBO_LLAMA_JOBS: "3", ...env });
    assert.equal(result.status, 0, `${what}: ${result.stderr}`);
    assert.equal(result.stdout.trim(), printed, what);
    assert.equal(fs.existsSync(buildLog), builds, what);
    assert.match(result.stderr, stderr, what);
    if (!builds) assert.doesNotMatch(result.stderr, /building/, what);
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
  assert.doesNotMatch(result.stderr, /fetching|cloning|building/);
  assert.match(result.stderr, /reusing the pinned build at /);
});

test("run.sh says first what it will build and an estimate of how long, and later that it reuses", (t) => {
  const two = firstCpus(2);
  const one = firstCpus(1);
  if (!two) return t.skip("this process may run on one CPU only");
  const tree = path.join(dir, "tree");
  const scripts = path.join(tree, "scripts");
  copyScript(scripts, "run.sh");
  copyScript(scripts, "ensure-llama-server.sh");
  copyScript(scripts, "build-estimate.sh");
  const buildLog = path.join(dir, "tree-build.log");
  writeBuildStandIn(scripts, buildLog, path.join(dir, "tree-cache", "llama-server"));
  writeProgram(path.join(scripts, "install-deps.sh"), "echo 'install-deps stand-in' >&2");
  // cmake: its build writes the nimbarid it builds, a program that says what it was given.
  const bin = path.join(dir, "tree-bin");
  writeProgram(
    path.join(bin, "cmake"),
    'echo "cmake stand-in $*" >&2\nif [ "$1" = --build ]; then mkdir -p "$2"; ' +
      `printf '#!/bin/sh\\necho "nimbarid $*"\\n' > "$2/nimbarid"; chmod +x "$2/nimbarid"; fi`,
  );
  // Run on the CPUs given, as a machine of that many would run it.
  const run = (env, cpus = two) => {
    const base = { ...process.env, PATH: `${bin}:${pathWithoutLlamaServer()}`, NIMBO_JOBS: "2", NIMBO_LLAMA_JOBS: "2" };
    delete base.NIMBARI_LLAMACPP_SYSTEM_BIN;
    delete base.NIMBO_BUILD_DIR;
    return spawnSync("taskset", ["-c", cpus, path.join(scripts, "run.sh"), "--port", "13399"], { env: { ...base, ...env }, encoding: "utf8" });
  };
  const headOf = (result) => result.stderr.slice(0, result.stderr.indexOf("install-deps stand-in"));

  const first = run({});
  assert.equal(first.status, 0, first.stderr);
  assert.equal(first.stdout.trim(), "nimbarid --no-broadcast --port 13399");
  // What comes before anything else runs: both builds, each with its estimate from the measured CPU time
  // over the jobs that run at once.
  const head = headOf(first);
  assert.match(head, /^run\.sh: before nimbarid starts, this run:\n/, first.stderr);
  assert.match(head, /builds nimbarid into build\/release with 2 jobs \(NIMBO_JOBS sets how many\): an estimated 15 to 21 minutes \(29 to 41 minutes of CPU time over 2 jobs at once\); more on a busy machine/, head);
  assert.match(head, /builds the pinned llama-server .*once, with 2 jobs \(NIMBO_LLAMA_JOBS sets how many\): an estimated 5 to 7 minutes \(9 to 13 minutes of CPU time over 2 jobs at once\)/, head);
  assert.ok(fs.existsSync(buildLog), "the llama-server build ran");

  // More jobs than CPUs run no faster than the CPUs let them.
  fs.rmSync(path.join(tree, "build"), { recursive: true, force: true });
  const narrow = run({ NIMBO_JOBS: "16", NIMBO_LLAMA_JOBS: "16" }, one);
  assert.equal(narrow.status, 0, narrow.stderr);
  assert.match(headOf(narrow), /with 16 jobs \(NIMBO_JOBS sets how many\): an estimated 29 to 41 minutes \(29 to 41 minutes of CPU time over 1 job at a time, as this machine gives it 1 CPU\)/, narrow.stderr);
  assert.match(headOf(narrow), /with 16 jobs \(NIMBO_LLAMA_JOBS sets how many\): an estimated 9 to 13 minutes/, narrow.stderr);

  // The next run finds both built.
  const second = run({ STANDIN_CACHED: path.join(dir, "tree-cache", "llama-server") });
  assert.equal(second.status, 0, second.stderr);
  const again = second.stderr.slice(0, second.stderr.indexOf("install-deps stand-in"));
  assert.match(again, /reuses nimbarid in build\/release, rebuilding only what changed/);
  assert.match(again, /reuses the pinned llama-server built before: /);
  assert.doesNotMatch(second.stderr, /\bbuild(s|ing)\b/, second.stderr);
  assert.match(second.stderr, /reusing the pinned build at /);
});
