#pragma once
// Chooses between the Hugging Face and ModelScope hubs while the default
// model source is "auto", by probing both on a thread of its own.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/utils/http/http_client.h"
#include "server/utils/lifetime/worker_thread.h"

namespace nimbo {

class RuntimeConfig;

class ModelSourceMonitor {
public:
    struct Probe {
        bool done = false;
        int result = 0;  // 0 neither hub, 1 Hugging Face, 2 ModelScope
    };
    using ReachabilityProbe =
        std::function<bool(const std::string& registry, int timeout_seconds, const utils::HttpRequestCancel& cancel)>;

    explicit ModelSourceMonitor(std::function<void()> on_selection_changed, ReachabilityProbe probe = {});
    ~ModelSourceMonitor();
    ModelSourceMonitor(const ModelSourceMonitor&) = delete;
    ModelSourceMonitor& operator=(const ModelSourceMonitor&) = delete;

    // The caller holds mutex().
    void set_enabled(bool value);
    std::mutex& mutex() { return mutex_; }

    // "modelscope" or "huggingface"; never waits.
    std::string selected_source() const;
    // The source a pull should use; may wait for a probe and throws when no
    // hub answered or the server is stopping.
    std::string resolve_pull_source(const RuntimeConfig& config);
    void stop();

    static std::string source_name(int selection) { return selection == 2 ? "modelscope" : "huggingface"; }

private:
    void run();

    std::function<void()> on_selection_changed_;
    ReachabilityProbe probe_;
    std::atomic<int32_t> selection_{0};
    std::atomic<uint64_t> generation_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<Probe> pending_;
    bool enabled_ = false;
    bool stopping_ = false;
    utils::WorkerThread thread_;
};

}  // namespace nimbo
