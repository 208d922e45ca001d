#pragma once
// Tells one listener per event that the model set changed: "models-changed"
// with the store generation, "model-updated" with the name of a pulled model.
// Installing a listener replaces the previous one. Listeners run on the
// publishing thread outside the lock; whatever they throw is logged and
// dropped. A "models-changed" listener that publishes "models-changed" again
// on its own thread is not called again.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace nimbo::models {

class ChangeNotifier {
public:
    using ModelsChangedListener = std::function<void(uint64_t generation)>;
    using ModelUpdatedListener = std::function<void(const std::string& name)>;

    void set_models_changed_listener(ModelsChangedListener listener);
    void set_model_updated_listener(ModelUpdatedListener listener);
    void publish_models_changed(uint64_t generation);
    void publish_model_updated(const std::string& name);

private:
    std::mutex mutex_;
    ModelsChangedListener models_changed_;  // guarded by mutex_
    ModelUpdatedListener model_updated_;    // guarded by mutex_
};

// Runs fn; logs instead of propagating whatever it throws.
void swallow(const char* event, const std::function<void()>& fn);

// Clears the calling thread's flag that it runs the "models-changed" listener.
void clear_models_changed_reentry_flag();

}  // namespace nimbo::models
