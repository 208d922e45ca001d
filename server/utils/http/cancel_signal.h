#pragma once
// A cancellation that a waiting thread sees at once: a flag, and a
// descriptor that turns readable when the flag is set, so that a wait in
// poll on a child's socket wakes for the cancel as it wakes for the reply,
// and never has to look at the flag every so often.

#include <atomic>

#include "server/utils/http/http_client.h"
#include "server/utils/lifetime/unique_fd.h"

namespace nimbo::utils {

class CancelSignal {
public:
    // Without a descriptor from the system, fd() is -1 and the flag alone
    // remains: a wait then looks at it in slices.
    CancelSignal();
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    // Sets the flag, then makes the descriptor readable for good. Any thread.
    void fire();
    bool fired() const { return flag_.load(); }
    // Readable once fired; -1 when the system gave none.
    int fd() const { return fd_.get(); }
    // The cancellation input of a call that this signal stops.
    HttpRequestCancel cancel() { return {.cancelled = &flag_, .cancel_fd = fd_.get()}; }

private:
    std::atomic<bool> flag_{false};
    UniqueFd fd_;
};

}  // namespace nimbo::utils
