/*
 * Frees model memory on two triggers: a timer that looks for idle models and a VRAM reading at or
 * above the threshold. VramMonitor delivers readings to the engine, whose own timer passes -1 for
 * idle checks only. Both reach evaluate_servers, which decides under the router's mutex in
 * plan_pass, then downsizes and evicts after releasing it. One pass picks at most one victim.
 */
#include "server/router/eviction_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/router/router.h"
#include "server/utils/log/log.h"

using nlohmann::json;

namespace nimbo {
namespace {

using Clock = std::chrono::steady_clock;

// The per-model eviction settings of a loaded server's given options.
struct EvictionPolicy {
    bool auto_evict = false;
    int64_t evict_idle_s = 300;
    int64_t downsize_idle_s = 60;
    double weight = 1.0;
};

int64_t integer_or(const json& values, const char* name, int64_t fallback) {
    const auto it = values.find(name);
    if (it == values.end()) return fallback;
    // Tested first because is_number_integer is also true for unsigned values. One above the
    // int64_t maximum is capped instead of wrapping negative. Floats and strings give the
    // fallback.
    if (it->is_number_unsigned())
        return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
    if (it->is_number_integer()) return it->get<int64_t>();
    return fallback;
}

EvictionPolicy policy_of(const json& values, bool global_auto_evict) {
    EvictionPolicy policy;
    const auto auto_evict = values.find("auto_evict");
    policy.auto_evict =
        auto_evict != values.end() && auto_evict->is_boolean() ? auto_evict->get<bool>() : global_auto_evict;
    policy.evict_idle_s = integer_or(values, "evict_idle_timeout", 300);
    policy.downsize_idle_s = integer_or(values, "downsize_idle_timeout", 60);
    const auto weight = values.find("evict_weight_factor");
    // Only a positive weight replaces 1.0, since the score divides by it.
    if (weight != values.end() && weight->is_number() && weight->get<double>() > 0)
        policy.weight = weight->get<double>();
    return policy;
}

// Seconds as milliseconds, saturating instead of overflowing.
int64_t to_ms(int64_t seconds) {
    // Values beyond a thousandth of the int64_t range are clamped before multiplying; 300 simply
    // becomes 300000.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
    return std::clamp(seconds, -kMax, kMax) * 1000;
}

bool idle_state(ServerState state) {
    return state != ServerState::InUse && state != ServerState::Evicting && state != ServerState::Unloaded;
}

}  // namespace

// --- IntervalThread ----------------------------------------------------------------

void IntervalThread::start(int interval_ms, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second start while running is ignored, along with its interval and work.
    if (running_) return;
    running_ = true;
    thread_ = utils::WorkerThread([this, interval_ms, work = std::move(work)] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (running_) {
            lock.unlock();
            // Runs without the mutex, so stop can clear running_ meanwhile. The first run comes at
            // once, before any wait.
            work();
            lock.lock();
            cv_.wait_for(lock, std::chrono::milliseconds(interval_ms), [&] { return !running_; });
        }
    });
}

void IntervalThread::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    cv_.notify_all();
    // Joined after the lock is released, because the worker needs the mutex to see running_ and
    // leave. A run in progress finishes first.
    thread_.join();
}

// --- VramMonitor ---------------------------------------------------------------------

VramMonitor::VramMonitor(RuntimeConfig* config, std::function<double()> sampler)
    : config_(config), sampler_(std::move(sampler)) {}

VramMonitor::~VramMonitor() { stop(); }

void VramMonitor::start(int interval_ms) {
    thread_.start(interval_ms, [this] { sample_once(); });
}

void VramMonitor::stop() { thread_.stop(); }

void VramMonitor::set_callback(std::function<void(double)> callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback_ = std::move(callback);
}

void VramMonitor::deliver(double fraction) {
    // The mutex stays held during the callback, so set_callback waits for a delivery in progress.
    // The engine's destructor relies on this: once it has cleared the callback, no reading can
    // reach it. A callback must not call set_callback itself.
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (callback_) callback_(fraction);
}

void VramMonitor::sample_once() {
    if (config_ == nullptr || !config_->auto_evict() || !sampler_) return;
    const double fraction = sampler_();
    // A negative sample is dropped, so it cannot be taken for the -1 that asks for an idle pass.
    if (fraction >= 0) deliver(fraction);
}

// --- EvictionEngine ---------------------------------------------------------------------

EvictionEngine::EvictionEngine(Router& router, VramMonitor* monitor) : router_(router), monitor_(monitor) {
    if (monitor_) monitor_->set_callback([this](double fraction) { on_vram_pressure(fraction); });
}

EvictionEngine::~EvictionEngine() {
    stop();
    if (monitor_) monitor_->set_callback({});
}

void EvictionEngine::start(int interval_ms) {
    thread_.start(interval_ms, [this] { evaluate_servers(-1); });
}

void EvictionEngine::stop() { thread_.stop(); }

void EvictionEngine::on_vram_pressure(double fraction) {
    if (fraction == -1) return evaluate_servers(-1);
    const double threshold = router_.config_.auto_evict_threshold_pct();
    if (fraction < threshold) return;
    LOG_INFO("") << "VRAM pressure critical (" << fraction * 100 << "% >= " << threshold * 100
                 << "%). Evaluating eviction.";
    evaluate_servers(fraction);
}

void EvictionEngine::evaluate_servers(double fraction) {
    const Plan plan = plan_pass(fraction);
    // Runs before the eviction and without the router's mutex, which downsize_servers takes itself
    // for each name.
    downsize_servers(plan.downsize);
    if (!plan.victim.empty()) router_.evict_if_committed(plan.victim);
}

EvictionEngine::Plan EvictionEngine::plan_pass(double fraction) {
    Plan plan;
    std::lock_guard<std::mutex> lock(router_.mutex_);
    if (router_.exclusive_) return plan;
    const auto now = Clock::now();
    const bool global_auto_evict = router_.config_.auto_evict();
    const bool pressure = fraction >= 0 && fraction >= router_.config_.auto_evict_threshold_pct();
    Router::LoadedPtr victim;
    Router::LoadedPtr candidate;
    double best_score = -1.0;
    for (const Router::LoadedPtr& loaded : router_.servers_) {
        if (loaded->pinned() || router_.leaving_.contains(loaded.get())) continue;
        const EvictionPolicy policy = policy_of(loaded->backend().loaded_recipe_options().values, global_auto_evict);
        if (!policy.auto_evict) continue;
        // A load time of 0 counts as one second, which keeps the score's divisor above zero.
        const double load_ms = loaded->load_duration_ms() == 0 ? 1000.0 : loaded->load_duration_ms();
        const ServerState state = loaded->state();
        const int64_t idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - loaded->last_use()).count();
        const std::string name = loaded->backend().loaded_model_name();
        if (idle_ms >= to_ms(policy.evict_idle_s) && idle_state(state)) {
            LOG_INFO("") << "Model " << name << " reached evict idle timeout (" << policy.evict_idle_s
                         << "s). Evicting.";
            victim = loaded;
            // The first model past its evict timeout ends the scan, so later ones are neither
            // evicted nor marked for downsizing in this pass.
            break;
        }
        if (idle_ms >= to_ms(policy.downsize_idle_s) && state == ServerState::Ready) {
            LOG_INFO("") << "Model " << name << " reached downsize idle timeout (" << policy.downsize_idle_s
                         << "s). Marking for downsize.";
            plan.downsize.push_back(name);
        }
        // Long idle time raises the score; slow loading or a high weight lowers it. Idle for
        // 120000 ms with a 4000 ms load scores 30 at weight 1 and 15 at weight 2. On a tie the
        // earlier server stays the candidate.
        const double score = static_cast<double>(idle_ms) / (load_ms * policy.weight);
        if (pressure && idle_state(state) && score > best_score) {
            best_score = score;
            candidate = loaded;
        }
    }
    if (!victim && pressure) victim = candidate;
    if (!victim) return plan;
    // Marked while the mutex is still held; idle_state rejects Evicting, so a pass that sees this
    // state does not choose the model again.
    victim->mark_evicting();
    plan.victim = victim->backend().loaded_model_name();
    LOG_INFO("") << "Eviction Engine unloading model: " << plan.victim << " due to score/pressure/idle.";
    return plan;
}

void EvictionEngine::downsize_servers(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        Router::LoadedPtr loaded;
        {
            std::lock_guard<std::mutex> lock(router_.mutex_);
            if (router_.exclusive_) return;
            // Looked up again by name, because the lock was dropped after planning and the model
            // may have gone. A missing one is skipped, whereas exclusive mode ends the whole
            // batch.
            loaded = router_.find_server_locked(name);
            if (!loaded || !loaded->begin_downsize()) continue;
        }
        bool downsized = false;
        try {
            // Called outside the mutex, so a slow backend does not hold up the router. Catching
            // the exception lets end_downsize still run, with false.
            downsized = loaded->backend().downsize();
        } catch (const std::exception& e) {
            LOG_WARNING("") << "Downsize of " << name << " threw: " << e.what();
        }
        loaded->end_downsize(downsized);
        if (downsized)
            LOG_INFO("") << "Model " << name << " downsized.";
        else
            LOG_WARNING("") << "Downsize of " << name << " failed; left ready.";
    }
}

}  // namespace nimbo
