// The files nimbarid keeps in its configuration directory, edited by hand or
// unreadable: a user_models.json row with a key of the wrong type is named
// with the file and the key, answered as such, and deleted or replaced; a
// recipe_options.json value of the wrong type is named at the start, in the
// options read and in the load; an unreadable jobs.json is neither moved nor
// overwritten, and the jobs routes say why; a config.json version is read by
// its whole value; a config.json mounted over by a file of a full disk stays
// whole when a save cannot fit; a change to a job that jobs.json cannot take
// is answered as not saved. Nothing else in them is lost.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { requireTools, startMountNamespace, startNimbarid } from "./harness.mjs";

requireTools();

async function send(server, method, route, body) {
  const response = await fetch(`${server.baseURL}${route}`, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed = text;
  try {
    parsed = JSON.parse(text);
  } catch {
    // Not JSON: the text itself.
  }
  return { status: response.status, body: parsed };
}

const message = (body) => (typeof body?.error === "string" ? body.error : body?.error?.message ?? "");

// Hand edits of one row each: [row key, row, the key and what is wrong].
const MISTYPED_ROWS = [
  ["Number", { checkpoint: 5, recipe: "llamacpp" }, "'checkpoint' must be a string, not a number"],
  ["Object", { checkpoint: "org/x-GGUF:Q4_0", recipe: { name: "llamacpp" } }, "'recipe' must be a string, not an object"],
  ["Labels", { checkpoint: "org/x-GGUF:Q4_0", recipe: "llamacpp", labels: "chat" },
    "'labels' must be an array of strings, not a string"],
  ["Roles", { checkpoint: "org/x-GGUF:Q4_0", recipe: "llamacpp", checkpoints: { mmproj: 7 } },
    "'checkpoints.mmproj' must be a string, not a number"],
];

test("a user_models.json row of a wrong type is named, and a delete or a registration of its name takes its place", async () => {
  const kept = { checkpoint: "org/kept-GGUF:Q4_0", recipe: "llamacpp", labels: ["chat"], size: 1.5 };
  const rows = { Kept: kept };
  for (const [key, row] of MISTYPED_ROWS) {
    rows[`Gone${key}`] = row;
    rows[`Again${key}`] = row;
  }
  const server = await startNimbarid({ userModels: rows });
  try {
    const file = path.join(server.dir, "config", "user_models.json");
    const { data } = await (await fetch(`${server.baseURL}/v1/models?show_all=true`)).json();
    assert.ok(data.some((entry) => entry.id === "Kept"), "the other row is served");
    for (const [key, , problem] of MISTYPED_ROWS) {
      const said = `Skipping invalid user model 'Gone${key}' of ${file}: ${problem}`;
      assert.ok(server.log().includes(said), `${said}\n${server.log()}`);
      const load = await send(server, "POST", "/api/v1/load", { model_name: `user.Gone${key}` });
      assert.equal(load.body?.error?.code, "model_not_supported", JSON.stringify(load.body));
      assert.equal(message(load.body),
        `Model 'user.Gone${key}' is not available on this system. Its entry in user_models.json cannot be used: ` +
        `${problem}. Register the model again to replace the entry, or delete the model to remove it.`);
      assert.deepEqual(await send(server, "POST", "/api/v1/delete", { model_name: `user.Gone${key}` }), {
        status: 200,
        body: { status: "success", message: `Deleted model: user.Gone${key}` },
      });
      const registered = await send(server, "POST", "/api/v1/models/register",
        { model_name: `user.Again${key}`, checkpoint: "org/tiny-GGUF:Q4_0", recipe: "llamacpp" });
      assert.equal(registered.status, 200, `${key}: ${JSON.stringify(registered.body)}`);
    }
    const stored = JSON.parse(fs.readFileSync(file, "utf8"));
    assert.deepEqual(Object.keys(stored).sort(), ["Kept", ...MISTYPED_ROWS.map(([key]) => `Again${key}`)].sort());
    assert.deepEqual(stored.Kept, kept);
    for (const [key] of MISTYPED_ROWS) assert.equal(stored[`Again${key}`].checkpoint, "org/tiny-GGUF:Q4_0", key);
  } finally {
    await server.stop();
  }
});

// Saved values of a wrong type: [model, entry, the option and what it must be].
const MISTYPED_OPTIONS = [
  ["tiny-chat", { ctx_size: "big" }, "'ctx_size' must be a whole number, not a string"],
  ["tiny-embed", { llamacpp_args: 5, evict_idle_timeout: 60 }, "'llamacpp_args' must be a string, not a number"],
];

test("a recipe_options.json value of a wrong type is named at the start, in the options read and in the load", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-node-"));
  const file = path.join(dir, "config", "recipe_options.json");
  const saved = { "user.Other": { ctx_size: 2048 } };
  for (const [model, entry] of MISTYPED_OPTIONS) saved[`extra.${model}`] = entry;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(saved));
  const server = await startNimbarid({ dir });
  try {
    for (const [model, , problem] of MISTYPED_OPTIONS) {
      const said = `The saved options of 'extra.${model}' in ${file} cannot be used: ${problem}`;
      assert.ok(server.log().includes(said), `${said}\n${server.log()}`);
      const text = `The saved options of 'extra.${model}' in recipe_options.json cannot be used: ${problem}. ` +
        "Save the option again (POST /v1/models/{id}/options) or reset the model's options (DELETE).";
      const read = await send(server, "GET", `/v1/models/${model}/options`);
      assert.equal(read.status, 500, JSON.stringify(read.body));
      assert.equal(message(read.body), `Failed to read or update options for '${model}': ${text}`);
      const load = await send(server, "POST", "/api/v1/load", { model_name: model });
      assert.equal(load.status, 400, JSON.stringify(load.body));
      assert.equal(message(load.body), `Model load refused: ${text}`);
    }
    const { data } = await (await fetch(`${server.baseURL}/v1/models`)).json();
    assert.deepEqual(data.map((entry) => entry.id).filter((id) => id.startsWith("tiny")).sort(), ["tiny-chat", "tiny-embed"]);
    // Saving the option anew mends it, and resetting the model's options does too.
    const mended = await send(server, "POST", "/v1/models/tiny-chat/options", { ctx_size: 1024 });
    assert.equal(mended.status, 200, JSON.stringify(mended.body));
    assert.equal(mended.body.saved?.ctx_size, 1024, JSON.stringify(mended.body));
    assert.equal((await send(server, "DELETE", "/v1/models/tiny-embed/options")).status, 200);
    assert.equal((await send(server, "GET", "/v1/models/tiny-embed/options")).status, 200);
    assert.deepEqual(JSON.parse(fs.readFileSync(file, "utf8")),
      { "user.Other": { ctx_size: 2048 }, "extra.tiny-chat": { ctx_size: 1024 } });
  } finally {
    await server.stop();
  }
});

// A config.json's version beyond 32 bits, each with the ctx_size 4096 that only
// a file below version 2 has migrated to -1: [config_version, ctx_size the run uses].
const STORED_VERSIONS = [
  [2, 4096],
  [2 ** 32, 4096],
  [2 ** 32 + 1, 4096],
  [-(2 ** 32) + 2, -1],
];

test("a config.json version beyond 32 bits is read by its value, not its low 32 bits", async () => {
  for (const [version, ctxSize] of STORED_VERSIONS) {
    const server = await startNimbarid({ config: { config_version: version, ctx_size: 4096 } });
    try {
      const read = await send(server, "GET", "/internal/config");
      assert.equal(read.status, 200, JSON.stringify(read.body));
      assert.equal(read.body.ctx_size, ctxSize, `config_version ${version}\n${server.log()}`);
    } finally {
      await server.stop();
    }
  }
});

test("a config.json mounted over by a file of a full disk stays whole when a save cannot fit, and is saved once it can", async (t) => {
  const namespace = await startMountNamespace();
  if (!namespace.launcher) return t.skip(namespace.why);
  const server = await startNimbarid({ launcher: namespace.launcher });
  try {
    // A container engine's way: the file of another disk mounted over config.json, which no rename replaces.
    const small = path.join(server.dir, "small");
    const config = path.join(server.dir, "config", "config.json");
    fs.mkdirSync(small);
    namespace.mount(small, "size=8192");
    const stored = fs.readFileSync(config, "utf8");
    fs.writeFileSync(namespace.seen(path.join(small, "config.json")), stored);
    namespace.bind(path.join(small, "config.json"), config);
    const filler = namespace.seen(path.join(small, "filler"));
    try {
      for (;;) fs.appendFileSync(filler, Buffer.alloc(1024));
    } catch (error) {
      assert.equal(error.code, "ENOSPC");
    }
    // More than the disk has room for once the old text is gone.
    const args = `--threads 1${" --verbose".repeat(600)}`;
    const refused = await send(server, "POST", "/internal/set", { llamacpp: { args } });
    assert.equal(fs.readFileSync(namespace.seen(config), "utf8"), stored);
    assert.equal(refused.status, 500, JSON.stringify(refused.body));
    assert.match(message(refused.body), /^The settings were changed, but config\.json was not saved: .*No space left on device$/);

    fs.rmSync(filler);
    const saved = await send(server, "POST", "/internal/set", { llamacpp: { args } });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    assert.equal(JSON.parse(fs.readFileSync(namespace.seen(config), "utf8")).llamacpp.args, args);
  } finally {
    await server.stop();
    namespace.stop();
  }
});

test("a job's pause, interrupt, resume or delete that a full disk keeps from jobs.json is answered as not saved", async (t) => {
  const namespace = await startMountNamespace();
  if (!namespace.launcher) return t.skip(namespace.why);
  const server = await startNimbarid({ launcher: namespace.launcher });
  try {
    const config = path.join(server.dir, "config");
    namespace.mount(config, "size=65536");
    const ids = [];
    for (let i = 0; i < 3; ++i) {
      const created = await send(server, "POST", "/v1/jobs", { steps: [{ id: "a", op: "sleep", params: { ms: 60000 } }] });
      assert.equal(created.status, 202, JSON.stringify(created.body));
      ids.push(created.body.id);
    }
    // The first runs; the other two wait behind it.
    for (const id of ids.slice(1)) assert.equal((await send(server, "GET", `/v1/jobs/${id}`)).body.status, "queued");
    const stored = fs.readFileSync(namespace.seen(path.join(config, "jobs.json")), "utf8");
    const filler = namespace.seen(path.join(config, "filler"));
    try {
      for (;;) fs.appendFileSync(filler, Buffer.alloc(1024));
    } catch (error) {
      assert.equal(error.code, "ENOSPC");
    }
    for (const [method, route, change] of [
      ["POST", `/v1/jobs/${ids[1]}/pause`, "paused"],
      ["POST", `/v1/jobs/${ids[2]}/interrupt`, "interrupted"],
      ["POST", `/v1/jobs/${ids[1]}/resume`, "resumed"],
      ["DELETE", `/v1/jobs/${ids[2]}`, "deleted"],
    ]) {
      const answer = await send(server, method, route);
      assert.equal(answer.status, 500, `${method} ${route}: ${JSON.stringify(answer.body)}`);
      assert.match(message(answer.body),
        new RegExp(`^the job is ${change}, but jobs\\.json was not saved: Failed to write jobs to file .*: No space left on device$`));
    }
    assert.equal(fs.readFileSync(namespace.seen(path.join(config, "jobs.json")), "utf8"), stored);
  } finally {
    await server.stop();
    namespace.stop();
  }
});

test("an unreadable jobs.json stays as it is, and the jobs routes say why", async (t) => {
  if (spawnSync("setpriv", ["--version"]).status !== 0) return t.skip("setpriv is not installed");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-node-"));
  const file = path.join(dir, "config", "jobs.json");
  const stored = JSON.stringify({ version: 1, id_counter: 7,
    jobs: [{ id: "job-20260101-000000-000007", name: "kept", status: "completed", steps: [] }] });
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, stored);
  // The server runs as nobody, over files that nobody owns but for jobs.json, which it may not read.
  const launcher = ["/bin/sh", "-c",
    `chown -R 65534:65534 "${dir}" && chmod 755 "${dir}" && chown 0:0 "${file}" && chmod 600 "${file}" && ` +
    'exec setpriv --reuid=65534 --regid=65534 --clear-groups "$0" "$@"'];
  try {
    const server = await startNimbarid({ dir, launcher });
    try {
      await checkRefusals(server, file);
    } finally {
      await server.stop({ keepDir: true });
    }
    assert.deepEqual(fs.readdirSync(path.dirname(file)).filter((name) => name.startsWith("jobs.json")), ["jobs.json"]);
    assert.equal(fs.readFileSync(file, "utf8"), stored);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Every jobs route answers why the jobs are unknown, and a create that it cannot store the job.
async function checkRefusals(server, file) {
  const why = `${file} could not be read (Permission denied)`;
  assert.ok(server.log().includes(`Could not read ${file}: Permission denied; it is left as it is`), server.log());
  const refused = `the jobs are unknown: ${why} and is left as it is; restart the server once it can read it`;
  for (const [method, route, body] of [
    ["GET", "/v1/jobs"],
    ["GET", "/v1/jobs/job-20260101-000000-000007"],
    ["POST", "/v1/jobs/job-20260101-000000-000007/resume"],
    ["DELETE", "/v1/jobs/job-20260101-000000-000007"],
  ]) {
    const answer = await send(server, method, route, body);
    assert.equal(answer.status, 500, `${method} ${route}: ${JSON.stringify(answer.body)}`);
    assert.equal(message(answer.body), refused, `${method} ${route}`);
  }
  const created = await send(server, "POST", "/v1/jobs", { steps: [{ id: "a", op: "sleep", params: { ms: 1 } }] });
  assert.equal(created.status, 500, JSON.stringify(created.body));
  assert.equal(message(created.body), `could not store the job: ${why}`);
}
