// The real nimbarid with clients that hold connections open without asking
// anything: a thousand that send nothing or trickle a head that never ends
// must not keep another client waiting.
// Exits 77 (skipped under ctest) when a tool is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";

import { startNimbarid, sleep } from "./harness.mjs";

const WAITING = 1000;

let server;

before(async () => {
  server = await startNimbarid();
});

after(async () => {
  await server?.stop();
});

function open(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: "127.0.0.1" }, () => resolve(socket));
    socket.on("error", reject);
  });
}

test("silent and trickling clients keep no one else waiting", async () => {
  const { port } = new URL(server.baseURL);
  const silent = [];
  const trickling = [];
  const closed = [];
  // Opened at once: idle ones are closed after the keep-alive time (5 s).
  const sockets = await Promise.all(Array.from({ length: WAITING }, () => open(Number(port))));
  for (const [i, socket] of sockets.entries()) {
    socket.on("close", () => closed.push(i));
    socket.on("error", () => {});
    if (i % 2 === 0) {
      silent.push(socket);
    } else {
      socket.write("GET /v1/models HTTP/1.1\r\nHost: x\r\nX-Pad: ");
      trickling.push(socket);
    }
  }
  const trickle = setInterval(() => {
    for (const socket of trickling) socket.write("p");
  }, 50);
  try {
    await sleep(200);
    // The probe: the slowest of a few requests, each on a connection of its own.
    let slowest = 0;
    for (let i = 0; i < 5; ++i) {
      const start = performance.now();
      const answer = await fetch(`${server.baseURL}/v1/models`, { headers: { Connection: "close" } });
      assert.equal(answer.status, 200);
      await answer.json();
      slowest = Math.max(slowest, performance.now() - start);
    }
    console.log(`slowest GET /v1/models beside ${WAITING} waiting clients: ${slowest.toFixed(1)} ms`);
    // Generous for a loaded machine; a worker held by each waiting client makes it seconds.
    assert.ok(slowest < 1500, `GET /v1/models took ${slowest.toFixed(1)} ms`);
    assert.deepEqual(closed, [], "waiting clients were closed before their time");
  } finally {
    clearInterval(trickle);
    for (const socket of [...silent, ...trickling]) socket.destroy();
  }
});
