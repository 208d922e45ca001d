#pragma once
// The operation table of the job engine's tests:
// - "sleep" {"ms": N}: waits N ms, looking at the cancel flag every 50 ms at
//   most; returns {} either way;
// - "echo": returns its params;
// - "fail" {"message": M}: throws JobError 500 with M ("failed" when none);
// - "blob" {"bytes": N, "mime": true}: returns {"data": N letters}, with a
//   "mime_type" when asked, which makes it media;
// - "context": returns the context it was given;
// - "hold": returns {"released": true} once the test releases it, or {} when
//   the job's cancel flag is set first;
// - "load" and "unload": exclusive echoes, for the exclusive session and the
//   restore manifest;
// - "worker_clock": keeps the CPU clock of the thread it runs on, the
//   worker's, in worker_clock; returns {}.
// Every hook call is recorded as text ("acquire <id>", "release",
// "reconcile <id>", "restore <id> <manifest>", "forget <id>"). While
// hold_reconcile is set, "reconcile" waits at reconcile_gate once recorded.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/jobs/job_error.h"
#include "server/jobs/job_op_table.h"
#include "tests/support/gate.h"

namespace nimbo::testing {

class JobTestOps {
public:
    // With `exclusive_hooks`, the table has the five hooks; "acquire" says
    // yes unless refuse_exclusive is set, and then waits for the cancel flag.
    jobs::JobOpTable table(bool with_hooks = true) {
        using jobs::ojson;
        jobs::JobOpTable t;
        t.add("sleep", {.run = [](const ojson& params, const ojson&, const std::atomic<bool>& cancel) {
                  const auto until =
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(params.value("ms", int64_t{0}));
                  while (!cancel && std::chrono::steady_clock::now() < until)
                      std::this_thread::sleep_until(
                          std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
                  return ojson::object();
              }});
        t.add("echo", {.run = [](const ojson& params, const ojson&, const std::atomic<bool>&) { return params; }});
        t.add("fail", {.run = [](const ojson& params, const ojson&, const std::atomic<bool>&) -> ojson {
                  throw jobs::JobError(ErrorKind::Internal, params.value("message", std::string("failed")));
              }});
        t.add("hold", {.run = [this](const ojson&, const ojson& context, const std::atomic<bool>& cancel) {
                  return hold(context, cancel);
              }});
        t.add("blob", {.run = [](const ojson& params, const ojson&, const std::atomic<bool>&) {
                  ojson out = {{"data", std::string(params.value("bytes", std::size_t{0}), 'A')}};
                  if (params.value("mime", false)) out["mime_type"] = "image/png";
                  return out;
              }});
        t.add("context", {.run = [](const ojson&, const ojson& context, const std::atomic<bool>&) { return context; },
                          .reads_context = true});
        // Refuses before the job is taken any params holding "refuse", with its text.
        t.add("picky", {.run = [](const ojson& params, const ojson&, const std::atomic<bool>&) { return params; },
                        .check =
                            [](const ojson& params) {
                                if (params.contains("refuse"))
                                    throw jobs::JobError(ErrorKind::InvalidRequest,
                                                         params["refuse"].get<std::string>());
                            }});
        t.add("worker_clock", {.run = [this](const ojson&, const ojson&, const std::atomic<bool>&) {
                  clockid_t clock{};
                  if (pthread_getcpuclockid(pthread_self(), &clock) == 0) worker_clock = clock;
                  return ojson::object();
              }});
        for (const char* name : {"load", "unload"})
            t.add(name, {.run = [](const ojson& params, const ojson&, const std::atomic<bool>&) { return params; },
                         .exclusive = true});
        if (!with_hooks) return t;
        t.acquire_exclusive = [this](const std::string& id, const std::atomic<bool>* cancel) {
            record("acquire " + id);
            if (!refuse_exclusive) return true;
            while (!*cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        };
        t.release_exclusive = [this] { record("release"); };
        t.reconcile_models = [this](const std::string& id) {
            record("reconcile " + id);
            if (hold_reconcile) reconcile_gate.wait();
        };
        t.restore_models = [this](const std::string& id, const ojson& manifest, bool admin_authorized,
                                  const std::atomic<bool>*) {
            record("restore " + id + " " + manifest.dump() + (admin_authorized ? " authorized" : ""));
            return true;
        };
        t.forget_job = [this](const std::string& id) { record("forget " + id); };
        return t;
    }

    // Lets every "hold" step that waits, or comes later, return.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // True once a "hold" step runs; false after 30 s.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return holding_ > 0; });
    }
    std::vector<std::string> hooks() {
        std::lock_guard lock(mutex_);
        return hooks_;
    }
    bool saw(const std::string& call) {
        const std::vector<std::string> calls = hooks();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // The hook calls naming this job id, and every "release".
    std::vector<std::string> hooks_of(const std::string& id) {
        std::vector<std::string> out;
        for (const std::string& call : hooks())
            if (call.find(id) != std::string::npos || call == "release") out.push_back(call);
        return out;
    }

    std::atomic<clockid_t> worker_clock{CLOCK_PROCESS_CPUTIME_ID};
    std::atomic<bool> refuse_exclusive{false};
    std::atomic<bool> hold_reconcile{false};
    Gate reconcile_gate;

private:
    jobs::ojson hold(const jobs::ojson&, const std::atomic<bool>& cancel) {
        std::unique_lock lock(mutex_);
        ++holding_;
        changed_.notify_all();
        while (!released_ && !cancel) changed_.wait_for(lock, std::chrono::milliseconds(5));
        --holding_;
        if (!released_) return jobs::ojson::object();
        return jobs::ojson{{"released", true}};
    }
    void record(const std::string& call) {
        std::lock_guard lock(mutex_);
        hooks_.push_back(call);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int holding_ = 0;
    std::vector<std::string> hooks_;
};

}  // namespace nimbo::testing
