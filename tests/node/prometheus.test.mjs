// The Prometheus page against the real nimbarid with two real llama-server
// children (a chat and an embedding model): promtool accepts the page, and a
// real Prometheus server (Debian's prometheus) on its own loopback port, with
// its own storage directory, scrapes nimbarid, sees the target up and answers
// queries for the server's series and for each child's own metrics under the
// server's names, labelled with their model.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { startNimbarid, requireTools, freePort, ownChild, skip, sleep, promtoolProblems, CHAT_MODEL, EMBED_MODEL } from "./harness.mjs";

function have(tool) {
  return spawnSync(tool, ["--version"], { encoding: "utf8" }).error?.code !== "ENOENT";
}

let server;
let prometheus;

// A Prometheus server scraping `target` (host:port) every second, on a free
// loopback port, keeping its data in a directory of its own.
async function startPrometheus(target) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-prometheus-"));
  const config = path.join(dir, "prometheus.yml");
  fs.writeFileSync(
    config,
    [
      "global:",
      "  scrape_interval: 1s",
      "  scrape_timeout: 1s",
      "scrape_configs:",
      "  - job_name: nimbarid",
      "    metrics_path: /metrics",
      "    static_configs:",
      `      - targets: ["${target}"]`,
      "",
    ].join("\n"),
  );
  const port = await freePort();
  const log = path.join(dir, "prometheus.log");
  const out = fs.openSync(log, "a");
  const args = [
    `--config.file=${config}`,
    `--storage.tsdb.path=${path.join(dir, "data")}`,
    `--web.listen-address=127.0.0.1:${port}`,
  ];
  const child = ownChild(spawn("prometheus", args, { cwd: dir, stdio: ["ignore", out, out] }));
  fs.closeSync(out);
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    log: () => fs.readFileSync(log, "utf8"),
    async api(pathAndQuery) {
      const response = await fetch(`${base}${pathAndQuery}`);
      const body = await response.json();
      assert.equal(body.status, "success", JSON.stringify(body));
      return body.data;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Calls `probe` until it returns something truthy, or fails after `ms`.
async function eventually(what, ms, probe) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error; // Not up yet.
    }
    await sleep(250);
  }
  throw new Error(`${what} within ${ms} ms; last: ${last?.stack ?? JSON.stringify(last)}\n${prometheus?.log()}`);
}

before(async () => {
  requireTools();
  if (!have("prometheus") || !have("promtool")) skip("prometheus or promtool is not installed (Debian package prometheus)");
  server = await startNimbarid();
});

after(async () => {
  await prometheus?.stop();
  await server?.stop();
});

async function post(pathname, body) {
  const response = await fetch(`${server.baseURL}${pathname}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  assert.equal(response.status, 200, text);
  return JSON.parse(text);
}

test("a real Prometheus scrapes nimbarid and queries its series and both children's own metrics", async () => {
  await post("/v1/load", { model_name: CHAT_MODEL, ctx_size: 512 });
  await post("/v1/load", { model_name: EMBED_MODEL });
  const loaded = (await (await fetch(`${server.baseURL}/v1/health`)).json()).all_models_loaded.map((m) => m.model_name);
  assert.equal(loaded.length, 2, JSON.stringify(loaded));
  assert.equal(server.children().filter((child) => child.port > 0).length, 2, "two llama-server children");
  await post("/v1/chat/completions", { model: CHAT_MODEL, messages: [{ role: "user", content: "Hi" }], max_tokens: 3 });
  await post("/v1/embeddings", { model: EMBED_MODEL, input: "hello" });

  const page = await (await fetch(`${server.baseURL}/metrics`)).text();
  // promtool parses the page; of its naming lint, only what the page's own names cause is let through.
  assert.deepEqual(promtoolProblems(page), [], page);
  assert.match(page, /^nimbari_memory_used_gb \d+(\.\d+)?$/m);
  for (const model of loaded) {
    assert.match(page, new RegExp(`^nimbari_llamacpp_\\w+\\{[^}]*model_name="${model}"[^}]*\\} \\S+$`, "m"), page);
  }

  prometheus = await startPrometheus(new URL(server.baseURL).host);
  const target = await eventually("the nimbarid target is not up", 60000, async () => {
    const { activeTargets } = await prometheus.api("/api/v1/targets");
    return activeTargets.find((t) => t.labels.job === "nimbarid" && t.health === "up");
  });
  assert.equal(target.lastError, "");

  const query = (expr) => prometheus.api(`/api/v1/query?query=${encodeURIComponent(expr)}`);
  const up = await eventually("no nimbari_server_up sample", 30000, async () => (await query("nimbari_server_up")).result);
  assert.equal(up.length, 1);
  assert.equal(up[0].value[1], "1");
  const models = await query("nimbari_model_loaded == 1");
  assert.deepEqual(models.result.map((s) => s.metric.model_name).sort(), [...loaded].sort());
  const requests = await query("nimbari_requests_total");
  assert.ok(Number(requests.result[0].value[1]) >= 1, JSON.stringify(requests));

  // The children's own metrics, one series per child for a family both publish.
  const own = await query('{__name__=~"nimbari_llamacpp_.+"}');
  const byModel = new Map();
  for (const series of own.result) {
    assert.equal(series.metric.recipe, "llamacpp", JSON.stringify(series.metric));
    assert.ok(series.metric.__name__.startsWith("nimbari_llamacpp_"));
    byModel.set(series.metric.model_name, (byModel.get(series.metric.model_name) ?? 0) + 1);
  }
  assert.deepEqual([...byModel.keys()].sort(), [...loaded].sort(), JSON.stringify(own.result.map((s) => s.metric)));
  const processed = await query("nimbari_llamacpp_prompt_tokens_total");
  assert.equal(processed.result.length, 2, JSON.stringify(processed.result));
});
