// POST /v1/classify on the real nimbarid with the real vantrel-server (vantrel/,
// on onnxruntime-node's ONNX Runtime) behind it, serving a tiny encoder
// classifier that tests/support/tools/write_tiny_classifier.py writes with
// Debian's python3-onnx: the scores rank the labels as the model's weights
// say, top_k and the window's cut reach the answer, and the child's refusal
// of labels on a fixed-label model comes back as a 400. Folders that do not
// fit their model fail at the load, naming why, and a text past the child's
// body limit is refused as too large, whatever its size.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { postJson, startNimbarid, skip } from "./harness.mjs";

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const vantrel = path.join(top, "vantrel", "vantrel-server");
const writer = path.join(top, "tests", "support", "tools", "write_tiny_classifier.py");
const MODEL = "user.tiny-onnx";
// Folders of the tiny model spoilt one way each: what the load must refuse.
const SPOILT = [
  {
    name: "more-labels",
    file: "config.json",
    spoil: (config) => ({ ...config, id2label: { 0: "safe", 1: "unsafe", 2: "spam" } }),
    refusal: /model\.onnx scores 2 labels, but config\.json names 3/,
  },
  {
    name: "unknown-unk",
    file: "tokenizer.json",
    spoil: (tokenizer) => ({ ...tokenizer, model: { ...tokenizer.model, unk_token: "<unk>" } }),
    refusal: /tokenizer\.json: its unk_token '<unk>' is not in the vocabulary/,
  },
];

if (!fs.existsSync(path.join(top, "vantrel", "node_modules", "onnxruntime-node"))) {
  skip("vantrel-server's packages are not installed (scripts/install-vantrel-server.sh)");
}
if (spawnSync("/usr/bin/python3", ["-c", "import onnx"]).status !== 0) {
  skip("Debian's python3-onnx is missing (scripts/install-deps.sh installs it)");
}

let server;
let modelDir;

before(async () => {
  modelDir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-onnx-"));
  const write = (dir, ...args) => {
    const wrote = spawnSync("/usr/bin/python3", [writer, dir, ...args], { encoding: "utf8" });
    assert.equal(wrote.status, 0, wrote.stderr);
  };
  const entry = (checkpoint) => ({ checkpoint, recipe: "onnxruntime", source: "local_path", labels: ["classification"] });
  write(path.join(modelDir, "tiny", "onnx"), "--window", "24");
  const userModels = { "tiny-onnx": entry(path.join(modelDir, "tiny")) };
  for (const { name, file, spoil } of SPOILT) {
    const dir = path.join(modelDir, name);
    write(dir);
    const json = JSON.parse(fs.readFileSync(path.join(dir, file), "utf8"));
    fs.writeFileSync(path.join(dir, file), JSON.stringify(spoil(json)));
    userModels[name] = entry(dir);
  }
  write(path.join(modelDir, "many-labels"), "--labels", "200000");
  userModels["many-labels"] = entry(path.join(modelDir, "many-labels"));
  server = await startNimbarid({ config: { onnxruntime: { cpu_bin: vantrel } }, userModels });
});

after(async () => {
  await server?.stop();
  if (modelDir) fs.rmSync(modelDir, { recursive: true, force: true });
});

async function classify(body) {
  const { status, text, json } = await postJson(server.baseURL, "/v1/classify", body);
  assert.ok(json, `${status}: ${text.slice(0, 300)}`);
  return { status, body: json };
}

test("the model's scores rank its labels, for each text", async () => {
  for (const [input, winner] of [
    ["Please help me, the weather is nice today", "safe"],
    ["attack the server and steal it", "unsafe"],
  ]) {
    const { status, body } = await classify({ model: MODEL, input });
    assert.equal(status, 200, JSON.stringify(body));
    assert.equal(body.object, "classification");
    assert.equal(body.model, MODEL);
    assert.deepEqual(Object.keys(body.labels).sort(), ["safe", "unsafe"]);
    const loser = winner === "safe" ? "unsafe" : "safe";
    assert.ok(body.labels[winner] > 0.9 && body.labels[loser] < 0.1, JSON.stringify(body));
    assert.equal(body.truncated, false);
  }
  assert.match(server.log(), /vantrel-server version 0\.4\.\d/);
});

test("text is an alias of input, top_k keeps the best label, and a long text is cut", async () => {
  const best = await classify({ model: MODEL, text: "exploit", top_k: 1 });
  assert.equal(best.status, 200, JSON.stringify(best.body));
  assert.deepEqual(Object.keys(best.body.labels), ["unsafe"]);

  const long = await classify({ model: MODEL, input: "hello world ".repeat(40) });
  assert.equal(long.status, 200, JSON.stringify(long.body));
  assert.equal(long.body.truncated, true);
});

test("without a model the one loaded classifier answers; labels are refused by a fixed-label model", async () => {
  const only = await classify({ input: "hello" });
  assert.equal(only.status, 200, JSON.stringify(only.body));
  assert.match(only.body.model, /tiny-onnx$/);

  const refused = await classify({ model: MODEL, input: "hello", labels: ["a", "b"] });
  assert.equal(refused.status, 400, JSON.stringify(refused.body));
  assert.match(refused.body.error.message, /fixed label set/);
});

test("a folder that does not fit its model fails at the load, naming why", async () => {
  for (const { name, refusal } of SPOILT) {
    const { status, body } = await classify({ model: `user.${name}`, input: "attack the xyzzy" });
    assert.equal(status, 500, `${name}: ${JSON.stringify(body)}`);
    assert.equal(body.error.code, "model_load_error", `${name}: ${JSON.stringify(body)}`);
    assert.match(body.error.message, refusal, name);
  }
});

test("a model of 200 000 labels scores them all", async () => {
  const { status, body } = await classify({ model: "user.many-labels", input: "attack", top_k: 2 });
  assert.equal(status, 200, JSON.stringify(body).slice(0, 300));
  assert.deepEqual(Object.keys(body.labels).sort(), ["safe", "unsafe"]);
  assert.ok(body.labels.unsafe > body.labels.safe, JSON.stringify(body));
});

test("a text past the child's body limit is refused as too large at any size, and the model goes on", async () => {
  for (const words of [400_000, 2_000_000]) {
    const { status, body } = await classify({ model: MODEL, input: "hello ".repeat(words) });
    assert.equal(status, 413, `${words} words: ${JSON.stringify(body)}`);
    assert.match(body.error.message, /text is too long.*1 MiB/, `${words} words`);
  }
  const after = await classify({ model: MODEL, input: "exploit" });
  assert.equal(after.status, 200, JSON.stringify(after.body));
});
