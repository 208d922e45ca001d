// What the benchmarks ask of nimbarid's llama-server child, read from /proc.

import fs from "node:fs";
import path from "node:path";

// nimbarid's llama-server child (PID `pid`): its process id, argument vector and environment.
export function llamaChildOf(pid) {
  const children = fs
    .readdirSync(`/proc/${pid}/task`)
    .flatMap((task) => fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/))
    .filter(Boolean);
  for (const child of children) {
    const argv = fs.readFileSync(`/proc/${child}/cmdline`, "utf8").replace(/\0$/, "").split("\0");
    if (!path.basename(argv[0]).includes("llama-server")) continue;
    const env = Object.fromEntries(
      fs
        .readFileSync(`/proc/${child}/environ`, "utf8")
        .split("\0")
        .filter(Boolean)
        .map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]),
    );
    return { pid: Number(child), argv, env };
  }
  throw new Error(`nimbarid (PID ${pid}) has no llama-server child`);
}
