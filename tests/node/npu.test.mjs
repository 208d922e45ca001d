// The NPU backends through the official OpenAI client against the real nimbarid. This
// machine has no NPU, so one nimbarid runs as it is and refuses the NPU models saying so,
// and one runs in a mount namespace whose PCI devices include a Corvane NPU (npu_tools.mjs),
// with the rvb tool's stand-in as its rvb program and the talvorai-server stand-in (the
// real llama-server on the tiny model) as its TalvorAI program: an rvb model is listed
// under its catalog name, pulled with progress, cancelled, pulled again, loaded and chatting;
// a TalvorAI model pulled from the loopback hub chats plainly and streamed with real
// tokens; and a SystemOne decision model scores labels through POST /v1/classify.
// Exits 77 (skipped under ctest) when a tool, the packages or mount namespaces are missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { startNimbarid, importClient, requireTools, tinyChatModelBytes, sleep, skip, processRuns } from "./harness.mjs";
import { startModelHub } from "./model_hub.mjs";
import { rvbTool, npuLauncher, TALVORAI_SERVER } from "./npu_tools.mjs";

const { default: OpenAI } = await importClient("openai");

const COMMIT = "7777777777777777777777777777777777777777";
const STORE = [
  { name: "llama3.2:1b", installed: false, footprint: 1.3, label: ["tools"], version: "2", url: "https://hub/org/Llama-3.2-1B-NPU" },
  { name: "gate:d3", installed: true, label: ["decision"] },
];

let scratch;
let rvb;
let plainRvb;
let hub;
let plain;
let npu;
let client;

before(async () => {
  requireTools();
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-npu-"));
  const launcher = npuLauncher(scratch);
  if (!launcher.argv) skip(launcher.why);
  rvb = rvbTool(scratch);
  rvb.setModels(STORE);
  rvb.setControl({ pull_delay: 0.05, config: { max_position_embeddings: 8192 } });
  // The nimbarid without an NPU gets a tool of its own, so its calls are told apart.
  plainRvb = rvbTool(path.join(scratch, "plain"));
  plainRvb.setModels(STORE);

  hub = await startModelHub();
  hub.writeFile("org/TinyTalvor", COMMIT, "onnx/genai_config.json", Buffer.from('{"model": {"type": "llama"}}'));
  hub.writeFile("org/TinyTalvor", COMMIT, "onnx/tiny.gguf", tinyChatModelBytes());
  hub.writeFacts("org/TinyTalvor", { refs: { main: COMMIT } });

  const env = {
    ...hub.env,
    NIMBARI_RVB_NPU_BIN: rvb.program,
    NIMBARI_TALVORAI_NPU_BIN: TALVORAI_SERVER,
    RVB_MODEL_PATH: path.join(scratch, "rvb-store"),
  };
  const userModels = { TinyTalvor: { checkpoint: "org/TinyTalvor", recipe: "talvorai-llm", labels: ["chat"] } };
  plain = await startNimbarid({ env: { ...env, NIMBARI_RVB_NPU_BIN: plainRvb.program }, userModels });
  npu = await startNimbarid({ env, userModels, launcher: launcher.argv });
  client = new OpenAI({ baseURL: `${npu.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 120000 });
});

after(async () => {
  await npu?.stop();
  await plain?.stop();
  await hub?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const post = (server, route, body) =>
  fetch(`${server.baseURL}${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });

// The server-sent events of a streamed pull, until the stream ends or `stop` says so.
async function pullEvents(server, body, stop = () => false) {
  const controller = new AbortController();
  const response = await fetch(`${server.baseURL}/v1/pull`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ ...body, stream: true }),
    signal: controller.signal,
  });
  const events = [];
  const decoder = new TextDecoder();
  let text = "";
  try {
    for await (const chunk of response.body) {
      text += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = text.indexOf("\n\n")) >= 0) {
        const block = text.slice(0, end);
        text = text.slice(end + 2);
        const event = /^event: (.*)$/m.exec(block)?.[1] ?? "message";
        const data = /^data: (.*)$/m.exec(block)?.[1];
        events.push({ event, data: data ? JSON.parse(data) : null });
        if (stop(events)) {
          controller.abort();
          return events;
        }
      }
    }
  } catch (error) {
    if (error.name !== "AbortError") throw error;
  }
  return events;
}

test("without an NPU the rvb and TalvorAI models are not offered and a request says why", async () => {
  const names = (await (await fetch(`${plain.baseURL}/v1/models?show_all=true`)).json()).data.map((m) => m.id);
  assert.ok(!names.some((name) => name.endsWith("-RVB") || name === "user.TinyTalvor"), names.join(", "));
  assert.ok(!plainRvb.calls().some((argv) => argv[0] === "list"), "the tool was asked for its models");
  const info = await (await fetch(`${plain.baseURL}/v1/system-info`)).json();
  assert.equal(info.recipes.rvb.backends.npu.state, "unsupported");

  const refused = await post(plain, "/v1/chat/completions", {
    model: "llama3.2-1b-RVB",
    messages: [{ role: "user", content: "hi" }],
  });
  const body = await refused.json();
  assert.ok(refused.status >= 400, JSON.stringify(body));
  assert.match(JSON.stringify(body), /this machine has no Corvane NPU/);
});

test("an rvb model is listed, pulled with progress after a cancelled pull, loaded and chatting", async () => {
  // Listed as the tool names it; a model not pulled yet shows with show_all.
  const { data } = await (await fetch(`${npu.baseURL}/v1/models?show_all=true`)).json();
  const names = data.map((m) => m.id);
  assert.ok(names.includes("llama3.2-1b-RVB"), names.join(", "));
  assert.ok(names.includes("gate-d3-RVB"), names.join(", "));

  // A pull whose client leaves after the first file starts ends the tool's pull.
  rvb.setControl({ pull_hang: true });
  const cancelled = await pullEvents(npu, { model_name: "llama3.2-1b-RVB" }, (events) =>
    events.some((e) => e.event === "progress" && e.data?.file),
  );
  assert.ok(cancelled.some((e) => e.event === "progress"), JSON.stringify(cancelled));
  const deadline = Date.now() + 20000;
  while (npu.children().some((child) => child.argv.includes("pull")) && Date.now() < deadline) await sleep(100);
  assert.ok(!npu.children().some((child) => child.argv.includes("pull")), "the tool's pull still runs");
  assert.equal(rvb.models()[0].installed, false);

  rvb.setControl({ pull_delay: 0.05, config: { max_position_embeddings: 8192 } });
  const events = await pullEvents(npu, { model_name: "llama3.2-1b-RVB" });
  const progress = events.filter((e) => e.event === "progress").map((e) => e.data);
  assert.ok(progress.some((p) => p.file === "model.q4nx" && p.total_files === 2), JSON.stringify(progress));
  assert.ok(progress.some((p) => p.bytes_total === 10 * 1048576), JSON.stringify(progress));
  assert.equal(events.at(-1).event, "complete", JSON.stringify(events.at(-1)));
  assert.deepEqual(rvb.calls().filter((argv) => argv[0] === "pull").at(-1), ["pull", "llama3.2:1b", "--force"]);
  assert.equal(rvb.models()[0].installed, true);

  const chat = await client.chat.completions.create({
    model: "llama3.2-1b-RVB",
    messages: [{ role: "user", content: "hello npu" }],
  });
  assert.equal(chat.choices[0].message.content, "rvb: hello npu");
  const serve = npu.children().find((child) => child.argv.includes("serve"));
  assert.ok(serve, "no rvb serve child");
  assert.deepEqual(serve.argv.slice(serve.argv.indexOf("serve"), serve.argv.indexOf("serve") + 2), ["serve", "llama3.2:1b"]);
  const chats = rvb.requests().filter((r) => r.path === "/v1/chat/completions");
  assert.equal(chats.at(-1).body.model, "llama3.2:1b");

  const stream = await client.chat.completions.create({
    model: "llama3.2-1b-RVB",
    messages: [{ role: "user", content: "one two" }],
    stream: true,
  });
  let text = "";
  for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
  assert.equal(text, "rvb: one two");

  // A delete unloads the model and removes it from the tool's store, through the tool.
  const deleted = await post(npu, "/v1/delete", { model_name: "llama3.2-1b-RVB" });
  assert.equal(deleted.status, 200, await deleted.text());
  assert.deepEqual(rvb.calls().filter((argv) => argv[0] === "remove").at(-1), ["remove", "llama3.2:1b"]);
  assert.equal(rvb.models()[0].installed, false);
});

test("SystemOne scores labels through POST /v1/classify", async () => {
  const scores = await client.post("/classify", {
    body: { model: "gate-d3-RVB", input: "the invoice is overdue", labels: ["invoice", "spam", "weather"], top_k: 2 },
  });
  const labels = Object.keys(scores.labels);
  assert.equal(labels.length, 2, JSON.stringify(scores));
  assert.equal(labels[0], "invoice", JSON.stringify(scores));
  const decision = rvb.requests().filter((r) => r.path === "/v1/systemone").at(-1).body;
  assert.equal(decision.state, "the invoice is overdue");
  const serve = npu.children().find((child) => child.argv.includes("--decision"));
  assert.ok(serve, "no decision serve child");
});

test("a TalvorAI model from the hub chats plainly and streamed with the child's tokens", async () => {
  const pulled = await post(npu, "/v1/pull", { model_name: "user.TinyTalvor" });
  assert.equal(pulled.status, 200, await pulled.text());

  const chat = await client.chat.completions.create({
    model: "user.TinyTalvor",
    messages: [{ role: "user", content: "hi" }],
    max_tokens: 4,
  });
  assert.ok(chat.usage.completion_tokens > 0, JSON.stringify(chat));
  const child = npu.children().find((c) => c.argv.some((arg) => arg.endsWith("talvorai_server.sh") || arg.includes("llama-server")));
  assert.ok(child, "no talvorai-server child");
  const at = child.argv.indexOf("-m");
  assert.ok(fs.existsSync(path.join(child.argv[at + 1], "tiny.gguf")) || child.argv[at + 1].endsWith("tiny.gguf"),
    child.argv.join(" "));

  const stream = await client.chat.completions.create({
    model: "user.TinyTalvor",
    messages: [{ role: "user", content: "hello" }],
    max_tokens: 4,
    stream: true,
  });
  let chunks = 0;
  for await (const chunk of stream) if (chunk.choices[0]?.delta?.content) chunks += 1;
  assert.ok(chunks > 0);
  assert.ok(processRuns(child.pid));
});
