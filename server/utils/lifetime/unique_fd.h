#pragma once
// The one owner of a file descriptor or socket: closed when its owner goes,
// moved but never copied. -1 means "holds nothing".

#include <unistd.h>

#include <utility>

namespace nimbo::utils {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Hands the descriptor over without closing it; holds nothing afterwards.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what is held (if anything) and holds fd instead.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) ::close(old);
    }
    // Closes now and reports the result, for writers whose data is only safe
    // once close succeeded: 0, or -1 with errno set. 0 when nothing is held.
    int close() noexcept {
        const int old = release();
        return old >= 0 ? ::close(old) : 0;
    }

private:
    int fd_ = -1;
};

}  // namespace nimbo::utils
