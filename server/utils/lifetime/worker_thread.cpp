#include "server/utils/lifetime/worker_thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace nimbo::utils {

namespace {

// Left below this function's frame for the system call's own return
// address; whatever goes deeper later faults in a fresh page.
constexpr uintptr_t kKeptBelowFrame = 512;

// The lowest address of the calling thread's stack, read once per thread.
uintptr_t stack_low() {
    // Per-thread cache, no request's state: the stack is the thread's.
    thread_local const uintptr_t low = [] {
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return uintptr_t{0};
        void* address = nullptr;
        size_t size = 0;
        const bool known = ::pthread_attr_getstack(&attr, &address, &size) == 0;
        ::pthread_attr_destroy(&attr);
        return known ? reinterpret_cast<uintptr_t>(address) : uintptr_t{0};
    }();
    return low;
}

}  // namespace

void return_unused_stack() {
    const uintptr_t low = stack_low();
    if (low == 0) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (frame < low + kKeptBelowFrame + page) return;
    const uintptr_t end = (frame - kKeptBelowFrame) & ~(page - 1);
    const uintptr_t begin = (low + page - 1) & ~(page - 1);
    // The bare system call: a library wrapper (a sanitizer's too) may run deeper than the margin.
    if (end > begin) ::syscall(SYS_madvise, begin, end - begin, MADV_DONTNEED);
}

}  // namespace nimbo::utils
