/*
 * Builds a model card in one forward pass: the fixed header, the key/value pairs, then the tensor
 * table. read_gguf_model_card gets a bounded stream from read_gguf_header and runs CardPass over
 * it, and a malformed part leaves no card at all. Values of no interest must still be consumed
 * exactly, because the next key starts right behind them. The two functions at the end turn the
 * card's numbers into short labels.
 */
#include "server/gguf/gguf_model_card.h"

#include <cmath>
#include <cstdio>
#include <istream>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "server/gguf/gguf_reader.h"

namespace nimbo::backends::llamacpp {

namespace {

constexpr uint32_t kGgufMagic = 0x46554747;  // "GGUF" read little-endian
constexpr uint32_t kMaxTensorDims = 8;

template <typename T>
bool read_le(std::istream& in, T& out) {
    unsigned char bytes[sizeof(T)];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof(T))) return false;
    T value = 0;
    // Goes from the last byte to the first, so the first ends up lowest: 47 47 55 46 becomes
    // 0x46554747.
    for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
    out = value;
    return true;
}

class CardPass {
public:
    // The size is the one read_gguf_header passes on, already cut to the header limit, and it
    // serves as a ceiling for the counts.
    CardPass(std::istream& in, uint64_t file_size) : in_(in), file_size_(file_size) {}

    std::optional<GgufModelCard> run() {
        uint32_t magic = 0;
        uint32_t version = 0;
        uint64_t tensors = 0;
        uint64_t pairs = 0;
        // The version is read only to move past it; its value is not tested.
        if (!read_le(in_, magic) || magic != kGgufMagic || !read_le(in_, version) || !read_le(in_, tensors) ||
            !read_le(in_, pairs)) {
            return std::nullopt;
        }
        // Each pair and each tensor entry takes more than one byte of the file.
        if (pairs > file_size_ || tensors > file_size_) return std::nullopt;
        for (uint64_t i = 0; i < pairs; ++i)
            if (!read_pair()) return std::nullopt;
        // Waits until the pairs are done, when the architecture is known. With "llama" only
        // "llama.context_length" counts, and the last of several equal keys wins. Without an
        // architecture nothing matches and the length stays 0.
        for (const auto& [key, value] : context_lengths_)
            if (key == card_.architecture + ".context_length") card_.context_length = value;
        int64_t elements = 0;
        // The table is walked even when the header declares a parameter count, so a broken table
        // refuses the card either way.
        for (uint64_t i = 0; i < tensors; ++i)
            if (!read_tensor(elements)) return std::nullopt;
        if (card_.parameter_count <= 0) card_.parameter_count = elements;
        return card_;
    }

private:
    bool read_pair() {
        std::string key;
        uint32_t type = 0;
        if (!read_gguf_string(in_, key) || !read_le(in_, type)) return false;
        // A value of another type under these keys falls through and is skipped below.
        if (type == GgufString && (key == "general.architecture" || key == "tokenizer.chat_template")) {
            return read_gguf_string(in_, key == "general.architecture" ? card_.architecture : card_.chat_template);
        }
        int64_t* field = nullptr;
        int64_t context = 0;
        if (key == "general.parameter_count") field = &card_.parameter_count;
        if (key == "general.file_type") field = &card_.file_type;
        if (key == "general.quantization_version") field = &card_.quantization_version;
        // The architecture may come after its own keys: keep every context length until the end.
        const bool context_key = !strip_suffix(key, ".context_length").empty();
        if (context_key) field = &context;
        if (!field) return skip_gguf_value(in_, type);
        int64_t value = 0;
        // False with a good stream means the value was consumed but is no usable integer: that
        // pair is passed over and the field keeps its default. Only a failed stream ends the pass.
        if (!read_gguf_int(in_, type, value)) return static_cast<bool>(in_);
        *field = value;
        if (context_key) context_lengths_.emplace_back(key, value);
        return true;
    }

    bool read_tensor(int64_t& elements) {
        std::string name;
        uint32_t dims = 0;
        if (!read_gguf_string(in_, name) || !read_le(in_, dims) || dims > kMaxTensorDims) return false;
        // Starting from 1, a tensor without dimensions counts as one element.
        int64_t count = 1;
        for (uint32_t d = 0; d < dims; ++d) {
            uint64_t extent = 0;
            if (!read_le(in_, extent)) return false;
            // Dividing the limit tests the product before it is formed, as signed overflow would
            // be undefined. An extent of 0 is kept out of the division and makes the count 0; 4096
            // by 32000 gives 131072000.
            if (extent != 0 && static_cast<uint64_t>(count) > std::numeric_limits<int64_t>::max() / extent)
                return false;
            count *= static_cast<int64_t>(extent);
        }
        uint32_t type = 0;
        uint64_t offset = 0;
        // Neither value is used, but the next entry starts after them.
        if (!read_le(in_, type) || !read_le(in_, offset)) return false;
        if (elements > std::numeric_limits<int64_t>::max() - count) return false;
        elements += count;
        return true;
    }

    std::istream& in_;
    uint64_t file_size_;
    GgufModelCard card_;
    std::vector<std::pair<std::string, int64_t>> context_lengths_;
};

}  // namespace

std::optional<GgufModelCard> read_gguf_model_card(const std::string& path) {
    std::optional<GgufModelCard> card;
    // The result is not needed: if the file does not open, the lambda never runs and the card
    // stays empty.
    read_gguf_header(path, [&](std::istream& in, uint64_t size) {
        card = size > 0 ? CardPass(in, size).run() : std::nullopt;
        return card.has_value();
    });
    return card;
}

std::string gguf_file_type_name(int64_t file_type) {
    // The position is the file type's number, so 15 gives "Q4_K_M". Empty strings hold the place
    // of numbers without a name; removing one would shift the names after it.
    static const char* const kNames[] = {"F32",    "F16",    "Q4_0",    "Q4_1",      "",       "",        "",
                                         "Q8_0",   "Q5_0",   "Q5_1",    "Q2_K",      "Q3_K_S", "Q3_K_M",  "Q3_K_L",
                                         "Q4_K_S", "Q4_K_M", "Q5_K_S",  "Q5_K_M",    "Q6_K",   "IQ2_XXS", "IQ2_XS",
                                         "Q2_K_S", "IQ3_XS", "IQ3_XXS", "IQ1_S",     "IQ4_NL", "IQ3_S",   "IQ3_M",
                                         "IQ2_S",  "IQ2_M",  "IQ4_XS",  "IQ1_M",     "BF16",   "",        "",
                                         "",       "TQ1_0",  "TQ2_0",   "MXFP4_MOE", "NVFP4",  "Q1_0",    "Q2_0"};
    // Also catches -1, the card's value for an absent file type.
    if (file_type < 0 || file_type >= static_cast<int64_t>(std::size(kNames))) return "";
    return kNames[file_type];
}

std::string gguf_parameter_size(int64_t count) {
    if (count <= 0) return "";
    char text[32];
    const double n = static_cast<double>(count);
    if (count >= 1000000000) {
        // Whole billions drop the decimal: 7000000000 gives "7B" and 7500000000 gives "7.5B".
        const double b = n / 1e9;
        std::snprintf(text, sizeof(text), b == std::floor(b) ? "%.0fB" : "%.1fB", b);
    } else if (count >= 1000000) {
        const double m = n / 1e6;
        // Millions keep two decimals unless whole, so 494030000 gives "494.03M".
        std::snprintf(text, sizeof(text), m == std::floor(m) ? "%.0fM" : "%.2fM", m);
    } else if (count >= 1000) {
        // Thousands are rounded to a whole number: 2600 gives "3K".
        std::snprintf(text, sizeof(text), "%.0fK", n / 1e3);
    } else {
        std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(count));
    }
    return text;
}

}  // namespace nimbo::backends::llamacpp
