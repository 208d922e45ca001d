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

// CPU nanoseconds the threads of processes `pids` take from the call to
// stop(). Every thread is read every `everyMs` meanwhile (a timer of this
// event loop, so while the caller awaits its work), and one that ends keeps
// what it took until its last reading: a front's spare worker ends after an
// idle spell, so that is all it took. Two sums of the live threads' times
// would lose all an ended thread took, before the first sum as well.
export function cpuMeter(pids, everyMs = 50) {
  const threads = new Map(); // "pid/tid" -> { from, last }
  let ended = 0; // what threads whose id came back for a new thread took
  const read = (first) => {
    for (const pid of pids) {
      let tasks;
      try {
        tasks = fs.readdirSync(`/proc/${pid}/task`);
      } catch {
        continue;
      }
      for (const task of tasks) {
        let now;
        try {
          now = Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
        } catch {
          continue; // The thread ended meanwhile.
        }
        const key = `${pid}/${task}`;
        const seen = threads.get(key);
        if (!seen) {
          // One that started after the first reading took all its time within.
          threads.set(key, { from: first ? now : 0, last: now });
        } else if (now < seen.last) {
          ended += seen.last - seen.from;
          threads.set(key, { from: 0, last: now });
        } else {
          seen.last = now;
        }
      }
    }
  };
  read(true);
  // A meter a failed round never stops keeps no benchmark from exiting.
  const timer = setInterval(() => read(false), everyMs).unref();
  return {
    stop() {
      clearInterval(timer);
      read(false);
      let total = ended;
      for (const { from, last } of threads.values()) total += last - from;
      return total;
    },
  };
}

// User and system CPU milliseconds of the process so far, its ended threads
// included (/proc/<pid>/stat, in clock ticks of 10 ms).
export function cpuSplitMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return { user: Number(fields[11]) * 10, system: Number(fields[12]) * 10 };
}
