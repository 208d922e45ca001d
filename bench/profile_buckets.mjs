#!/usr/bin/env node
// Where a proxy's CPU goes per request, in microseconds: reads a profile that
// openai_proxy_bench.mjs --profile wrote (<side>-<fresh|kept>.data and its
// .json: the chats, their CPU time and each thread's role) and puts every
// sample in one bucket:
// - scheduling: a thread switched out or in (the kernel's __schedule and
//   finish_task_switch, or the end of a wait), or a wake-up made of another
//   thread (try_to_wake_up, or the unlock after a socket's or an epoll's
//   wake-up), wherever it was called from; a thread woken in a blocking recv
//   that spins on the socket's lock while the sender's core still delivers;
//   the loopback capture (tpacket_rcv), when one ran;
// - the client socket and the child socket, by system call (send, receive,
//   accept and the connection loop's epoll, close): the side is told by the
//   innermost user-space frame that names one (nimbarid's child client or
//   its front; nginx's upstream or its request and write filter);
// - the child's output pipe (the reader's thread) and the server's own log;
// - user-space work by component, told the same way (innermost frame that
//   names one); page faults and other kernel entries.
// Each sample stands for --profile-period ns of CPU, so a bucket's samples
// times the period over the chats is its time per chat; beside it the
// share, and per thread role the same total; with --leaves N, the N leaf
// functions that take most of each user-space bucket. The sampling's own cost (DWARF
// stacks copied per sample) is inside the profiled CPU: compare the sampled
// CPU per chat with the unprofiled rounds' figure.
//
//   node bench/profile_buckets.mjs dir/through-kept.data [dir/nginx-kept.data ...] [--top 12] [--details 4] [--leaves 0]

import fs from "node:fs";
import { spawnSync } from "node:child_process";

const args = process.argv.slice(2);
const topAt = args.indexOf("--top");
const TOP = topAt >= 0 ? Number(args.splice(topAt, 2)[1]) : 12;
const leavesAt = args.indexOf("--leaves");
const LEAVES = leavesAt >= 0 ? Number(args.splice(leavesAt, 2)[1]) : 0;
const detailsAt = args.indexOf("--details");
const DETAILS = detailsAt >= 0 ? Number(args.splice(detailsAt, 2)[1]) : 4;

// A frame's function with its template and call arguments dropped, so that a
// lambda wrapper's arguments do not name a component.
function bare(symbol) {
  let out = "";
  let depth = 0;
  for (const c of symbol) {
    if (c === "<" || c === "(") ++depth;
    else if ((c === ">" || c === ")") && depth > 0) --depth;
    else if (depth === 0) out += c;
  }
  return out;
}

// User-space components, tried in this order on each frame from the leaf out.
const COMPONENTS = [
  ["child HTTP client", /utils::HttpClient|http_detail::|post_for_reply|post_loopback|StreamingProxy|ngx_http_upstream|ngx_chain_writer|ngx_event_connect_peer|ngx_http_proxy/],
  ["child's output reader", /ChildProcess|start_readers|child_output|ChildOutput|OutputReader|log_process_line/],
  ["server log", /nimbo::log::|LogSink|log_line|DeferredLog/],
  ["reply facts", /read_reply_facts|ReplyFacts|passes_unchanged|parse_reply|rewrite_model_field|reply_facts/],
  ["usage and statistics", /record_reply_usage|record_usage|[Uu]sage|stats|[Tt]elemetry|performance/],
  ["request rules (llama.cpp)", /request_rules|RequestRules|RequestTextFacts|request_text_facts/],
  ["router and model resolution", /Router::|ModelManager|ModelRegistry|ensure_loaded|require_llm|prune_unavailable|router_dispatch|is_omni_collection|find_router_collection|WrappedServer::is_alive|model_info|resolve/],
  ["route framework: parse, bind, checks", /ApiRoute|RouteRequest|ModelRoute|bind_arguments|read_json_body|read_arriving_body|validate|[Ss]chema|ChatCompletionsRoute|record_request_context|take_content|answer_passed_on_reply|write_json_answer/],
  // The library's own work, wherever the server asked it for (its header
  // look-ups, its reader and writer), and the C library's functions it calls;
  // its unnamed functions are told by their library file.
  ["HTTP library (cpp-httplib)", /httplib::/],
  ["front: connections, HTTP framing", /ConnectionLoop|ConnectionStream|RoutedHttpServer|UpgradableFrontServer|ClientConnection|ClientProbe|LoopbackFront|read_framing|request_head_length|ngx_http|ngx_event|ngx_process_events|ngx_epoll/],
];
const LIBRARY_FILE = /libcpp-httplib/;
// The component of a sample and the frame that named it.
const componentOf = (frames) => {
  for (const frame of frames) {
    if (frame.kernel) continue;
    if (LIBRARY_FILE.test(frame.dso)) return ["HTTP library (cpp-httplib)", bare(frame.sym)];
    const name = bare(frame.sym);
    for (const [component, pattern] of COMPONENTS) if (pattern.test(name)) return [component, name];
  }
  return [null, null];
};

const SEND = /^(sendto|sendmsg|sendmmsg|writev|write|pwrite64|sendfile64|splice)$/;
const RECV = /^(recvfrom|recvmsg|recvmmsg|readv|read|pread64)$/;
const CONNECTION = /^(accept4?|epoll_wait|epoll_pwait|epoll_ctl|close|shutdown|connect|socket|setsockopt|getsockopt|getsockname|getpeername|fcntl|ioctl|poll|ppoll)$/;

// The system call a kernel sample is in: the kernel's entry function, else
// the C library's wrapper that made it (the first user-space frame).
function callOf(frames) {
  const kernel = frames.filter((f) => f.kernel).map((f) => f.sym);
  if (!kernel.some((n) => /^(do_syscall_64|entry_SYSCALL_64)/.test(n))) return null;
  for (const name of kernel) {
    const call = /^(?:__(?:x64|ia32)_sys_|__do_sys_|__se_sys_)(\w+)$/.exec(name)?.[1];
    if (call) return call;
  }
  const wrapper = frames.find((f) => !f.kernel);
  const call = wrapper && /^(?:__GI_)?_*(?:libc_)?(\w+?)(?:64)?$/.exec(bare(wrapper.sym))?.[1];
  if (call) return call === "recv" ? "recvfrom" : call === "send" ? "sendto" : call;
  for (const name of kernel) {
    const inner = /^(?:_*sys_|ksys_|do_)(\w+)$/.exec(name)?.[1];
    if (inner) return inner;
  }
  return "unknown call";
}

// A sample's bucket and the detail it is listed under (the call, the
// naming frame, or for scheduling the thread role and the call).
function bucketOf(frames, role) {
  const kernel = frames.length > 0 && frames[0].kernel;
  const [user, named] = componentOf(frames);
  if (!kernel) return [`user: ${user ?? "other"}`, user ? named : bare(String(frames[0]?.sym))];
  const names = frames.filter((f) => f.kernel).map((f) => f.sym);
  const where = () => `${role} in ${callOf(frames) ?? "an interrupt"}`;
  // Without a hardware PMU the sampling timer fires where interrupts come
  // back on: a wake-up shows as the unlock that follows it, a thread's own
  // wait as the unlock that ends it.
  const unlocked = /^_raw_spin_unlock_irq/.test(names[0] ?? "") ? names[1] ?? "" : "";
  if (names.some((n) => /^(__schedule|schedule|finish_task_switch|__switch_to|__switch_to_asm|preempt_schedule)/.test(n)))
    return ["scheduling: switch (this thread sleeps or wakes)", where()];
  if (/^(inet_csk_accept|do_epoll_wait|schedule_hrtimeout|schedule_timeout|finish_wait|ep_poll)/.test(unlocked))
    return ["scheduling: switch (this thread sleeps or wakes)", where()];
  if (
    names.some((n) => /^(try_to_wake_up|ttwu_|wake_up_q|__wake_up_common)/.test(n)) ||
    /^(sock_def_readable|sock_def_wakeup|sock_def_write_space|__wake_up|ep_poll_callback|pipe_write|eventfd_write)/.test(unlocked)
  )
    return ["scheduling: wake-up of another thread", where()];
  if (/^(__pv_queued_spin_lock_slowpath|native_queued_spin_lock_slowpath)/.test(names[0] ?? "")) {
    if (names.includes("sk_wait_data")) return ["kernel: socket lock, woken in recv while the sender still delivers", where()];
    return ["kernel: other lock contention", names.slice(1, 3).join(" < ")];
  }
  if (names.some((n) => /^(tpacket_rcv|dev_queue_xmit_nit|packet_rcv)/.test(n))) return ["kernel: loopback capture"];
  const entry = callOf(frames);
  if (!entry) {
    if (names.some((n) => /page_fault|handle_mm_fault/.test(n))) return ["kernel: page faults"];
    return ["kernel: other entry (interrupts, return to user)", names[names.length - 1]];
  }
  const call = entry.replace(/^(sys_)?/, "");
  const kind = SEND.test(call) ? "send" : RECV.test(call) ? "receive" : CONNECTION.test(call) ? "connection, poll" : null;
  if (user === "child's output reader") return [`child's output pipe: ${call}`];
  if (user === "server log") return [`server log: ${call}`];
  if (kind && user === "child HTTP client") return [`child socket: ${kind}`, call];
  if (kind && (user === "front: connections, HTTP framing" || user === "HTTP library (cpp-httplib)"))
    return [`client socket: ${kind}`, call];
  if (call === "futex") return ["kernel: futex", role];
  return [`kernel: ${call} (from ${user ?? "unknown"})`];
}

function readSamples(file) {
  const script = spawnSync("perf", ["script", "-i", file, "-F", "tid,ip,sym,dso"], {
    encoding: "utf8",
    maxBuffer: 2 ** 31,
  });
  if (script.status !== 0) throw new Error(`perf script failed: ${script.stderr}`);
  const samples = [];
  let current = null;
  for (const line of script.stdout.split("\n")) {
    const head = /^\s*(\d+)\s*$/.exec(line);
    if (head) {
      current = { tid: Number(head[1]), frames: [] };
      samples.push(current);
      continue;
    }
    const frame = /^\s+[0-9a-f]+ (.*) \((.*)\)$/.exec(line);
    if (frame && current) current.frames.push({ sym: frame[1], dso: frame[2], kernel: frame[2] === "[kernel.kallsyms]" });
  }
  return samples;
}

const fmt = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : "n/a");

for (const file of args) {
  const meta = JSON.parse(fs.readFileSync(`${file}.json`, "utf8"));
  const samples = readSamples(file);
  const perChat = (count) => (count * meta.periodNs) / 1e3 / meta.chats;
  const buckets = new Map();
  const roles = new Map();
  const others = new Map();
  let kernel = 0;
  for (const sample of samples) {
    const [bucket, detail] = bucketOf(sample.frames, meta.roles[sample.tid] ?? "started during the run");
    const entry = buckets.get(bucket) ?? { count: 0, details: new Map(), leaves: new Map() };
    ++entry.count;
    if (detail) entry.details.set(detail, (entry.details.get(detail) ?? 0) + 1);
    const leaf = bare(String(sample.frames[0]?.sym));
    entry.leaves.set(leaf, (entry.leaves.get(leaf) ?? 0) + 1);
    buckets.set(bucket, entry);
    const role = meta.roles[sample.tid] ?? "started during the run";
    roles.set(role, (roles.get(role) ?? 0) + 1);
    if (sample.frames[0]?.kernel) ++kernel;
    if (bucket === "user: other") others.set(sample.frames[0]?.sym, (others.get(sample.frames[0]?.sym) ?? 0) + 1);
  }
  const total = samples.length;
  console.log(
    `\n${file}: ${total} samples of ${meta.periodNs / 1e3} µs over ${meta.chats} chats: sampled CPU ${fmt(perChat(total))} µs ` +
      `per chat (schedstat over the same chats ${fmt(meta.cpuNs / 1e3 / meta.chats)} µs), kernel ${fmt(perChat(kernel))} µs, ` +
      `user ${fmt(perChat(total - kernel))} µs`,
  );
  for (const [bucket, entry] of [...buckets].sort((a, b) => b[1].count - a[1].count)) {
    const details = [...entry.details].sort((a, b) => b[1] - a[1]).slice(0, DETAILS);
    console.log(
      `  ${bucket.padEnd(58)} ${fmt(perChat(entry.count)).padStart(7)} µs  ${fmt((100 * entry.count) / total).padStart(5)} %` +
        (details.length ? `  (${details.map(([name, n]) => `${name} ${fmt(perChat(n))}`).join(", ")})` : ""),
    );
    if (LEAVES && bucket.startsWith("user: "))
      console.log(
        `      leaves: ${[...entry.leaves]
          .sort((a, b) => b[1] - a[1])
          .slice(0, LEAVES)
          .map(([name, n]) => `${name.slice(0, 60)} ${fmt(perChat(n))}`)
          .join(", ")}`,
      );
  }
  console.log("  by thread role:");
  for (const [role, count] of [...roles].sort((a, b) => b[1] - a[1]))
    console.log(`    ${role.padEnd(56)} ${fmt(perChat(count)).padStart(7)} µs`);
  if (others.size) {
    console.log(`  user: other, leaf functions:`);
    for (const [sym, count] of [...others].sort((a, b) => b[1] - a[1]).slice(0, TOP))
      console.log(`    ${fmt(perChat(count)).padStart(7)} µs  ${bare(String(sym)).slice(0, 100)}`);
  }
}
