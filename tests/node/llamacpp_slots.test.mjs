// The llama.cpp slot actions against the real nimbarid and its real llama-server: a model
// loaded with --slot-save-path saves a slot's prompt cache, erases the slot and restores
// it, in a folder of the server's own cache directory that only its user may open; a
// value that would make the child write elsewhere is refused at every door it can come
// through. Exits 77 (skipped under ctest) when a tool is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { startNimbarid, CHAT_MODEL, postJson } from "./harness.mjs";

let server;

before(async () => {
  server = await startNimbarid();
});

after(async () => {
  await server?.stop();
});

const post = (route, body) => postJson(server.baseURL, route, body);

const slotsFolder = () => path.join(server.dir, "cache", "slots");

function slotChild() {
  const children = server.children().filter((child) => child.argv.includes("--slot-save-path"));
  assert.equal(children.length, 1, JSON.stringify(server.children().map((child) => child.argv)));
  const { argv } = children[0];
  return argv[argv.indexOf("--slot-save-path") + 1];
}

// Fills slot 0, then saves, erases and restores it; the saved file is in `folder`.
async function saveEraseRestore(folder) {
  const chat = await post("/v1/chat/completions", {
    model: CHAT_MODEL,
    messages: [{ role: "user", content: "Hello" }],
    max_tokens: 2,
  });
  assert.equal(chat.status, 200, chat.text);
  const saved = await post("/v1/slots/0?action=save", { filename: "conversation.bin" });
  assert.equal(saved.status, 200, saved.text);
  assert.equal(saved.json.filename, "conversation.bin", saved.text);
  assert.ok(saved.json.n_saved > 0, saved.text);
  assert.ok(fs.statSync(path.join(folder, "conversation.bin")).size > 0);
  const erased = await post("/v1/slots/0?action=erase", {});
  assert.equal(erased.status, 200, erased.text);
  const restored = await post("/v1/slots/0?action=restore", { filename: "conversation.bin" });
  assert.equal(restored.status, 200, restored.text);
  assert.equal(restored.json.n_restored, saved.json.n_saved, restored.text);
  // A file name that climbs out of the folder is llama-server's own refusal.
  const climbing = await post("/v1/slots/0?action=save", { filename: "../conversation.bin" });
  assert.equal(climbing.status, 400, climbing.text);
  assert.ok(!fs.existsSync(path.join(folder, "..", "conversation.bin")));
}

test("a load with a slot folder saves, erases and restores a slot inside the server's own folder", async () => {
  // The folder is made by the load: a check of the options before it passes without it.
  const checked = await post(`/v1/models/${CHAT_MODEL}/options`, {
    llamacpp_args: "--threads 1 --slot-save-path not/made/yet",
    dry_run: true,
  });
  assert.equal(checked.status, 200, checked.text);
  assert.ok(!fs.existsSync(path.join(slotsFolder(), "not")));
  const loaded = await post("/v1/load", { model_name: CHAT_MODEL, llamacpp_args: "--threads 1 -np 1 --slot-save-path ." });
  assert.equal(loaded.status, 200, loaded.text);
  assert.equal(slotChild(), slotsFolder());
  assert.equal(fs.statSync(slotsFolder()).mode & 0o777, 0o700);
  await saveEraseRestore(slotsFolder());
});

test("the llama.cpp arguments setting gives every load a folder inside the server's own", async () => {
  const set = await post("/internal/set", { llamacpp: { args: "--threads 1 -np 1 --slot-save-path=chats/today" } });
  assert.equal(set.status, 200, set.text);
  try {
    assert.equal((await post("/v1/unload", { model_name: CHAT_MODEL })).status, 200);
    const loaded = await post("/v1/load", { model_name: CHAT_MODEL });
    assert.equal(loaded.status, 200, loaded.text);
    const folder = path.join(slotsFolder(), "chats", "today");
    assert.equal(slotChild(), folder);
    for (const made of [slotsFolder(), path.dirname(folder), folder]) {
      assert.equal(fs.statSync(made).mode & 0o777, 0o700, made);
    }
    await saveEraseRestore(folder);
  } finally {
    assert.equal((await post("/internal/set", { llamacpp: { args: "--threads 1" } })).status, 200);
    await post("/v1/unload", { model_name: CHAT_MODEL });
  }
});

test("a slot folder outside the server's own is refused by the load, the settings and the saved options", async () => {
  const outside = path.join(server.dir, "outside");
  const values = [outside, "/", "..", "../outside", "chats/../../outside", "chats\\..\\..\\outside"];
  const doors = [
    {
      name: "the load's llamacpp_args",
      option: "llamacpp_args",
      send: (args) => post("/v1/load", { model_name: CHAT_MODEL, llamacpp_args: args }),
      status: 400,
      code: "model_load_refused",
    },
    {
      name: "the llamacpp.args setting",
      option: "llamacpp.args",
      send: (args) => post("/internal/set", { llamacpp: { args } }),
      status: 400,
    },
    {
      name: "the flat llamacpp_args setting",
      option: "llamacpp.args",
      send: (args) => post("/internal/set", { llamacpp_args: args }),
      status: 400,
    },
    {
      name: "a variant's llamacpp.cpu_args setting",
      option: "llamacpp.cpu_args",
      send: (args) => post("/internal/set", { llamacpp: { cpu_args: args } }),
      status: 400,
    },
    {
      name: "the model's saved options",
      option: "llamacpp_args",
      send: (args) => post(`/v1/models/${CHAT_MODEL}/options`, { llamacpp_args: args }),
      status: 400,
    },
  ];
  const before = fs.readFileSync(path.join(server.dir, "config", "config.json"), "utf8");
  for (const door of doors) {
    for (const value of values) {
      for (const args of [`--threads 1 --slot-save-path ${value}`, `--slot-save-path=${value} --threads 1`]) {
        const answer = await door.send(args);
        const what = `${door.name}: ${args}: ${answer.text}`;
        assert.equal(answer.status, door.status, what);
        if (door.code) assert.equal(answer.json.code ?? answer.json.error?.code, door.code, what);
        const message = answer.json.error?.message ?? answer.json.error ?? "";
        assert.ok(
          message.includes(
            `'${door.option}' cannot hold '--slot-save-path ${value}': the folder it names lies in the 'slots' folder ` +
              "of the server's cache directory: give a relative path without '..' segments, such as '.'",
          ),
          what,
        );
      }
    }
  }
  assert.ok(!fs.existsSync(outside), "nothing was made outside");
  assert.equal(fs.readFileSync(path.join(server.dir, "config", "config.json"), "utf8"), before, "no setting was kept");
  assert.ok(!server.children().some((child) => child.argv.includes(outside)), "no child was started with it");
});
