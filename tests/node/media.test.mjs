// Image generation, edits, variations and upscaling through the official
// openai client, and videos through the video routes, against the real
// nimbarid. Its stable-diffusion.cpp backend (recipe "sd-cpp", the cpu build)
// installs on first use from the loopback release host, whose release archive
// holds the sd-server and sd-cli stand-ins (tests/support/media_backend.py);
// the stand-ins record how they were started and what they were asked.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";

import { importClient, skip, sleep, startMountNamespace, startNimbarid } from "./harness.mjs";
import { startReleaseHost } from "./release_host.mjs";

const { default: OpenAI, toFile } = await importClient("openai");

const STAND_IN = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "support", "media_backend.py");
const VERSION = "master-388-abc1234"; // the "sd-cpp" pin of resources/backend_versions.json
const ASSET = "sd-master-abc1234-bin-linux-cpu-x64.zip";
const REPO = "nimbari/stable-diffusion.cpp";
// The "sdcpp" settings' steps and guidance, which every model of the recipe gets unless it sets its own.
const BLOCK = '<sd_cpp_extra_args>{"sample_params":{"guidance":{"txt_cfg":7.0},"sample_steps":20}}</sd_cpp_extra_args>';

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; ++k) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(kind, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(kind), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A grey RGB PNG of the size.
function png(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 3 + 1) * height, 128);
  for (let y = 0; y < height; ++y) rows[y * (width * 3 + 1)] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Base64 broken into lines of 76 characters, as `base64` and Python's base64.encodebytes write it.
function wrapped(bytes, eol) {
  return bytes.toString("base64").match(/.{1,76}/g).join(eol) + eol;
}

// Base64 that is not valid in three ways (a byte outside the alphabet, padding inside, a lone last
// character), each of which would pass for the image if decoding stopped at the fault or dropped it.
function notBase64(bytes) {
  const text = bytes.toString("base64").replace(/=+$/, "");
  const whole = text.slice(0, text.length - (text.length % 4));
  return [`${text.slice(0, 80)}!${text.slice(80)}`, `${text.slice(0, 80)}=${text.slice(80)}`, `${whole}A`];
}

function pngSize(base64) {
  const bytes = Buffer.from(base64, "base64");
  assert.equal(bytes.subarray(1, 4).toString(), "PNG");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

let dir;
let state;
let releases;
let server;
let client;
let namespace;

function records(file) {
  const text = fs.existsSync(path.join(state, file)) ? fs.readFileSync(path.join(state, file), "utf8") : "";
  return text.split("\n").filter((line) => line).map((line) => JSON.parse(line));
}

function tempLeftovers() {
  return fs.readdirSync(server.dir).filter((name) => name.startsWith("sd-upscale-"));
}

before(async () => {
  if (!fs.existsSync("/usr/bin/bsdtar")) skip("bsdtar is missing (scripts/install-deps.sh installs it)");
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-images-"));
  state = path.join(dir, "state");
  const build = path.join(dir, "build");
  fs.mkdirSync(state);
  fs.mkdirSync(build);
  for (const program of ["sd-server", "sd-cli"]) {
    const wrapper = `#!/bin/sh\nNIMBO_MEDIA_STATE='${state}' exec /usr/bin/python3 '${STAND_IN}' ${program} "$@"\n`;
    fs.writeFileSync(path.join(build, program), wrapper, { mode: 0o755 });
  }
  const archive = path.join(dir, ASSET);
  const packed = spawnSync("/usr/bin/bsdtar", ["-a", "-cf", archive, "-C", build, "sd-server", "sd-cli"]);
  assert.equal(packed.status, 0, String(packed.stderr));
  releases = await startReleaseHost();
  releases.asset(REPO, VERSION, ASSET, fs.readFileSync(archive));

  fs.writeFileSync(path.join(dir, "painter.gguf"), "stand-in weights");
  fs.writeFileSync(path.join(dir, "esrgan.pth"), "stand-in upscaler");
  namespace = await startMountNamespace();
  server = await startNimbarid({
    env: releases.env,
    launcher: namespace.launcher,
    config: { sdcpp: { backend: "cpu" } },
    userModels: {
      painter: { checkpoint: path.join(dir, "painter.gguf"), source: "local_path", recipe: "sd-cpp", labels: ["image"] },
      movie: { checkpoint: path.join(dir, "painter.gguf"), source: "local_path", recipe: "sd-cpp", labels: ["video"] },
      esrgan: { checkpoint: path.join(dir, "esrgan.pth"), source: "local_path", recipe: "sd-cpp", labels: ["image", "upscaling"] },
    },
  });
  client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0 });
});

after(async () => {
  await server?.stop();
  namespace?.stop?.();
  await releases?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test("images.generate installs the backend, starts sd-server and answers n images of the size", async () => {
  const answer = await client.images.generate({
    model: "user.painter",
    prompt: "a fox",
    size: "256x128",
    n: 2,
    response_format: "b64_json",
  });
  assert.equal(answer.data.length, 2);
  for (const image of answer.data) assert.deepEqual(pngSize(image.b64_json), [256, 128]);

  const downloads = (await releases.requests()).filter((r) => r.route === "download");
  assert.equal(downloads.length, 1);
  assert.ok(downloads[0].target.endsWith(`/${VERSION}/${ASSET}`), downloads[0].target);
  const launches = records("launches.jsonl").filter((r) => r.service === "sd-server");
  assert.equal(launches.length, 1);
  const argv = launches[0].argv;
  assert.deepEqual([argv[0], argv[2], argv[3]], ["--listen-port", "-m", path.join(dir, "painter.gguf")]);
  assert.equal(argv.length, 4);
  const sent = records("requests.jsonl").at(-1);
  assert.equal(sent.path, "/v1/images/generations");
  assert.equal(sent.json.prompt, `a fox ${BLOCK}`);
  assert.equal(sent.json.size, "256x128");
});

test("images.edit sends the PNG and its mask as the child's multipart form", async () => {
  const answer = await client.images.edit({
    model: "user.painter",
    image: await toFile(png(64, 32), "photo.png", { type: "image/png" }),
    mask: await toFile(png(64, 32), "mask.png", { type: "image/png" }),
    prompt: "add a hat",
    response_format: "b64_json",
  });
  assert.equal(answer.data.length, 1);
  const form = records("requests.jsonl").at(-1).form;
  assert.deepEqual(
    form.map((part) => part.name),
    ["prompt", "n", "size", "image[]", "mask"],
  );
  assert.equal(form[0].value, `add a hat ${BLOCK}`);
  assert.equal(form.find((part) => part.name === "image[]").filename, "photo.png");
  assert.equal(form.find((part) => part.name === "mask").size, png(64, 32).length);
});

test("images.createVariation edits the image with the variation prompt", async () => {
  const answer = await client.images.createVariation({
    model: "user.painter",
    image: await toFile(png(32, 32), "in.png", { type: "image/png" }),
    response_format: "b64_json",
  });
  assert.equal(answer.data.length, 1);
  const form = records("requests.jsonl").at(-1).form;
  assert.equal(form[0].value, `variation ${BLOCK}`);
  assert.equal(form.filter((part) => part.name === "image[]").length, 1);
});

test("images/upscale runs sd-cli beside sd-server and leaves no temporary files", async () => {
  const upscale = (body) =>
    fetch(`${server.baseURL}/v1/images/upscale`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  const response = await upscale({ image: png(40, 30).toString("base64"), model: "user.esrgan" });
  assert.equal(response.status, 200);
  const answer = await response.json();
  assert.deepEqual(pngSize(answer.data[0].b64_json), [80, 60]);
  const argv = records("launches.jsonl").filter((r) => r.service === "sd-cli").at(-1).argv;
  assert.deepEqual(argv.slice(0, 4), ["-M", "upscale", "--upscale-model", path.join(dir, "esrgan.pth")]);
  assert.deepEqual(tempLeftovers(), []);

  fs.writeFileSync(path.join(state, "faults.json"), JSON.stringify([{ service: "sd-cli", path: "upscale", exit_code: 3 }]));
  const failed = await upscale({ image: png(8, 8).toString("base64"), model: "user.esrgan" });
  assert.equal(failed.status, 500);
  assert.equal((await failed.json()).error.message, "Upscale failed");
  assert.deepEqual(tempLeftovers(), []);
  fs.writeFileSync(path.join(state, "faults.json"), "[]");

  const refused = await upscale({ image: png(8, 8).toString("base64"), model: "user.esrgan", upscale_factor: 2 });
  assert.equal(refused.status, 400);
});

test("images/upscale reads base64 broken into lines whole and refuses base64 that is not valid", async () => {
  const image = png(40, 30);
  for (const eol of ["\n", "\r\n"]) {
    const answer = await api("POST", "images/upscale", { image: wrapped(image, eol), model: "user.esrgan" });
    assert.equal(answer.status, 200, answer.bytes.toString());
    assert.equal(records("upscales.jsonl").at(-1).input_size, image.length, "the tool read the whole image");
  }
  const runs = records("upscales.jsonl").length;
  for (const bad of notBase64(image)) {
    const refused = await api("POST", "images/upscale", { image: bad, model: "user.esrgan" });
    assert.equal(refused.status, 400, refused.bytes.toString());
    assert.equal(refused.json.error.message, "Invalid request: 'image' is not valid base64");
  }
  assert.equal(records("upscales.jsonl").length, runs, "no tool ran on them");
  assert.deepEqual(tempLeftovers(), []);
});

test("images/upscale refuses an image that is empty or no image as the client's mistake, running no tool", async () => {
  const runs = records("upscales.jsonl").length;
  const cases = [
    ["", "Invalid request: 'image' is empty"],
    [Buffer.from("these are notes, not a picture").toString("base64"), "Invalid request: 'image' is not a PNG, JPEG, BMP or GIF image"],
  ];
  for (const [image, message] of cases) {
    const refused = await api("POST", "images/upscale", { image, model: "user.esrgan" });
    assert.equal(refused.status, 400, `${image}: ${refused.bytes.toString()}`);
    assert.equal(refused.json.error.message, message);
  }
  assert.equal(records("upscales.jsonl").length, runs, "no tool ran on them");
  assert.deepEqual(tempLeftovers(), []);
});

// The job's record once it has ended.
async function finishedJob(steps) {
  const created = await api("POST", "jobs", { name: "media", steps });
  assert.equal(created.status, 202, created.bytes.toString());
  for (const until = Date.now() + 60000; Date.now() < until; await sleep(100)) {
    const job = (await api("GET", `jobs/${created.json.id}`)).json;
    if (!["queued", "running"].includes(job.status)) return job;
  }
  assert.fail(`job ${created.json.id} did not end within 60 s`);
}

test("a job's image edit reads base64 broken into lines whole and fails on base64 that is not valid", async () => {
  const image = png(64, 32);
  const edit = (params) =>
    finishedJob([
      { id: "load", op: "load", params: { model: "user.painter" } },
      { id: "edit", op: "image_edits", params: { model: "user.painter", prompt: "a hat", ...params } },
    ]);
  const edited = await edit({ image: `data:image/png;base64,${wrapped(image, "\r\n")}`, mask: wrapped(image, "\n") });
  assert.equal(edited.status, "completed", JSON.stringify(edited.error));
  const form = records("requests.jsonl").at(-1).form;
  assert.equal(form.find((part) => part.name === "image[]").size, image.length);
  assert.equal(form.find((part) => part.name === "mask").size, image.length);

  const asked = records("requests.jsonl").length;
  for (const bad of notBase64(image)) {
    for (const [params, name] of [[{ image: bad }, "image"], [{ image: image.toString("base64"), mask: bad }, "mask"]]) {
      const failed = await edit(params);
      assert.equal(failed.status, "failed", JSON.stringify(failed));
      assert.match(failed.error, new RegExp(`'${name}' is not valid base64`));
    }
  }
  assert.equal(records("requests.jsonl").length, asked, "nothing reached sd-server");
});

test("a guidance scale or flow shift beyond the 32-bit float range is refused rather than sent as null", async () => {
  const asked = records("requests.jsonl").length;
  for (const [name, value] of [["cfg_scale", 1e39], ["cfg_scale", -1e39], ["flow_shift", 1e39]]) {
    const refused = await api("POST", "images/generations", { model: "user.painter", prompt: "p", [name]: value });
    assert.equal(refused.status, 400, `${name} ${value}: ${refused.bytes.toString()}`);
    assert.equal(refused.json.error.message, `Invalid request: ${name} must be a finite number within the 32-bit float range`);
  }
  assert.equal(records("requests.jsonl").length, asked, "nothing reached sd-server");
  // The largest float goes as itself.
  const answer = await api("POST", "images/generations", { model: "user.painter", prompt: "p", cfg_scale: 3.4028234663852886e38 });
  assert.equal(answer.status, 200, answer.bytes.toString());
  assert.match(records("requests.jsonl").at(-1).json.prompt, /"txt_cfg":3\.4028234663852886e\+38/);
});

// --- Videos through the video routes -------------------------------------------------------

const haveFfmpeg = fs.existsSync("/usr/bin/ffmpeg") && fs.existsSync("/usr/bin/ffprobe");
const videoTest = (name, body) => test(name, { skip: haveFfmpeg ? false : "Debian's ffmpeg is missing" }, body);

function setFaults(rules) {
  fs.writeFileSync(path.join(state, "faults.json"), JSON.stringify(rules));
}

async function api(method, route, body) {
  const response = await fetch(`${server.baseURL}/v1/${route}`, {
    method,
    headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const bytes = Buffer.from(await response.arrayBuffer());
  let json = null;
  try {
    json = JSON.parse(bytes.toString());
  } catch {
    // A clip.
  }
  return { status: response.status, json, bytes };
}

async function startVideo(extra = {}) {
  const created = await api("POST", "videos", { model: "user.movie", prompt: "waves", video_frames: 9, fps: 8, width: 64, height: 48, ...extra });
  assert.equal(created.status, 202, created.bytes.toString());
  return created.json.id;
}

// The video once its status is one of `wanted`, polled for at most `seconds`.
async function settled(id, seconds = 60) {
  for (const until = Date.now() + seconds * 1000; Date.now() < until; await sleep(100)) {
    const video = (await api("GET", `videos/${id}`)).json;
    if (["completed", "failed", "canceled"].includes(video.status)) return video;
  }
  assert.fail(`video ${id} did not settle within ${seconds} s`);
}

const videoSubmits = () => records("requests.jsonl").filter((r) => r.path === "/sdcpp/v1/vid_gen").length;

videoTest("POST videos makes a clip ffprobe reads, through a job on sd-server", async () => {
  setFaults([]);
  const video = await settled(await startVideo());
  assert.equal(video.status, "completed", JSON.stringify(video));
  const clip = await api("GET", `videos/${video.id}/content`);
  assert.equal(clip.status, 200);
  const file = path.join(dir, "clip.webm");
  fs.writeFileSync(file, clip.bytes);
  const probe = spawnSync("/usr/bin/ffprobe", ["-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "csv=p=0", file], { encoding: "utf8" });
  assert.equal(probe.stdout, "video,64,48\n", probe.stderr);
  const sent = records("requests.jsonl").filter((r) => r.path === "/sdcpp/v1/vid_gen").at(-1).json;
  assert.deepEqual(sent, { fps: 8, height: 48, prompt: "waves", sample_params: { guidance: { txt_cfg: 7 }, sample_steps: 20 }, video_frames: 9, width: 64 });
});

videoTest("a cancelled video cancels the child's job and leaves no clip", async () => {
  setFaults([{ service: "sd-server", path: "/sdcpp/v1/vid_gen", job_seconds: 60 }]);
  const polls = () => records("requests.jsonl").filter((r) => /^\/sdcpp\/v1\/jobs\/job-\d+$/.test(r.path)).length;
  const before = polls();
  const id = await startVideo();
  // Once the child's job is polled, the server holds its id: a cancel during the submit stops the child instead.
  for (let i = 0; i < 600 && polls() === before; ++i) await sleep(50);
  assert.equal((await api("POST", `videos/${id}/cancel`)).status, 200);
  const video = await settled(id, 20);
  assert.equal(video.status, "canceled", JSON.stringify(video));
  assert.match(records("requests.jsonl").at(-1).path, /^\/sdcpp\/v1\/jobs\/job-\d+\/cancel$/);
  assert.equal((await api("GET", `videos/${id}/content`)).status, 409); // no clip to give
  const clips = fs.readdirSync(path.join(server.dir, "cache", "videos"));
  assert.equal(clips.length, 1, clips.join(", ")); // the first test's clip alone
});

videoTest("a video whose clip a full or read-only disk cannot hold fails saying so, and leaves no part of it", async (t) => {
  if (!namespace.launcher) return t.skip(namespace.why);
  setFaults([]);
  const videos = path.join(server.dir, "cache", "videos");
  fs.mkdirSync(videos, { recursive: true });
  const before = fs.readdirSync(videos);
  for (const c of [{ options: "size=4096", fill: true, why: "No space left on device" }, { options: "ro", fill: false, why: "Read-only file system" }]) {
    namespace.mount(videos, c.options);
    try {
      if (c.fill) {
        const filler = namespace.seen(path.join(videos, "filler"));
        try {
          for (;;) fs.appendFileSync(filler, Buffer.alloc(1024));
        } catch (error) {
          assert.equal(error.code, "ENOSPC");
        }
      }
      const video = await settled(await startVideo());
      assert.equal(video.status, "failed", JSON.stringify(video));
      assert.equal(video.error, `could not write the video to ${videos}: ${c.why}`);
      assert.deepEqual(fs.readdirSync(namespace.seen(videos)), c.fill ? ["filler"] : []);
    } finally {
      namespace.unmount(videos);
    }
  }
  assert.deepEqual(fs.readdirSync(videos), before);
});

// Two requests on one kept-alive connection through curl: the clip with `range`, if any (and `ifRange`),
// then the video's status.
function curlRangeThenStatus(id, range, ifRange) {
  const headers = [path.join(dir, "range-head"), path.join(dir, "status-head")];
  const bodies = [path.join(dir, "range-body"), path.join(dir, "status-body")];
  const url = `${server.baseURL}/v1/videos/${id}`;
  const run = spawnSync("/usr/bin/curl", [
    "-sS", "--http1.1", "--max-time", "10", "-D", headers[0], "-o", bodies[0], ...(range ? ["-H", `Range: ${range}`] : []),
    ...(ifRange ? ["-H", `If-Range: ${ifRange}`] : []), `${url}/content`,
    "--next", "-sS", "--http1.1", "--max-time", "10", "-D", headers[1], "-o", bodies[1], "-w", "%{num_connects}", url,
  ], { encoding: "utf8" });
  const head = (file) => {
    const lines = fs.readFileSync(file, "utf8").split("\r\n");
    const fields = Object.fromEntries(lines.slice(1).filter((l) => l.includes(":")).map((l) => {
      const colon = l.indexOf(":");
      return [l.slice(0, colon).toLowerCase(), l.slice(colon + 1).trim()];
    }));
    return { status: Number(lines[0].split(" ")[1]), fields };
  };
  return { run, range: { ...head(headers[0]), body: fs.readFileSync(bodies[0]) }, status: head(headers[1]), statusBody: fs.readFileSync(bodies[1], "utf8") };
}

videoTest("a clip's Range is answered with one satisfiable range, else 416 or the whole clip, on a connection that stays usable", async () => {
  setFaults([]);
  const video = await settled(await startVideo());
  assert.equal(video.status, "completed", JSON.stringify(video));
  const whole = (await api("GET", `videos/${video.id}/content`)).bytes;
  const n = whole.length;
  assert.ok(n > 200, `a clip of ${n} bytes`);
  const cases = [
    { range: "bytes=100-199", status: 206, contentRange: `bytes 100-199/${n}`, bytes: whole.subarray(100, 200) },
    { range: "bytes=-100", status: 206, contentRange: `bytes ${n - 100}-${n - 1}/${n}`, bytes: whole.subarray(n - 100) },
    { range: "bytes=10-99999999999", status: 206, contentRange: `bytes 10-${n - 1}/${n}`, bytes: whole.subarray(10) },
    { range: "bytes=-99999999999", status: 206, contentRange: `bytes 0-${n - 1}/${n}`, bytes: whole },
    { range: "bytes=999999-", status: 416, contentRange: `bytes */${n}` },
    { range: `bytes=${n}-`, status: 416, contentRange: `bytes */${n}` },
    { range: "bytes=-0", status: 416, contentRange: `bytes */${n}` },
    { range: "bytes=0-1,5-9", status: 200, bytes: whole },
    { range: `bytes=${Array(100).fill(`0-${n - 1}`).join(",")}`, status: 200, bytes: whole },
    // A unit in any case is the unit; another unit is ignored (RFC 9110 14).
    { range: "BYTES=100-199", status: 206, contentRange: `bytes 100-199/${n}`, bytes: whole.subarray(100, 200) },
    { range: "pages=1-2", status: 200, bytes: whole },
    // The clip carries no validator, so If-Range never matches: the whole clip (RFC 9110 13.1.5).
    { range: "bytes=100-199", ifRange: '"v1"', status: 200, bytes: whole },
  ];
  for (const c of cases) {
    const { run, range, status, statusBody } = curlRangeThenStatus(video.id, c.range, c.ifRange);
    const label = `${c.range.slice(0, 40)}: ${run.stderr}`;
    assert.equal(run.status, 0, label);
    assert.equal(range.status, c.status, label);
    assert.equal(range.fields["content-range"], c.contentRange, label);
    if (c.bytes) {
      assert.equal(Number(range.fields["content-length"]), c.bytes.length, label);
      assert.ok(range.body.equals(c.bytes), label);
    } else {
      assert.equal(Number(range.fields["content-length"]), range.body.length, label);
    }
    // The second request went on the same connection and was read as its own answer.
    assert.equal(run.stdout, "0", label);
    assert.equal(status.status, 200, label);
    assert.equal(JSON.parse(statusBody).status, "completed", label);
  }
});

videoTest("a clip emptied on disk is answered as no bytes, whole or in part, on a connection that stays usable", async () => {
  setFaults([]);
  const video = await settled(await startVideo());
  assert.equal(video.status, "completed", JSON.stringify(video));
  const job = (await api("GET", `jobs/${video.id}`)).json;
  fs.truncateSync(path.join(server.dir, "cache", "videos", job.steps[0].output.clip_file), 0);
  const cases = [
    { status: 200 },
    { range: "bytes=0-", status: 416, contentRange: "bytes */0" },
  ];
  for (const c of cases) {
    const { run, range, status, statusBody } = curlRangeThenStatus(video.id, c.range);
    const label = `${c.range ?? "no range"}: ${run.stderr}`;
    assert.equal(run.status, 0, label);
    assert.equal(range.status, c.status, label);
    assert.equal(range.fields["content-range"], c.contentRange, label);
    if (c.status === 200) assert.equal(range.fields["content-length"], "0", label);
    assert.equal(Number(range.fields["content-length"]), range.body.length, label);
    assert.equal(run.stdout, "0", label);
    assert.equal(status.status, 200, label);
    assert.equal(JSON.parse(statusBody).status, "completed", label);
  }
});

videoTest("a job the backend fails is a failed video naming the backend's error", async () => {
  setFaults([{ service: "sd-server", path: "/sdcpp/v1/vid_gen", job_error: "out of memory" }]);
  const video = await settled(await startVideo());
  assert.equal(video.status, "failed", JSON.stringify(video));
  assert.match(video.error, /sd-server error: "out of memory"/);
});

videoTest("a job whose state reads time out fails, and its child is stopped rather than left generating", async () => {
  // Every state read takes longer than the 5 s it is given: the fifth failed read gives up.
  setFaults([{ service: "sd-server", path_prefix: "/sdcpp/v1/jobs/", delay: 6 }]);
  const sdServers = () => server.children().filter((child) => child.argv.includes("sd-server")).length;
  const before = videoSubmits();
  const started = Date.now();
  const id = await startVideo();
  for (let i = 0; i < 600 && videoSubmits() === before; ++i) await sleep(50);
  const running = sdServers();
  const video = await settled(id, 90);
  assert.equal(video.status, "failed", JSON.stringify(video));
  assert.ok(Date.now() - started >= 25000, `failed after ${Date.now() - started} ms`);
  assert.equal(sdServers(), running - 1, "the video model's sd-server was stopped");
  setFaults([]);
});

test("the official client's videos.create, a form, is refused as a form on a route that reads JSON", async () => {
  await assert.rejects(client.videos.create({ model: "user.movie", prompt: "waves" }), (error) => {
    assert.equal(error.status, 400, String(error));
    assert.equal(error.error?.message, "Request body must be a JSON object, not a multipart/form-data form");
    return true;
  });
  const empty = await fetch(`${server.baseURL}/v1/videos`, { method: "POST" });
  assert.equal(empty.status, 400);
  assert.equal((await empty.json()).error.message, "Request body is required but was empty");
});

videoTest("a clip the backend's result does not decode to, or decodes to no bytes, is a failed video saying so, not an empty clip", async () => {
  const cases = [
    { b64: "!!!!", error: /the backend's result could not be decoded/ },
    { b64: "", error: /the backend's result holds an empty clip/ },
  ];
  for (const c of cases) {
    setFaults([{ service: "sd-server", path_prefix: "/sdcpp/v1/jobs/", status: 200, body: { status: "completed", result: { b64_json: c.b64 } } }]);
    const video = await settled(await startVideo());
    setFaults([]);
    assert.equal(video.status, "failed", `${c.b64}: ${JSON.stringify(video)}`);
    assert.match(video.error, c.error);
    assert.equal((await api("GET", `videos/${video.id}/content`)).status, 409, c.b64);
  }
});
