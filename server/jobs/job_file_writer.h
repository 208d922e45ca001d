#pragma once
// Writes jobs.json on a thread of its own, so that no caller waits on the
// disk with the jobs mutex held: a change only marks the file stale, and the
// writer, when it is free, takes a snapshot of the records through the
// function it was given (under the manager's mutex; records are shared,
// never changed once handed over) and serialises and saves it without any
// lock of the manager. Changes made while a write runs are coalesced into the
// next one. Every snapshot is whole and they are written in order, so the
// file only ever moves forward; a failed write is logged each time. The files
// a snapshot releases (inputs of jobs it no longer holds) are removed once a
// write of it or of a later one has saved jobs.json, never before.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

    // `take` is called on the writer's thread, with no lock of the writer held.
    JobsFileWriter(std::string path, std::function<Snapshot()> take);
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
    utils::WorkerThread thread_;
};

}  // namespace nimbo::jobs
