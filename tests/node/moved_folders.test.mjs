// nimbarid started on folders named relative to where it runs (`nimbarid
// cache config`, as from a copied set's own directory): a llama-server child,
// which runs in another working directory, still finds the slot folder made
// for it under the cache folder.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import os from "node:os";

import { CHAT_MODEL, postJson, requireTools, startMountNamespace, startNimbarid } from "./harness.mjs";

requireTools();

test("a relative cache folder reaches a llama-server child as the folder it names", async () => {
  const server = await startNimbarid({
    relativeDirs: true,
    config: { llamacpp: { backend: "system", args: "--threads 1 --slot-save-path chats" } },
  });
  try {
    const reply = await postJson(server.baseURL, "/v1/chat/completions", {
      model: CHAT_MODEL,
      messages: [{ role: "user", content: "Hello" }],
      max_tokens: 2,
    });
    assert.equal(reply.status, 200, reply.text);
    const [child] = server.children().filter((c) => c.argv.includes("--slot-save-path"));
    const slots = child.argv[child.argv.indexOf("--slot-save-path") + 1];
    assert.equal(slots, path.join(server.dir, "cache", "slots", "chats"));
    assert.ok(fs.statSync(slots).isDirectory());
  } finally {
    await server.stop();
  }
});

test("a document of the cache folder moves to a full configuration disk whole once it has room, never cut short", async (t) => {
  const namespace = await startMountNamespace();
  if (!namespace.launcher) return t.skip(namespace.why);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-node-"));
  try {
    const config = path.join(dir, "config");
    fs.mkdirSync(config);
    fs.mkdirSync(path.join(dir, "cache"));
    // Rows an earlier build kept beside the cache, more than the configuration disk has room for.
    const rows = {};
    for (let i = 0; i < 40; ++i) rows[`Kept-${i}`] = { checkpoint: `org/kept-${i}-GGUF:Q4_0`, recipe: "llamacpp", labels: ["chat", "x".repeat(200)] };
    const legacy = path.join(dir, "cache", "user_models.json");
    fs.writeFileSync(legacy, JSON.stringify(rows));
    namespace.mount(config, "size=16384");
    const filler = namespace.seen(path.join(config, "filler"));
    fs.writeFileSync(filler, Buffer.alloc(8192));

    let server = await startNimbarid({ dir, launcher: namespace.launcher });
    await server.stop({ keepDir: true });
    assert.ok(!fs.readdirSync(namespace.seen(config)).some((name) => name.startsWith("user_models.json")), fs.readdirSync(namespace.seen(config)).join(", "));
    assert.match(server.log(), /Failed to migrate user_models\.json from .*: No space left on device/);
    assert.equal(fs.readFileSync(legacy, "utf8"), JSON.stringify(rows));

    fs.rmSync(filler);
    server = await startNimbarid({ dir, launcher: namespace.launcher });
    try {
      assert.deepEqual(JSON.parse(fs.readFileSync(namespace.seen(path.join(config, "user_models.json")), "utf8")), rows);
      const listed = await (await fetch(`${server.baseURL}/v1/models?show_all=true`)).json();
      assert.ok(listed.data.some((entry) => entry.id === "Kept-39"), JSON.stringify(listed.data.map((entry) => entry.id)));
    } finally {
      await server.stop();
    }
  } finally {
    namespace.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
