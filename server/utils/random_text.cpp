/*
 * Fills a buffer from the kernel's generator, looping until it is full, then writes each byte as
 * two hex digits, the high half first.
 */
#include "server/utils/random_text.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace nimbo::utils {

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    for (size_t filled = 0; filled < bytes;) {
        const ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
        // A signal can interrupt the call before it gives any byte, so it is asked again; a short
        // read only advances filled.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("The system's random generator failed");
        filled += static_cast<size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (const unsigned char byte : raw) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

}  // namespace nimbo::utils
