#pragma once
// Tells whether a set of files may have changed without asking the files: the
// kernel reports (inotify) every change of what a lookup of a watched path
// reads — each folder on its way, each symbolic link it follows, and what it
// finds at the end — into a queue. A reader looks at the queue with one poll
// of its descriptor and loads one counter, without a lock; only a reader that
// finds reports waiting takes the watch's lock to read them, and a report
// about a watched path raises the counter. The kernel queues a report before
// the call that made the change returns, so a change made before a reader
// asks shows in its answer. A path whose changes the kernel cannot report
// (no inotify, no watch left, a remote file system, a link it cannot read)
// leaves the watch inexact: its user must then ask the files themselves.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/utils/lifetime/unique_fd.h"

namespace nimbo::models {

class FileWatchPass;

class FileWatch {
public:
    FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Watches what the lookups of the paths read now, in place of what it
    // watched before; empty paths are left out. A path that is missing is
    // watched up to the folder where its lookup stops, which reports the
    // missing part's coming. False when some of it cannot be watched: the
    // watch is then inexact until a later call succeeds.
    bool watch(const std::vector<std::string>& paths);
    // Whether every path of the last watch is watched.
    bool exact() const { return exact_.load(std::memory_order_acquire); }
    // Rises with each batch of reports that concerns a watched path, and when
    // reports were lost (the kernel's queue ran over, a watched folder went).
    // Lock free while no report waits.
    uint64_t generation();

private:
    friend class FileWatchPass;

    // What the reports of one watched object concern.
    struct Interest {
        std::set<std::string> names{};  // the entries of a folder that lookups read
        bool entries = false;           // a watched path names this folder: its entries' coming and going count
    };

    bool reports_waiting() const;
    // Reads every waiting report; raises the generation when one concerns a watched path.
    void read_reports_locked();

    utils::UniqueFd fd_;
    std::atomic<bool> exact_{false};
    std::atomic<uint64_t> generation_{0};
    // Set while a reader reads the reports, so that a reader that finds the
    // queue emptied by it waits for its verdict.
    std::atomic<bool> reading_{false};
    std::mutex mutex_;
    std::map<int, Interest> interests_;  // by watch descriptor; guarded by mutex_
};

}  // namespace nimbo::models
