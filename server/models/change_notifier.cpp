/*
 * Keeps one listener for each of two events and runs it on the publishing thread, outside the
 * lock, logging what it throws instead of passing it to the publisher.
 */
#include "server/models/change_notifier.h"

#include <exception>

#include "server/utils/log/log.h"

namespace nimbo::models {
namespace {

// Per-thread guard, no request's state: only a listener's own publication on its thread is a reentry; one from
// another thread must still reach the listener.
thread_local bool in_models_changed_listener = false;

struct ReentryFlag {
    ReentryFlag() { in_models_changed_listener = true; }
    // Clears rather than restores, which suffices because a nested publication returns before it
    // creates a second flag.
    ~ReentryFlag() { clear_models_changed_reentry_flag(); }
};

}  // namespace

// Replaces the earlier listener, though a publication that has already copied that one may still
// call it after this returns.
void ChangeNotifier::set_models_changed_listener(ModelsChangedListener listener) {
    std::lock_guard lock(mutex_);
    models_changed_ = std::move(listener);
}

void ChangeNotifier::set_model_updated_listener(ModelUpdatedListener listener) {
    std::lock_guard lock(mutex_);
    model_updated_ = std::move(listener);
}

void ChangeNotifier::publish_models_changed(uint64_t generation) {
    // Dropped, not deferred: the newer generation is not delivered later.
    if (in_models_changed_listener) return;
    ModelsChangedListener listener;
    {
        // Copied so that a listener may itself set a listener without deadlocking on the mutex.
        std::lock_guard lock(mutex_);
        listener = models_changed_;
    }
    if (!listener) return;
    ReentryFlag flag;
    swallow("models-changed", [&] { listener(generation); });
}

void ChangeNotifier::publish_model_updated(const std::string& name) {
    ModelUpdatedListener listener;
    {
        std::lock_guard lock(mutex_);
        listener = model_updated_;
    }
    if (listener) swallow("model-updated", [&] { listener(name); });
}

void swallow(const char* event, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        LOG_WARNING("ModelManager") << event << " subscriber threw: " << e.what();
    } catch (...) {
        LOG_WARNING("ModelManager") << event << " subscriber threw a non-standard exception";
    }
}

// Affects the calling thread only; called inside a running listener, it lets that listener's next
// publication through.
void clear_models_changed_reentry_flag() { in_models_changed_listener = false; }

}  // namespace nimbo::models
