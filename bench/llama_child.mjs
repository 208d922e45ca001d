// What the benchmarks read of processes from /proc: nimbarid's llama-server
// child, and the CPU time a process has used.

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

// CPU nanoseconds of every thread of the process so far.
export function cpuNanoseconds(pid) {
  let total = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      total += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
    } catch {
      // The thread ended meanwhile.
    }
  }
  return total;
}

// User and system CPU milliseconds of the process so far, its ended threads
// included (/proc/<pid>/stat, in clock ticks of 10 ms).
export function cpuSplitMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return { user: Number(fields[11]) * 10, system: Number(fields[12]) * 10 };
}
