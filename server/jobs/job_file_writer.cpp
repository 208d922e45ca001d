#include "server/jobs/job_file_writer.h"

#include <filesystem>

#include "server/jobs/job_json.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::jobs {

JobsFileWriter::JobsFileWriter(std::string path, std::function<Snapshot()> take)
    : path_(std::move(path)), take_(std::move(take)), thread_([this] { run(); }) {}

JobsFileWriter::~JobsFileWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

uint64_t JobsFileWriter::submit() {
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = ++submitted_;
    }
    changed_.notify_all();
    return generation;
}

std::string JobsFileWriter::wait_written(uint64_t generation) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= generation; });
    return saved_ >= generation ? std::string() : failure_;
}

void JobsFileWriter::flush() {
    std::unique_lock lock(mutex_);
    const uint64_t wanted = submitted_;
    changed_.wait(lock, [&] { return done_ >= wanted; });
}

void JobsFileWriter::remove_released() {
    for (const std::string& file : releasing_) {
        std::error_code ignored;
        std::filesystem::remove(utils::utf8_to_path(file), ignored);
    }
    releasing_.clear();
}

void JobsFileWriter::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return submitted_ > done_ || stopping_; });
        if (submitted_ == done_) return;
        // Every change up to this generation was made before the snapshot is taken.
        const uint64_t generation = submitted_;
        lock.unlock();
        std::string failure;
        {
            Snapshot snapshot = take_();
            std::vector<const JobRecord*> records;
            records.reserve(snapshot.records.size());
            for (const auto& record : snapshot.records) records.push_back(record.get());
            releasing_.insert(releasing_.end(), snapshot.released_files.begin(), snapshot.released_files.end());
            try {
                utils::save_bytes_atomic(path_, jobs_file_text(records, snapshot.id_counter), "jobs");
                remove_released();
            } catch (const std::exception& e) {
                failure = e.what();
                LOG_WARNING("Jobs") << "Could not persist jobs: " << e.what()
                                    << " (keeping previous state on disk; jobs changed since will not survive a "
                                       "restart)";
            }
            // The records go before the lock is taken again: a last reference
            // freed here does not hold up the manager.
        }
        lock.lock();
        done_ = generation;
        if (failure.empty()) {
            saved_ = generation;
        } else {
            failure_ = std::move(failure);
        }
        changed_.notify_all();
    }
}

}  // namespace nimbo::jobs
