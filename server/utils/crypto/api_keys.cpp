#include "server/utils/crypto/api_keys.h"

#include <algorithm>
#include <cstdlib>

namespace nimbo {

std::string api_key_from_environment() {
    const char* key = std::getenv("NIMBARI_API_KEY");
    return key ? key : "";
}

std::string admin_key_from_environment() {
    const char* admin = std::getenv("NIMBARI_ADMIN_API_KEY");
    if (admin && *admin) return admin;
    return api_key_from_environment();
}

bool keys_equal(const std::string& given, const std::string& expected) {
    const size_t n = std::max(given.size(), expected.size());
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff |= static_cast<unsigned char>(a ^ b);
    }
    return diff == 0;
}

}  // namespace nimbo
