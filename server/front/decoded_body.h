#pragma once
// A request body's size once the HTTP library has undone its content coding.
// The library inflates a gzip, deflate or br body as it reads it, with no
// bound of its own: its payload limit counts the bytes that came. The front
// runs the same bytes through the library's own decoder, chosen as the
// library chooses it, just before handing them over, and drops what comes
// out: so it knows what the library will make of them before the library
// makes it, and stops where the limit is passed rather than after the whole.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace httplib::detail {
class decompressor;
}  // namespace httplib::detail

namespace nimbo {

class DecodedBody {
public:
    // For a body whose Content-Encoding the library reads as `coding` (its
    // first value, as the library parsed it); null for a coding the library
    // hands on as it came, whose size the framing bounds.
    static std::unique_ptr<DecodedBody> of_coding(const std::string& coding, uint64_t limit);
    ~DecodedBody();

    // How the body has decoded so far: once not Within, it stays so.
    enum class Take {
        Within,       // to no more than the limit
        OverLimit,    // past it, decoding stopped there
        Undecodable,  // the library's decoder refused the bytes
    };
    // The body's next bytes as they came, in order.
    Take take(std::string_view coded);
    // Bytes decoded so far; past the limit by no more than one block of the decoder's.
    uint64_t decoded() const { return decoded_; }

private:
    DecodedBody(std::unique_ptr<httplib::detail::decompressor> decoder, uint64_t limit);

    std::unique_ptr<httplib::detail::decompressor> decoder_;
    uint64_t limit_;
    uint64_t decoded_ = 0;
    Take state_ = Take::Within;
};

}  // namespace nimbo
