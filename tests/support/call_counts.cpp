#include "tests/support/call_counts.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>

namespace nimbo::testing {
namespace {

// The thread's counts; a global in disguise, since the C library's functions have no user argument.
thread_local CallTally* counting = nullptr;

void count_lock() {
    if (counting) ++counting->locks;
}

int count_stat(long result) {
    if (counting) ++counting->stats;
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return static_cast<int>(result);
}

// The system call itself, without the C library's wrapper this file stands in front of.
long raw_fstatat(int dirfd, const char* path, struct stat* buffer, int flags) {
    const long result = ::syscall(SYS_newfstatat, dirfd, path, buffer, flags);
    return result < 0 ? -errno : result;
}

}  // namespace

CallCounts::CallCounts() { counting = &tally_; }

CallCounts::~CallCounts() { counting = nullptr; }

}  // namespace nimbo::testing

using nimbo::testing::count_lock;
using nimbo::testing::count_stat;
using nimbo::testing::raw_fstatat;

namespace {

// The C library's definition of a function this file stands in front of,
// looked up at its first call: the libraries' start-up may lock before this
// program's own start-up runs.
template <typename Function>
Function* next_definition(std::atomic<Function*>& found, const char* name) {
    Function* function = found.load(std::memory_order_acquire);
    if (!function) {
        function = reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
        found.store(function, std::memory_order_release);
    }
    return function;
}

std::atomic<int (*)(pthread_mutex_t*)> real_mutex_lock{nullptr};
std::atomic<int (*)(pthread_mutex_t*)> real_mutex_trylock{nullptr};
std::atomic<int (*)(pthread_rwlock_t*)> real_rwlock_rdlock{nullptr};
std::atomic<int (*)(pthread_rwlock_t*)> real_rwlock_wrlock{nullptr};

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    count_lock();
    return next_definition(real_mutex_lock, "pthread_mutex_lock")(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept {
    count_lock();
    return next_definition(real_mutex_trylock, "pthread_mutex_trylock")(mutex);
}

extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept {
    count_lock();
    return next_definition(real_rwlock_rdlock, "pthread_rwlock_rdlock")(lock);
}

extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
    count_lock();
    return next_definition(real_rwlock_wrlock, "pthread_rwlock_wrlock")(lock);
}

extern "C" int stat(const char* path, struct stat* buffer) noexcept {
    return count_stat(raw_fstatat(AT_FDCWD, path, buffer, 0));
}

extern "C" int stat64(const char* path, struct stat64* buffer) noexcept {
    return stat(path, reinterpret_cast<struct stat*>(buffer));
}

extern "C" int lstat(const char* path, struct stat* buffer) noexcept {
    return count_stat(raw_fstatat(AT_FDCWD, path, buffer, AT_SYMLINK_NOFOLLOW));
}

extern "C" int lstat64(const char* path, struct stat64* buffer) noexcept {
    return lstat(path, reinterpret_cast<struct stat*>(buffer));
}

extern "C" int fstatat(int dirfd, const char* path, struct stat* buffer, int flags) noexcept {
    return count_stat(raw_fstatat(dirfd, path, buffer, flags));
}

extern "C" int fstatat64(int dirfd, const char* path, struct stat64* buffer, int flags) noexcept {
    return fstatat(dirfd, path, reinterpret_cast<struct stat*>(buffer), flags);
}

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buffer) noexcept {
    const long result = ::syscall(SYS_statx, dirfd, path, flags, mask, buffer);
    return count_stat(result < 0 ? -errno : result);
}
