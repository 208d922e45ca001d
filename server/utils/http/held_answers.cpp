#include "server/utils/http/held_answers.h"

#include <utility>

namespace nimbo::utils {

HeldAnswerBytes::HeldAnswerBytes(HeldAnswerBytes&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

HeldAnswerBytes& HeldAnswerBytes::operator=(HeldAnswerBytes&& other) noexcept {
    if (this == &other) return *this;
    release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
    return *this;
}

bool HeldAnswerBytes::take(size_t n) {
    if (!budget_ || n == 0) return true;
    const size_t max = budget_->max_total_held_bytes_;
    // Added first and taken back past the bound: the answer whose bytes pass it fails, the held ones stay.
    const size_t before = budget_->total_held_bytes_.fetch_add(n, std::memory_order_relaxed);
    if (n > max || before > max - n) {
        budget_->total_held_bytes_.fetch_sub(n, std::memory_order_relaxed);
        return false;
    }
    bytes_ += n;
    return true;
}

void HeldAnswerBytes::release() {
    if (!budget_ || bytes_ == 0) return;
    budget_->total_held_bytes_.fetch_sub(std::exchange(bytes_, 0), std::memory_order_relaxed);
}

}  // namespace nimbo::utils
