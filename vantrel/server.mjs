// vantrel-server: one encoder text classifier exported to ONNX, on ONNX
// Runtime's CPU provider, served on 127.0.0.1.
//
//   vantrel-server --model-path DIR --port PORT [--threads N]
//
// DIR holds model.onnx, tokenizer.json and config.json (manifest.json may
// set "labels", "max_length" and "activation"). GET /health answers
// {"status": "ok", "version"} once the model is loaded; POST /classify takes
// {"text", "top_k"?} and answers {"labels": {label: score}, "truncated"}. A
// text longer than the window keeps its first third and its end, joined by
// "...". "labels" are refused: these models have a fixed label set.

import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";

import { loadTokenizer } from "./tokenizer.mjs";

const require = createRequire(import.meta.url);
const VERSION = require("./package.json").version;
const FAMILIES = new Set([
  "bert",
  "distilbert",
  "roberta",
  "xlm-roberta",
  "deberta",
  "deberta-v2",
  "electra",
  "albert",
  "camembert",
]);
// Families whose position table starts past the padding index.
const OFFSET_FAMILIES = new Set(["roberta", "xlm-roberta", "camembert"]);
const MAX_BODY = 1 << 20;

function fail(message) {
  process.stderr.write(`vantrel-server: ${message}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const out = { threads: 1 };
  for (let i = 0; i < argv.length; i += 1) {
    const flag = argv[i];
    const value = argv[i + 1];
    if (flag === "--model-path") out.modelPath = value;
    else if (flag === "--port") out.port = Number(value);
    else if (flag === "--threads") out.threads = Number(value);
    else fail(`unknown argument ${flag}`);
    i += 1;
  }
  if (!out.modelPath) fail("--model-path is required");
  if (!Number.isInteger(out.port) || out.port <= 0 || out.port > 65535) fail("--port needs a port number");
  if (!Number.isInteger(out.threads) || out.threads < 1) fail("--threads needs a positive count");
  return out;
}

function readJson(dir, name, optional = false) {
  const file = path.join(dir, name);
  if (optional && !fs.existsSync(file)) return {};
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (e) {
    fail(`cannot read ${file}: ${e.message}`);
  }
}

function labelNames(config, manifest) {
  if (Array.isArray(manifest.labels)) return manifest.labels.map(String);
  const byId = config.id2label ?? {};
  const count = Object.keys(byId).length || config.num_labels || 0;
  if (!count) fail("config.json names no labels (id2label)");
  return Array.from({ length: count }, (_, i) => String(byId[i] ?? byId[String(i)] ?? `LABEL_${i}`));
}

function windowOf(config, manifest, tokenizer) {
  if (Number.isInteger(manifest.max_length)) return manifest.max_length;
  if (Number.isInteger(tokenizer.maxLength)) return tokenizer.maxLength;
  const positions = config.max_position_embeddings;
  if (Number.isInteger(positions)) return positions - (OFFSET_FAMILIES.has(config.model_type) ? 2 : 0);
  return 512;
}

function scores(logits, activation) {
  if (activation === "sigmoid") return logits.map((x) => 1 / (1 + Math.exp(-x)));
  // A fold, not Math.max(...logits): a spread of that many arguments overflows the stack.
  const top = logits.reduce((a, b) => (b > a ? b : a), -Infinity);
  const exps = logits.map((x) => Math.exp(x - top));
  const sum = exps.reduce((a, b) => a + b, 0);
  return exps.map((x) => x / sum);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const dir = args.modelPath;
  const config = readJson(dir, "config.json");
  const manifest = readJson(dir, "manifest.json", true);
  if (!FAMILIES.has(config.model_type)) fail(`unsupported model_type '${config.model_type}' in config.json`);
  const architectures = config.architectures ?? [];
  if (!architectures.some((a) => String(a).endsWith("ForSequenceClassification")))
    fail(`config.json names no sequence classifier among its architectures (${architectures.join(", ")})`);
  let tokenizer;
  try {
    tokenizer = loadTokenizer(readJson(dir, "tokenizer.json"));
  } catch (e) {
    fail(`tokenizer.json: ${e.message}`);
  }
  const labels = labelNames(config, manifest);
  const window = windowOf(config, manifest, tokenizer);
  const budget = window - tokenizer.specials;
  if (budget < 4) fail(`a window of ${window} tokens leaves no room for text`);
  const activation =
    manifest.activation ?? (config.problem_type === "multi_label_classification" ? "sigmoid" : "softmax");
  const ellipsis = tokenizer.encode("...");

  const ort = require("onnxruntime-node");
  let session;
  try {
    session = await ort.InferenceSession.create(path.join(dir, "model.onnx"), {
      executionProviders: ["cpu"],
      intraOpNumThreads: args.threads,
      interOpNumThreads: 1,
    });
  } catch (e) {
    fail(`cannot load model.onnx: ${e.message}`);
  }
  const needs = new Set(session.inputNames);
  if (!needs.has("input_ids")) fail("model.onnx takes no input_ids");
  // A fixed score count that disagrees with the labels would fail every request.
  const scored = session.outputMetadata?.[0]?.shape?.at(-1);
  if (Number.isInteger(scored) && scored !== labels.length)
    fail(
      `model.onnx scores ${scored} labels, but ${Array.isArray(manifest.labels) ? "manifest" : "config"}.json ` +
        `names ${labels.length}`,
    );

  const classify = async (text, topK) => {
    let ids = tokenizer.encode(text);
    let truncated = false;
    if (ids.length > budget) {
      const room = budget - ellipsis.length;
      const head = Math.floor(room / 3);
      ids = [...ids.slice(0, head), ...ellipsis, ...ids.slice(ids.length - (room - head))];
      truncated = true;
    }
    const full = tokenizer.wrap(ids);
    const dims = [1, full.length];
    const feeds = { input_ids: new ort.Tensor("int64", BigInt64Array.from(full, BigInt), dims) };
    if (needs.has("attention_mask"))
      feeds.attention_mask = new ort.Tensor("int64", new BigInt64Array(full.length).fill(1n), dims);
    if (needs.has("token_type_ids"))
      feeds.token_type_ids = new ort.Tensor("int64", new BigInt64Array(full.length), dims);
    const output = await session.run(feeds);
    const logits = Array.from(output[session.outputNames[0]].data, Number);
    if (logits.length !== labels.length)
      throw new Error(`model.onnx gave ${logits.length} scores for ${labels.length} labels`);
    let ranked = scores(logits, activation)
      .map((score, i) => [labels[i], score])
      .sort((a, b) => b[1] - a[1]);
    if (topK !== undefined) ranked = ranked.slice(0, topK);
    return { labels: Object.fromEntries(ranked), truncated };
  };

  const answer = (res, status, body) => {
    const text = JSON.stringify(body);
    res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
  };
  const refuse = (res, status, message) =>
    answer(res, status, { error: { message, type: "invalid_request_error", status_code: status } });

  const server = http.createServer((req, res) => {
    if (req.method === "GET" && req.url === "/health") return answer(res, 200, { status: "ok", version: VERSION });
    if (req.method !== "POST" || req.url !== "/classify") return refuse(res, 404, `no route ${req.method} ${req.url}`);
    const chunks = [];
    let size = 0;
    // Past the limit the rest is read and dropped: a socket closed on unread bytes resets, and
    // the sender, still writing, never reads the refusal.
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY) chunks.push(chunk);
      else chunks.length = 0;
    });
    req.on("end", async () => {
      if (size > MAX_BODY) {
        res.setHeader("Connection", "close");
        return refuse(res, 413, `the text is too long: vantrel-server takes requests of at most ${MAX_BODY >> 20} MiB`);
      }
      let body;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      } catch {
        return refuse(res, 400, "request body is not JSON");
      }
      if (typeof body?.text !== "string") return refuse(res, 400, "'text' must be a string");
      if (body.labels !== undefined)
        return refuse(res, 400, "this model has a fixed label set; 'labels' is only for zero-shot models");
      const topK = body.top_k;
      if (topK !== undefined && !(Number.isInteger(topK) && topK > 0))
        return refuse(res, 400, "'top_k' must be a positive integer");
      try {
        answer(res, 200, await classify(body.text, topK));
      } catch (e) {
        answer(res, 500, { error: { message: e.message, type: "server_error" } });
      }
    });
  });
  server.listen(args.port, "127.0.0.1");
  const stop = () => server.close(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main();
