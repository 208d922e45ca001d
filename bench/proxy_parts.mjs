// What the proxy benchmark reads of the machine besides HTTP: CPU pinning,
// resident memory, system-call counts (perf stat) and loopback packets
// (tcpdump), each as a small helper.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Binds every thread of the process (and the threads it starts later) to `cpus` ("2-3").
export function pin(pid, cpus) {
  if (!cpus) return;
  const result = spawnSync("taskset", ["-a", "-p", "-c", cpus, String(pid)], { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`taskset -p ${cpus} ${pid} failed: ${result.stderr || result.error}`);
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

// System calls of `pids` (all their threads) while `work` runs: the total,
// the count of each of COUNTED_CALLS, and the context switches (each sleep
// and each preemption of a thread). Counted by the kernel's tracepoints
// (perf stat), which do not stop the process as strace's ptrace does.
export async function countSyscalls(pids, work) {
  const file = path.join(os.tmpdir(), `proxy-bench-syscalls-${process.pid}.csv`);
  const events = [
    "raw_syscalls:sys_enter",
    "context-switches",
    ...COUNTED_CALLS.map((name) => `syscalls:sys_enter_${name}`),
  ];
  const perf = spawn("perf", ["stat", "-x,", "-o", file, "-p", pids.join(","), ...events.flatMap((e) => ["-e", e])], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  await sleep(500);
  if (perf.exitCode !== null)
    throw new Error("perf stat did not start (the perf package, and tracepoints, are needed)");
  const exited = new Promise((resolve) => perf.once("exit", resolve));
  let result;
  try {
    result = await work();
  } finally {
    perf.kill("SIGINT");
    await exited;
  }
  const counts = {};
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const fields = line.split(",");
    if (fields.length > 2 && /^\d+$/.test(fields[0])) counts[fields[2]] = Number(fields[0]);
  }
  fs.rmSync(file, { force: true });
  const calls = Object.fromEntries(COUNTED_CALLS.map((name) => [name, counts[`syscalls:sys_enter_${name}`] ?? 0]));
  return { result, total: counts["raw_syscalls:sys_enter"] ?? NaN, calls, switches: counts["context-switches"] ?? NaN };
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
