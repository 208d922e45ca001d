/*
 * Joins the wall clock and an atomic counter into an id; the counter alone keeps ids apart, so a
 * clock that is set back cannot cause a repeat.
 */
#include "server/services/gateway_conversion/anthropic_message_id.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nimbo {

std::string make_anthropic_message_id() {
    static std::atomic<std::uint64_t> sequence{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // Relaxed order is enough because no other data is published through the counter; fetch_add
    // still gives each caller its own number.
    return "msg_" + std::to_string(ms) + "_" + std::to_string(sequence.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace nimbo
