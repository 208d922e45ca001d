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

// A llama-server that runs on `cpus` from its first instruction, as a
// launcher in `dir` (the binary itself when `cpus` is unset). libgomp sizes
// its spin-waits to the CPUs a process has when it loads: a child moved onto
// fewer cores than it started with spins its threads against each other
// (300 ms a token on one core with --threads 2, against 1 ms).
export function llamaServerOn(cpus, dir, binary = process.env.NIMBO_TEST_LLAMA_SERVER) {
  if (!cpus) return binary;
  const launcher = path.join(dir, "llama-server");
  const quoted = `'${binary.replaceAll("'", "'\\''")}'`;
  fs.writeFileSync(launcher, `#!/bin/sh\nexec taskset -c ${cpus} ${quoted} "$@"\n`, { mode: 0o755 });
  return launcher;
}

// Each thread's CPU nanoseconds so far (tid -> { cpuNs }).
function threadTimes(pid) {
  const times = new Map();
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const schedstat = fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8");
      times.set(Number(task), { cpuNs: Number(schedstat.split(" ")[0]) });
    } catch {
      // The thread ended meanwhile.
    }
  }
  return times;
}

// How much the counters of every thread of processes `pids` grow from the
// call to stop(), which gives them by thread (tid -> the counters' growth).
// `read(pid)` gives a process's threads' counters (tid -> numbers, cpuNs
// among them; by default that one alone). Every thread is read every
// `everyMs` meanwhile (a timer of this event loop, so while the caller awaits
// its work), and one that ends keeps what it had at its last reading: a
// front's spare worker ends after an idle spell, so that is all it took. Two
// readings alone would lose all an ended thread took, before the first too.
export function threadMeter(pids, read = threadTimes, everyMs = 50) {
  const threads = new Map(); // tid -> { from, last }; from is null for one that started meanwhile
  const grown = new Map();
  const add = (tid, from, last) => {
    const sum = grown.get(tid) ?? {};
    for (const [name, value] of Object.entries(last)) sum[name] = (sum[name] ?? 0) + value - (from?.[name] ?? 0);
    grown.set(tid, sum);
  };
  const readAll = (first) => {
    for (const pid of pids) {
      let counters;
      try {
        counters = read(pid);
      } catch {
        continue; // The process ended.
      }
      for (const [tid, now] of counters) {
        const seen = threads.get(tid);
        if (!seen) {
          threads.set(tid, { from: first ? now : null, last: now });
        } else if (now.cpuNs < seen.last.cpuNs) {
          // The id came back for a new thread.
          add(tid, seen.from, seen.last);
          threads.set(tid, { from: null, last: now });
        } else {
          seen.last = now;
        }
      }
    }
  };
  readAll(true);
  // A meter a failed round never stops keeps no benchmark from exiting.
  const timer = setInterval(() => readAll(false), everyMs).unref();
  return {
    stop() {
      clearInterval(timer);
      readAll(false);
      for (const [tid, { from, last }] of threads) add(tid, from, last);
      return grown;
    },
  };
}

// The CPU nanoseconds of a threadMeter's threads together.
export function cpuNsOf(threads) {
  return [...threads.values()].reduce((sum, thread) => sum + thread.cpuNs, 0);
}

// CPU nanoseconds the threads of processes `pids` take from the call to
// stop(), ended threads included (threadMeter).
export function cpuMeter(pids, everyMs = 50) {
  const meter = threadMeter(pids, undefined, everyMs);
  return { stop: () => cpuNsOf(meter.stop()) };
}

// User and system CPU milliseconds of the process so far, its ended threads
// included (/proc/<pid>/stat, in clock ticks of 10 ms).
export function cpuSplitMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return { user: Number(fields[11]) * 10, system: Number(fields[12]) * 10 };
}
