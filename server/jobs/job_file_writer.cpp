#include "server/jobs/job_file_writer.h"

#include "server/jobs/job_json.h"
#include "server/utils/json_file.h"
#include "server/utils/log.h"

namespace nimbo::jobs {

JobsFileWriter::JobsFileWriter(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}

JobsFileWriter::~JobsFileWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void JobsFileWriter::submit(Snapshot snapshot) {
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(snapshot);
        ++submitted_;
    }
    changed_.notify_all();
}

void JobsFileWriter::flush() {
    std::unique_lock lock(mutex_);
    const uint64_t wanted = submitted_;
    changed_.wait(lock, [&] { return done_ >= wanted; });
}

void JobsFileWriter::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return pending_ || stopping_; });
        if (!pending_) return;
        Snapshot snapshot = std::move(*pending_);
        pending_.reset();
        const uint64_t generation = submitted_;
        lock.unlock();
        std::vector<const JobRecord*> records;
        records.reserve(snapshot.size());
        for (const auto& record : snapshot) records.push_back(record.get());
        try {
            utils::save_bytes_atomic(path_, jobs_file_text(records), "jobs");
        } catch (const std::exception& e) {
            LOG_WARNING("Jobs") << "Could not persist jobs: " << e.what()
                                << " (keeping previous state on disk; jobs changed since will not survive a restart)";
        }
        // The records go before the lock is taken again: a last reference
        // freed here does not hold up the manager.
        records.clear();
        snapshot.clear();
        lock.lock();
        done_ = generation;
        changed_.notify_all();
    }
}

}  // namespace nimbo::jobs
