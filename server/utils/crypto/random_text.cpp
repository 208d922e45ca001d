#include "server/utils/crypto/random_text.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace nimbo::utils {

namespace {

void fill_random(unsigned char* data, size_t bytes) {
    for (size_t filled = 0; filled < bytes;) {
        const ssize_t n = ::getrandom(data + filled, bytes - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("The system's random generator failed");
        filled += static_cast<size_t>(n);
    }
}

}  // namespace

int32_t random_seed() {
    uint32_t value = 0;
    fill_random(reinterpret_cast<unsigned char*>(&value), sizeof value);
    return static_cast<int32_t>(value & 0x7FFFFFFFu);
}

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    fill_random(raw.data(), bytes);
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
