#pragma once
// Notices changes in a directory tree and calls one callback, on its own
// thread, when the tree differs from the last look: an entry's name, size or
// write time changed, or an entry came or went. The tree is looked at again
// when the kernel reports an event in one of its directories (inotify), 200 ms
// after the first event of a burst; where the kernel cannot report them (no
// inotify, no watch left, a network file system whose remote changes it never
// sees) the tree is looked at every 200 ms instead. A directory missing at
// start is waited for up to 30 seconds; one that disappears ends the watching
// quietly. Symbolic links to directories are followed as far as FolderWalk lets
// a walk go, so link loops and links to an ancestor end; the folder a linked file lies in is watched too. A
// failing look or callback is logged and the watching goes on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/lifetime/worker_thread.h"

namespace nimbo::models {

// True for a file system whose changes made on another machine the kernel
// never reports (NFS, SMB, FUSE, 9p and the like), and for a path statfs
// cannot read.
bool is_remote_file_system(const std::filesystem::path& path);

// How changes are noticed: the kernel's reports where it can give them, or looks every 200 ms.
enum class WatchMethod { Notify, Poll };

class DirectoryWatcher {
public:
    explicit DirectoryWatcher(std::string path, WatchMethod method = WatchMethod::Notify);
    // Calls destroy.
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Before start: nothing guards the callback against the running thread.
    void set_callback(std::function<void()> callback);
    // Starts the watching thread; once per watcher.
    void start();
    // Stops and joins the watching thread. Not from the callback.
    void destroy();

private:
    void run();
    // False when the kernel cannot report this tree's changes; true once stopped or the tree is gone.
    bool watch_with_notify();
    void watch_by_polling();
    void changed();
    // False when the watcher was stopped meanwhile.
    bool pause(std::chrono::milliseconds duration);

    const std::string path_;
    const WatchMethod method_;
    std::atomic<bool> stop_{false};
    std::function<void()> callback_;  // written only before start
    utils::WorkerThread thread_;
    std::mutex wake_mutex_;
    std::condition_variable wake_;  // lets destroy end a pause at once
    utils::UniqueFd wake_fd_;       // an eventfd that lets destroy end a wait for kernel reports
};

}  // namespace nimbo::models
