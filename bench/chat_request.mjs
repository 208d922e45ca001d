// The chat the benchmarks send the tiny model, and one post of it.

import http from "node:http";

// Greedy and seeded, so every side generates the same tokens; a stream runs
// its `tokens` out (ignore_eos).
export function chatBody(model, { content, tokens, stream = false }) {
  return JSON.stringify({
    model,
    messages: [{ role: "user", content }],
    max_tokens: tokens,
    seed: 42,
    temperature: 0,
    ...(stream ? { stream: true, ignore_eos: true } : {}),
  });
}

const eventsIn = (text) => text.split("\n").filter((line) => line.startsWith("data: ")).length;

// Posts body to the chat path on port; resolves with the reply's events (0
// for a plain reply), rejects on any status but 200.
export function postChat(port, agent, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      {
        host: "127.0.0.1",
        port,
        path: "/v1/chat/completions",
        method: "POST",
        agent,
        headers: { "Content-Type": "application/json", ...headers },
      },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (piece) => (text += piece));
        response.on("end", () =>
          response.statusCode === 200 ? resolve(eventsIn(text)) : reject(new Error(`status ${response.statusCode}`)),
        );
      },
    );
    request.on("error", reject);
    request.end(body);
  });
}
