/*
 * Counts holds under one mutex and calls hooks that do nothing in the implementation made here.
 */
#include "server/utils/machine/suspend_inhibitor.h"

namespace nimbo {

namespace {

class NoopSuspendInhibitor final : public SuspendInhibitor {
protected:
    void inhibit() override {}
    void uninhibit() override {}
};

}  // namespace

void SuspendInhibitor::acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The hooks run under the mutex, so an override calling acquire would deadlock.
    if (holds_++ == 0) inhibit();
}

void SuspendInhibitor::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unmatched release is ignored.
    if (holds_ <= 0) return;
    if (holds_-- == 1) uninhibit();
}

int32_t SuspendInhibitor::hold_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holds_;
}

std::unique_ptr<SuspendInhibitor> make_suspend_inhibitor() { return std::make_unique<NoopSuspendInhibitor>(); }

}  // namespace nimbo
