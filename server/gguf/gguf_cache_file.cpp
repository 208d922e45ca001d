/*
 * Packs cached header facts into one byte string and unpacks them again. The layout is magic,
 * version, entry count, the entries, then an FNV-1a hash of everything before it. The bytes carry
 * no field names, so write_metadata and read_metadata must visit the same fields in the same
 * order. Reader remembers its first failure and then hands out zeros and empty strings, which lets
 * decoding read a whole entry before testing once whether it was good.
 */
#include "server/gguf/gguf_cache_file.h"

#include <cstdint>
#include <cstring>

#include "server/gguf/gguf_reader.h"

namespace nimbo::backends::llamacpp {

namespace {

// Bump kVersion whenever what is written changes; an older file is then read afresh.
constexpr char kMagic[8] = {'N', 'I', 'M', 'B', 'G', 'G', 'U', 'F'};
constexpr uint64_t kVersion = 1;
// Enforced on decoding only: one longer path refuses the whole file.
constexpr uint64_t kMaxPath = 64 * 1024;
// A field added to GgufMetadata must be written and read below (and kVersion bumped).
static_assert(sizeof(GgufMetadata) == 280, "GgufMetadata changed: encode the new field and bump kVersion");

// The cast to unsigned char matters: a char of 0x80 or more may be negative, and its sign would
// spread into the upper bits of the hash.
uint64_t fnv1a(const char* data, size_t size) {
    uint64_t hash = 14695981039346656037ULL;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ULL;
    return hash;
}

class Writer {
public:
    void u64(uint64_t value) {
        char bytes[8];
        // Lowest byte first whatever the host's order: 0x0102 is stored as 02 01 and six zero
        // bytes.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
        out.append(bytes, 8);
    }
    void i64(int64_t value) { u64(static_cast<uint64_t>(value)); }
    void flag(bool value) { out.push_back(value ? 1 : 0); }
    // The length goes first, so a value may hold any byte, zero included.
    void text(const std::string& value) {
        u64(value.size());
        out += value;
    }
    std::string out;
};

class Reader {
public:
    Reader(const char* data, size_t size) : data_(data), size_(size) {}
    uint64_t u64() {
        if (!take(8)) return 0;
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value |= static_cast<uint64_t>(static_cast<unsigned char>(data_[at_ - 8 + i])) << (8 * i);
        return value;
    }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    bool flag() {
        if (!take(1)) return false;
        const unsigned char byte = static_cast<unsigned char>(data_[at_ - 1]);
        // Only 0 and 1 are ever written, so a 2 here means damage and fails the whole read.
        if (byte > 1) ok_ = false;
        return byte == 1;
    }
    std::string text(uint64_t longest) {
        const uint64_t length = u64();
        // Tested before the string is built, so a damaged length allocates nothing.
        if (length > longest) ok_ = false;
        if (!ok_ || !take(length)) return {};
        // take() has already moved at_ past the text, hence the step back by its length.
        return std::string(data_ + at_ - length, length);
    }
    // A count of items of at least one byte each, at most `most`.
    uint64_t count(uint64_t most) {
        const uint64_t n = u64();
        // A count of 1000 with 40 bytes left fails and gives 0, so a caller may size a vector by
        // the result before reading its items.
        if (n > most || n > size_ - at_) ok_ = false;
        return ok_ ? n : 0;
    }
    bool ok() const { return ok_; }
    bool done() const { return ok_ && at_ == size_; }

private:
    bool take(uint64_t n) {
        // Compares with what is left instead of adding n to at_, a sum that could wrap for a huge
        // n. As at_ never passes size_, the subtraction cannot wrap either.
        if (!ok_ || n > size_ - at_) return ok_ = false;
        at_ += n;
        return true;
    }
    const char* data_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

void write_metadata(Writer& w, const GgufMetadata& m) {
    w.text(m.architecture);
    for (const int64_t v : {m.context_length, m.block_count, m.embedding_length, m.total_kv_heads, m.head_count,
                            m.key_length, m.value_length, m.sliding_window, m.key_length_swa, m.value_length_swa})
        w.i64(v);
    w.u64(m.swa_layers);
    w.i64(m.full_attention_interval);
    w.u64(m.shared_kv_layers);
    for (const bool b : {m.swa_pattern_seen, m.swa_pattern_valid, m.geometry_valid, m.swa_pattern_period_set})
        w.flag(b);
    w.u64(m.swa_pattern_period);
    w.flag(m.causal);
    w.text(m.decision_type);
    w.i64(m.max_head_tokens);
    for (const bool b : {m.has_vision, m.has_tool_calling, m.has_mtp}) w.flag(b);
    // Both lists are preceded by their count, which read_metadata needs to size them.
    w.u64(m.kv_heads_per_layer.size());
    for (const int64_t heads : m.kv_heads_per_layer) w.i64(heads);
    w.u64(m.swa_layer_pattern.size());
    for (const bool swa : m.swa_layer_pattern) w.flag(swa);
    w.i64(m.head_count_kv);
}

void read_metadata(Reader& r, GgufMetadata& m) {
    m.architecture = r.text(kGgufMaxString);
    for (int64_t* v : {&m.context_length, &m.block_count, &m.embedding_length, &m.total_kv_heads, &m.head_count,
                       &m.key_length, &m.value_length, &m.sliding_window, &m.key_length_swa, &m.value_length_swa})
        *v = r.i64();
    m.swa_layers = r.u64();
    m.full_attention_interval = r.i64();
    m.shared_kv_layers = r.u64();
    for (bool* b : {&m.swa_pattern_seen, &m.swa_pattern_valid, &m.geometry_valid, &m.swa_pattern_period_set})
        *b = r.flag();
    m.swa_pattern_period = r.u64();
    m.causal = r.flag();
    m.decision_type = r.text(kGgufMaxString);
    m.max_head_tokens = r.i64();
    for (bool* b : {&m.has_vision, &m.has_tool_calling, &m.has_mtp}) *b = r.flag();
    m.kv_heads_per_layer.resize(r.count(kGgufMaxLayers));
    for (int64_t& heads : m.kv_heads_per_layer) heads = r.i64();
    m.swa_layer_pattern.resize(r.count(kGgufMaxLayers));
    for (size_t i = 0; i < m.swa_layer_pattern.size(); ++i) m.swa_layer_pattern[i] = r.flag();
    m.head_count_kv = r.i64();
}

}  // namespace

std::string encode_gguf_cache(const std::vector<GgufCacheEntry>& entries) {
    Writer w;
    w.out.append(kMagic, sizeof kMagic);
    w.u64(kVersion);
    w.u64(entries.size());
    for (const GgufCacheEntry& entry : entries) {
        w.text(entry.path);
        const utils::FileStamp& s = entry.stamp;
        w.u64(static_cast<uint64_t>(s.device));
        w.u64(static_cast<uint64_t>(s.inode));
        w.i64(s.size);
        w.i64(s.modified_ns);
        w.i64(s.changed_ns);
        write_metadata(w, entry.metadata);
    }
    // The hash is computed before u64 appends it, so it covers the bytes up to here and not
    // itself.
    w.u64(fnv1a(w.out.data(), w.out.size()));
    // The string is a member of a local, not a local itself, so without the move it would be
    // copied.
    return std::move(w.out);
}

bool decode_gguf_cache(const std::string& bytes, std::vector<GgufCacheEntry>& entries) {
    entries.clear();
    // The minimum of 16 bytes also keeps the subtraction below from wrapping.
    if (bytes.size() < sizeof kMagic + 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
    const size_t body = bytes.size() - 8;
    Reader sum(bytes.data() + body, 8);
    if (sum.u64() != fnv1a(bytes.data(), body)) return false;
    Reader r(bytes.data() + sizeof kMagic, body - sizeof kMagic);
    if (r.u64() != kVersion) return false;
    const uint64_t count = r.count(body);
    // Filled apart from `entries`, which is assigned only after the last byte has been accounted
    // for.
    std::vector<GgufCacheEntry> read;
    for (uint64_t i = 0; i < count; ++i) {
        GgufCacheEntry& entry = read.emplace_back();
        entry.path = r.text(kMaxPath);
        utils::FileStamp& s = entry.stamp;
        // Not stored in the file: an entry stands for a file that was there when it was read.
        s.exists = true;
        s.device = static_cast<dev_t>(r.u64());
        s.inode = static_cast<ino_t>(r.u64());
        s.size = r.i64();
        s.modified_ns = r.i64();
        s.changed_ns = r.i64();
        read_metadata(r, entry.metadata);
        if (!r.ok()) return false;
    }
    // Bytes left over between the last entry and the hash also refuse the file.
    if (!r.done()) return false;
    entries = std::move(read);
    return true;
}

}  // namespace nimbo::backends::llamacpp
