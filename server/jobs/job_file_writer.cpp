#include "server/jobs/job_file_writer.h"

#include <filesystem>

#include "server/jobs/job_json.h"
#include "server/utils/crypto/random_text.h"
#include "server/utils/crypto/sha256.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::jobs {

JobsFileWriter::JobsFileWriter(std::string path, std::string records_dir, std::function<Snapshot()> take)
    : path_(std::move(path)),
      take_(std::move(take)),
      records_dir_(std::move(records_dir)),
      thread_([this] { run(); }) {}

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

void JobsFileWriter::assume_named(std::set<std::string> files) { named_ = std::move(files); }

std::shared_ptr<const std::string> JobsFileWriter::record_part(const std::shared_ptr<const JobRecord>& record,
                                                               KeptText& entry, std::set<std::string>& named) {
    const auto reference = [&](const std::string& file, const std::string& sha256) {
        named.insert(file);
        return std::make_shared<const std::string>(record_reference_text(record->id, file, sha256));
    };
    // As read, a record its own file held is still there.
    if (!record->record_file.empty() && record->revision == 0)
        return reference(record->record_file, record->record_sha256);
    if (!entry.text) entry.text = std::make_shared<const std::string>(stored_record_text(*record));
    if (entry.text->size() <= kInlineRecordLimit) return entry.text;
    if (entry.file.empty()) {
        const std::string file = utils::random_hex(16) + ".json";
        utils::save_bytes_atomic(records_dir_ + "/" + file, *entry.text, "job record", utils::SavedAccess::OwnerOnly);
        entry.file = file;
        entry.sha256 = utils::sha256_hex(*entry.text);
    }
    return reference(entry.file, entry.sha256);
}

std::string JobsFileWriter::file_text(const Snapshot& snapshot, std::set<std::string>& named) {
    std::unordered_map<const JobRecord*, KeptText> kept;
    kept.reserve(snapshot.records.size());
    std::vector<std::shared_ptr<const std::string>> parts;
    parts.reserve(snapshot.records.size());
    for (const auto& record : snapshot.records) {
        KeptText entry{.record = record, .revision = record->revision, .text = nullptr};
        // Held by the snapshot, the record is alive: an entry for its address whose record is alive is this one.
        if (const auto it = kept_.find(record.get());
            it != kept_.end() && it->second.record.lock() == record && it->second.revision == record->revision)
            entry = it->second;
        parts.push_back(record_part(record, entry, named));
        kept.insert_or_assign(record.get(), std::move(entry));
    }
    std::vector<const std::string*> texts;
    texts.reserve(parts.size());
    for (const auto& part : parts) texts.push_back(part.get());
    std::string text = jobs_file_text(texts, snapshot.id_counter);
    kept_ = std::move(kept);
    return text;
}

void JobsFileWriter::remove_unnamed(std::set<std::string> named) {
    for (const std::string& file : named_) {
        if (named.contains(file)) continue;
        std::error_code ignored;
        std::filesystem::remove(utils::utf8_to_path(records_dir_ + "/" + file), ignored);
    }
    named_ = std::move(named);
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
            releasing_.insert(releasing_.end(), snapshot.released_files.begin(), snapshot.released_files.end());
            try {
                std::set<std::string> named;
                // Owner-only: a step's parameters may hold load arguments and their secrets.
                utils::save_bytes_atomic(path_, file_text(snapshot, named), "jobs", utils::SavedAccess::OwnerOnly);
                remove_released();
                remove_unnamed(std::move(named));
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
