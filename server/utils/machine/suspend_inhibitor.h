#pragma once
// Keeps the machine from sleeping while requests are in flight. Holds nest:
// only the first hold inhibits and only the last release uninhibits.

#include <cstdint>
#include <memory>
#include <mutex>

namespace nimbo {

class SuspendInhibitor {
public:
    virtual ~SuspendInhibitor() = default;

    void acquire();
    void release();
    int32_t hold_count();

protected:
    virtual void inhibit() = 0;
    virtual void uninhibit() = 0;

private:
    std::mutex mutex_;
    int32_t holds_ = 0;
};

// The server never changes the machine's sleep policy: a no-op inhibitor.
std::unique_ptr<SuspendInhibitor> make_suspend_inhibitor();

}  // namespace nimbo
