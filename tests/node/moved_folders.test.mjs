// nimbarid started on folders named relative to where it runs (`nimbarid
// cache config`, as from a copied set's own directory): a llama-server child,
// which runs in another working directory, still finds the slot folder made
// for it under the cache folder.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { CHAT_MODEL, postJson, requireTools, startNimbarid } from "./harness.mjs";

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
