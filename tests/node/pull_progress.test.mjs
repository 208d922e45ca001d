// What a pull shows as it runs, against the real nimbarid and the loopback
// hub: the official Ollama client's progress lines (each file under its own
// name with its own size, never going back, and no byte of a hub's error page
// counted as the file's), and the status page in headless
// Chromium (Debian's chromium) showing a loaded model as downloaded and
// loaded and a pull in progress.
// Exits 77 (skipped under ctest) when a tool, the packages or chromium are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { requireTools, startNimbarid, tinyChatModelBytes, importClient, sleep, CHAT_MODEL } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";

const { Ollama } = await importClient("ollama");

requireTools();

const COMMIT = "6666666666666666666666666666666666666666";
let hub;
let server;
let sizes;

before(async () => {
  const model = tinyChatModelBytes();
  const projector = model.subarray(0, 5 * 1024 * 1024 + 123);
  sizes = { "tiny-Q4_0.gguf": model.length, "mmproj-tiny.gguf": projector.length };
  hub = await startModelHub();
  for (const repo of ["org/tiny-GGUF", "org/slow-GGUF", "org/broken-GGUF"]) {
    hub.writeFile(repo, COMMIT, "tiny-Q4_0.gguf", model);
    hub.writeFile(repo, COMMIT, "mmproj-tiny.gguf", projector);
    hub.writeFacts(repo, { refs: { main: COMMIT } });
  }
  const entry = (repo) => ({
    checkpoint: `${repo}:Q4_0`,
    mmproj: "mmproj-tiny.gguf",
    recipe: "llamacpp",
    labels: ["chat", "vision"],
  });
  server = await startNimbarid({
    env: hub.env,
    // The hub holds no org/missing-GGUF: its pull fails.
    userModels: {
      Tiny: entry("org/tiny-GGUF"),
      Slow: entry("org/slow-GGUF"),
      Missing: entry("org/missing-GGUF"),
      Broken: entry("org/broken-GGUF"),
    },
  });
});

after(async () => {
  await server?.stop();
  await hub?.stop();
});

test("a streamed pull reports each file under its own name and size, never going back", async () => {
  // Downloads are redirected to another origin, as the real hub's are.
  await hub.addFault({ route: "hf.resolve", redirect: "other-host" });
  const ollama = new Ollama({ host: server.baseURL });
  const parts = [];
  for await (const part of await ollama.pull({ model: "user.Tiny", stream: true })) parts.push(part);
  await hub.clearFaults();
  assert.equal(parts.at(-1).status, "success", JSON.stringify(parts.at(-1)));
  assert.equal(parts.filter((p) => p.status === "success").length, 1);

  const seen = new Map();
  for (const part of parts.filter((p) => p.status.startsWith("downloading"))) {
    const file = part.status.slice("downloading ".length);
    assert.ok(file in sizes, `unknown file in ${JSON.stringify(part)}`);
    assert.equal(part.total, sizes[file], JSON.stringify(part));
    assert.ok(part.completed <= part.total, JSON.stringify(part));
    assert.ok(part.completed >= (seen.get(file) ?? 0), `went back: ${JSON.stringify(part)}`);
    seen.set(file, part.completed);
  }
  assert.deepEqual([...seen.keys()].sort(), Object.keys(sizes).sort());
  for (const [file, completed] of seen) assert.equal(completed, sizes[file], file);
  // Each file's lines come together: one file finishes before the next one starts.
  const order = parts.filter((p) => p.status.startsWith("downloading")).map((p) => p.status);
  assert.equal(order.filter((s, i) => i === 0 || s !== order[i - 1]).length, 2, order.join(", "));
});

// The pulls whose second file the hub answers with an error page: [door, path, body, the stream's
// messages, its progress as { file, bytes, total } in order, the error it ends with].
const FAILED_FILE_PULLS = [
  ["an Ollama pull", "/api/pull", { model: "user.Broken" },
    (text) => text.trim().split("\n").map((line) => JSON.parse(line)),
    (lines) => lines.filter((l) => l.status?.startsWith("downloading "))
      .map((l) => ({ file: l.status.slice("downloading ".length), bytes: l.completed, total: l.total })),
    (lines) => lines.at(-1).error],
  ["an event stream", "/v1/pull", { model_name: "user.Broken", stream: true },
    (text) => text.trim().split("\n\n").map((event) => ({
      event: event.match(/^event: (.*)$/m)?.[1], data: JSON.parse(event.match(/^data: (.*)$/m)?.[1] ?? "null") })),
    (events) => events.filter((e) => e.event === "progress" && e.data.file)
      .map((e) => ({ file: e.data.file, bytes: e.data.bytes_previously_downloaded + e.data.bytes_downloaded,
        total: e.data.bytes_total })),
    (events) => events.at(-1).event === "error" && events.at(-1).data.error],
];

test("a file the hub answers with an error page shows none of the page's bytes as its own", async () => {
  // The error body is 43 bytes; the pull counted them as the file's, 43 of 43.
  await hub.addFault({ route: "hf.resolve", repo: "org/broken-GGUF", path: "mmproj-tiny.gguf", status: 404 });
  try {
    for (const [door, route, body, parse, progressOf, errorOf] of FAILED_FILE_PULLS) {
      const response = await fetch(`${server.baseURL}${route}`, { method: "POST", body: JSON.stringify(body) });
      assert.equal(response.status, 200, door);
      const text = await response.text();
      const messages = parse(text);
      assert.match(String(errorOf(messages)), /404/, `${door}: ${text.slice(-400)}`);
      const failed = progressOf(messages).filter((p) => p.file === "mmproj-tiny.gguf");
      assert.ok(failed.length > 0, `${door}: ${text}`);
      for (const report of failed) {
        assert.equal(report.bytes, 0, `${door}: ${JSON.stringify(report)}`);
        assert.ok(report.total === 0 || report.total === sizes["mmproj-tiny.gguf"], `${door}: ${JSON.stringify(report)}`);
      }
    }
  } finally {
    await hub.clearFaults();
  }
});

function chromiumPath() {
  const found = spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" });
  return found.status === 0 ? found.stdout.trim() : null;
}

// The page's DOM after its scripts ran, from a fresh headless Chromium.
async function renderedPage(url) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-chromium-"));
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--user-data-dir=${profile}`,
    "--virtual-time-budget=2000",
    "--dump-dom",
    url,
  ];
  if (process.getuid?.() === 0) args.unshift("--no-sandbox");
  try {
    const child = spawn(chromiumPath(), args, { stdio: ["ignore", "pipe", "ignore"] });
    let dom = "";
    child.stdout.on("data", (chunk) => (dom += chunk));
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    const code = await new Promise((resolve) => child.once("exit", resolve));
    clearTimeout(timer);
    assert.equal(code, 0, "chromium failed");
    return dom;
  } finally {
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// The text of each cell of the row whose first cell is `name`.
function rowOf(dom, name) {
  for (const row of dom.matchAll(/<tr[^>]*>(.*?)<\/tr>/gs)) {
    const cells = [...row[1].matchAll(/<td[^>]*>(.*?)<\/td>/gs)].map((cell) => cell[1].replace(/<[^>]+>/g, "").trim());
    if (cells[0] === name) return cells;
  }
  return null;
}

test("the status page shows what is downloaded, what is loaded, a pull in progress and a failed one", async (t) => {
  if (!chromiumPath()) return t.skip("chromium is not installed (scripts/install-deps.sh)");
  const loaded = await fetch(`${server.baseURL}/api/generate`, {
    method: "POST",
    body: JSON.stringify({ model: CHAT_MODEL, prompt: "Hi", stream: false, options: { num_predict: 1 } }),
  });
  assert.equal(loaded.status, 200, await loaded.text());
  // A server-owned pull that waits at the hub for its first file, for far longer than the
  // page takes to render on a loaded machine; the server's stop ends it.
  await hub.addFault({ route: "hf.resolve", repo: "org/slow-GGUF", delay_ms: 120000, times: 1 });
  const started = await fetch(`${server.baseURL}/v1/pull`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ model_name: "user.Slow", stream: true, subscribe: false }),
  });
  assert.equal(started.status, 200);
  await started.body?.cancel();
  const failing = await fetch(`${server.baseURL}/v1/pull`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ model_name: "user.Missing", stream: true, subscribe: false }),
  });
  assert.equal(failing.status, 200);
  await failing.body?.cancel();
  for (let waited = 0; waited < 30000; waited += 100) {
    const jobs = await (await fetch(`${server.baseURL}/v1/downloads`)).json();
    const list = Array.isArray(jobs) ? jobs : (jobs.downloads ?? jobs.data ?? []);
    if (list.some((job) => job.id === "model:user.Missing" && job.status === "error" && !job.running)) break;
    await sleep(100);
  }
  await sleep(500);

  const dom = await renderedPage(`${server.baseURL}/`);
  const header = [...dom.matchAll(/<th[^>]*>(.*?)<\/th>/gs)].map((cell) => cell[1]);
  const column = (name) => header.indexOf(name);
  assert.ok(column("Downloaded") > 0 && column("Loaded") > 0, header.join(", "));
  const chat = rowOf(dom, CHAT_MODEL);
  assert.ok(chat, dom);
  assert.equal(chat[column("Downloaded")], "yes");
  assert.equal(chat[column("Loaded")], "yes");
  const catalog = rowOf(dom, "Qwen3-0.6B-GGUF");
  assert.equal(catalog?.[column("Downloaded")], "no");
  assert.equal(catalog?.[column("Loaded")], "no");
  const pulls = dom.match(/<section[^>]*id="downloads"[^>]*>(.*?)<\/section>/s);
  assert.ok(pulls, dom);
  assert.match(pulls[1], /user\.Slow/);
  assert.match(pulls[1], /<li[^>]*>user\.Missing: failed: [^<]*not found/);
});
