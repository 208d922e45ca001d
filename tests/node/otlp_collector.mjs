// Starts the loopback OTLP/HTTP trace collector (tests/support/otlp_collector.py,
// described in tests/support/README.md) for Node tests, and reads what it
// received with decoders that are not the server's: protobufjs over the
// public OTLP trace definitions (tests/node/otlp/) for protobuf bodies, and
// JSON.parse for JSON bodies.
//
//   import { startCollector } from "./otlp_collector.mjs";
//   const collector = await startCollector();
//   const server = await startNimbarid({ config: { telemetry: { enabled: true, otlp: { endpoint: collector.endpoint } } } });
//   ... const spans = await collector.waitForSpans((s) => s.name === "chat.completions");
//   await collector.script({ status: 503 }); await collector.stop();

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { importClient, sleep } from "./harness.mjs";
import { startStandIn, stopStandIn } from "./model_hub.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PROGRAM = path.join(HERE, "..", "support", "otlp_collector.py");
const PROTO_DIR = path.join(HERE, "otlp");

let requestType = null;

// The ExportTraceServiceRequest type, loaded once from the public definitions.
async function exportRequestType() {
  if (requestType) return requestType;
  const { default: protobuf } = await importClient("protobufjs");
  const root = new protobuf.Root();
  root.resolvePath = (_origin, target) => path.join(PROTO_DIR, target);
  root.loadSync("opentelemetry/proto/collector/trace/v1/trace_service.proto");
  requestType = root.lookupType("opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest");
  return requestType;
}

const hex = (bytes) => Buffer.from(bytes).toString("hex");

// One decoded protobuf AnyValue in the OTLP/JSON form of the span objects.
function anyValue(value) {
  if (!value) return {};
  if (value.stringValue !== undefined) return { stringValue: value.stringValue };
  if (value.intValue !== undefined) return { intValue: Number(value.intValue) };
  if (value.boolValue !== undefined) return { boolValue: value.boolValue };
  if (value.doubleValue !== undefined) return { doubleValue: value.doubleValue };
  return {};
}

// A protobuf request body as the OTLP/JSON object it encodes.
export async function decodeProtobuf(body) {
  const type = await exportRequestType();
  const message = type.toObject(type.decode(body), { longs: String, enums: Number, bytes: Array, oneofs: false });
  const attributes = (list) => (list ?? []).map((kv) => ({ key: kv.key, value: anyValue(kv.value) }));
  return {
    resourceSpans: (message.resourceSpans ?? []).map((rs) => ({
      resource: { attributes: attributes(rs.resource?.attributes) },
      scopeSpans: (rs.scopeSpans ?? []).map((ss) => ({
        scope: { name: ss.scope?.name ?? "", version: ss.scope?.version ?? "" },
        spans: (ss.spans ?? []).map((span) => {
          const out = {
            traceId: hex(span.traceId ?? []),
            spanId: hex(span.spanId ?? []),
            name: span.name ?? "",
            kind: span.kind ?? 0,
            startTimeUnixNano: String(span.startTimeUnixNano ?? "0"),
            endTimeUnixNano: String(span.endTimeUnixNano ?? "0"),
            attributes: attributes(span.attributes),
            status: { code: span.status?.code ?? 0 },
          };
          if (span.parentSpanId && span.parentSpanId.length) out.parentSpanId = hex(span.parentSpanId);
          if (span.status?.message) out.status.message = span.status.message;
          return out;
        }),
      })),
    })),
  };
}

// The attributes of a span as an object, key to the value object ({stringValue: ...}).
export function attributesOf(span) {
  return Object.fromEntries(span.attributes.map((a) => [a.key, a.value]));
}

export async function startCollector() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-collector-"));
  const { child, ready } = await startStandIn(PROGRAM, ["serve", "--plain"], dir, "the OTLP collector");
  return new Collector(child, dir, ready);
}

class Collector {
  constructor(child, dir, ready) {
    this.child = child;
    this.dir = dir;
    this.url = ready.url;
    this.endpoint = `${ready.url}/v1/traces`;
  }

  async control(method, what, body) {
    const response = await fetch(`${this.url}/_collector/${what}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`collector ${what}: ${response.status}`);
    return response.json();
  }

  // One answer or a list for the next requests (otlp_collector.py lists the forms).
  script(answers) {
    return this.control("POST", "script", answers);
  }
  setDefault(answer) {
    return this.control("POST", "default", answer);
  }
  release() {
    return this.control("POST", "release");
  }
  clear() {
    return this.control("DELETE", "requests");
  }

  // Every request received, its body decoded by its content type: `request.otlp` is the
  // OTLP/JSON object (null for a body neither decoder reads), `request.raw` the bytes.
  async requests() {
    const seen = await this.control("GET", "requests");
    const decoded = [];
    for (const request of seen) {
      const raw = Buffer.from(request.body, "base64");
      const type = request.headers["Content-Type"] ?? "";
      let otlp = null;
      if (type === "application/json") otlp = JSON.parse(raw.toString("utf8"));
      else if (type === "application/x-protobuf") otlp = await decodeProtobuf(raw);
      decoded.push({ ...request, raw, otlp });
    }
    return decoded;
  }

  // The spans of every request received, in order.
  async spans() {
    const spans = [];
    for (const request of await this.requests()) {
      for (const rs of request.otlp?.resourceSpans ?? []) {
        for (const ss of rs.scopeSpans) spans.push(...ss.spans);
      }
    }
    return spans;
  }

  // Polls until `count` spans that `match` accepts have arrived (10 s at most); those spans.
  async waitForSpans(match, count = 1, timeoutMs = 10000) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      const found = (await this.spans()).filter(match);
      if (found.length >= count || Date.now() > until) return found;
      await sleep(50);
    }
  }

  stop() {
    return stopStandIn(this.child, this.dir);
  }
}
