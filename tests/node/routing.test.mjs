// A routing collection through the official OpenAI client, against the real
// nimbarid serving two tiny chat models through the real llama-server: a
// keyword rule and a length rule pick the candidate, plain and streamed, and
// the decision comes back in the x-nimbari-route header, the x_nimbari_route
// member of the reply and the first streamed chunk. A classifier whose model
// llama-server cannot load leaves the choice to the default, saying why. The
// routes that do not route say so in their own error shape. An LLM judge on
// the scripted backend that answers nonsense leaves the choice to the default.
// Exits 77 (skipped under ctest) when a tool or the packages are missing.

import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";

import { startNimbarid, CHAT_MODEL, importClient, postJson, scriptedChild } from "./harness.mjs";

const { default: OpenAI } = await importClient("openai");

const OTHER_MODEL = "tiny-chat-b";
const BROKEN_MODEL = "broken-judge";
// Decisions name candidates by their scoped names; the models of the extra models directory are "extra." ones.
const scoped = (name) => `extra.${name}`;

const rulesCollection = {
  recipe: "collection.router",
  version: "1",
  components: [CHAT_MODEL, OTHER_MODEL],
  routing: {
    candidates: [CHAT_MODEL, OTHER_MODEL],
    default_model: CHAT_MODEL,
    rules: [
      { id: "code", match: { keywords_any: ["code"] }, route_to: OTHER_MODEL },
      { id: "long", match: { min_chars: 120 }, route_to: OTHER_MODEL },
    ],
  },
};

const judgedCollection = {
  recipe: "collection.router",
  version: "1",
  components: [CHAT_MODEL, OTHER_MODEL, BROKEN_MODEL],
  routing: {
    candidates: [CHAT_MODEL, OTHER_MODEL],
    default_model: CHAT_MODEL,
    classifiers: [
      { id: "judge", type: "llm", model: BROKEN_MODEL, prompt: "Does this ask for code?", labels: ["code", "chat"] },
    ],
    rules: [{ id: "judged", match: { classifier: "judge", label: "code" }, route_to: OTHER_MODEL }],
  },
};

let server;
let client;

before(async () => {
  server = await startNimbarid({
    chatModels: [OTHER_MODEL],
    brokenModels: [BROKEN_MODEL],
    userModels: { picker: rulesCollection, judged: judgedCollection },
  });
  client = new OpenAI({ baseURL: `${server.baseURL}/v1`, apiKey: "unused", maxRetries: 0, timeout: 120000 });
});

after(async () => {
  await server?.stop();
});

const chat = (model, content, extra = {}) => ({
  model,
  messages: [{ role: "user", content }],
  max_tokens: 4,
  temperature: 0,
  ...extra,
});

const cases = [
  { name: "a keyword", content: "Write some code for me", to: OTHER_MODEL, rule: "code" },
  { name: "a length", content: "Tell me a story. ".repeat(10), to: OTHER_MODEL, rule: "long" },
  { name: "no rule", content: "Hello", to: CHAT_MODEL, rule: "" },
];

for (const c of cases) {
  test(`${c.name} sends a plain chat to ${c.to}, the decision in the header and the reply`, async () => {
    const { data: reply, response } = await client.chat.completions
      .create(chat("picker", c.content))
      .withResponse();
    assert.equal(reply.object, "chat.completion");
    assert.equal(typeof reply.choices[0].message.content, "string");
    assert.equal(response.headers.get("x-nimbari-route"), c.rule || "default");
    const decision = reply.x_nimbari_route;
    assert.equal(decision.version, "1");
    assert.equal(decision.route_to, scoped(c.to));
    assert.equal(decision.matched_rule, c.rule);
    assert.equal(decision.default_used, c.rule === "");
    assert.match(server.log(), new RegExp(`Router collection 'picker' -> '${scoped(c.to)}'`));
  });

  test(`${c.name} sends a streamed chat to ${c.to}, the decision in the first chunk only`, async () => {
    const { data: stream, response } = await client.chat.completions
      .create(chat("picker", c.content, { stream: true }))
      .withResponse();
    assert.equal(response.headers.get("x-nimbari-route"), c.rule || "default");
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    assert.ok(chunks.length > 1);
    assert.equal(chunks[0].x_nimbari_route.route_to, scoped(c.to));
    assert.equal(chunks[0].x_nimbari_route.matched_rule, c.rule);
    for (const chunk of chunks.slice(1)) assert.equal(chunk.x_nimbari_route, undefined);
  });
}

test("a classifier whose model fails to load leaves the chat to the default, with the reason traced", async () => {
  const { data: reply, response } = await client.chat.completions
    .create(chat("judged", "Write some code", { route_trace: true }))
    .withResponse();
  assert.equal(typeof reply.choices[0].message.content, "string");
  assert.equal(response.headers.get("x-nimbari-route"), "default");
  const decision = reply.x_nimbari_route;
  assert.equal(decision.route_to, scoped(CHAT_MODEL));
  assert.equal(decision.default_used, true);
  assert.equal(decision.trace.length, 1);
  assert.equal(decision.trace[0].condition, "classifier:judge");
  assert.equal(decision.trace[0].result, false);
  // The load failure itself, not a silent "no".
  assert.match(decision.trace[0].error, /llama-server failed to start/);
});

test("a route that does not route a collection refuses it with a 400 in its own shape, naming where it is served", async () => {
  const question = [{ role: "user", content: "Write some code" }];
  // route, body, the message in the route's error shape.
  const cases = [
    ["/v1/messages", { model: "picker", max_tokens: 4, messages: question }, (body) => body.error.message],
    ["/api/chat", { model: "picker", messages: question, stream: false }, (body) => body.error],
    ["/api/generate", { model: "picker", prompt: "Write some code", stream: false }, (body) => body.error],
    ["/v1/embeddings", { model: "picker", input: "code" }, (body) => body.error.message],
  ];
  for (const [route, body, messageOf] of cases) {
    const answer = await postJson(server.baseURL, route, body);
    // Not a 500 that the clients retry, quoting a checkpoint the collection never had.
    assert.equal(answer.status, 400, `${route}: ${answer.text}`);
    const message = messageOf(answer.json);
    assert.match(message, /'(user\.)?picker' is a routing collection/, route);
    assert.match(message, /\/v1\/chat\/completions, \/v1\/completions and \/v1\/responses/, route);
    if (route === "/v1/messages") assert.equal(answer.json.error.type, "invalid_request_error");
  }
});

describe("an LLM judge that answers what it should not", () => {
  const JUDGE = "judge";
  let judged;
  let judgeChild;
  before(async () => {
    const policy = {
      recipe: "collection.router",
      version: "1",
      components: [CHAT_MODEL, JUDGE],
      routing: {
        candidates: [CHAT_MODEL, JUDGE],
        default_model: CHAT_MODEL,
        classifiers: [{ id: "judge", type: "llm", model: JUDGE, prompt: "Code?", labels: ["code", "chat"] }],
        rules: [{ id: "judged", match: { classifier: "judge", label: "code" }, route_to: JUDGE }],
      },
    };
    judged = await startNimbarid({ env: scriptedChild(), chatModels: [JUDGE], userModels: { judged: policy } });
    await postJson(judged.baseURL, "/v1/chat/completions", { model: JUDGE, messages: [{ role: "user", content: "hi" }] });
    judgeChild = judged.children().find((child) => child.argv.some((arg) => arg.includes(JUDGE)));
  });
  after(async () => judged?.stop());

  // The judge's reply text, and the route it leads to.
  const answers = [
    ["not JSON", "garbage", CHAT_MODEL],
    ["empty", "", CHAT_MODEL],
    ["a label not in its list", '{"model": "poetry", "rationale": "because"}', CHAT_MODEL],
    ["JSON nested a million levels deep", "[".repeat(1000000) + "]".repeat(1000000), CHAT_MODEL],
    ["a label of its list", '{"model": "code", "rationale": "it asks for code"}', JUDGE],
  ];
  for (const [what, content, to] of answers) {
    test(`an answer that is ${what} routes to ${to}`, async () => {
      const reply = { choices: [{ index: 0, message: { role: "assistant", content } }] };
      const script = { path: "/v1/chat/completions", body: JSON.stringify(reply), content_type: "application/json" };
      const queued = await fetch(`http://127.0.0.1:${judgeChild.port}/control/queue`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify([script]),
      });
      assert.equal(queued.status, 200);
      const question = { model: "user.judged", messages: [{ role: "user", content: "Write code" }], route_trace: true };
      const answer = await postJson(judged.baseURL, "/v1/chat/completions", question);
      assert.equal(answer.status, 200, answer.text);
      assert.equal(answer.json.x_nimbari_route.route_to, scoped(to));
      assert.equal(answer.json.x_nimbari_route.trace[0].result, to === JUDGE);
    });
  }
});
