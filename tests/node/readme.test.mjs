// The README's curl examples, run as written against the real nimbarid and
// llama-server, with the README's model names swapped for the tiny models'.
// nimbarid is started as the quick start's run.sh starts it: the llama-server
// on PATH alone, the backend left to its automatic choice; the quick start's
// pull comes from the loopback hub. A job the README starts must complete.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";

import path from "node:path";

import { requireTools, startNimbarid, skip, sleep, tinyChatModelBytes, CHAT_MODEL, EMBED_MODEL } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";

if (spawnSync("curl", ["--version"]).status !== 0) skip("curl is not installed");

// Every indented command of the README that starts with curl, its continuation lines joined.
function readmeCommands() {
  const text = fs.readFileSync(new URL("../../README.md", import.meta.url), "utf8");
  const commands = [];
  let current = null;
  for (const line of text.split("\n")) {
    if (current !== null) {
      current += " " + line.trim().replace(/\\$/, "").trim();
      if (!line.trimEnd().endsWith("\\")) {
        commands.push(current);
        current = null;
      }
      continue;
    }
    if (!line.startsWith("    curl ")) continue;
    const start = line.trim();
    if (start.endsWith("\\")) current = start.replace(/\\$/, "").trim();
    else commands.push(start);
  }
  return commands;
}

// The words of a command as a POSIX shell splits them (no expansions): single
// quotes keep everything; a backslash escapes any character in bare text, and
// only $ ` " \ inside double quotes.
function shellWords(command) {
  const words = [];
  let word = null;
  for (let i = 0; i < command.length; ++i) {
    const c = command[i];
    if (c === " " || c === "\t") {
      if (word !== null) words.push(word);
      word = null;
    } else if (c === "'") {
      const end = command.indexOf("'", i + 1);
      assert.ok(end > i, `unclosed quote in ${command}`);
      word = (word ?? "") + command.slice(i + 1, end);
      i = end;
    } else if (c === '"') {
      word ??= "";
      for (++i; i < command.length && command[i] !== '"'; ++i) {
        if (command[i] === "\\" && '$`"\\'.includes(command[i + 1])) ++i;
        word += command[i];
      }
      assert.ok(i < command.length, `unclosed quote in ${command}`);
    } else {
      word = (word ?? "") + (c === "\\" ? command[++i] : c);
    }
  }
  if (word !== null) words.push(word);
  return words;
}

// The repository and file the quick start's pull names.
const PULLED = { repo: "unsloth/Qwen3-0.6B-GGUF", file: "Qwen3-0.6B-Q4_0.gguf" };
const COMMIT = "7777777777777777777777777777777777777777";

// Before the hub starts: a skip must not leave its child behind.
requireTools();

let hub;
let server;

before(async () => {
  hub = await startModelHub();
  hub.writeFile(PULLED.repo, COMMIT, PULLED.file, tinyChatModelBytes());
  hub.writeFacts(PULLED.repo, { refs: { main: COMMIT } });
  const llamaDir = path.dirname(process.env.NIMBO_TEST_LLAMA_SERVER);
  server = await startNimbarid({
    config: { llamacpp: { args: "--threads 1" } },
    env: { ...hub.env, NIMBARI_LLAMACPP_SYSTEM_BIN: undefined, PATH: `${llamaDir}:${process.env.PATH}` },
  });
});

after(async () => {
  await server?.stop();
  await hub?.stop();
});

// The job's record once it has ended (within two minutes).
async function finishedJob(id) {
  for (let waited = 0; waited < 120000; waited += 200) {
    const job = await (await fetch(`${server.baseURL}/v1/jobs/${id}`)).json();
    if (!["queued", "running"].includes(job.status)) return job;
    await sleep(200);
  }
  throw new Error(`job ${id} did not end`);
}

test("every curl example of the README answers", async () => {
  const commands = readmeCommands();
  assert.ok(commands.length >= 12, `only ${commands.length} examples found`);
  const families = new Set();
  let jobs = 0;
  for (const command of commands) {
    const args = shellWords(command)
      .slice(1)
      .map((word) =>
        word
          .replaceAll("http://localhost:13305", server.baseURL)
          .replaceAll('"tiny"', JSON.stringify(CHAT_MODEL))
          .replaceAll('"tiny-embed"', JSON.stringify(EMBED_MODEL))
          .replace(/\/models\/tiny(?=\/|$)/, `/models/${CHAT_MODEL}`),
      );
    const result = spawnSync("curl", ["--fail-with-body", "-sS", "--max-time", "120", ...args], { encoding: "utf8" });
    assert.equal(result.status, 0, `${command}\n${result.stdout}${result.stderr}`);
    assert.ok(result.stdout.length > 0, command);
    if (command.includes('"stream": true')) {
      assert.match(result.stdout, /^(event: \w+\n)?data: /m, command);
    } else {
      assert.doesNotThrow(() => JSON.parse(result.stdout), command);
    }
    families.add(command.match(/localhost:13305(\/v1\/[a-z]+)/)[1]);
    if (command.includes("/v1/jobs -H")) {
      const job = await finishedJob(JSON.parse(result.stdout).id);
      assert.equal(job.status, "completed", `${command}\n${JSON.stringify(job.steps)}`);
      jobs += 1;
    }
  }
  for (const family of ["/v1/models", "/v1/chat", "/v1/completions", "/v1/responses", "/v1/embeddings", "/v1/messages"]) {
    assert.ok(families.has(family), `no example of ${family}`);
  }
  assert.equal(jobs, 1, "no job example");
  assert.match(server.log(), /Using LlamaCpp Backend: system/);
});
