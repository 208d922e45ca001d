// A pull cut short by kill -9 of nimbarid: after a restart over the same
// directories the next pull resumes the partial file from where it stopped,
// ends byte-identical to the hub's file, and every registered model is still
// in the model set.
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
