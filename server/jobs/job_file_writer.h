#pragma once
// Writes jobs.json on a thread of its own, so that no caller waits on the
// disk: the job manager hands over a snapshot of its records, taken under its
// mutex (records are shared, never changed once handed over), and the
// writer serialises and saves it without any lock of the manager. Snapshots
// that arrive while a write runs are coalesced: only the newest is written
// next. Every snapshot is whole and they are written in order, so the file
// only ever moves forward; a failed write is logged each time.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/jobs/job_record.h"

namespace nimbo::jobs {

class JobsFileWriter {
public:
    using Snapshot = std::vector<std::shared_ptr<const JobRecord>>;

    explicit JobsFileWriter(std::string path);
    // Writes what is still pending, then ends the thread.
    ~JobsFileWriter();
    JobsFileWriter(const JobsFileWriter&) = delete;
    JobsFileWriter& operator=(const JobsFileWriter&) = delete;

    // Replaces the snapshot waiting to be written, if any.
    void submit(Snapshot snapshot);
    // Returns once every snapshot submitted before the call is written or
    // its write has failed.
    void flush();

private:
    void run();

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;  // with mutex_
    std::optional<Snapshot> pending_;  // guarded by mutex_
    uint64_t submitted_ = 0;           // snapshots handed over; guarded by mutex_
    uint64_t done_ = 0;                // the newest one written or failed; guarded by mutex_
    bool stopping_ = false;            // guarded by mutex_
    std::thread thread_;
};

}  // namespace nimbo::jobs
