#include "server/utils/log/console_out.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "server/utils/lifetime/unique_fd.h"

namespace nimbo::log {
namespace {

// Kept for a reader that is slow, not gone; beyond it lines are dropped.
constexpr size_t kMostUnsent = 64 * 1024;
// How long one write may wait for a reader, once per stall.
constexpr int kStallWaitMs = 50;

class ConsoleOut {
public:
    static ConsoleOut& instance() {
        static ConsoleOut* out = new ConsoleOut();
        return *out;
    }

    void write(std::string_view lines) {
        std::lock_guard lock(mutex_);
        follow_standard_output();
        send_unsent();
        if (!unsent_.empty() && unsent_.size() + lines.size() > kMostUnsent) {
            dropped_ += static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
            return;
        }
        unsent_.append(lines);
        send_unsent();
    }

private:
    // Descriptor 1 may be pointed elsewhere after the first write (dup2 over
    // it): the writer follows it, so its own description never outlives it.
    void follow_standard_output() {
        struct stat st {};
        if (::fstat(STDOUT_FILENO, &st) != 0) st = {};
        if (known_ && st.st_dev == seen_.st_dev && st.st_ino == seen_.st_ino && st.st_rdev == seen_.st_rdev) return;
        known_ = true;
        seen_ = st;
        own_.reset();
        stalled_ = false;
        socket_ = S_ISSOCK(st.st_mode);
        // A pipe or terminal gets a description of its own that does not
        // block: descriptor 1's flags are shared with the shell and with
        // children that inherit it, which expect blocking writes.
        if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(STDOUT_FILENO)))
            own_.reset(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }

    ssize_t write_some(const char* data, size_t size) const {
        if (socket_) return ::send(STDOUT_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        return ::write(own_ ? own_.get() : STDOUT_FILENO, data, size);
    }

    bool wait_writable() const {
        pollfd out{own_ ? own_.get() : STDOUT_FILENO, POLLOUT, 0};
        return ::poll(&out, 1, kStallWaitMs) > 0 && (out.revents & POLLOUT);
    }

    // Sends what it can of unsent_, the note of dropped lines first once the
    // reader takes lines again.
    void send_unsent() {
        if (unsent_.empty()) return;
        size_t at = 0;
        while (at < unsent_.size()) {
            const ssize_t n = write_some(unsent_.data() + at, unsent_.size() - at);
            if (n > 0) {
                at += static_cast<size_t>(n);
                stalled_ = false;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!stalled_ && wait_writable()) continue;
                stalled_ = true;
                break;
            }
            at = unsent_.size();  // gone or failing: the lines are lost
        }
        unsent_.erase(0, at);
        if (unsent_.empty() && dropped_ > 0 && !stalled_) {
            unsent_ = std::to_string(dropped_) + " console lines were dropped while standard output was not read\n";
            dropped_ = 0;
            send_unsent();
        }
    }

    std::mutex mutex_;
    bool known_ = false;   // guarded by mutex_: seen_ holds what descriptor 1 was at the last write
    struct stat seen_ {};  // guarded by mutex_
    utils::UniqueFd own_;  // the pipe's or terminal's own description, when it has one
    bool socket_ = false;
    bool stalled_ = false;  // guarded by mutex_: the last write found no room
    std::string unsent_;    // guarded by mutex_
    uint64_t dropped_ = 0;  // guarded by mutex_
};

}  // namespace

void write_console(std::string_view lines) {
    if (lines.empty()) return;
    // Whatever else went to standard output comes first.
    std::fflush(stdout);
    ConsoleOut::instance().write(lines);
}

}  // namespace nimbo::log
