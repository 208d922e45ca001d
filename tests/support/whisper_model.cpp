/*
 * Builds a very small whisper.cpp model file in memory and writes it to disk in one go. The file
 * has no index: header, mel filters, vocabulary and tensors follow one another, so the order of
 * the Writer calls is the format. Tensor names and shapes must match what whisper.cpp derives from
 * the header values, or it refuses the model. The weights are made up but come from a fixed seed,
 * so each run produces the same file. The path helpers tell a test whether a whisper server is
 * there to load it.
 */
#include "tests/support/whisper_model.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace nimbo::testing {

namespace {

constexpr uint32_t kGgmlMagic = 0x67676d6c;
constexpr int32_t kVocab = 51864;  // below 51865: English only, so no language detection
constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kTextCtx = 448;
constexpr int32_t kState = 16;
// Must divide kState: each head works on 16 / 2 = 8 values.
constexpr int32_t kHeads = 2;
constexpr int32_t kLayers = 1;
constexpr int32_t kMels = 80;
constexpr int32_t kFft = 201;
constexpr int32_t kWordTokens = 50256;  // the text tokens before end-of-text

// Appends numbers in the machine's own byte order, with no padding or alignment between them.
class Writer {
public:
    void i32(int32_t value) { bytes_.append(reinterpret_cast<const char*>(&value), sizeof value); }
    void u32(uint32_t value) { bytes_.append(reinterpret_cast<const char*>(&value), sizeof value); }
    void f32(float value) { bytes_.append(reinterpret_cast<const char*>(&value), sizeof value); }
    void text(const std::string& value) { bytes_ += value; }

    // Small random values, or constant ones (a layer norm's weights of 1,
    // biases of 0), from a fixed-seed generator.
    void tensor(const std::string& name, const std::vector<int32_t>& ne, float constant = 0, bool random = true) {
        record(name, ne, false, constant, random);
    }
    // The weight matrices and the convolution kernels: F16, as whisper.cpp's
    // convolution wants them.
    void matrix(const std::string& name, const std::vector<int32_t>& ne) { record(name, ne, true, 0, true); }

    // Writes the number of dimensions, the name's length, the value type, the dimensions, the name
    // without a terminator, and then the values. The dimensions are in ggml order, the
    // fastest-varying first. The data's size is not stored; a reader works it out from dimensions
    // and type.
    void record(const std::string& name, const std::vector<int32_t>& ne, bool half, float constant, bool random) {
        i32(static_cast<int32_t>(ne.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(half ? 1 : 0);  // F16 or F32
        int64_t count = 1;
        for (const int32_t n : ne) {
            i32(n);
            count *= n;
        }
        text(name);
        for (int64_t i = 0; i < count; ++i) {
            const float value = random ? next() : constant;
            if (!half) {
                f32(value);
                continue;
            }
            const uint16_t bits = to_half(value);
            bytes_.append(reinterpret_cast<const char*>(&bits), sizeof bits);
        }
    }

    // Round to nearest for the small normal values written here (|v| < 0.1 or 0).
    static uint16_t to_half(float value) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        const uint32_t sign = (bits >> 16) & 0x8000;
        // Moves the exponent from float's bias of 127 to half's 15. For 0.05 the stored 122
        // becomes 10; values below 2^-14 in size reach 0 or less and end as a signed zero.
        const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
        if (exponent <= 0) return static_cast<uint16_t>(sign);  // too small: zero
        const uint32_t mantissa = (bits >> 13) & 0x3FF;
        return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | mantissa);
    }

    // A linear congruential step that relies on unsigned wrap-around. It takes 16 bits from the
    // upper part of the state, as the low ones repeat quickly, and scales them to -0.1 to 0.1.
    // Each call advances state_, so adding or moving a random tensor changes the values of those
    // after it.
    float next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<float>((state_ >> 40) & 0xFFFF) / 65535.0f - 0.5f) * 0.2f;
    }

    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
    uint64_t state_ = 1;
};

void layer_norm(Writer& out, const std::string& prefix) {
    out.tensor(prefix + ".weight", {kState}, 1.0f, false);
    out.tensor(prefix + ".bias", {kState}, 0.0f, false);
}

// The key projection has no bias, as in Whisper's own layers, so none may be written for it.
void attention(Writer& out, const std::string& prefix) {
    out.matrix(prefix + ".query.weight", {kState, kState});
    out.tensor(prefix + ".query.bias", {kState});
    out.matrix(prefix + ".key.weight", {kState, kState});
    out.matrix(prefix + ".value.weight", {kState, kState});
    out.tensor(prefix + ".value.bias", {kState});
    out.matrix(prefix + ".out.weight", {kState, kState});
    out.tensor(prefix + ".out.bias", {kState});
}

// The two mlp matrices widen 16 values to 64 and bring them back. Decoder blocks set `cross` for
// the attention over the encoder's output.
void block(Writer& out, const std::string& prefix, bool cross) {
    layer_norm(out, prefix + ".mlp_ln");
    out.matrix(prefix + ".mlp.0.weight", {kState, 4 * kState});
    out.tensor(prefix + ".mlp.0.bias", {4 * kState});
    out.matrix(prefix + ".mlp.2.weight", {4 * kState, kState});
    out.tensor(prefix + ".mlp.2.bias", {kState});
    layer_norm(out, prefix + ".attn_ln");
    attention(out, prefix + ".attn");
    if (!cross) return;
    layer_norm(out, prefix + ".cross_attn_ln");
    attention(out, prefix + ".cross_attn");
}

}  // namespace

std::string whisper_server_path() {
    const char* path = std::getenv("NIMBO_TEST_WHISPER_SERVER");
    return path ? path : "";
}

// Returns the reason a test cannot run, or an empty string when the file is there. The error_code
// form keeps an unreadable path from throwing.
std::string whisper_server_missing() {
    const std::string path = whisper_server_path();
    if (path.empty())
        return "NIMBO_TEST_WHISPER_SERVER is not set (scripts/test.sh sets it from scripts/build-whisper-server.sh)";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return "NIMBO_TEST_WHISPER_SERVER names no file: " + path;
    return "";
}

void write_tiny_whisper_model(const std::string& path) {
    Writer out;
    out.u32(kGgmlMagic);
    // whisper.cpp reads these by position: vocabulary, then context, state, heads and layers for
    // audio and again for text, then mels and the value type.
    for (const int32_t value : {kVocab, kAudioCtx, kState, kHeads, kLayers, kTextCtx, kState, kHeads, kLayers, kMels,
                                int32_t{1} /* mostly F16 */})
        out.i32(value);
    out.i32(kMels);
    out.i32(kFft);
    // The two counts before it fix the table's size: 80 * 201 = 16080 values.
    for (int32_t i = 0; i < kMels * kFft; ++i) out.f32(0.01f);
    out.i32(kWordTokens);
    // The decoder looks up " ", " -" and " '" by their text.
    const std::string named[] = {" ", " -", " '"};
    // Must write exactly the kWordTokens entries announced above, each a length and its bytes.
    // Entry 3 is " t3", so no two texts are equal. The remaining 51864 - 50256 = 1608 ids get
    // their names from whisper.cpp.
    for (int32_t i = 0; i < kWordTokens; ++i) {
        const std::string word = i < 3 ? named[i] : " t" + std::to_string(i);
        out.u32(static_cast<uint32_t>(word.size()));
        out.text(word);
    }

    out.tensor("encoder.positional_embedding", {kState, kAudioCtx});
    out.matrix("encoder.conv1.weight", {3, kMels, kState});
    // The leading 1 lets the bias, one value per channel, be repeated over all time steps.
    out.tensor("encoder.conv1.bias", {1, kState});
    out.matrix("encoder.conv2.weight", {3, kState, kState});
    out.tensor("encoder.conv2.bias", {1, kState});
    layer_norm(out, "encoder.ln_post");
    for (int32_t i = 0; i < kLayers; ++i) block(out, "encoder.blocks." + std::to_string(i), false);
    out.tensor("decoder.positional_embedding", {kState, kTextCtx});
    // By far the largest tensor: 16 * 51864 values at two bytes each, about 1.7 MB.
    out.matrix("decoder.token_embedding.weight", {kState, kVocab});
    layer_norm(out, "decoder.ln");
    for (int32_t i = 0; i < kLayers; ++i) block(out, "decoder.blocks." + std::to_string(i), true);

    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.bytes().data(), static_cast<std::streamsize>(out.bytes().size()));
    // Also catches a failed open, since writing to an unopened stream leaves it in a failed state.
    if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace nimbo::testing
