#include "server/utils/crypto/sha256.h"

#include <mbedtls/md.h>

#include <stdexcept>

namespace nimbo::utils {

std::string sha256_hex(std::string_view bytes) {
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    unsigned char digest[32];
    if (!info || mbedtls_md(info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest) != 0)
        throw std::runtime_error("the SHA-256 digest is not available");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (const unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

}  // namespace nimbo::utils
