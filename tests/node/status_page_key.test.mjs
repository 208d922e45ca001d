// The status page of a server with an API key, in headless Chromium (Debian's
// chromium) driven over its DevTools protocol with the ws client: the page
// opens without the key and shows no model; a wrong key given in its form is
// refused; the right one shows the models, and again after a reload of the tab;
// so does a key of characters beyond Latin-1, which a header cannot carry as they are;
// behind nginx under a path prefix, the page's links and its form stay under it.
// Exits 77 (skipped under ctest) when a tool, the packages or chromium are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { requireTools, startNimbarid, importClient, ownChild, skip, sleep, freePort, CHAT_MODEL } from "./harness.mjs";

const { default: WebSocket } = await importClient("ws");
requireTools();
const found = spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" });
if (found.status !== 0) skip("chromium is not installed (scripts/install-deps.sh)");
const CHROMIUM = found.stdout.trim();

const KEY = "status-page-key";
let server;
let browser;

// The address Chromium's DevTools protocol listens on, from its standard error.
function devtoolsAddress(child) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`chromium opened no DevTools port: ${text}`)), 30000);
    child.stderr.on("data", (chunk) => {
      text += chunk;
      const address = /DevTools listening on (ws:\/\/\S+)/.exec(text);
      if (address) {
        clearTimeout(timer);
        resolve(address[1]);
      }
    });
    child.once("exit", (code) => reject(new Error(`chromium exited with ${code}: ${text}`)));
  });
}

// One headless Chromium and a DevTools session on its page.
async function startBrowser() {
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
    "--remote-debugging-address=127.0.0.1",
    "--remote-debugging-port=0",
    "about:blank",
  ];
  if (process.getuid?.() === 0) args.unshift("--no-sandbox");
  // In a process group of its own, so that its helper processes end with it.
  const child = ownChild(spawn(CHROMIUM, args, { stdio: ["ignore", "ignore", "pipe"], detached: true }), { group: true });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const stop = async () => {
    // Asked to end, Chromium ends its helpers and lets go of its profile; killed after 10 s.
    child.kill("SIGTERM");
    const timer = setTimeout(() => process.kill(-child.pid, "SIGKILL"), 10000);
    await exited;
    clearTimeout(timer);
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // The whole group has ended.
    }
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };
  try {
    const { port } = new URL(await devtoolsAddress(child));
    const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    const socket = new WebSocket(targets.find((target) => target.type === "page").webSocketDebuggerUrl);
    await new Promise((resolve, reject) => {
      socket.once("open", resolve);
      socket.once("error", reject);
    });
    let last = 0;
    const waiting = new Map();
    socket.on("message", (data) => {
      const message = JSON.parse(data);
      const call = waiting.get(message.id);
      if (!call) return;
      waiting.delete(message.id);
      if (message.error) call.reject(new Error(JSON.stringify(message.error)));
      else call.resolve(message.result);
    });
    const send = (method, params = {}) =>
      new Promise((resolve, reject) => {
        const id = ++last;
        waiting.set(id, { resolve, reject });
        socket.send(JSON.stringify({ id, method, params }));
      });
    return {
      send,
      // The value of an expression in the page, a promise's once it settles.
      async evaluate(expression) {
        const answer = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
        if (answer.exceptionDetails) throw new Error(JSON.stringify(answer.exceptionDetails));
        return answer.result.value;
      },
      // Polls the expression until it is truthy; throws after 30 s.
      async until(what, expression) {
        const deadline = Date.now() + 30000;
        for (;;) {
          const value = await this.evaluate(expression).catch(() => undefined);
          if (value) return value;
          if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
          await sleep(50);
        }
      },
      async stop() {
        socket.close();
        await stop();
      },
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

const ROWS = `[...document.querySelectorAll("#models tbody tr")].map((row) => [...row.cells].map((cell) => cell.textContent))`;
const submit = (key) => `(() => {
  const form = document.getElementById("api-key-form");
  form.elements.key.value = ${JSON.stringify(key)};
  form.requestSubmit();
  return true;
})()`;

before(async () => {
  server = await startNimbarid({ env: { NIMBARI_API_KEY: KEY } });
  browser = await startBrowser();
});

after(async () => {
  try {
    await browser?.stop();
  } finally {
    await server?.stop();
  }
});

test("the page opens without the key, refuses a wrong one and shows the models with the right one", async () => {
  await browser.send("Page.navigate", { url: `${server.baseURL}/` });
  await browser.until("the key form", `document.readyState === "complete" && !!document.getElementById("api-key-form")`);
  assert.deepEqual(await browser.evaluate(ROWS), []);
  assert.equal(await browser.evaluate(`Object.keys(window.SERVER_MODELS).length`), 0);
  assert.equal(await browser.evaluate(`document.getElementById("no-models").hidden`), true);

  await browser.evaluate(submit("wrong-key"));
  await browser.until("the refusal", `document.querySelector("#api-key-form .note").textContent === "The key was refused."`);
  assert.deepEqual(await browser.evaluate(ROWS), []);

  await browser.evaluate(submit(KEY));
  const rows = await browser.until("the models", `(() => { const rows = ${ROWS}; return rows.length > 0 && rows; })()`);
  const chat = rows.find((cells) => cells[0] === CHAT_MODEL);
  assert.deepEqual(chat, [CHAT_MODEL, "llamacpp", "yes", "no"], JSON.stringify(rows));
  assert.equal(await browser.evaluate(`!!document.getElementById("api-key-form")`), false);

  // The tab keeps the key for its reloads, as the page reloads itself while something downloads.
  await browser.send("Page.reload");
  const again = await browser.until("the models after the reload", `(() => { const rows = ${ROWS}; return rows.length > 0 && rows; })()`);
  assert.ok(again.some((cells) => cells[0] === CHAT_MODEL), JSON.stringify(again));
});

test("a key of characters beyond Latin-1 given in the form shows the models", async () => {
  const key = "schlüssel-ключ-鍵-🔑";
  const keyed = await startNimbarid({ env: { NIMBARI_API_KEY: key } });
  try {
    await browser.send("Page.navigate", { url: `${keyed.baseURL}/` });
    await browser.until("the key form", `document.readyState === "complete" && !!document.getElementById("api-key-form")`);
    await browser.evaluate(submit("schlüssel-wrong"));
    await browser.until("the refusal", `document.querySelector("#api-key-form .note").textContent === "The key was refused."`);
    await browser.evaluate(submit(key));
    const rows = await browser.until("the models", `(() => { const rows = ${ROWS}; return rows.length > 0 && rows; })()`);
    assert.ok(rows.some((cells) => cells[0] === CHAT_MODEL), JSON.stringify(rows));
    await browser.send("Page.reload");
    const again = await browser.until("the models after the reload", `(() => { const rows = ${ROWS}; return rows.length > 0 && rows; })()`);
    assert.ok(again.some((cells) => cells[0] === CHAT_MODEL), JSON.stringify(again));
  } finally {
    await keyed.stop();
  }
});

// nginx (scripts/install-deps.sh installs it) in front of `port` under the prefix /nb/ alone, as a
// proxy that serves several services on one port does; every file in `dir`. Null without nginx.
async function startPrefixProxy(dir, port) {
  const binary = ["/usr/sbin/nginx", "/usr/bin/nginx"].find((file) => fs.existsSync(file));
  if (!binary) return null;
  const front = await freePort();
  const temp = ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"].map((name) => `${name}_temp_path ${dir}/${name};`);
  fs.writeFileSync(
    path.join(dir, "nginx.conf"),
    `daemon off;
master_process off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  ${temp.join("\n  ")}
  server {
    listen 127.0.0.1:${front};
    location /nb/ { proxy_pass http://127.0.0.1:${port}/; }
  }
}
`,
  );
  const child = ownChild(spawn(binary, ["-p", dir, "-c", path.join(dir, "nginx.conf"), "-e", path.join(dir, "error.log")]));
  const base = `http://127.0.0.1:${front}/nb/`;
  for (const deadline = Date.now() + 10000; Date.now() < deadline; await sleep(50)) {
    if (child.exitCode !== null) throw new Error(`nginx exited: ${fs.readFileSync(path.join(dir, "error.log"), "utf8")}`);
    if (await fetch(`${base}live`).then((answer) => answer.ok, () => false)) return { base, child };
  }
  throw new Error("nginx did not answer within 10 s");
}

test("behind a proxy under a path prefix the page's links and its key form stay under the prefix", async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-nginx-"));
  const { port } = new URL(server.baseURL);
  const proxy = await startPrefixProxy(dir, port);
  if (!proxy) {
    fs.rmSync(dir, { recursive: true, force: true });
    t.skip("nginx is not installed (scripts/install-deps.sh installs it)");
    return;
  }
  try {
    await browser.send("Page.navigate", { url: proxy.base });
    await browser.until("the key form", `document.readyState === "complete" && !!document.getElementById("api-key-form")`);
    const links = `(async () => {
      const sheet = document.querySelector('link[rel="stylesheet"]').href;
      const docs = document.querySelector('a[href*="docs"]').href;
      return { sheet, docs, base: document.getElementById("base-url").textContent,
               status: (await fetch(sheet)).status, styled: document.styleSheets[0]?.cssRules.length > 0 };
    })()`;
    assert.deepEqual(await browser.evaluate(links), {
      sheet: `${proxy.base}static/status.css`,
      docs: `${proxy.base}v1/docs`,
      base: `${proxy.base}v1`,
      status: 200,
      styled: true,
    });
    await browser.evaluate(submit(KEY));
    const rows = await browser.until("the models", `(() => { const rows = ${ROWS}; return rows.length > 0 && rows; })()`);
    assert.ok(rows.some((cells) => cells[0] === CHAT_MODEL), JSON.stringify(rows));
    assert.equal((await browser.evaluate(links)).base, `${proxy.base}v1`);
  } finally {
    proxy.child.kill("SIGKILL");
    await new Promise((resolve) => (proxy.child.exitCode !== null ? resolve() : proxy.child.once("exit", resolve)));
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
