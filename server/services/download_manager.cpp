#include "server/services/download_manager.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <httplib.h>

#include "server/core/backend_replies.h"
#include "server/model_registry/registry_errors.h"
#include "server/models/ingest/ingest.h"
#include "server/utils/log/log.h"

using nlohmann::json;

namespace nimbo {
namespace {

constexpr const char* kTag = "DownloadManager";
constexpr std::chrono::seconds kCompletedRetention{30};
constexpr std::chrono::seconds kStreamProbeInterval{1};

using Clock = std::chrono::steady_clock;

bool ended_as(const std::string& status) { return status == "completed" || status == "cancelled" || status == "error"; }

uint64_t unsigned_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

json initial_progress(const DownloadJobLabel& label) {
    json progress = {
        {"id", label.id}, {"type", label.type}, {"model_name", label.name}, {"file", ""}, {"complete", false}};
    for (const char* key : {"file_index", "total_files", "bytes_downloaded", "bytes_total", "total_download_size",
                            "bytes_previously_downloaded", "completed_files_bytes", "cumulative_bytes_downloaded",
                            "overall_bytes_downloaded", "percent"})
        progress[key] = 0;
    return progress;
}

}  // namespace

json download_progress_json(const models::DownloadProgress& progress, bool for_event) {
    json out = {{"file", progress.file},
                {"file_index", progress.file_index},
                {"total_files", progress.total_files},
                {"bytes_downloaded", progress.bytes_downloaded},
                {"bytes_total", progress.bytes_total},
                {"total_download_size", progress.total_download_size},
                {"bytes_previously_downloaded", progress.bytes_previously_downloaded},
                {"percent", progress.percent}};
    if (!for_event) {
        out["complete"] = progress.complete;
        if (!progress.error.empty()) out["error"] = progress.error;
    }
    return out;
}

DownloadManager::~DownloadManager() { cancel_all(); }

json DownloadManager::record_json(const Job& job) {
    json out = job.progress.is_object() ? job.progress : json::object();
    out["id"] = job.id;
    out["type"] = job.type;
    out["model_name"] = job.model_name;
    out["status"] = job.status;
    out["running"] = job.running;
    if (!job.error.empty())
        out["error"] = job.error;
    else
        out.erase("error");
    return out;
}

void DownloadManager::join_job_thread(Job& job) {
    std::unique_lock lock(job.thread_mutex);
    if (!job.thread.joinable() || job.thread.on_own_thread()) return;
    utils::WorkerThread thread = std::move(job.thread);
    lock.unlock();
    thread.join();
}

json DownloadManager::start(const DownloadJobLabel& label, Work work, bool visible) {
    const std::string& id = label.id;
    auto job = std::make_shared<Job>();
    job->id = id;
    job->type = label.type;
    job->model_name = label.name;
    job->visible = visible;
    job->progress = initial_progress(label);

    std::unique_lock thread_lock(job->thread_mutex);
    std::shared_ptr<Job> old;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) throw std::runtime_error("Download jobs are shutting down");
        if (const auto it = jobs_.find(id); it != jobs_.end()) {
            if (it->second->running || it->second->status == "downloading") return record_json(*it->second);
            old = it->second;
        }
        jobs_[id] = job;
    }
    if (old) join_job_thread(*old);
    try {
        job->thread = utils::WorkerThread([this, job, work = std::move(work)] { run_job(job, work); });
    } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        jobs_.erase(id);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    thread_lock.unlock();
    std::lock_guard lock(mutex_);
    return record_json(*job);
}

bool DownloadManager::record_progress(Job& job, const models::DownloadProgress& report) {
    std::lock_guard lock(mutex_);
    if (job.stop_requested && !report.complete) {
        job.stopped_by_request = true;
        return false;
    }
    if (!job.stop_requested && !report.complete) job.visible = true;
    if (report.file_index != job.last_file_index) {
        if (job.last_file_index >= 0 && job.last_file_index < report.file_index)
            job.completed_files_bytes += job.current_file_bytes;
        job.last_file_index = report.file_index;
        job.current_file_bytes = 0;
    }
    if (report.bytes_total != 0 && report.bytes_total > job.current_file_bytes)
        job.current_file_bytes = report.bytes_total;
    uint64_t cumulative;
    if (report.complete && report.total_download_size != 0) {
        cumulative = report.total_download_size;
    } else {
        cumulative = job.completed_files_bytes + report.bytes_downloaded;
        if (report.total_download_size != 0 && report.total_download_size < cumulative)
            cumulative = report.total_download_size;
    }
    job.progress = download_progress_json(report);
    job.progress["completed_files_bytes"] = job.completed_files_bytes;
    job.progress["cumulative_bytes_downloaded"] = cumulative;
    job.progress["overall_bytes_downloaded"] = cumulative;
    job.status = report.complete ? "completed" : "downloading";
    job.finished_at = {};
    job.error.clear();
    return true;
}

void DownloadManager::run_job(const std::shared_ptr<Job>& job, const Work& work) {
    const backends::DownloadProgressCallback progress = [this, job](const models::DownloadProgress& report) {
        return record_progress(*job, report);
    };
    utils::CancelToken token;
    token.cancelled = &job->cancel_flag;
    const auto stopped_status = [&job] { return job->requested_action == "cancel" ? "cancelled" : "paused"; };
    try {
        work(progress, token);
        std::lock_guard lock(mutex_);
        if (job->stop_requested && job->stopped_by_request) {
            job->status = stopped_status();
            job->progress["complete"] = false;
        } else {
            job->status = "completed";
            job->progress["complete"] = true;
            job->progress["percent"] = 100;
            if (const uint64_t total = unsigned_member(job->progress, "total_download_size"); total != 0) {
                job->progress["cumulative_bytes_downloaded"] = total;
                job->progress["overall_bytes_downloaded"] = total;
            }
        }
    } catch (const models::UnknownModelError& e) {
        std::lock_guard lock(mutex_);
        LOG_TRACE(kTag) << "worker unknown-model error id=" << job->id << " error=\"" << e.what() << "\"";
        job->status = "error";
        job->error = e.what();
        job->progress["error"] = e.what();
        job->progress["code"] = "unknown_model";
    } catch (const std::exception& e) {
        std::unique_lock lock(mutex_);
        if (!job->stop_requested)
            LOG_TRACE(kTag) << "worker exception id=" << job->id << " error=\"" << e.what() << "\"";
        if (job->stop_requested) {
            job->status = stopped_status();
            job->error.clear();
        } else {
            job->status = "error";
            job->error = e.what();
            job->progress["error"] = e.what();
        }
    }
    std::lock_guard lock(mutex_);
    job->running = false;
    job->finished_at = job->status == "completed" || job->status == "cancelled" ? Clock::now() : Clock::time_point{};
    changed_.notify_all();
}

void DownloadManager::run_and_wait(const DownloadJobLabel& label, Work work, const std::atomic<bool>* cancel) {
    const std::string& id = label.id;
    (void)start(label, std::move(work), false);
    std::unique_lock lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) throw std::runtime_error("Download job disappeared: " + id);
    const std::shared_ptr<Job> job = it->second;
    while (job->running) {
        if (cancel) {
            if (cancel->load()) throw std::runtime_error("load cancelled");
            changed_.wait_for(lock, std::chrono::milliseconds(25));
        } else {
            changed_.wait(lock);
        }
    }
    if (job->status == "completed") return;
    if (!job->error.empty()) throw std::runtime_error(job->error);
    throw std::runtime_error("Backend installation " + job->status + ": " + id);
}

json DownloadManager::control(const std::string& id, const std::string& action, int& http_status) {
    std::shared_ptr<Job> removed;
    json answer;
    {
        std::lock_guard lock(mutex_);
        const auto it = jobs_.find(id);
        if (it == jobs_.end()) {
            if (action == "remove") return {{"status", "ok"}, {"missing", true}};
            http_status = kDownloadNotFoundError.status;
            return {{"error", "Download not found"}};
        }
        Job& job = *it->second;
        if (action == "pause" || action == "cancel") {
            if (!ended_as(job.status)) {
                job.stop_requested = true;
                job.cancel_flag = true;
                job.requested_action = action;
                job.status = action == "cancel" ? "cancelled" : "paused";
                job.finished_at = action == "cancel" && !job.running ? Clock::now() : Clock::time_point{};
            }
            return record_json(job);
        }
        if (action != "remove") {
            http_status = 400;
            return {{"error", "Unsupported download action"}};
        }
        if (job.running) {
            job.stop_requested = true;
            job.cancel_flag = true;
            job.requested_action = "cancel";
            if (job.status != "completed" && job.status != "error") {
                job.status = "cancelled";
                job.finished_at = {};
            }
            return record_json(job);
        }
        removed = it->second;
        jobs_.erase(it);
        answer = {{"status", "ok"}};
    }
    join_job_thread(*removed);
    return answer;
}

bool DownloadManager::is_listed(const Job& job, Clock::time_point now) {
    if (!job.visible) return job.status == "error" || job.status == "paused" || job.status == "cancelled";
    if (job.running) return true;
    if (job.status != "completed") return true;
    return job.finished_at != Clock::time_point{} && now - job.finished_at < kCompletedRetention;
}

json DownloadManager::list_jobs() {
    json listed = json::array();
    const Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<Job>> pruned;
    {
        std::lock_guard lock(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            const Job& job = *it->second;
            if (is_listed(job, now)) {
                listed.push_back(record_json(job));
            } else if (!job.running && job.status == "completed" && job.finished_at != Clock::time_point{} &&
                       now - job.finished_at >= kCompletedRetention) {
                pruned.push_back(it->second);
                it = jobs_.erase(it);
                continue;
            }
            ++it;
        }
    }
    for (const auto& job : pruned) join_job_thread(*job);
    return listed;
}

json DownloadManager::job_json(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    return it == jobs_.end() ? json(nullptr) : record_json(*it->second);
}

bool DownloadManager::cancel_model_jobs(const std::function<bool(const std::string&)>& matches,
                                        std::chrono::milliseconds wait) {
    std::vector<std::pair<std::shared_ptr<Job>, std::string>> candidates;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, job] : jobs_)
            if (job->type == "model" && job->running) candidates.emplace_back(job, job->model_name);
    }
    std::vector<std::shared_ptr<Job>> cancelled;
    for (const auto& [job, name] : candidates)
        if (matches(name)) cancelled.push_back(job);
    std::unique_lock lock(mutex_);
    for (const auto& job : cancelled) {
        job->stop_requested = true;
        job->cancel_flag = true;
        job->requested_action = "cancel";
        job->status = "cancelled";
    }
    return changed_.wait_for(lock, wait, [&] {
        return std::none_of(cancelled.begin(), cancelled.end(), [](const auto& job) { return job->running; });
    });
}

void DownloadManager::cancel_all() {
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, job] : jobs_) {
            job->stop_requested = true;
            job->cancel_flag = true;
            job->requested_action = "cancel";
            jobs.push_back(job);
        }
    }
    for (const auto& job : jobs) join_job_thread(*job);
}

void DownloadManager::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cancel_all();
}

void stream_download_events(const DownloadManager::Work& work, httplib::DataSink& sink) {
    // The transfer asks its token between reads, on this thread. A transfer
    // that reports nothing for a while (a slow hub, a wait for another pull
    // of the repository) writes a comment line, which event-stream readers
    // skip, so that a client that has gone is found then too.
    struct Stream {
        httplib::DataSink& sink;
        bool gone = false;
        bool complete_sent = false;
        Clock::time_point last_write = Clock::now();

        bool written(bool ok) {
            last_write = Clock::now();
            if (!ok && !gone) {
                LOG_INFO("Server") << "Client disconnected, cancelling download";
                gone = true;
            }
            return ok;
        }
    };
    const auto stream = std::make_shared<Stream>(Stream{.sink = sink});
    const backends::DownloadProgressCallback progress = [stream](const models::DownloadProgress& report) {
        if (report.complete) stream->complete_sent = true;
        return stream->written(write_sse_event(stream->sink, report.complete ? "complete" : "progress",
                                               download_progress_json(report, true)));
    };
    utils::CancelToken token;
    token.should_cancel = [stream] {
        if (!stream->gone && Clock::now() - stream->last_write >= kStreamProbeInterval) {
            static constexpr char kComment[] = ": waiting\n\n";
            stream->written(stream->sink.write(kComment, sizeof(kComment) - 1));
        }
        return stream->gone;
    };
    try {
        work(progress, token);
        if (!stream->complete_sent) write_sse_event(sink, "complete", {{"status", "ok"}});
    } catch (const models::UnknownModelError& e) {
        write_sse_event(sink, "error", {{"error", e.what()}, {"code", "unknown_model"}});
    } catch (const models::RegistryRateLimitError& e) {
        write_sse_event(sink, "error",
                        {{"error", e.what()}, {"code", "registry_unavailable"}, {"retry_after", e.retry_after}});
    } catch (const std::exception& e) {
        // A stream still read ends with its error event, a download another request cancelled (a delete) too.
        if (!stream->gone) write_sse_event(sink, "error", {{"error", e.what()}});
    }
}

json download_job_schema() {
    return json::parse(R"({
  "type": "object",
  "required": ["id", "type", "model_name", "status", "running"],
  "properties": {
    "id": {"type": "string", "description": "Stable download id. Model downloads use `model:<model_name>`. Backend downloads use `backend:<recipe>:<backend>`."},
    "type": {"enum": ["model", "backend"], "description": "Download type."},
    "model_name": {"type": "string", "description": "Nimbari model name associated with the job, or `recipe:backend` for a backend job."},
    "status": {"enum": ["downloading", "paused", "cancelled", "completed", "error"], "description": "Current state: `downloading`, `paused`, `cancelled`, `completed`, or `error`."},
    "running": {"type": "boolean", "description": "Whether the download worker is still active. A terminal-looking status may still have `running=true` while the worker is releasing resources."},
    "file": {"type": "string", "description": "The file downloading now."},
    "file_index": {"type": "integer", "description": "Its position among the download's files, from `1`."},
    "total_files": {"type": "integer", "description": "How many files the download has."},
    "bytes_downloaded": {"type": "integer", "description": "Bytes of the current file downloaded so far."},
    "bytes_total": {"type": "integer", "description": "Size of the current file in bytes."},
    "percent": {"type": "number", "description": "Share of the current file downloaded, from `0` to `100`."},
    "total_download_size": {"type": "integer", "description": "Total expected bytes across all files when known."},
    "bytes_previously_downloaded": {"type": "integer", "description": "Bytes already present on disk for the current file when resuming or skipping existing data."},
    "completed_files_bytes": {"type": "integer", "description": "Bytes from files completed before the current file."},
    "cumulative_bytes_downloaded": {"type": "integer", "description": "Bytes downloaded across the whole job."},
    "overall_bytes_downloaded": {"type": "integer", "description": "Older name for `cumulative_bytes_downloaded`."},
    "complete": {"type": "boolean", "description": "`true` when the download completed successfully."},
    "error": {"type": "string", "description": "Error message, present only for failed jobs."},
    "code": {"type": "string", "description": "`unknown_model` when the model is not in the registry."}}})");
}

json download_progress_event_schema() {
    return json::parse(R"({
  "type": "object",
  "description": "A `progress` event reports one file; a `complete` event follows the last one, and an `error` event replaces it on failure.",
  "properties": {
    "file": {"type": "string", "description": "The file downloading now."},
    "file_index": {"type": "integer", "description": "Its position among the download's files, from `1`."},
    "total_files": {"type": "integer", "description": "How many files the download has."},
    "bytes_downloaded": {"type": "integer", "description": "Bytes of the current file downloaded so far."},
    "bytes_total": {"type": "integer", "description": "Size of the current file in bytes."},
    "total_download_size": {"type": "integer", "description": "Total expected bytes across all files, or `0` when unknown."},
    "bytes_previously_downloaded": {"type": "integer", "description": "Bytes of the current file already on disk before this download, when resuming or skipping existing data."},
    "percent": {"type": "number", "description": "Share of the current file downloaded, from `0` to `100`."},
    "status": {"const": "ok", "description": "Only on a complete event for an operation that had nothing to download."},
    "error": {"type": "string", "description": "Only on an error event."},
    "code": {"type": "string", "description": "`unknown_model` when the model is not in the registry."}}})");
}

void begin_download_event_stream(const RouteRequest& request, httplib::Response& response, DownloadManager::Work work) {
    begin_sse_response(
        request, response,
        [work = std::move(work)](const std::string&, httplib::DataSink& sink, CallRecord&) {
            stream_download_events(work, sink);
            sink.done();
        },
        "text/event-stream");
}

}  // namespace nimbo
