// The MCP image tool with the official Model Context Protocol client over its
// Streamable HTTP transport against the real nimbarid, whose
// stable-diffusion.cpp backend installs from the loopback release host with
// the sd-server stand-in (tests/support/media_backend.py) in its archive: an
// image inline, one written inside the image sandbox, output paths outside it
// and image counts and sizes beyond their bounds refused before any image is
// made.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { importClient, requireTools, skip, startMountNamespace, startNimbarid } from "./harness.mjs";
import { startReleaseHost } from "./release_host.mjs";

const { Client } = await importClient("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await importClient("@modelcontextprotocol/sdk/client/streamableHttp.js");

requireTools();
if (!fs.existsSync("/usr/bin/bsdtar")) skip("bsdtar is missing (scripts/install-deps.sh installs it)");

const STAND_IN = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "support", "media_backend.py");
const VERSION = "master-388-abc1234"; // the "sd-cpp" pin of resources/backend_versions.json
const ASSET = "sd-master-abc1234-bin-linux-cpu-x64.zip";

let dir;
let releases;
let server;
let client;
let namespace;

function imageRequests() {
  const file = path.join(dir, "state", "requests.jsonl");
  const text = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
  return text.split("\n").filter((line) => line).map((line) => JSON.parse(line))
    .filter((record) => record.path === "/v1/images/generations");
}

function call(name, args) {
  return client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-mcp-images-"));
  const build = path.join(dir, "build");
  fs.mkdirSync(path.join(dir, "state"));
  fs.mkdirSync(build);
  const wrapper = `#!/bin/sh\nNIMBO_MEDIA_STATE='${path.join(dir, "state")}' exec /usr/bin/python3 '${STAND_IN}' sd-server "$@"\n`;
  fs.writeFileSync(path.join(build, "sd-server"), wrapper, { mode: 0o755 });
  const archive = path.join(dir, ASSET);
  const packed = spawnSync("/usr/bin/bsdtar", ["-a", "-cf", archive, "-C", build, "sd-server"]);
  assert.equal(packed.status, 0, String(packed.stderr));
  releases = await startReleaseHost();
  releases.asset("nimbari/stable-diffusion.cpp", VERSION, ASSET, fs.readFileSync(archive));
  fs.writeFileSync(path.join(dir, "painter.gguf"), "stand-in weights");
  namespace = await startMountNamespace();
  server = await startNimbarid({
    env: { ...releases.env, NIMBARI_MCP_IMAGE_DIR: path.join(dir, "images") },
    launcher: namespace.launcher,
    config: { sdcpp: { backend: "cpu" } },
    userModels: {
      painter: { checkpoint: path.join(dir, "painter.gguf"), source: "local_path", recipe: "sd-cpp", labels: ["image"] },
    },
  });
  client = new Client({ name: "nimbarid-tests", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${server.baseURL}/mcp`)));
});

after(async () => {
  await client?.close();
  await server?.stop();
  namespace?.stop?.();
  await releases?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test("an image without a model comes inline from the downloaded image model", async () => {
  const result = await call("nimbari_generate_image", { prompt: "a fox", size: "64x32" });
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "image");
  assert.equal(result.content[0].mimeType, "image/png");
  const png = Buffer.from(result.content[0].data, "base64");
  assert.deepEqual([png.subarray(1, 4).toString(), png.readUInt32BE(16), png.readUInt32BE(20)], ["PNG", 64, 32]);
  assert.equal(imageRequests().at(-1).json.response_format, "b64_json");
});

test("an image is written inside the sandbox, and paths outside it are refused first", async () => {
  const sandbox = fs.realpathSync(path.join(dir, "images"));
  const written = await call("nimbari_generate_image", { prompt: "a fox", output_path: "cats/fox.png" });
  assert.equal(written.isError, false, JSON.stringify(written));
  const target = path.join(sandbox, "cats", "fox.png");
  assert.equal(written.content[0].text, `Wrote image to: ${target}`);
  assert.deepEqual(JSON.parse(written.content[1].text), { paths: [target] });
  assert.equal(fs.readFileSync(target).subarray(1, 4).toString(), "PNG");

  const before = imageRequests().length;
  for (const outside of ["../x.png", path.join(dir, "x.png")]) {
    const refused = await call("nimbari_generate_image", { prompt: "a fox", output_path: outside });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text,
      `Error: \`output_path\` must resolve to a location inside the MCP image sandbox (${sandbox}). ` +
      `Set NIMBARI_MCP_IMAGE_DIR to change the sandbox root. Rejected: ${outside}`);
  }
  assert.equal(imageRequests().length, before);
  assert.ok(!fs.existsSync(path.join(dir, "x.png")));
});

test("an image a full or read-only folder of the sandbox cannot hold is an error saying so, leaving nothing there", async (t) => {
  if (!namespace.launcher) return t.skip(namespace.why);
  const sandbox = fs.realpathSync(path.join(dir, "images"));
  const folder = path.join(sandbox, "small");
  fs.mkdirSync(folder);
  const cases = [
    { options: "size=4096", fill: true, said: "Failed to write: ", why: "No space left on device" },
    { options: "ro", fill: false, said: "Failed to open for writing: ", why: "Read-only file system" },
  ];
  for (const c of cases) {
    namespace.mount(folder, c.options);
    try {
      if (c.fill) {
        const filler = namespace.seen(path.join(folder, "filler"));
        try {
          for (;;) fs.appendFileSync(filler, Buffer.alloc(1024));
        } catch (error) {
          assert.equal(error.code, "ENOSPC");
        }
      }
      const refused = await call("nimbari_generate_image", { prompt: "a fox", output_path: "small/fox.png" });
      assert.equal(refused.isError, true, JSON.stringify(refused));
      assert.equal(refused.content[0].text, `Error: ${c.said}${path.join(folder, "fox.png")}: ${c.why}`);
      assert.deepEqual(fs.readdirSync(namespace.seen(folder)), c.fill ? ["filler"] : []);
    } finally {
      namespace.unmount(folder);
    }
  }
});

test("links planted in the sandbox before or during a generation lead no image outside it", async () => {
  const sandbox = fs.realpathSync(path.join(dir, "images"));
  const outside = path.join(dir, "outside");
  fs.mkdirSync(outside);
  const faults = path.join(dir, "state", "faults.json");
  try {
    // Before: links whose targets do not exist pass the check of the path.
    fs.symlinkSync(path.join(outside, "made"), path.join(sandbox, "gone"));
    fs.symlinkSync(path.join(outside, "b.png"), path.join(sandbox, "b.png"));
    const refused = await call("nimbari_generate_image", { prompt: "a fox", output_path: "gone/a.png" });
    assert.equal(refused.isError, true, JSON.stringify(refused));
    const replaced = await call("nimbari_generate_image", { prompt: "a fox", output_path: "b.png" });
    assert.equal(replaced.isError, false, JSON.stringify(replaced));
    assert.ok(fs.lstatSync(path.join(sandbox, "b.png")).isFile());

    // During: the checked directory becomes a link out while the image is made.
    fs.mkdirSync(path.join(sandbox, "swapped"));
    fs.writeFileSync(faults, JSON.stringify([{ service: "sd-server", path: "/v1/images/generations", delay: 3 }]));
    const before = imageRequests().length;
    const pending = call("nimbari_generate_image", { prompt: "a fox", output_dir: "swapped" });
    for (const deadline = Date.now() + 60000; imageRequests().length === before;) {
      assert.ok(Date.now() < deadline, "the stand-in was not asked for the image");
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    fs.renameSync(path.join(sandbox, "swapped"), path.join(sandbox, "swapped-before"));
    fs.symlinkSync(outside, path.join(sandbox, "swapped"));
    const during = await pending;
    assert.equal(during.isError, true, JSON.stringify(during));
    assert.deepEqual(fs.readdirSync(outside), []);
  } finally {
    fs.rmSync(faults, { force: true });
  }
});

test("image counts and sizes beyond their bounds are refused before the backend is asked", async () => {
  const before = imageRequests().length;
  for (const n of [11, 1e30]) {
    const refused = await call("nimbari_generate_image", { prompt: "a fox", n });
    assert.equal(refused.isError, true, JSON.stringify(refused));
    assert.equal(refused.content[0].text,
      "Error: Invalid arguments for MCP tool 'nimbari_generate_image': $.n: value must be <= 10");
  }
  for (const [size, refusal] of [
    [{ width: 4294967808, height: 512 }, "width must be an integer from 1 to 4096"],
    [{ width: 512, height: 0 }, "height must be an integer from 1 to 4096"],
  ]) {
    const answer = await fetch(`${server.baseURL}/v1/images/generations`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ model: "painter", prompt: "a fox", ...size }),
    });
    const body = await answer.json();
    assert.equal(answer.status, 400, JSON.stringify(body));
    assert.equal(body.error.message, `Invalid request: ${refusal}`, JSON.stringify(body));
  }
  assert.equal(imageRequests().length, before);
});
