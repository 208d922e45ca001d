#pragma once
// Download jobs the server owns: a model pull ("model:<name>") or a backend
// install ("backend:<recipe>:<backend>") runs on a thread of its own with one
// progress record that clients list and steer (pause, cancel, remove), or
// that an internal caller joins and waits for. A second start of an active id
// answers the running job, so two pulls of one model never run at once; a
// paused, cancelled or failed job is run again by starting it again, and its
// runner resumes from the partial files the first run left.
//
// Concurrency: mutex_ guards the job table and every job's fields but its
// thread handle, which the job's thread_mutex guards (taken before mutex_,
// in start only). Runners are called without a lock; threads are joined with
// mutex_ released and never by themselves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "server/core/route_spec.h"
#include "server/recipes/backend_ops.h"
#include "server/utils/http/http_client.h"
#include "server/utils/lifetime/worker_thread.h"

namespace httplib {
class DataSink;
struct Response;
}  // namespace httplib

namespace nimbo {

struct RouteRequest;

// The documented 404 of the download-job control route.
inline const RouteErrorDoc kDownloadNotFoundError{ErrorKind::NotFound, "",
                                                  "`id` names no download job and `action` is not `remove`"};

// What a download job is known by.
struct DownloadJobLabel {
    std::string id;    // "model:<name>" or "backend:<recipe>:<key>"
    std::string type;  // "model" or "backend"
    std::string name;  // what the job's records show
};

class DownloadManager {
public:
    // Does the work, reporting progress; a progress answer of false or the
    // token asks it to stop. Failures are thrown.
    using Work = std::function<void(const backends::DownloadProgressCallback&, const utils::CancelToken&)>;

    DownloadManager() = default;
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // The record of the active job of the id (nothing is started), else of a
    // new job running `work` on its own thread, replacing an ended one.
    nlohmann::json start(const DownloadJobLabel& label, Work work, bool visible);
    // Starts or joins the job (not listed unless it pauses, fails or is
    // cancelled) and blocks until its worker ends. With a cancel flag it
    // throws "load cancelled" once the flag is set (the job runs on). Throws
    // the job's error, or "Backend installation <status>: <id>", unless it completed.
    void run_and_wait(const DownloadJobLabel& label, Work work, const std::atomic<bool>* cancel);
    // "pause", "cancel" or "remove"; sets http_status to 404 for an unknown id
    // (but "remove") and 400 for another action.
    nlohmann::json control(const std::string& id, const std::string& action, int& http_status);
    // The listed jobs by id; completed jobs go 30 s after they end.
    nlohmann::json list_jobs();
    // The job's record; null when there is none.
    nlohmann::json job_json(const std::string& id) const;
    // Cancels, as the "cancel" action does, every running model job whose
    // model name `matches` accepts (asked without the manager's lock), and
    // waits for their workers to end; false when one still runs after `wait`.
    bool cancel_model_jobs(const std::function<bool(const std::string& model_name)>& matches,
                           std::chrono::milliseconds wait);
    // Stops every job and waits for every worker.
    void cancel_all();
    // cancel_all, and later starts are refused.
    void shutdown();

private:
    struct Job {
        std::string id, type, model_name;
        std::string status = "downloading";
        std::string requested_action, error;
        nlohmann::json progress = nlohmann::json::object();
        uint64_t completed_files_bytes = 0;
        uint64_t current_file_bytes = 0;
        int32_t last_file_index = -1;
        bool stop_requested = false;
        std::atomic<bool> cancel_flag{false};
        bool stopped_by_request = false;
        bool running = true;
        bool visible = false;
        std::chrono::steady_clock::time_point finished_at{};
        std::mutex thread_mutex;
        utils::WorkerThread thread;  // guarded by thread_mutex
    };

    static nlohmann::json record_json(const Job& job);
    static bool is_listed(const Job& job, std::chrono::steady_clock::time_point now);
    static void join_job_thread(Job& job);
    void run_job(const std::shared_ptr<Job>& job, const Work& work);
    bool record_progress(Job& job, const models::DownloadProgress& report);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Job>> jobs_;  // guarded by mutex_
    bool stopped_ = false;                              // guarded by mutex_
};

// Every field of the record; without "complete" and "error" when `for_event` is set.
nlohmann::json download_progress_json(const models::DownloadProgress& progress, bool for_event = false);

// The JSON schema of a job record, and of one progress, complete or error event.
nlohmann::json download_job_schema();
nlohmann::json download_progress_event_schema();

// Runs the work on this thread, writing each report to the sink as a
// "progress" event (a "complete" one for the final report), then "complete"
// {"status": "ok"} when none was sent, or one "error" event when the work
// throws (with "code" "unknown_model" or "registry_unavailable" and
// "retry_after" where they apply; nothing for "Download cancelled"). A
// report that cannot be written stops the work, and so does a client found
// gone while no report comes (the token writes a comment line to ask,
// at most once a second). Does not end the sink.
void stream_download_events(const DownloadManager::Work& work, httplib::DataSink& sink);
// Answers the request with those events, the work running while the
// response is sent, and ends the stream after them.
void begin_download_event_stream(const RouteRequest& request, httplib::Response& response, DownloadManager::Work work);

}  // namespace nimbo
