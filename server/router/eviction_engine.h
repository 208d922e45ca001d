#pragma once
// The two background workers of the router that free resources nobody asked
// to free: the VramMonitor samples the share of GPU memory in use while
// automatic eviction is on, and the EvictionEngine runs a pass over the
// loaded servers every few seconds (and on every sample at or above the
// threshold) that evicts a model idle past its time-out, downsizes models idle
// past their downsize time-out, and under memory pressure evicts the idle
// model that was quickest to load. The engine only proposes; the router
// commits or cancels the eviction under its own locks.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/utils/lifetime/worker_thread.h"

namespace nimbo {

class Router;
class RuntimeConfig;

// Runs `work` every interval on its own thread until stopped; stop wakes it.
class IntervalThread {
public:
    ~IntervalThread() { stop(); }
    // Does nothing while running.
    void start(int interval_ms, std::function<void()> work);
    // Returns once the thread has ended.
    void stop();

private:
    std::mutex mutex_;  // guards running_ for the sleep
    std::condition_variable cv_;
    bool running_ = false;
    utils::WorkerThread thread_;
};

class VramMonitor {
public:
    // `config` may be null (nothing is sampled); `sampler` answers the used
    // fraction of GPU memory, -1 for none.
    VramMonitor(RuntimeConfig* config, std::function<double()> sampler);
    ~VramMonitor();
    // Samples every interval while "auto_evict" is on.
    void start(int interval_ms);
    void stop();
    void set_callback(std::function<void(double)> callback);
    // Hands a fraction to the callback under the callback mutex, as a sample would.
    void deliver(double fraction);

private:
    void sample_once();

    RuntimeConfig* config_;
    std::function<double()> sampler_;
    std::mutex callback_mutex_;  // held for the whole reaction to a sample
    std::function<void(double)> callback_;
    IntervalThread thread_;
};

class EvictionEngine {
public:
    // Installs its pressure reaction as the monitor's callback (monitor may be null).
    EvictionEngine(Router& router, VramMonitor* monitor);
    ~EvictionEngine();
    void start(int interval_ms);
    void stop();
    // One pass; `fraction` is the used share of GPU memory, -1 for none.
    void evaluate_servers(double fraction);
    // A pass when the sample is -1 or at least the threshold.
    void on_vram_pressure(double fraction);

private:
    struct Plan {
        std::string victim;
        std::vector<std::string> downsize;
    };
    Plan plan_pass(double fraction);
    void downsize_servers(const std::vector<std::string>& names);

    Router& router_;
    VramMonitor* monitor_;
    IntervalThread thread_;
};

}  // namespace nimbo
