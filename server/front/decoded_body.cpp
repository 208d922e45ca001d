#include "server/front/decoded_body.h"

#include <httplib.h>

namespace nimbo {

namespace {

// The decoder the library's reading of a request body picks for `coding`, as
// it picks it: exactly "gzip" or "deflate" (a zlib stream of either header),
// else any value holding "br"; none for anything else, which it hands on as is.
std::unique_ptr<httplib::detail::decompressor> library_body_decoder(const std::string& coding) {
#ifdef CPPHTTPLIB_ZLIB_SUPPORT
    if (coding == "gzip" || coding == "deflate") return std::make_unique<httplib::detail::gzip_decompressor>();
#endif
#ifdef CPPHTTPLIB_BROTLI_SUPPORT
    if (coding.find("br") != std::string::npos) return std::make_unique<httplib::detail::brotli_decompressor>();
#endif
    return nullptr;
}

}  // namespace

std::unique_ptr<DecodedBody> DecodedBody::of_coding(const std::string& coding, uint64_t limit) {
    std::unique_ptr<httplib::detail::decompressor> decoder = library_body_decoder(coding);
    if (!decoder) return nullptr;
    return std::unique_ptr<DecodedBody>(new DecodedBody(std::move(decoder), limit));
}

DecodedBody::DecodedBody(std::unique_ptr<httplib::detail::decompressor> decoder, uint64_t limit)
    : decoder_(std::move(decoder)), limit_(limit) {
    // The library answers such a body 500 without reading it.
    if (!decoder_->is_valid()) state_ = Take::Undecodable;
}

DecodedBody::~DecodedBody() = default;

DecodedBody::Take DecodedBody::take(std::string_view coded) {
    if (state_ != Take::Within || coded.empty()) return state_;
    // The decoder hands its output on a block at a time, and stops at the first block refused.
    const bool decoded = decoder_->decompress(coded.data(), coded.size(), [this](const char*, size_t length) {
        decoded_ += length;
        return decoded_ <= limit_;
    });
    if (decoded_ > limit_) {
        state_ = Take::OverLimit;
    } else if (!decoded) {
        state_ = Take::Undecodable;
    }
    return state_;
}

}  // namespace nimbo
