#pragma once
// A bound on the bytes of answers held whole in memory, for many requests
// together: each answer takes its bytes from one budget as they arrive and
// gives them back when it is released. The answer whose bytes would take the
// total past the bound fails; the answers already held keep theirs, so a
// budget of at least twice one answer's own bound never refuses a small
// answer while a single big one is held.

#include <atomic>
#include <cstddef>

namespace nimbo::utils {

class HeldAnswerBudget {
public:
    explicit HeldAnswerBudget(size_t max_total_held_bytes) : max_total_held_bytes_(max_total_held_bytes) {}
    HeldAnswerBudget(const HeldAnswerBudget&) = delete;
    HeldAnswerBudget& operator=(const HeldAnswerBudget&) = delete;

    size_t max_total_held_bytes() const { return max_total_held_bytes_; }
    // Bytes every answer holds together now.
    size_t total_held_bytes() const { return total_held_bytes_.load(std::memory_order_relaxed); }

private:
    friend class HeldAnswerBytes;
    const size_t max_total_held_bytes_;
    std::atomic<size_t> total_held_bytes_{0};
};

// One answer's bytes against a budget (or none: then every take succeeds),
// given back when it is destroyed, released or assigned over. Moves carry the
// bytes; one answer is taken by one thread at a time.
class HeldAnswerBytes {
public:
    HeldAnswerBytes() = default;
    explicit HeldAnswerBytes(HeldAnswerBudget* budget) : budget_(budget) {}
    ~HeldAnswerBytes() { release(); }
    HeldAnswerBytes(HeldAnswerBytes&& other) noexcept;
    HeldAnswerBytes& operator=(HeldAnswerBytes&& other) noexcept;
    HeldAnswerBytes(const HeldAnswerBytes&) = delete;
    HeldAnswerBytes& operator=(const HeldAnswerBytes&) = delete;

    // Takes `n` more bytes; false, taking none, when the budget's total would
    // pass its bound. One atomic add on success.
    bool take(size_t n);
    // Gives back every byte taken; the budget stays.
    void release();
    size_t bytes() const { return bytes_; }
    const HeldAnswerBudget* budget() const { return budget_; }

private:
    HeldAnswerBudget* budget_ = nullptr;
    size_t bytes_ = 0;
};

}  // namespace nimbo::utils
