#pragma once
// Runs an action when the scope ends, however it ends (return or exception),
// unless it was dismissed first:
//   utils::ScopeExit clear([] { set_instance(nullptr); });

#include <utility>

namespace nimbo::utils {

template <typename Action>
class ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() {
        if (armed_) action_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    // The action will not run.
    void dismiss() noexcept { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};

}  // namespace nimbo::utils
