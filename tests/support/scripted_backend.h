#pragma once
// The scripted backend child (tests/support/scripted_backend/): a program of
// our own that answers like a backend child on 127.0.0.1 and, on command,
// shows the faults no real backend shows on demand. Every test program gets
// its path as scripted_backend_path() (tests/support/test_paths.h).
//
// Flags: --port N (required; binds 127.0.0.1 only), --health-path P
// ("/health"), --health-503-probes N (the first N probes answer 503),
// --health-503-ms N (503 until N ms after start), --health-fail-after N (503
// from probe N+1 on), --health-hang-after N (probes after the Nth never
// answer), --startup-delay-ms N (binds late), --exit-after-ms N (ends by
// itself, with --exit-code C, 3 by default; every exit of its own first
// writes "scripted_backend: error: exiting with code C as scripted" to
// standard error), --script JSON (the default
// script). With NIMBO_SCRIPTED_API_KEY set in its environment it answers
// every call but the health and control paths without "Authorization:
// Bearer <key>" with a 401, as llama-server does. With NIMBO_SCRIPTED_IGNORE_UNKNOWN_FLAGS=1 in its environment it
// skips flags it does not know, so it can stand in for a backend program
// started with that program's own command line; NIMBO_SCRIPTED_SCRIPT then
// gives its default script, as --script would. With NIMBO_SCRIPTED_DAEMONIZE=1
// it forks at its start and the process started exits 0 at once, while the
// fork, in the same process group and on the same pipes, serves as usual.
//
// Every POST and GET other than the health path and /control/... follows a
// script: the request body's "script" object, else a multipart field
// "script", else the X-Script header, else (for a POST) the first script
// still queued through POST /control/queue (an array of scripts, appended;
// one with a "path" serves only a POST to that path, and each serves once),
// else the one last POSTed to /control/script (null clears it), else
// --script. Fields, all optional:
//   "mode": "json" | "sse" | "bytes"  (default "sse" when the body has
//           "stream": true, else "json"; JSON answers echo the request under
//           "method", "path", "headers", "request" and, as text, "body_text",
//           with a "usage" block)
//   "status", "body", "content_type": a non-200 status, or a "body", answers
//           that body
//   "delay_ms": before answering; "silent_ms": after the headers, before the
//           first chunk; "interval_ms": between chunks
//   "events" (3), "event_bytes" (0, padding per event), "usage" (the block of
//           the last event), "usage_in_last" (true), "line_end" ("\n")
//   "stamp": each event carries "t_us", the steady clock in microseconds
//           (one clock for every process of the machine)
//   "echo": the first event carries the request as it came, under
//           "request" (parsed) and "body_text"
//   "done": "normal" | "omit" | "split" (marker cut after "split_at" bytes,
//           9, with "split_delay_ms", 100, between the halves)
//   "chunks": raw strings written as they are, one chunk each, in place of
//           the generated events and marker
//   "latin1": "chunks", "body" and "raw" are sent one byte per character
//           (U+0000 to U+00FF), so a script sends bytes that are no UTF-8
//   "raw": strings written to the connection as they are, head and framing
//           included ("interval_ms" between them), in place of an answer;
//           then "raw_end": "close" (the default) shuts the connection, or
//           "hold" keeps it open, unanswered, until the client hangs up;
//           with "before_body": true (a queued script only) they are sent as
//           soon as the request's head arrives, none of its body read
//   "bytes" (1024), "chunk_bytes" (256): the size of a byte stream
//   "exit" / "hang": "on_request" | "before_first" | "after_first" (the
//           process ends with --exit-code, or never answers again; a
//           request held "on_request" ends unanswered once its client hangs
//           up, which /control/stats lists under "hangups" as {"path",
//           "t_us"}, the steady clock in microseconds; so is an event or
//           byte stream whose client hung up before its end, once a write
//           of it fails)
//   "output": {"stream": "stderr" (or "stdout"), "bytes": N, "line_bytes":
//           L (0: no line feed at all), "fill": "x"}: written before the
//           answer, a line feed after every L bytes ("latin1" applies)
//   "mode": "tools": a chat request with "tools" and no "tool" message yet
//           gets a call of its first tool ("arguments", {} by default, as its
//           arguments); any other gets as its text the compact JSON of the
//           "messages" it sent; streamed or not as the request asks
// Multipart POSTs answer {"fields": {name: {filename, content_type, size,
// content}}}, or a byte stream when their script's "mode" is "bytes".
// GET /control/stats answers {"health_probes", "requests", "pid", "hangups"};
// GET /control/requests the POSTs received so far, oldest first, as
// [{"path", "body"}] (the body parsed when it is JSON, else its text).

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "server/utils/process/process_manager.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/test_paths.h"

namespace nimbo::testing {

// One scripted backend child on a free loopback port, stopped with the object.
class ScriptedBackendChild {
public:
    explicit ScriptedBackendChild(std::vector<std::string> extra = {}) : port_(free_loopback_port()) {
        std::vector<std::string> args = {"--port", std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = utils::ProcessManager::start_process(scripted_backend_path(), args,
                                                        {.show_output = true, .filter_output = true});
    }
    ~ScriptedBackendChild() { utils::ProcessManager::stop_process(process_); }
    ScriptedBackendChild(const ScriptedBackendChild&) = delete;
    ScriptedBackendChild& operator=(const ScriptedBackendChild&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    const utils::ProcessHandle& process() const { return process_; }

    // Waits (bounded) until the health path answers 200; false when the child died or never did.
    bool wait_ready(const std::string& health_path = "/health") {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(1);
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until;) {
            if (!utils::ProcessManager::is_running(process_)) return false;
            if (auto res = client.Get(health_path); res && res->status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    int port_;
    utils::ProcessHandle process_;
};

}  // namespace nimbo::testing
