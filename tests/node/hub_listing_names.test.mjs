// File names a hostile hub lists, against the real nimbarid and the loopback
// hub: a name that would leave the snapshot, or take the place of the
// download's own records (its manifest, a ".partial" file), is refused before
// anything is written, so no pull is reported done that lost a listed file or
// left its model unavailable for good; and a listing nested a million levels
// deep is refused as a malformed one, and one past the hub answers' bound as
// too large, the server left standing.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { requireTools, startNimbarid, postJson, quarantineOff } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";

requireTools();

const COMMIT = "8888888888888888888888888888888888888888";
const GGUF = Buffer.concat([Buffer.from("GGUF"), Buffer.alloc(1 << 20, 3)]);
let hub;
let server;

before(async () => {
  hub = await startModelHub();
  // A test reads the server's peak memory.
  server = await startNimbarid({ env: { ...hub.env, ...quarantineOff() } });
});

after(async () => {
  await server?.stop();
  await hub?.stop();
});

// Every file below the server's directory, but for its own logs, configuration and models.
function filesOutsideTheCache() {
  const skip = ["models", "config", "cache", ".cache"];
  return fs
    .readdirSync(server.dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.relative(server.dir, path.join(entry.parentPath, entry.name)))
    .filter((file) => !skip.includes(file.split(path.sep)[0]) && !file.endsWith(".log"));
}

function snapshotFiles(repo) {
  const dir = path.join(server.dir, ".cache", "huggingface", "hub", `models--${repo.replace("/", "--")}`, "snapshots");
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true }).filter((entry) => entry.isFile());
}

// [case, variant (empty: the whole listing), listing as [listed name, file of the commit directory]]
const CASES = [
  ["a name above the snapshot", "*", [["../up-Q4_0.gguf", "m.gguf"]]],
  ["an absolute name", "*", [[path.join(path.sep, "tmp", "abs-Q4_0.gguf"), "m.gguf"]]],
  ["a backslash name", "*", [["..\\back-Q4_0.gguf", "m.gguf"]]],
  ["a name with a newline", "*", [["a\nb-Q4_0.gguf", "m.gguf"]]],
  ["a component past 255 bytes", "*", [[`${"a".repeat(300)}.gguf`, "m.gguf"]]],
  ["the manifest's name at the top", "", [[".download_manifest.json", "other"], ["m-Q4_0.gguf", "m.gguf"]]],
  ["the manifest's name in a folder", "", [["sub/.download_manifest.json", "other"], ["sub/m-Q4_0.gguf", "m.gguf"]]],
  ["a partial file's name beside its file", "", [["m-Q4_0.gguf", "m.gguf"], ["m-Q4_0.gguf.partial", "other"]]],
  ["a partial file's name before its file", "", [["m-Q4_0.gguf.partial", "other"], ["m-Q4_0.gguf", "m.gguf"]]],
];

test("a listed name that leaves the snapshot or is one of the download's records is refused before any write", async () => {
  for (const [i, [what, variant, listing]] of CASES.entries()) {
    const repo = `org/names${i}-GGUF`;
    hub.writeFile(repo, COMMIT, "m.gguf", GGUF);
    hub.writeFile(repo, COMMIT, "other", Buffer.from("other bytes"));
    hub.writeFacts(repo, { refs: { main: COMMIT }, listing });
    await hub.clearRequests();
    const name = `user.Names${i}`;
    const pulled = await postJson(server.baseURL, "/v1/pull", {
      model_name: name,
      checkpoint: `${repo}:${variant}`,
      recipe: "llamacpp",
    });
    const hostile = listing.find(([listed]) => listed !== "m-Q4_0.gguf" && listed !== "sub/m-Q4_0.gguf")[0];
    assert.equal(pulled.status, 500, `${what}: ${JSON.stringify(pulled.json)}`);
    assert.ok(pulled.json.error.includes(`Refusing to`) && pulled.json.error.includes(repo), `${what}: ${pulled.json.error}`);
    assert.ok(pulled.json.error.includes(hostile), `${what}: ${pulled.json.error}`);
    const downloads = (await hub.requests()).filter((seen) => seen.route === "hf.resolve");
    assert.deepEqual(downloads, [], `${what}: a file was fetched`);
    assert.deepEqual(snapshotFiles(repo), [], `${what}: a file was written`);
    assert.equal((await fetch(`${server.baseURL}/v1/models/${name}`)).status, 404, what);
  }
  assert.deepEqual(filesOutsideTheCache(), []);
});

test("a listing nested a million levels deep is refused with the hub's listing error", async () => {
  const deep = "[".repeat(1e6) + "]".repeat(1e6);
  const repo = "org/deep-GGUF";
  hub.writeFile(repo, COMMIT, "m-Q4_0.gguf", GGUF);
  hub.writeFacts(repo, { refs: { main: COMMIT } });
  // [fault route, the listing's own target, source, the hub's name in the error]
  const cases = [
    ["hf.info", `/api/models/${repo}?blobs=true`, "huggingface", "Hugging Face"],
    ["ms.files", `/api/v1/models/${repo}/repo/files?Revision=master&Recursive=True`, "modelscope", "ModelScope"],
  ];
  try {
    for (const [route, target, source, hubName] of cases) {
      // The real listing with one more member, the deep value.
      const listing = JSON.parse((await hub.request(target)).body);
      const body = JSON.stringify({ ...listing, extra: "@" }).replace('"@"', deep);
      await hub.addFault([{ route, repo, status: 200, body, headers: { "Content-Type": "application/json" } }]);
      const refused = `${hubName} response for ${repo} has nesting deeper than 512 levels`;
      const variants = await fetch(`${server.baseURL}/v1/pull/variants?checkpoint=${repo}&source=${source}`);
      assert.deepEqual({ status: variants.status, body: await variants.json() }, { status: 500, body: { error: refused } }, route);
      const pulled = await postJson(server.baseURL, "/v1/pull", { model_name: "user.Deep", checkpoint: `${repo}:Q4_0`, recipe: "llamacpp", source });
      assert.deepEqual({ status: pulled.status, body: pulled.json }, { status: 500, body: { error: refused } }, route);
      await hub.clearFaults();
    }
  } finally {
    await hub.clearFaults();
  }
  assert.deepEqual(snapshotFiles(repo), []);
});

test("a listing past the hub answers' bound is refused, held only up to the bound, the server left standing", async () => {
  const MiB = 1 << 20;
  const peakMiB = () => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${server.child.pid}/status`, "utf8"))[1]) / 1024;
  const repo = "org/padded-GGUF";
  hub.writeFile(repo, COMMIT, "m-Q4_0.gguf", GGUF);
  hub.writeFacts(repo, { refs: { main: COMMIT } });
  // [fault route, source]: the real listing, then 400 MiB of spaces, six times the bound of 64 MiB.
  const cases = [
    ["hf.info", "huggingface"],
    ["ms.files", "modelscope"],
  ];
  const refused = /response body is larger than 67108864 bytes/;
  try {
    for (const [route, source] of cases) {
      const peak = peakMiB();
      await hub.addFault([{ route, repo, pad_bytes: 400 * MiB }]);
      const variants = await fetch(`${server.baseURL}/v1/pull/variants?checkpoint=${repo}&source=${source}`);
      const inspected = await variants.text();
      assert.equal(variants.status, 500, `${route}: ${inspected.slice(0, 300)}`);
      assert.match(inspected, refused, route);
      const pulled = await postJson(server.baseURL, "/v1/pull", { model_name: "user.Padded", checkpoint: `${repo}:Q4_0`, recipe: "llamacpp", source });
      assert.equal(pulled.status, 500, `${route}: ${pulled.text.slice(0, 300)}`);
      assert.match(pulled.text, refused, route);
      // Read whole, each listing took the peak past its 400 MiB.
      assert.ok(peakMiB() - peak < 200, `${route}: the peak grew from ${peak} to ${peakMiB()} MiB`);
      await hub.clearFaults();
    }
  } finally {
    await hub.clearFaults();
  }
  assert.deepEqual(snapshotFiles(repo), []);
  assert.equal((await fetch(`${server.baseURL}/api/v1/health`)).status, 200);
});

test("a collection manifest nested a million levels deep is no manifest, the server left standing", async () => {
  const repo = "org/deep-collection";
  const deep = "[".repeat(1e6) + "]".repeat(1e6);
  hub.writeFile(repo, COMMIT, "deep-collection.json", `{"recipe":${deep},"components":[1],"models":[]}`);
  hub.writeFacts(repo, { refs: { main: COMMIT } });
  const variants = await fetch(`${server.baseURL}/v1/pull/variants?checkpoint=${repo}&source=huggingface`);
  const body = await variants.json();
  assert.equal(variants.status, 400, JSON.stringify(body));
  assert.match(body.error, /contains 'deep-collection\.json' but it is not a Nimbari Omni collection manifest/);
  assert.equal((await fetch(`${server.baseURL}/api/v1/health`)).status, 200);
});
