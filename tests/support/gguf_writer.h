#pragma once
// Writes GGUF files for tests: hand-built headers (also deliberately broken
// ones, through raw values and a chosen pair count) and small models with
// F32 tensors.

#include <cstdint>
#include <string>
#include <vector>

namespace nimbo::testing {

// Little-endian encodings of GGUF values, for building raw pairs by hand.
std::string gguf_le(uint64_t value, int bytes);
std::string gguf_str(const std::string& text);  // uint64 length + bytes

class GgufWriter {
public:
    GgufWriter& add_raw(const std::string& key, uint32_t type, const std::string& value_bytes);
    GgufWriter& add_string(const std::string& key, const std::string& value);
    GgufWriter& add_u32(const std::string& key, uint32_t value);
    GgufWriter& add_i32(const std::string& key, int32_t value);
    GgufWriter& add_u64(const std::string& key, uint64_t value);
    GgufWriter& add_f32(const std::string& key, float value);
    GgufWriter& add_bool(const std::string& key, bool value);
    GgufWriter& add_string_array(const std::string& key, const std::vector<std::string>& values);
    // Integer array of one element type (a GGUF integer type code or bool).
    GgufWriter& add_int_array(const std::string& key, uint32_t element_type, const std::vector<int64_t>& values);
    // Dimensions innermost first, as ggml counts them.
    GgufWriter& add_tensor(const std::string& name, const std::vector<uint64_t>& dims, std::vector<float> data);

    // The pair count written into the header; by default the number of pairs added.
    GgufWriter& claim_pairs(uint64_t count);
    GgufWriter& version(uint32_t version);

    // The whole file: header, pairs, tensor table, aligned tensor data.
    std::string bytes() const;
    void write(const std::string& path) const;

    // Copies every pair whose key starts with `prefix` from a GGUF file, value
    // bytes unchanged; throws when the file cannot be read.
    GgufWriter& copy_pairs_from(const std::string& path, const std::string& prefix);

private:
    struct Tensor {
        std::string name;
        std::vector<uint64_t> dims;
        std::vector<float> data;
    };
    std::string pairs_;
    uint64_t pair_count_ = 0;
    int64_t claimed_pairs_ = -1;
    uint32_t version_ = 3;
    std::vector<Tensor> tensors_;
};

}  // namespace nimbo::testing
