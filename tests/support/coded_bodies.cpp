#include "tests/support/coded_bodies.h"

#include <httplib.h>

namespace nimbo::testing {

namespace {

std::string coded_by(httplib::detail::compressor& encoder, std::string_view text) {
    std::string out;
    encoder.compress(text.data(), text.size(), true, [&out](const char* data, size_t length) {
        out.append(data, length);
        return true;
    });
    return out;
}

}  // namespace

std::string gzip_coded(std::string_view text) {
    httplib::detail::gzip_compressor encoder;
    return coded_by(encoder, text);
}

std::string br_coded(std::string_view text) {
    httplib::detail::brotli_compressor encoder;
    return coded_by(encoder, text);
}

}  // namespace nimbo::testing
