#pragma once
// Notices changes in a directory tree by polling it every 200 ms and calls one
// callback, on its own thread, when the tree differs from the last look: an
// entry's name, size or write time changed, or an entry came or went. A
// directory missing at start is waited for up to 30 seconds; one that
// disappears ends the watching quietly. Symbolic links to directories are
// followed, each directory at most once, so link loops end. A failing
// snapshot or callback is logged and the watching goes on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nimbo::models {

class DirectoryWatcher {
public:
    explicit DirectoryWatcher(std::string path);
    // Calls destroy.
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Before start: nothing guards the callback against the running thread.
    void set_callback(std::function<void()> callback);
    // Starts the polling thread; once per watcher.
    void start();
    // Stops and joins the polling thread. Not from the callback.
    void destroy();

private:
    void run();
    // False when the watcher was stopped meanwhile.
    bool pause(std::chrono::milliseconds duration);

    const std::string path_;
    std::atomic<bool> stop_{false};
    std::function<void()> callback_;  // written only before start
    std::thread thread_;
    std::mutex wake_mutex_;
    std::condition_variable wake_;  // lets destroy end a pause at once
};

}  // namespace nimbo::models
