// The loopback model hub as Node tests start and drive it: HTTPS trusted
// through its CA only, a fixture written by the test, a fault switch and the
// request log.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startModelHub } from "./model_hub.mjs";

const COMMIT = "3333333333333333333333333333333333333333";
let hub;

before(async () => {
  hub = await startModelHub();
  hub.writeFile("org/model", COMMIT, "model-Q8_0.gguf", Buffer.from("GGUF-not-really"));
  hub.writeFacts("org/model", { refs: { main: COMMIT }, pipeline_tag: "text-generation" });
});

after(async () => {
  await hub?.stop();
});

test("serves model info with its commit over HTTPS", async () => {
  assert.match(hub.url, /^https:\/\/127\.0\.0\.1:\d+$/);
  const res = await hub.request("/api/models/org/model?blobs=true");
  assert.equal(res.status, 200);
  const info = JSON.parse(res.body);
  assert.equal(info.sha, COMMIT);
  assert.equal(info.siblings[0].rfilename, "model-Q8_0.gguf");
  assert.equal(info.siblings[0].size, 15);
  assert.equal(hub.env.SSL_CERT_FILE, hub.ca);
});

test("a fault rule answers 503 once and the log records it", async () => {
  await hub.clearRequests();
  await hub.addFault({ route: "ms.files", status: 503, times: 1 });
  const first = await hub.request("/api/v1/models/org/model/repo/files?Revision=master&Recursive=True");
  const second = await hub.request("/api/v1/models/org/model/repo/files?Revision=master&Recursive=True");
  assert.equal(first.status, 503);
  assert.equal(second.status, 200);
  assert.deepEqual(await hub.addFault([]), []);
  const log = await hub.requests();
  assert.deepEqual(
    log.map((r) => r.route),
    ["ms.files", "ms.files"],
  );
});
