// What the proxy benchmark reads of the machine besides HTTP: CPU pinning,
// resident memory, system-call counts (perf stat) and loopback packets
// (tcpdump), each as a small helper.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Binds every thread of the process (and the threads it starts later) to `cpus` ("2-3").
// A thread that ends while taskset walks them fails the call, so it is tried again.
export function pin(pid, cpus) {
  if (!cpus) return;
  for (let attempt = 1; ; ++attempt) {
    const result = spawnSync("taskset", ["-a", "-p", "-c", cpus, String(pid)], { encoding: "utf8" });
    if (result.status === 0) return;
    if (attempt === 5) throw new Error(`taskset -p ${cpus} ${pid} failed: ${result.stderr || result.error}`);
  }
}

// How many CPUs a list such as "2-3,6" names.
export function cpuCount(cpus) {
  return cpus.split(",").reduce((sum, range) => {
    const [first, last = first] = range.split("-").map(Number);
    return sum + last - first + 1;
  }, 0);
}

// Resident set size and its peak (VmHWM), in KiB.
export function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)?.[1] ?? NaN);
  return { rss: field("VmRSS"), peak: field("VmHWM"), threads: field("Threads") };
}

// Sets the peak (VmHWM) back to the present resident size.
export function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, "5");
}

// The system calls counted by name, beside the total.
export const COUNTED_CALLS = [
  "poll",
  "ppoll",
  "epoll_wait",
  "epoll_ctl",
  "shutdown",
  "recvfrom",
  "recvmsg",
  "sendto",
  "sendmsg",
  "writev",
  "read",
  "write",
  "futex",
  "setsockopt",
  "fcntl",
  "connect",
  "accept4",
  "close",
  "waitid",
  "getsockname",
  "getpeername",
  "socket",
];

// `work` run while perf (with `args`) watches; perf is stopped, and its
// output written, before this returns or throws.
async function underPerf(args, failure, work) {
  const perf = spawn("perf", args, { stdio: ["ignore", "ignore", "inherit"] });
  await sleep(500);
  if (perf.exitCode !== null) throw new Error(failure);
  const exited = new Promise((resolve) => perf.once("exit", resolve));
  try {
    return await work();
  } finally {
    perf.kill("SIGINT");
    await exited;
  }
}

// System calls of `pids` (all their threads) while `work` runs: the total,
// the count of each of COUNTED_CALLS, the context switches (each sleep
// and each preemption of a thread) and the wake-ups its threads made (of any
// thread, their own or another process's). Counted by the kernel's tracepoints
// (perf stat), which do not stop the process as strace's ptrace does.
export async function countSyscalls(pids, work) {
  const file = path.join(os.tmpdir(), `proxy-bench-syscalls-${process.pid}.csv`);
  const events = [
    "raw_syscalls:sys_enter",
    "context-switches",
    "sched:sched_waking",
    ...COUNTED_CALLS.map((name) => `syscalls:sys_enter_${name}`),
  ];
  const result = await underPerf(
    ["stat", "-x,", "-o", file, "-p", pids.join(","), ...events.flatMap((e) => ["-e", e])],
    "perf stat did not start (the perf package, and tracepoints, are needed)",
    work,
  );
  const counts = {};
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const fields = line.split(",");
    if (fields.length > 2 && /^\d+$/.test(fields[0])) counts[fields[2]] = Number(fields[0]);
  }
  fs.rmSync(file, { force: true });
  const calls = Object.fromEntries(COUNTED_CALLS.map((name) => [name, counts[`syscalls:sys_enter_${name}`] ?? 0]));
  return {
    result,
    total: counts["raw_syscalls:sys_enter"] ?? NaN,
    calls,
    switches: counts["context-switches"] ?? NaN,
    wakeups: counts["sched:sched_waking"] ?? NaN,
  };
}

// A loopback capture of the TCP segments to `ports` (with `both`, also from
// them; headers and the first bytes of each payload), read back as
// {time_us, src, dst, length, head}.
export async function startCapture(ports, { both = false } = {}) {
  const file = path.join(os.tmpdir(), `proxy-bench-${process.pid}-${Date.now()}.pcap`);
  const filter = ports.map((port) => `${both ? "" : "dst "}port ${port}`).join(" or ");
  const dump = spawn(
    "tcpdump",
    ["-i", "lo", "-nn", "--immediate-mode", "-s", "96", "-B", "65536", "-U", "-w", file, `tcp and (${filter})`],
    {
      stdio: ["ignore", "ignore", "pipe"],
    },
  );
  let said = "";
  dump.stderr.on("data", (text) => (said += text));
  for (const until = Date.now() + 5000; !said.includes("listening on") && Date.now() < until;) await sleep(20);
  // A run that throws or exits between start and stop must not leave the
  // capture running: it would tax every later benchmark's loopback traffic.
  const stopOnExit = () => dump.kill("SIGTERM");
  process.once("exit", stopOnExit);
  if (dump.exitCode !== null || !said.includes("listening on")) {
    dump.kill("SIGTERM");
    throw new Error(`tcpdump did not start: ${said}`);
  }
  return {
    async stop() {
      process.off("exit", stopOnExit);
      // The last segments reach the file before the end.
      await sleep(200);
      const exited = new Promise((resolve) => dump.once("exit", resolve));
      dump.kill("SIGINT");
      await exited;
      const packets = readPcap(fs.readFileSync(file));
      fs.rmSync(file, { force: true });
      return packets;
    },
  };
}

// The TCP segments with a payload of a classic pcap file of loopback (Ethernet framing).
function readPcap(data) {
  const magic = data.readUInt32LE(0);
  const nano = magic === 0xa1b23c4d;
  if (magic !== 0xa1b2c3d4 && !nano) throw new Error("not a little-endian pcap file");
  const linkType = data.readUInt32LE(20);
  const linkHeader = linkType === 1 ? 14 : linkType === 113 ? 16 : 0;
  const packets = [];
  for (let at = 24; at + 16 <= data.length;) {
    const seconds = data.readUInt32LE(at);
    const fraction = data.readUInt32LE(at + 4);
    const captured = data.readUInt32LE(at + 8);
    const frame = at + 16;
    at = frame + captured;
    const ip = frame + linkHeader;
    if (data[ip] >> 4 !== 4 || data[ip + 9] !== 6) continue;
    const ipHeader = (data[ip] & 15) * 4;
    const total = data.readUInt16BE(ip + 2);
    const tcp = ip + ipHeader;
    const tcpHeader = (data[tcp + 12] >> 4) * 4;
    const length = total - ipHeader - tcpHeader;
    if (length <= 0) continue;
    const payload = tcp + tcpHeader;
    packets.push({
      us: seconds * 1e6 + (nano ? fraction / 1000 : fraction),
      src: data.readUInt16BE(tcp),
      dst: data.readUInt16BE(tcp + 2),
      length,
      head: data.subarray(payload, Math.min(at, payload + 16)).toString("latin1"),
    });
  }
  return packets;
}

// The wall-clock time in microseconds, as the capture stamps its packets.
export const wallMicros = () => (performance.timeOrigin + performance.now()) * 1000;

// For each window, the time from the first to the last payload segment to
// `port` (how long the body took to arrive), in milliseconds.
export function receiveTimes(packets, windows, port) {
  return windows.map(({ from, to }) => {
    const times = packets.filter((p) => p.dst === port && p.us >= from && p.us <= to).map((p) => p.us);
    return times.length ? (Math.max(...times) - Math.min(...times)) / 1000 : NaN;
  });
}

// For each window (one request: {from, to} in wall microseconds), the time
// from the last payload segment to `proxyPort` to the first request segment
// ("POST ") to `childPort`, in milliseconds; negative while the proxy
// forwards a body that is still arriving. NaN when either is missing.
export function forwardingLags(packets, windows, proxyPort, childPort) {
  return windows.map(({ from, to }) => {
    let last = NaN;
    let first = NaN;
    for (const packet of packets) {
      if (packet.us < from || packet.us > to) continue;
      if (packet.dst === proxyPort) last = packet.us;
      if (packet.dst === childPort && Number.isNaN(first) && packet.head.startsWith("POST ")) first = packet.us;
    }
    return (first - last) / 1000;
  });
}

// For each window (one streamed request), the time from the child's first
// event segment (from `childPort`, "data:" in its first bytes) to the proxy's
// first event segment to its client (from `proxyPort`), in milliseconds: what
// the proxy adds to the answer's way back. NaN when either is missing.
export function firstEventLags(packets, windows, proxyPort, childPort) {
  return windows.map(({ from, to }) => {
    let child = NaN;
    let proxy = NaN;
    for (const packet of packets) {
      if (packet.us < from || packet.us > to || !packet.head.includes("data:")) continue;
      if (packet.src === childPort && Number.isNaN(child)) child = packet.us;
      if (packet.src === proxyPort && !Number.isNaN(child) && Number.isNaN(proxy)) proxy = packet.us;
    }
    return (proxy - child) / 1000;
  });
}

// For each window, the child's own time: the first request segment ("POST ")
// to `childPort` to the child's first event segment from it, in milliseconds.
export function childTimes(packets, windows, childPort) {
  return windows.map(({ from, to }) => {
    let asked = NaN;
    let answered = NaN;
    for (const packet of packets) {
      if (packet.us < from || packet.us > to) continue;
      if (packet.dst === childPort && Number.isNaN(asked) && packet.head.startsWith("POST ")) asked = packet.us;
      if (packet.src === childPort && !Number.isNaN(asked) && packet.head.includes("data:")) {
        answered = packet.us;
        break;
      }
    }
    return (answered - asked) / 1000;
  });
}

// System call numbers to names, from the kernel's header.
let callNames;
function syscallName(number) {
  if (!callNames) {
    callNames = new Map();
    const header = "/usr/include/x86_64-linux-gnu/asm/unistd_64.h";
    const text = fs.existsSync(header) ? fs.readFileSync(header, "utf8") : "";
    for (const [, name, nr] of text.matchAll(/^#define __NR_(\w+) (\d+)$/gm)) callNames.set(Number(nr), name);
  }
  return callNames.get(number) ?? `#${number}`;
}

function fdKind(pid, fd) {
  try {
    return fs
      .readlinkSync(`/proc/${pid}/fd/${fd}`)
      .replace(/^anon_inode:\[?([\w-]+)\]?$/, "$1")
      .replace(/:\[\d+\]$/, "");
  } catch {
    return "?";
  }
}

// Each thread of `pid` (tid -> role), named by the call it is blocked in and
// what it waits on ("poll pipe,pipe,eventfd,pidfd", "accept4 socket"). Read
// while the process is idle; needs root for /proc/<pid>/task/*/syscall and
// for a poll's descriptor list (read from /proc/<pid>/mem).
export function threadRoles(pid) {
  const roles = new Map();
  let mem;
  try {
    mem = fs.openSync(`/proc/${pid}/mem`, "r");
  } catch {
    mem = null;
  }
  try {
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      let fields;
      try {
        fields = fs.readFileSync(`/proc/${pid}/task/${task}/syscall`, "utf8").trim().split(" ");
      } catch {
        continue;
      }
      const nr = Number(fields[0]);
      if (!Number.isInteger(nr) || nr < 0) {
        roles.set(Number(task), "running");
        continue;
      }
      const name = syscallName(nr);
      const first = Number(BigInt(fields[1]));
      let role = name;
      if ((name === "poll" || name === "ppoll") && mem) {
        const count = Math.min(64, Number(BigInt(fields[2])));
        const list = Buffer.alloc(8 * count);
        try {
          fs.readSync(mem, list, 0, list.length, first);
          role += ` ${Array.from({ length: count }, (_, i) => fdKind(pid, list.readInt32LE(8 * i))).join(",")}`;
        } catch {
          // Unreadable: the call alone.
        }
      } else if (/^(epoll_wait|epoll_pwait|accept4?|read|recvfrom|recvmsg|write|sendto)$/.test(name)) {
        role += ` ${fdKind(pid, first)}`;
      }
      roles.set(Number(task), role);
    }
  } finally {
    if (mem !== null) fs.closeSync(mem);
  }
  return roles;
}

// Per thread of `pid` (tid -> counters): CPU nanoseconds (schedstat), and its
// voluntary (it slept) and involuntary (it was preempted) context switches.
export function taskCounters(pid) {
  const counters = new Map();
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const base = `/proc/${pid}/task/${task}`;
      const status = fs.readFileSync(`${base}/status`, "utf8");
      counters.set(Number(task), {
        cpuNs: Number(fs.readFileSync(`${base}/schedstat`, "utf8").split(" ")[0]),
        voluntary: Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0),
        involuntary: Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0),
      });
    } catch {
      // The thread ended meanwhile.
    }
  }
  return counters;
}

// Every system call of `pids` while `work` runs, by thread and name
// (tid -> {name: count}), recorded from the kernel's raw tracepoint.
export async function recordSyscalls(pids, work) {
  const file = path.join(os.tmpdir(), `proxy-bench-calls-${process.pid}.data`);
  const result = await underPerf(
    ["record", "-q", "-e", "raw_syscalls:sys_enter", "-p", pids.join(","), "-o", file],
    "perf record did not start",
    work,
  );
  const script = spawnSync("perf", ["script", "-i", file, "-F", "tid,trace"], {
    encoding: "utf8",
    maxBuffer: 1 << 30,
  });
  fs.rmSync(file, { force: true });
  const byThread = new Map();
  for (const line of script.stdout.split("\n")) {
    const match = /^\s*(\d+)\s+NR (\d+) /.exec(line);
    if (!match) continue;
    const tid = Number(match[1]);
    const name = syscallName(Number(match[2]));
    const calls = byThread.get(tid) ?? {};
    calls[name] = (calls[name] ?? 0) + 1;
    byThread.set(tid, calls);
  }
  return { result, byThread };
}

// A CPU profile of `pids` while `work` runs, into `file`: one sample per
// `periodNs` of CPU time of any of their threads, with the user and kernel
// call chains (DWARF, for code built without frame pointers). With `cpus`
// (the cores the process is pinned to) every thread's events share one
// buffer per core, which keeps up where a buffer per thread loses samples.
export async function recordProfile(pids, file, periodNs, cpus, work) {
  return underPerf(
    [
      "record",
      "-q",
      "-e",
      "cpu-clock",
      "-c",
      String(periodNs),
      "--call-graph",
      "dwarf,8192",
      "-m",
      "8192",
      ...(cpus ? ["-C", cpus] : []),
      "-p",
      pids.join(","),
      "-o",
      file,
    ],
    "perf record did not start",
    work,
  );
}
