/*
 * Builds a GGUF file in memory and writes it to disk, and can take over pairs from an existing
 * file. The pair methods encode their value at once and go through add_raw, which appends to
 * pairs_ and counts. Tensors are kept whole until bytes() runs, because a tensor's offset depends
 * on the sizes of those before it. bytes() changes no state, so it can be called again after more
 * additions. Pairs keep the order of the calls, and a repeated key is appended a second time.
 */
#include "tests/support/gguf_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "server/gguf/gguf_reader.h"

namespace nimbo::testing {

namespace {

using namespace nimbo::backends::llamacpp;

constexpr uint64_t kAlignment = 32;

// Copies the bit pattern instead of converting the number, then lets gguf_le fix the byte order:
// 1.0f is 0x3f800000 and becomes 00 00 80 3f.
std::string f32_bytes(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return gguf_le(bits, 4);
}

void pad_to_alignment(std::string& out) {
    while (out.size() % kAlignment != 0) out.push_back('\0');
}

}  // namespace

// Takes the lowest byte first, so 0x0102 in 2 bytes gives 02 01. Higher bytes that do not fit are
// dropped; `bytes` must not exceed 8, the width of the shifted value.
std::string gguf_le(uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

std::string gguf_str(const std::string& text) { return gguf_le(text.size(), 8) + text; }

GgufWriter& GgufWriter::add_raw(const std::string& key, uint32_t type, const std::string& value_bytes) {
    pairs_ += gguf_str(key) + gguf_le(type, 4) + value_bytes;
    ++pair_count_;
    return *this;
}

GgufWriter& GgufWriter::add_string(const std::string& key, const std::string& value) {
    return add_raw(key, GgufString, gguf_str(value));
}
GgufWriter& GgufWriter::add_u32(const std::string& key, uint32_t value) {
    return add_raw(key, GgufUint32, gguf_le(value, 4));
}
GgufWriter& GgufWriter::add_i32(const std::string& key, int32_t value) {
    return add_raw(key, GgufInt32, gguf_le(static_cast<uint32_t>(value), 4));
}
GgufWriter& GgufWriter::add_u64(const std::string& key, uint64_t value) {
    return add_raw(key, GgufUint64, gguf_le(value, 8));
}
GgufWriter& GgufWriter::add_f32(const std::string& key, float value) {
    return add_raw(key, GgufFloat32, f32_bytes(value));
}
GgufWriter& GgufWriter::add_bool(const std::string& key, bool value) {
    return add_raw(key, GgufBool, gguf_le(value ? 1 : 0, 1));
}

GgufWriter& GgufWriter::add_string_array(const std::string& key, const std::vector<std::string>& values) {
    // An array value starts with its element type and count; the elements follow without a type of
    // their own.
    std::string body = gguf_le(GgufString, 4) + gguf_le(values.size(), 8);
    for (const auto& v : values) body += gguf_str(v);
    return add_raw(key, GgufArray, body);
}

GgufWriter& GgufWriter::add_int_array(const std::string& key, uint32_t element_type,
                                      const std::vector<int64_t>& values) {
    const int size = static_cast<int>(gguf_scalar_size(element_type));
    // A size of 0 marks a type without a fixed width, such as a string, which this loop could not
    // encode.
    if (size == 0) throw std::invalid_argument("not a scalar element type");
    std::string body = gguf_le(element_type, 4) + gguf_le(values.size(), 8);
    // The cast keeps the two's complement bits and gguf_le cuts them to the element size, so -1 in
    // 4 bytes becomes ff ff ff ff.
    for (const int64_t v : values) body += gguf_le(static_cast<uint64_t>(v), size);
    return add_raw(key, GgufArray, body);
}

GgufWriter& GgufWriter::add_tensor(const std::string& name, const std::vector<uint64_t>& dims,
                                   std::vector<float> data) {
    // Starting at 1 makes an empty dimension list a single value, while a dimension of 0 calls for
    // empty data.
    uint64_t elements = 1;
    for (const uint64_t d : dims) elements *= d;
    if (elements != data.size()) throw std::invalid_argument("tensor data does not match its dimensions");
    tensors_.push_back({name, dims, std::move(data)});
    return *this;
}

GgufWriter& GgufWriter::claim_pairs(uint64_t count) {
    // A negative value means that no count was claimed, so the count must fit in int64_t to take
    // effect.
    claimed_pairs_ = static_cast<int64_t>(count);
    return *this;
}

GgufWriter& GgufWriter::version(uint32_t version) {
    version_ = version;
    return *this;
}

std::string GgufWriter::bytes() const {
    std::string out = "GGUF" + gguf_le(version_, 4) + gguf_le(tensors_.size(), 8) +
                      gguf_le(claimed_pairs_ >= 0 ? static_cast<uint64_t>(claimed_pairs_) : pair_count_, 8) + pairs_;
    // Offsets count from the start of the data section, not of the file. Rounding up here must
    // match the padding after each tensor below: 3 floats take 12 bytes, so the next tensor starts
    // at 32.
    uint64_t offset = 0;
    for (const auto& t : tensors_) {
        out += gguf_str(t.name) + gguf_le(t.dims.size(), 4);
        for (const uint64_t d : t.dims) out += gguf_le(d, 8);
        out += gguf_le(0, 4) + gguf_le(offset, 8);  // type F32
        offset += t.data.size() * sizeof(float);
        offset = (offset + kAlignment - 1) / kAlignment * kAlignment;
    }
    // Without tensors the file ends right after the pairs, with no padding.
    if (tensors_.empty()) return out;
    pad_to_alignment(out);
    for (const auto& t : tensors_) {
        out.append(reinterpret_cast<const char*>(t.data.data()), t.data.size() * sizeof(float));
        pad_to_alignment(out);
    }
    return out;
}

void GgufWriter::write(const std::string& path) const {
    const std::string data = bytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers opening and
    // writing.
    if (!out) throw std::runtime_error("cannot write " + path);
}

GgufWriter& GgufWriter::copy_pairs_from(const std::string& path, const std::string& prefix) {
    std::ifstream in(path, std::ios::binary);
    // The fixed header is 24 bytes: magic, version, tensor count, then the pair count at byte 16.
    std::string head(24, '\0');
    if (!in.read(head.data(), 24) || head.compare(0, 4, "GGUF") != 0)
        throw std::runtime_error("not a GGUF file: " + path);
    uint64_t pairs = 0;
    std::memcpy(&pairs, head.data() + 16, 8);
    for (uint64_t i = 0; i < pairs; ++i) {
        std::string key;
        uint32_t type = 0;
        if (!read_gguf_string(in, key) || !in.read(reinterpret_cast<char*>(&type), 4))
            throw std::runtime_error("truncated GGUF file: " + path);
        // A value's length is not stored up front, so it is measured by skipping the value. The
        // skip is also needed for keys that do not match, to reach the next pair.
        const std::streampos start = in.tellg();
        if (!skip_gguf_value(in, type)) throw std::runtime_error("unreadable GGUF value in " + path);
        if (key.rfind(prefix, 0) != 0) continue;
        const std::streampos end = in.tellg();
        std::string value(static_cast<size_t>(end - start), '\0');
        // Reading the value again leaves the stream at its end, where the next key starts.
        in.seekg(start);
        in.read(value.data(), static_cast<std::streamsize>(value.size()));
        add_raw(key, type, value);
    }
    return *this;
}

}  // namespace nimbo::testing
