// One chat completion through the official OpenAI client, for C++ tests that
// serve the routes themselves: takes {"baseURL", "request", "abortAfterChunks",
// "abortDelayMs"} as JSON in its first argument and writes what the client
// returned as JSON on standard output: {"completion"} for a plain answer,
// {"chunks", "aborted"} for a stream (abortAfterChunks: the client leaves
// after that many chunks, abortDelayMs later),
// {"error": {"status", "message"}} when the client throws. Exits 77 when the
// client package is not installed.

import { importClient } from "./harness.mjs";

const input = JSON.parse(process.argv[2]);

const { default: OpenAI } = await importClient("openai");
const client = new OpenAI({ baseURL: input.baseURL, apiKey: "unused", maxRetries: 0, timeout: 120000 });

let result;
try {
  if (input.request.stream) {
    const stream = await client.chat.completions.create(input.request);
    const chunks = [];
    let aborted = false;
    for await (const chunk of stream) {
      chunks.push(chunk);
      if (input.abortAfterChunks && chunks.length >= input.abortAfterChunks) {
        aborted = true;
        if (input.abortDelayMs) await new Promise((resolve) => setTimeout(resolve, input.abortDelayMs));
        stream.controller.abort();
        break;
      }
    }
    result = { chunks, aborted };
  } else {
    result = { completion: await client.chat.completions.create(input.request) };
  }
} catch (error) {
  result = { error: { status: error.status ?? null, message: String(error.message ?? error) } };
}
process.stdout.write(JSON.stringify(result) + "\n");
