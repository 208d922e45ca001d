// A pull cut short by kill -9 of nimbarid: after a restart over the same
// directories the next pull resumes the partial file from where it stopped,
// ends byte-identical to the hub's file, and every registered model is still
// in the model set. A split model that a delete cut short left with one of its
// files is not shown downloaded, and a pull fetches only the file it lacks; a
// model of many files whose delete kill -9 cuts short is not shown downloaded
// either, and what the delete left is gone at the next start.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { requireTools, startNimbarid, sleep } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";

// Before the hub starts: a skip must not leave its child behind.
requireTools();

const COMMIT = "6666666666666666666666666666666666666666";
const CUT = 1 << 20;
let hub;
let server;

after(async () => {
  await server?.stop();
  await hub?.stop();
});

function findPartial(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name.endsWith(".partial")) return path.join(entry.parentPath ?? entry.path, entry.name);
  }
  return null;
}

async function listedIds() {
  const response = await fetch(`${server.baseURL}/v1/models?show_all=true`);
  return (await response.json()).data.map((entry) => entry.id);
}

test("a download cut by kill -9 resumes after a restart and ends byte-identical", async () => {
  const bytes = Buffer.concat([Buffer.from("GGUF"), Buffer.alloc(4 << 20, 7)]);
  hub = await startModelHub();
  hub.writeFile("org/big-GGUF", COMMIT, "big-Q4_0.gguf", bytes);
  hub.writeFacts("org/big-GGUF", { refs: { main: COMMIT } });
  const userModels = {
    Big: { checkpoint: "org/big-GGUF:Q4_0", recipe: "llamacpp", labels: ["chat"] },
    Other: { checkpoint: "org/other-GGUF:Q8_0", recipe: "llamacpp", labels: ["chat"] },
  };
  server = await startNimbarid({ env: hub.env, userModels });
  const before = await listedIds();

  // The first transfer is cut after 1 MiB; nimbarid is killed while it waits to retry.
  await hub.addFault({ route: "hf.resolve", cut_after: CUT, times: 1 });
  const pulling = fetch(`${server.baseURL}/api/pull`, {
    method: "POST",
    body: JSON.stringify({ model: "user.Big", stream: true }),
  }).then((response) => response.text()).catch(() => "");
  let partial = null;
  for (let i = 0; i < 1500 && !(partial && fs.statSync(partial, { throwIfNoEntry: false })?.size >= CUT); ++i) {
    partial = findPartial(server.dir);
    await sleep(10);
  }
  assert.ok(partial, "no partial file appeared");
  await server.kill();
  await pulling;
  const kept = fs.statSync(partial).size;
  assert.ok(kept >= CUT && kept < bytes.length, `partial of ${kept} bytes`);

  server = await startNimbarid({ env: hub.env, dir: server.dir });
  assert.deepEqual((await listedIds()).sort(), before.sort());
  await hub.clearRequests();
  const response = await fetch(`${server.baseURL}/api/pull`, {
    method: "POST",
    body: JSON.stringify({ model: "user.Big", stream: false }),
  });
  assert.equal(response.status, 200, await response.text());
  const target = partial.slice(0, -".partial".length);
  assert.ok(fs.readFileSync(target).equals(bytes), "the file differs from the hub's");
  assert.equal(fs.existsSync(partial), false);
  const ranges = (await hub.requests())
    .filter((request) => request.route === "hf.resolve" && request.method === "GET")
    .map((request) => request.headers.Range ?? request.headers.range);
  assert.deepEqual(ranges, [`bytes=${kept}-`]);
});

test("a split model missing one of its files after a kill is not downloaded, and a pull fetches just that file", async () => {
  const SPLIT = "7777777777777777777777777777777777777777";
  const shards = ["split-Q4_0-00001-of-00002.gguf", "split-Q4_0-00002-of-00002.gguf"];
  hub ??= await startModelHub();
  shards.forEach((name, i) => hub.writeFile("org/split-GGUF", SPLIT, name, Buffer.concat([Buffer.from("GGUF"), Buffer.alloc(1 << 20, i + 1)])));
  hub.writeFacts("org/split-GGUF", { refs: { main: SPLIT } });
  const userModels = { Split: { checkpoint: "org/split-GGUF:Q4_0", recipe: "llamacpp", labels: ["chat"] } };
  // The model's downloaded flag and its main file's presence.
  const downloaded = async () => {
    const response = await fetch(`${server.baseURL}/v1/models?show_all=true`);
    const entry = (await response.json()).data.find((row) => row.id === "Split");
    return [entry?.downloaded, entry?.checkpoint_status?.[0]?.present];
  };
  // A delete that keeps other models' files in the repository unlinks this model's one by one:
  // a kill between two leaves either one.
  for (const gone of shards) {
    await server?.stop();
    server = await startNimbarid({ env: hub.env, userModels });
    const pulled = await fetch(`${server.baseURL}/api/pull`, { method: "POST", body: JSON.stringify({ model: "user.Split", stream: false }) });
    assert.equal(pulled.status, 200, await pulled.text());
    await server.kill();
    const snapshot = path.join(server.dir, ".cache", "huggingface", "hub", "models--org--split-GGUF", "snapshots", SPLIT);
    fs.rmSync(path.join(snapshot, gone));

    server = await startNimbarid({ env: hub.env, dir: server.dir });
    assert.deepEqual(await downloaded(), [false, false], `without ${gone}`);
    await hub.clearRequests();
    const again = await fetch(`${server.baseURL}/api/pull`, { method: "POST", body: JSON.stringify({ model: "user.Split", stream: false }) });
    assert.equal(again.status, 200, await again.text());
    const fetched = (await hub.requests()).filter((request) => request.route === "hf.resolve" && request.method === "GET");
    assert.deepEqual(fetched.map((request) => path.basename(request.target)), [gone]);
    assert.deepEqual(fs.readdirSync(snapshot).sort(), shards);
    assert.deepEqual(await downloaded(), [true, true], `with ${gone} fetched again`);
  }
});

test("a delete cut short by kill -9 leaves no model shown downloaded, and the next start removes what it left", async () => {
  const WHOLE = "8888888888888888888888888888888888888888";
  hub ??= await startModelHub();
  const files = ["config.json", "model.safetensors", "tokenizer.json"];
  for (const name of files) hub.writeFile("org/whole", WHOLE, name, Buffer.alloc(65536, 1));
  hub.writeFacts("org/whole", { refs: { main: WHOLE } });
  const userModels = { Whole: { checkpoint: "org/whole", recipe: "vllm", labels: ["chat"] } };
  const config = { disable_model_filtering: true };
  await server?.stop();
  server = await startNimbarid({ env: hub.env, config, userModels });
  const pulled = await fetch(`${server.baseURL}/api/pull`, { method: "POST", body: JSON.stringify({ model: "user.Whole", stream: false }) });
  assert.equal(pulled.status, 200, await pulled.text());
  await server.kill();
  // Many files make the delete take long enough to be cut short.
  const hubDir = path.join(server.dir, ".cache", "huggingface", "hub");
  const snapshot = path.join(hubDir, "models--org--whole", "snapshots", WHOLE);
  const MANY = 20000;
  for (let i = 0; i < MANY; ++i) fs.writeFileSync(path.join(snapshot, `part-${i}.json`), "{}");

  server = await startNimbarid({ env: hub.env, dir: server.dir, keepConfig: true });
  const deleting = fetch(`${server.baseURL}/api/v1/delete`, { method: "POST", body: JSON.stringify({ model_name: "user.Whole" }) })
    .then((response) => response.status).catch(() => "cut");
  const left = () => (fs.existsSync(snapshot) ? fs.readdirSync(snapshot).length : 0);
  for (let i = 0; i < 3000 && left() > MANY * 0.9; ++i) await sleep(2);
  await server.kill();
  assert.equal(await deleting, "cut", "the delete ended before the kill");
  assert.ok(left() < MANY * 0.9, "nothing was removed");

  server = await startNimbarid({ env: hub.env, dir: server.dir, keepConfig: true });
  const response = await fetch(`${server.baseURL}/v1/models?show_all=true`);
  const entry = (await response.json()).data.find((row) => row.id === "Whole");
  assert.deepEqual([entry?.downloaded, entry?.checkpoint_status?.[0]?.present], [false, false]);
  assert.deepEqual(fs.readdirSync(hubDir).filter((name) => name.includes("whole")), []);
  const again = await fetch(`${server.baseURL}/api/pull`, { method: "POST", body: JSON.stringify({ model: "user.Whole", stream: false }) });
  assert.equal(again.status, 200, await again.text());
  assert.deepEqual(fs.readdirSync(snapshot).sort(), files);
});
