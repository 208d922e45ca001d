#pragma once
// Writes jobs.json on a thread of its own, so that no caller waits on the
// disk with the jobs mutex held: a change only marks the file stale, and the
// writer, when it is free, takes a snapshot of the records through the
// function it was given (under the manager's mutex; records are shared,
// never changed once handed over) and serialises and saves it without any
// lock of the manager. Changes made while a write runs are coalesced into the
// next one. Every snapshot is whole and they are written in order, so the
// file only ever moves forward; a failed write is logged each time.
//
// A write costs the records changed since the last one: each record's text is
// kept from the write that made it until the record changes
// (JobRecord::revision), and a record whose text passes kInlineRecordLimit is
// kept in a file of its own, written once per change before jobs.json names
// it in the record's place ({"id", "name": null, "record_file": {"name",
// "sha256"}}: the null name makes a build without record files skip the entry
// and keep the file aside), so that jobs.json stays small whatever the jobs hold. The files a snapshot
// releases (inputs of jobs it no longer holds) and the record files the saved
// jobs.json no longer names are removed once a write of it or of a later one
// has saved jobs.json, never before.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/jobs/job_record.h"
#include "server/utils/lifetime/worker_thread.h"

namespace nimbo::jobs {

class JobsFileWriter {
public:
    struct Snapshot {
        std::vector<std::shared_ptr<const JobRecord>> records{};
        uint64_t id_counter = 0;                    // the number of the newest id issued
        std::vector<std::string> released_files{};  // paths no record of it refers to any more
    };

    // A record whose text is longer goes to a file of its own.
    static constexpr std::size_t kInlineRecordLimit = 65536;

    // `take` is called on the writer's thread, with no lock of the writer
    // held; record files go to `records_dir`.
    JobsFileWriter(std::string path, std::string records_dir, std::function<Snapshot()> take);
    // Writes what is still pending, then ends the thread.
    ~JobsFileWriter();
    JobsFileWriter(const JobsFileWriter&) = delete;
    JobsFileWriter& operator=(const JobsFileWriter&) = delete;

    // Marks the file stale; the change's generation, for wait_written.
    uint64_t submit();
    // Waits until a write taken after that generation's change has ended:
    // empty when one of them saved the file, else why the newest failed.
    std::string wait_written(uint64_t generation);
    // Returns once every change submitted before the call is written or
    // its write has failed.
    void flush();
    // The record files that the jobs.json on disk names (as its reader found
    // them), which a write that no longer names them removes. Called before
    // the first submit.
    void assume_named(std::set<std::string> files);

private:
    void run();
    // Removes the files released by what is on disk now.
    void remove_released();

    const std::string path_;
    const std::function<Snapshot()> take_;
    std::mutex mutex_;
    std::condition_variable changed_;       // with mutex_
    uint64_t submitted_ = 0;                // changes marked; guarded by mutex_
    uint64_t done_ = 0;                     // the newest generation written or failed; guarded by mutex_
    uint64_t saved_ = 0;                    // the newest generation written; guarded by mutex_
    std::string failure_{};                 // why the newest failed write failed; guarded by mutex_
    bool stopping_ = false;                 // guarded by mutex_
    std::vector<std::string> releasing_{};  // released files not yet removed; the writer's thread only
    // The text of every record of the last write, by record, and the file of
    // its own that holds a long one; the writer's thread only.
    struct KeptText {
        std::weak_ptr<const JobRecord> record;
        uint64_t revision = 0;
        std::shared_ptr<const std::string> text;
        std::string file{};  // empty until written
        std::string sha256{};
    };
    std::unordered_map<const JobRecord*, KeptText> kept_{};
    std::set<std::string> named_{};  // the record files the saved jobs.json names; the writer's thread only
    // The file's text of the snapshot, the record files it names in `named`.
    // Writes the record files it needs and has not written; throws
    // std::runtime_error when one cannot be written.
    std::string file_text(const Snapshot& snapshot, std::set<std::string>& named);
    // The part of the file's text for one record, its file written when it needs one.
    std::shared_ptr<const std::string> record_part(const std::shared_ptr<const JobRecord>& record, KeptText& entry,
                                                   std::set<std::string>& named);
    // Removes the record files that `named_` holds and `named` does not, then keeps `named`.
    void remove_unnamed(std::set<std::string> named);
    const std::string records_dir_;
    utils::WorkerThread thread_;
};

}  // namespace nimbo::jobs
