#pragma once
// Waiting, bounded, for what another thread or process makes true.

#include <chrono>
#include <thread>

namespace nimbo::testing {

// Whether `condition` holds within `bound`, looked at every `every`.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds bound = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(every);
    }
    return condition();
}

}  // namespace nimbo::testing
