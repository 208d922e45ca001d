/*
 * Keeps one background thread that probes both model hubs while the configured source is "auto",
 * and tells pulls which hub to use. Pulls and the thread meet in a shared Probe record under one
 * mutex: resolve_pull_source() waits on it and run() fills it in. The generation counter ties a
 * probe to the setting it was started for; raising it cancels requests in flight, wakes waiting
 * pulls and causes a late result to be dropped.
 */
#include "server/model_registry/model_source_monitor.h"

#include <atomic>
#include <stdexcept>

#include "server/config/runtime_config.h"
#include "server/model_registry/registry_probe.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {
constexpr int kProbeTimeoutSeconds = 10;
}  // namespace

ModelSourceMonitor::ModelSourceMonitor(std::function<void()> on_selection_changed, ReachabilityProbe probe)
    : on_selection_changed_(std::move(on_selection_changed)),
      probe_(probe ? std::move(probe) : ReachabilityProbe(probe_registry_reachable)) {}

ModelSourceMonitor::~ModelSourceMonitor() { stop(); }

void ModelSourceMonitor::set_enabled(bool value) {
    // Once stopping_ is set no new thread can start, and an unchanged value leaves a running probe
    // alone, so every pull may call this.
    if (stopping_ || value == enabled_) return;
    // The caller still holds the mutex, so run() blocks on its first lock until the fields below
    // are set.
    if (value && !thread_.joinable()) thread_ = utils::WorkerThread([this] { run(); });
    enabled_ = value;
    ++generation_;
    selection_ = 0;
    pending_ = value ? std::make_shared<Probe>() : nullptr;
    cv_.notify_all();
}

std::string ModelSourceMonitor::selected_source() const { return source_name(selection_); }

void ModelSourceMonitor::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        cv_.wait(lock, [this] { return stopping_ || pending_ != nullptr; });
        if (stopping_) break;
        std::shared_ptr<Probe> probe = pending_;
        const uint64_t generation = generation_;
        lock.unlock();

        utils::HttpRequestCancel cancel;
        cancel.should_cancel = [this, generation] { return generation_ != generation; };
        // Both registries at once: ModelScope's answer counts only when Hugging Face gives none.
        // A probe that throws reached nothing; on its own thread it would end the process.
        std::atomic<bool> modelscope_reached{false};
        // The thread refers to locals of this loop pass, so each path has to join it before the
        // pass ends.
        utils::WorkerThread modelscope([this, &cancel, &modelscope_reached] {
            try {
                modelscope_reached = probe_(kModelScopeRegistry, kProbeTimeoutSeconds, cancel);
            } catch (const std::exception& e) {
                LOG_DEBUG("ModelRegistry") << "The ModelScope probe failed: " << e.what();
            }
        });
        int result = 0;
        if (probe_(kHuggingFaceRegistry, kProbeTimeoutSeconds, cancel)) {
            result = 1;
        } else {
            modelscope.join();
            result = modelscope_reached ? 2 : 0;
        }

        lock.lock();
        if (generation_ == generation) {
            const int old = selection_.exchange(result);
            if (old != result) {
                // The callback runs unlocked so that it can take the mutex itself; set_enabled()
                // or stop() may run meanwhile, hence the second generation check before the result
                // is handed to the waiters.
                lock.unlock();
                LOG_INFO("ModelRegistry") << "Auto model source selected " << source_name(result);
                if (on_selection_changed_) on_selection_changed_();
                lock.lock();
            }
            if (generation_ == generation) {
                probe->done = true;
                probe->result = result;
                pending_ = nullptr;
                cv_.notify_all();
            }
        }
        // Still joinable when Hugging Face answered. The waiters have their result by now, so a
        // slow ModelScope probe delays only the next pass, and pulls can take the mutex during the
        // join.
        if (modelscope.joinable()) {
            lock.unlock();
            modelscope.join();
            lock.lock();
        }
    }
}

std::string ModelSourceMonitor::resolve_pull_source(const RuntimeConfig& config) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (stopping_) throw std::runtime_error("The server is shutting down");
        const std::string configured = config.default_model_source();
        set_enabled(configured == "auto" && !config.offline());
        // With "auto" and offline, selection_ is 0 here, which source_name() turns into
        // "huggingface".
        if (!enabled_) return configured == "auto" ? selected_source() : configured;
        if (!pending_) {
            const int current = selection_;
            if (current != 0) return source_name(current);
            pending_ = std::make_shared<Probe>();
            cv_.notify_all();
        }
        std::shared_ptr<Probe> probe = pending_;
        const uint64_t generation = generation_;
        // The local shared_ptr keeps the record alive after run() clears pending_. A changed
        // generation means the setting moved on, so the loop reads the configuration again.
        cv_.wait(lock, [&] { return probe->done || generation_ != generation; });
        if (generation_ == generation) {
            // source_name(0) would give "huggingface", so a failed probe has to throw before that
            // call. The next pull finds selection_ at 0 and starts a new probe.
            if (probe->result == 0) {
                throw std::runtime_error("Neither Hugging Face nor ModelScope responded. Try the pull again.");
            }
            return source_name(probe->result);
        }
        if (stopping_) throw std::runtime_error("The server is shutting down");
    }
}

void ModelSourceMonitor::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Waiting pulls test generation_, not stopping_, so without this step they would sleep on.
        ++generation_;
    }
    cv_.notify_all();
    // Joined outside the lock, because run() needs the mutex to leave its loop.
    thread_.join();
}

}  // namespace nimbo
