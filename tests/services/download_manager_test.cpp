// Download jobs: one worker per active id, the progress record, pause,
// cancel and remove, the listing and its retention, the blocking internal
// job, the event stream; and a real pull from the loopback hub that is
// paused mid-transfer and resumed to byte-identical files.

#include "server/services/download_manager.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include "server/model_registry/registry_errors.h"
#include "server/models/ingest/ingest.h"
#include "tests/models/hub_model_manager.h"
#include "tests/support/gate.h"
#include "tests/support/model_hub.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

using models::DownloadProgress;
using nlohmann::json;
using testing::Gate;
using testing::read_file;
using testing::ScopedTempDir;
using testing::tiny_gguf;
namespace fs = std::filesystem;

DownloadProgress report(int index, uint64_t done, uint64_t total, uint64_t all, bool complete = false) {
    DownloadProgress p;
    p.file = "f" + std::to_string(index);
    p.file_index = index;
    p.total_files = 2;
    p.bytes_downloaded = done;
    p.bytes_total = total;
    p.total_download_size = all;
    p.complete = complete;
    return p;
}

// Waits (bounded) until the job's worker has ended.
json wait_ended(DownloadManager& manager, const std::string& id) {
    // A thousand polls 5 ms apart give roughly five seconds. A null record counts as not ended, so
    // an id unknown to the manager uses up the whole bound as well.
    for (int i = 0; i < 1000; ++i) {
        const json job = manager.job_json(id);
        if (!job.is_null() && !job["running"].get<bool>()) return job;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return nullptr;
}

TEST(DownloadManagerTest, OneWorkerPerActiveIdAndItsProgressRecord) {
    DownloadManager manager;
    Gate begin;  // holds the first report until the start's own record has been read
    Gate gate;
    std::atomic<int> runs{0};
    // The runner holds the test's locals by reference, so the job must have ended before the test
    // returns.
    const DownloadManager::Work work = [&](const backends::DownloadProgressCallback& progress,
                                           const utils::CancelToken&) {
        ++runs;
        begin.wait();
        progress(report(1, 50, 100, 150));
        // The step from index 1 to 2 closes the first file, which then counts with its full 100
        // bytes although only 50 were reported. The running sum is 100 + 20 = 120.
        progress(report(2, 20, 50, 150));
        gate.wait();
    };
    // The worker is still held at begin, so the record returned here shows zero bytes however the
    // threads are scheduled.
    const json first = manager.start({.id = "model:m", .type = "model", .name = "m"}, work, true);
    EXPECT_EQ(first["status"], "downloading");
    EXPECT_EQ(first["cumulative_bytes_downloaded"], 0);
    // The id is already active, so this start answers with the existing job and its runner is not
    // used; runs stays at 1.
    EXPECT_EQ(manager.start({.id = "model:m", .type = "model", .name = "m"}, work, true)["id"], "model:m");
    begin.open();
    for (int i = 0; i < 1000 && manager.job_json("model:m")["file_index"] != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const json running = manager.list_jobs()[0];
    EXPECT_EQ(running["completed_files_bytes"], 100);
    EXPECT_EQ(running["cumulative_bytes_downloaded"], 120);
    EXPECT_EQ(running["overall_bytes_downloaded"], 120);
    gate.open();
    // No report carried the complete flag, and the last sum was 120. The runner's normal return
    // completes the job and lifts the byte count to 150 and percent to 100.
    const json done = wait_ended(manager, "model:m");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["complete"], true);
    EXPECT_EQ(done["percent"], 100);
    EXPECT_EQ(done["cumulative_bytes_downloaded"], 150);
    EXPECT_EQ(manager.list_jobs().size(), 1u);  // completed jobs stay listed for a while
}

TEST(DownloadManagerTest, PauseCancelAndRemove) {
    DownloadManager manager;
    // A pause refuses the next report: the job ends paused, and a new start runs afresh.
    Gate reported;
    // Held shut until the pause has been requested, so that the second report is sure to come
    // after it.
    Gate paused;
    const DownloadManager::Work stoppable = [&](const backends::DownloadProgressCallback& progress,
                                                const utils::CancelToken& cancel) {
        progress(report(1, 10, 100, 100));
        reported.open();
        paused.wait();
        EXPECT_TRUE(cancel.should_abort());
        // A refused report does not unwind the runner by itself. The runner throws, and the job
        // ends in the requested paused state instead of error.
        if (!progress(report(1, 20, 100, 100))) throw models::TransferError("Download cancelled", true);
    };
    manager.start({.id = "model:p", .type = "model", .name = "p"}, stoppable, true);
    reported.wait();
    int status = 200;
    // control answers with the new status while the worker is still blocked at its gate. The
    // running flag, which wait_ended polls, tells when the worker is done.
    EXPECT_EQ(manager.control("model:p", "pause", status)["status"], "paused");
    paused.open();
    EXPECT_EQ(wait_ended(manager, "model:p")["status"], "paused");
    EXPECT_EQ(status, 200);
    // The earlier run had reported 10 bytes; the new start begins with a cleared record. It
    // answers downloading even though this runner returns immediately.
    const json again = manager.start(
        {.id = "model:p", .type = "model", .name = "p"}, [](auto&&, auto&&) {}, true);
    EXPECT_EQ(again["status"], "downloading");
    EXPECT_EQ(again["bytes_downloaded"], 0);
    EXPECT_EQ(wait_ended(manager, "model:p")["status"], "completed");

    // A runner that returns without a refused report completes, whatever was asked.
    Gate go;
    manager.start(
        {.id = "model:q", .type = "model", .name = "q"}, [&](auto&&, auto&&) { go.wait(); }, true);
    EXPECT_EQ(manager.control("model:q", "cancel", status)["status"], "cancelled");
    go.open();
    EXPECT_EQ(wait_ended(manager, "model:q")["status"], "completed");

    struct Case {
        std::string id, action;
        int status;
        json answer;
    };
    // Removing an unknown id succeeds with a missing mark, while pausing one is a 404. The remove
    // of model:q has to come last, because the check after the loop expects that job to be gone.
    for (const Case& c : std::vector<Case>{{"model:none", "remove", 200, {{"status", "ok"}, {"missing", true}}},
                                           {"model:none", "pause", 404, {{"error", "Download not found"}}},
                                           {"model:q", "resume", 400, {{"error", "Unsupported download action"}}},
                                           {"model:q", "remove", 200, {{"status", "ok"}}}}) {
        int http = 200;
        EXPECT_EQ(manager.control(c.id, c.action, http), c.answer) << c.id << " " << c.action;
        EXPECT_EQ(http, c.status) << c.id << " " << c.action;
    }
    EXPECT_TRUE(manager.job_json("model:q").is_null());
}

TEST(DownloadManagerTest, RunAndWaitJoinsAnInternalJob) {
    DownloadManager manager;
    manager.run_and_wait(
        {.id = "backend:a:b", .type = "backend", .name = "a:b"},
        [](const backends::DownloadProgressCallback& progress, auto&&) { progress(report(1, 1, 1, 1, true)); },
        nullptr);
    EXPECT_EQ(manager.list_jobs(), json::array());  // never showed a non-final report
    try {
        // A runner's exception reaches the blocked caller with its message kept, and the job stays
        // on record with status error and a code for the exception type.
        manager.run_and_wait(
            {.id = "model:x", .type = "model", .name = "x"},
            [](auto&&, auto&&) { throw models::UnknownModelError("no such model"); }, nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no such model");
    }
    const json failed = manager.job_json("model:x");
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["code"], "unknown_model");
    EXPECT_EQ(manager.list_jobs().size(), 1u);  // a failed internal job is shown

    Gate gate;
    // Already set before the call, so the wait must end on this flag. If run_and_wait waited for
    // the runner instead, the test would hang, because the gate is opened only after the
    // exception.
    std::atomic<bool> cancel{true};
    try {
        manager.run_and_wait(
            {.id = "backend:c:d", .type = "backend", .name = "c:d"}, [&](auto&&, auto&&) { gate.wait(); }, &cancel);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "load cancelled");
    }
    gate.open();
}

TEST(DownloadManagerTest, TheEventStream) {
    struct Case {
        std::string name;
        DownloadManager::Work work;
        std::string expected;
    };
    // Each row expects a single event, compared byte for byte. Keys stand in alphabetical order
    // because nlohmann::json sorts object members by default: code, error, retry_after. The
    // TransferError row has no code, just the message.
    const std::vector<Case> cases = {
        {"nothing to fetch", [](auto&&, auto&&) {}, "event: complete\ndata: {\"status\":\"ok\"}\n\n"},
        {"final report",
         [](const backends::DownloadProgressCallback& progress, auto&&) { progress(report(1, 5, 5, 5, true)); },
         "event: complete\ndata: " + download_progress_json(report(1, 5, 5, 5, true), true).dump() + "\n\n"},
        // By another request (a delete) while the client still reads: it hears why the stream ends.
        {"cancelled", [](auto&&, auto&&) { throw models::TransferError("Download cancelled", true); },
         "event: error\ndata: {\"error\":\"Download cancelled\"}\n\n"},
        {"unknown", [](auto&&, auto&&) { throw models::UnknownModelError("nope"); },
         "event: error\ndata: {\"code\":\"unknown_model\",\"error\":\"nope\"}\n\n"},
        {"throttled", [](auto&&, auto&&) { throw models::RegistryRateLimitError(429, 7, "slow down"); },
         "event: error\ndata: {\"code\":\"registry_unavailable\",\"error\":\"slow down\",\"retry_after\":7}\n\n"},
    };
    for (const Case& c : cases) {
        std::string written;
        httplib::DataSink sink;
        sink.write = [&written](const char* data, size_t size) {
            written.append(data, size);
            return true;
        };
        stream_download_events(c.work, sink);
        EXPECT_EQ(written, c.expected) << c.name;
    }

    // A client that has gone stops the download through the report's answer and the token.
    httplib::DataSink gone;
    gone.write = [](const char*, size_t) { return false; };
    bool stopped = false;
    stream_download_events(
        [&stopped](const backends::DownloadProgressCallback& progress, const utils::CancelToken& cancel) {
            // The report comes first because its failed write is what reveals the lost client; the
            // token is asked only once the callback has returned false.
            stopped = !progress(report(1, 1, 10, 10)) && cancel.should_abort();
        },
        gone);
    EXPECT_TRUE(stopped);
}

TEST(DownloadManagerTest, APausedPullResumesToIdenticalFiles) {
    const std::string commit = "7777777777777777777777777777777777777777";
    const std::string bytes = tiny_gguf(4) + std::string(3u << 20, 'y');
    testing::ModelHub hub;
    hub.use_in_this_process();
    hub.fixtures().file("org/big-GGUF", commit, "big-Q4_0.gguf", bytes);
    ScopedTempDir dir;
    auto models = testing::make_hub_model_manager(dir.path());
    models->register_model_definition("user.Big", {{"checkpoint", "org/big-GGUF:Q4_0"}, {"recipe", "llamacpp"}},
                                      {.is_admin = true});

    DownloadManager manager;
    std::atomic<bool> pause_sent{false};
    const auto pull = [&](bool pause_midway) -> DownloadManager::Work {
        // pause_midway is copied because it belongs to the outer lambda's call, which is over when
        // the worker runs. The other captures refer to locals of the test.
        return [&, pause_midway](const backends::DownloadProgressCallback& progress, const utils::CancelToken& cancel) {
            const backends::DownloadProgressCallback watched = [&](const DownloadProgress& p) {
                // exchange returns the old value, so one report alone sends the pause. Waiting for
                // a byte count above zero means that the transfer has begun and can leave a
                // partial file.
                if (pause_midway && p.bytes_downloaded > 0 && !pause_sent.exchange(true)) {
                    int status = 200;
                    // Called on the job's own worker, from inside its callback, so control must
                    // not wait for that worker to end or this would deadlock. The report passed on
                    // next is refused, which stops the pull.
                    manager.control("model:user.Big", "pause", status);
                }
                return progress(p);
            };
            models->pull_model("user.Big", json::object(), {.progress = watched, .cancel = cancel, .is_admin = true});
        };
    };
    manager.start({.id = "model:user.Big", .type = "model", .name = "user.Big"}, pull(true), true);
    const json paused = wait_ended(manager, "model:user.Big");
    EXPECT_EQ(paused["status"], "paused") << paused.dump();
    const fs::path target = dir.path() / "hub" / "models--org--big-GGUF" / "snapshots" / commit / "big-Q4_0.gguf";
    // ASSERT, since without a partial file the second pull would prove nothing about resuming.
    ASSERT_TRUE(fs::exists(target.string() + ".partial"));

    manager.start({.id = "model:user.Big", .type = "model", .name = "user.Big"}, pull(false), true);
    const json done = wait_ended(manager, "model:user.Big");
    EXPECT_EQ(done["status"], "completed") << done.dump();
    // The filler is one repeated letter, so resuming at a wrong offset within it would show as a
    // wrong length.
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_FALSE(fs::exists(target.string() + ".partial"));
    EXPECT_TRUE(models->get_model_info("user.Big").downloaded);
}

}  // namespace
}  // namespace nimbo
