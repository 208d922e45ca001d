#pragma once
// Keeps the model set's downloaded flags in step with the checkpoint files
// while the server runs: a required file removed by hand takes its model out
// of the downloaded models, and the file put back brings the model in again.
// The required checkpoint files of the set's store-managed models are watched
// (FileWatch), so a reader that finds no report waiting pays one poll and no
// file stat. After a report, or once a new set is published, the files are
// watched anew and each such model's flag is checked against its files; the
// ones that differ are patched in the store. Where the kernel cannot watch a
// path, the files are checked at most once a second instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "server/models/file_watch.h"

namespace nimbo::models {

class ModelArtifactStore;
class ModelStore;

class CheckpointFollower {
public:
    // `changed` is called, outside the follower's lock, after a check patched a flag.
    CheckpointFollower(ModelStore& store, const ModelArtifactStore& artifacts, std::function<void()> changed);

    // Brings the current set's downloaded flags in line with the files; safe from any thread.
    void follow();

private:
    // Nothing was reported since the set of that generation was checked.
    bool in_step(uint64_t generation);
    // The check under mutex_; true when it patched a flag.
    bool check_locked();

    ModelStore& store_;
    const ModelArtifactStore& artifacts_;
    const std::function<void()> changed_;
    FileWatch watch_;
    // Written under mutex_ (seen_ first), read without it.
    std::atomic<uint64_t> followed_{0};                   // the set generation last checked; 0: none
    std::atomic<uint64_t> seen_{0};                       // the watch's generation at that check
    std::mutex mutex_;                                    // serialises the checks
    std::chrono::steady_clock::time_point checked_at_{};  // guarded by mutex_
};

}  // namespace nimbo::models
