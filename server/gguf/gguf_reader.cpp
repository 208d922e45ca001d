/*
 * Parses GGUF headers into GgufMetadata and remembers the results by path and file stamp. A pass
 * runs over an istream backed by GgufFileBuffer; GgufPass takes the pairs in file order, skips
 * what it does not need and settles in its last step what depends on the architecture.
 * cached_gguf_metadata answers from memory while the stamp still matches and otherwise parses
 * again, outside the cache's mutex. keep_gguf_metadata_in names a file for the cache, the first
 * lookup or save after it loads that file, and save_gguf_metadata writes it.
 */
#include "server/gguf/gguf_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <istream>
#include <limits>
#include <map>
#include <mutex>
#include <streambuf>
#include <vector>

#include "server/gguf/gguf_cache_file.h"
#include "server/gguf/gguf_facts.h"
#include "server/utils/json/json_file.h"
#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/file_stamp.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/container_manager.h"

namespace nimbo::backends::llamacpp {

namespace {

constexpr uint32_t kGgufMagic = 0x46554747;  // "GGUF" read little-endian
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Marks the stream so the pass ends; returns false for use in return statements.
bool fail(std::istream& in) {
    // Several handlers return nothing, so the stream's state is how a fatal error reaches
    // read_pair.
    in.setstate(std::ios::failbit);
    return false;
}

template <typename T>
bool read_le(std::istream& in, T& out) {
    unsigned char bytes[sizeof(T)];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof(T))) return false;
    uint64_t value = 0;
    // Collected in 64 unsigned bits so that shifts are defined for the types read here; the cast
    // at the end restores the sign, and a byte of 0xFF read as int8_t becomes -1.
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    out = static_cast<T>(value);
    return true;
}

// One pass's view of a file: large positioned reads, seeks that stay inside
// the buffer without a system call, and string arrays skipped by walking the
// buffer. A tokenizer's tens of thousands of strings otherwise cost two
// stream calls each. The size is the file's at open; a file that shrinks
// meanwhile ends in a failed read, never in a fault.
class GgufFileBuffer final : public std::streambuf {
public:
    // Must hold at least the 8 bytes of a string length, and stay small enough for gbump, which
    // takes an int.
    static constexpr size_t kCapacity = 128 * 1024;

    // Starts with an empty get area at file offset 0, so the first read fills the buffer. `size`
    // may be less than the file's real length, and nothing past it is read.
    GgufFileBuffer(utils::UniqueFd fd, int64_t size) : fd_(std::move(fd)), size_(size), buffer_(thread_buffer()) {
        setg(buffer_.data(), buffer_.data(), buffer_.data());
    }

    // Skips `count` strings (uint64 length, bytes); false on a short file or a refused length.
    bool skip_strings(uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            // The length is picked straight out of the buffer, so its 8 bytes must lie there
            // together even when they straddle two reads.
            if (available() < 8 && !refill(8)) return false;
            uint64_t length = 0;
            for (int b = 0; b < 8; ++b)
                length |= static_cast<uint64_t>(static_cast<unsigned char>(gptr()[b])) << (8 * b);
            // Refused before the cast to a signed offset below, which a huge length would turn
            // negative.
            if (length > kGgufMaxString) return false;
            gbump(8);
            // A string that ends inside the buffer costs a pointer move; a longer one is seeked
            // over without reading its bytes, and seek_to refuses a target past the end.
            if (length <= static_cast<uint64_t>(available())) {
                gbump(static_cast<int>(length));
            } else if (!seek_to(position() + static_cast<int64_t>(length))) {
                return false;
            }
        }
        return true;
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        return refill(1) ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        // The end is size_, the limit of this view, which need not be the end of the file itself.
        const int64_t base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? position() : size_;
        return seek_to(base + offset) ? pos_type(position()) : pos_type(off_type(-1));
    }

    pos_type seekpos(pos_type target, std::ios_base::openmode which) override {
        return seekoff(off_type(target), std::ios_base::beg, which);
    }

private:
    std::ptrdiff_t available() const { return egptr() - gptr(); }
    // end_offset_ belongs to the end of the buffered bytes, so the unread ones are taken off to
    // get the stream's place.
    int64_t position() const { return end_offset_ - available(); }

    bool seek_to(int64_t target) {
        if (target < 0 || target > size_) return false;
        // The file offset of the first buffered byte. With 4096 bytes buffered and end_offset_ at
        // 10000 this is 5904, and a seek to 6000 moves the pointer to byte 96.
        const int64_t start = end_offset_ - (egptr() - eback());
        if (target >= start && target <= end_offset_) {
            setg(eback(), eback() + (target - start), egptr());
        } else {
            // Only notes the new place and empties the buffer; the next refill does the reading.
            end_offset_ = target;
            setg(buffer_.data(), buffer_.data(), buffer_.data());
        }
        return true;
    }

    // Keeps the unread bytes and reads after them until at least `wanted` are there.
    bool refill(std::ptrdiff_t wanted) {
        const std::ptrdiff_t kept = available();
        // Source and target may overlap, which memcpy does not allow. end_offset_ stays as it is,
        // because the kept bytes still end at the same file offset.
        std::memmove(buffer_.data(), gptr(), static_cast<size_t>(kept));
        size_t filled = static_cast<size_t>(kept);
        while (static_cast<std::ptrdiff_t>(filled) < wanted && end_offset_ < size_) {
            // Cut to what remains before size_, so a read never goes past the limit.
            const size_t room = std::min<int64_t>(static_cast<int64_t>(buffer_.size() - filled), size_ - end_offset_);
            const ssize_t n = ::pread(fd_.get(), buffer_.data() + filled, room, end_offset_);
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended before size_, as when it has shrunk; an error other than
            // EINTR stops here too.
            if (n <= 0) break;
            filled += static_cast<size_t>(n);
            end_offset_ += n;
        }
        // Set on failure as well, so that the unread bytes and the position stay consistent.
        setg(buffer_.data(), buffer_.data(), buffer_.data() + filled);
        return static_cast<std::ptrdiff_t>(filled) >= wanted;
    }

    // One block per thread, kept between files: a fresh block per file was
    // mapped, zeroed and faulted in for each of thousands of files.
    static std::vector<char>& thread_buffer() {
        // Per-thread scratch, no request's state: each file has a reader of its own, and the block outlives them.
        thread_local std::vector<char> block(kCapacity);
        return block;
    }

    utils::UniqueFd fd_;
    int64_t size_;
    int64_t end_offset_ = 0;     // the file offset just past the buffered bytes
    std::vector<char>& buffer_;  // one GgufFileBuffer at a time per thread
};

// `st` is filled for the opened file, and callers use it only after testing the descriptor.
utils::UniqueFd open_regular(const std::string& path, struct stat& st) {
    try {
        return utils::open_regular_file(utils::utf8_to_path(path), st);
    } catch (const std::exception&) {
        return {};  // a path that is no path names no file
    }
}

// Leans on GGUF's numbering, in which the integers up to 32 bits come first and the 64-bit ones
// sit behind float, bool, string and array.
bool is_integer_type(uint32_t type) { return type <= GgufInt32 || type == GgufUint64 || type == GgufInt64; }

// Skips `count` elements of `type` after an array header has been read.
bool skip_array_body(std::istream& in, uint32_t type, uint64_t count) {
    if (type == GgufString) return skip_gguf_string_array(in, count);
    const int64_t size = gguf_scalar_size(type);
    if (size == 0) return fail(in);  // arrays of arrays and unknown element types
    // Guards the product below against overflow; dividing is possible because size is not 0 here.
    if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / size)) return fail(in);
    return skip_gguf_bytes(in, static_cast<int64_t>(count) * size);
}

// An array starts with a 4-byte element type and an 8-byte element count, in this order.
bool read_array_header(std::istream& in, uint32_t& type, uint64_t& count) {
    return read_le(in, type) && read_le(in, count);
}

// The per-file state of one pass: what is known so far and what resolves at the end.
class GgufPass {
public:
    GgufPass(std::istream& in, GgufMetadata& out) : in_(in), out_(out) {}

    // On false, `out_` may already hold part of the facts, so callers that must not see that pass
    // in a fresh object.
    bool run() {
        uint32_t magic = 0;
        uint32_t version = 0;
        uint64_t tensors = 0;
        uint64_t pairs = 0;
        if (!read_le(in_, magic) || magic != kGgufMagic) return false;
        // Version and tensor count are read only to reach the number of pairs.
        if (!read_le(in_, version) || !read_le(in_, tensors) || !read_le(in_, pairs)) return false;
        if (pairs > kGgufMaxPairs) return false;
        for (uint64_t i = 0; i < pairs; ++i)
            if (!read_pair()) return false;
        return finish();
    }

private:
    bool read_pair() {
        std::string key;
        uint32_t type = 0;
        if (!read_gguf_string(in_, key) || !read_le(in_, type)) return false;
        // Whatever the key, handle must consume the value entirely or fail the stream; a byte too
        // few would make the next key garbage.
        handle(key, type);
        return static_cast<bool>(in_);
    }

    // Handles one value by the first rule that matches; a fatal failure shows in the stream state.
    void handle(const std::string& key, uint32_t type) {
        // The order of the rules counts: the causal, decision and context keys carry the
        // architecture's prefix too and must be taken before handle_geometry. A key with an
        // unexpected type may fall through to a later rule.
        if (key == "general.architecture" && type == GgufString) return read_architecture();
        std::string prefix;
        if (type == GgufBool && !(prefix = strip_suffix(key, ".attention.causal")).empty()) {
            unsigned char byte = 0;
            if (read_le(in_, byte)) causal_[prefix] = byte != 0;
            return;
        }
        if (type == GgufString && !(prefix = strip_suffix(key, ".decision.type")).empty()) {
            // Stored under its prefix whether or not that is the architecture, which may not have
            // been read yet; finish picks the right one.
            read_gguf_string(in_, decision_type_[prefix]);
            return;
        }
        static const std::string kHeadTokens = ".decision.max_head_tokens";
        if (key.size() > kHeadTokens.size() && key.ends_with(kHeadTokens)) {
            int64_t value = 0;
            // read_gguf_int has consumed the value even when it is not an integer, so ignoring it
            // here keeps the stream in step.
            if (read_gguf_int(in_, type, value)) max_head_tokens_[strip_suffix(key, kHeadTokens)] = value;
            return;
        }
        if (is_context_length_key(key)) return read_context_length(type);
        // Geometry is recorded only once the architecture is known, since the whole prefix has to
        // match.
        if (!out_.architecture.empty() && handle_geometry(key, type)) return;
        static const std::string kPattern = ".sliding_window_pattern";
        if (key.size() > kPattern.size() && ends_with_ignore_case(key, kPattern)) return read_swa_pattern(type);
        handle_other(key, type);
    }

    void read_architecture() {
        if (!read_gguf_string(in_, out_.architecture)) return;
        // Takes over a context length that came before the architecture; a later key with the
        // exact name still replaces it.
        if (pending_context_ > 0) out_.context_length = pending_context_;
    }

    bool is_context_length_key(const std::string& key) const {
        // With the architecture known the key must match exactly. Before that, a key with the
        // right ending is accepted in any case of letters and its value kept as pending.
        if (!out_.architecture.empty()) return key == out_.architecture + ".context_length";
        static const std::string kSuffix = ".context_length";
        return key.size() > kSuffix.size() && ends_with_ignore_case(key, kSuffix);
    }

    void read_context_length(uint32_t type) {
        int64_t value = 0;
        // Zero, negative and unusable values leave the earlier length in place.
        if (!read_gguf_int(in_, type, value) || value <= 0) return;
        (out_.architecture.empty() ? pending_context_ : out_.context_length) = value;
    }

    // Reads an integer into `field` when it is at least `min`; otherwise clears
    // geometry_valid when `strict` is set.
    template <typename Field>
    void read_geometry(uint32_t type, Field& field, int64_t min, bool strict) {
        int64_t value = 0;
        const bool ok = read_gguf_int(in_, type, value);
        // A broken stream ends the pass anyway, so it is not recorded as bad geometry.
        if (!in_) return;
        // An embedding length of 0 is ignored because that key is not strict, while a head count
        // of 0 clears geometry_valid. The field keeps its old value in both cases.
        if (ok && value >= min)
            field = static_cast<Field>(value);
        else if (strict)
            out_.geometry_valid = false;
    }

    // True when the key is one of the architecture's geometry keys (and was handled).
    bool handle_geometry(const std::string& key, uint32_t type) {
        const std::string& a = out_.architecture;
        if (key.size() <= a.size() || key.compare(0, a.size(), a) != 0) return false;
        // The suffix keeps its dot, so for "llama" the key "llama4.block_count" leaves
        // "4.block_count" and matches nothing.
        const std::string suffix = key.substr(a.size());
        // The comma runs the void call and then returns true: the key was handled even when its
        // value was refused.
        if (suffix == ".block_count") return read_geometry(type, out_.block_count, 1, false), true;
        if (suffix == ".embedding_length") return read_geometry(type, out_.embedding_length, 1, false), true;
        if (suffix == ".attention.head_count_kv") return read_kv_heads(type), true;
        if (suffix == ".attention.sliding_window") return read_geometry(type, out_.sliding_window, 1, true), true;
        if (suffix == ".attention.head_count") return read_geometry(type, out_.head_count, 1, true), true;
        if (suffix == ".attention.key_length") return read_geometry(type, out_.key_length, 1, true), true;
        if (suffix == ".attention.value_length") return read_geometry(type, out_.value_length, 1, true), true;
        if (suffix == ".attention.key_length_swa") return read_geometry(type, out_.key_length_swa, 1, true), true;
        if (suffix == ".attention.value_length_swa") return read_geometry(type, out_.value_length_swa, 1, true), true;
        // The one geometry key here for which 0 is acceptable.
        if (suffix == ".attention.shared_kv_layers") return read_geometry(type, out_.shared_kv_layers, 0, true), true;
        if (suffix == ".full_attention_interval")
            return read_geometry(type, out_.full_attention_interval, 1, false), true;
        return false;
    }

    void read_kv_heads(uint32_t type) {
        // A single number applies to all layers; finish spreads it over block_count.
        if (type != GgufArray) return read_geometry(type, out_.head_count_kv, 1, false);
        uint32_t element = 0;
        uint64_t count = 0;
        if (!read_array_header(in_, element, count)) return;
        // Checked before assign, so a damaged count cannot ask for a huge vector.
        if (count > kGgufMaxLayers || element == GgufArray) return void(fail(in_));
        out_.kv_heads_per_layer.assign(count, 0);
        for (uint64_t i = 0; i < count; ++i) {
            int64_t heads = 0;
            const bool ok = read_gguf_int(in_, element, heads);
            if (!in_) return;
            // A refused value leaves 0 for its layer and clears geometry_valid, and the loop goes
            // on so that the rest of the array is consumed.
            if (ok && heads <= kInt32Max)
                out_.kv_heads_per_layer[i] = heads;
            else
                out_.geometry_valid = false;
        }
    }

    void read_swa_pattern(uint32_t type) {
        // A second pattern key, even under another prefix, makes the pattern invalid.
        if (out_.swa_pattern_seen) out_.swa_pattern_valid = false;
        out_.swa_pattern_seen = true;
        if (type != GgufArray) {
            int64_t period = 0;
            const bool ok = read_gguf_int(in_, type, period);
            if (!in_) return;
            // The unsigned cast lets one comparison refuse both ends: -1 becomes
            // 18446744073709551615 and is too large.
            if (ok && static_cast<uint64_t>(period) <= static_cast<uint64_t>(kInt32Max)) {
                out_.swa_pattern_period = static_cast<uint64_t>(period);
                // A period of 0 is accepted, so the value alone could not tell whether one was
                // given.
                out_.swa_pattern_period_set = true;
            } else {
                out_.swa_pattern_valid = false;
            }
            return;
        }
        uint32_t element = 0;
        uint64_t count = 0;
        if (!read_array_header(in_, element, count)) return;
        if (count > kGgufMaxLayers) return void(fail(in_));
        if (element != GgufBool && !is_integer_type(element)) {
            out_.swa_pattern_valid = false;
            // The pattern is lost but the header is not: stepping over the elements lets the next
            // pair be read.
            skip_array_body(in_, element, count);
            return;
        }
        for (uint64_t i = 0; i < count; ++i) {
            int64_t value = 0;
            bool ok = false;
            // read_gguf_int does not count bool as an integer and would skip the byte, hence the
            // separate read.
            if (element == GgufBool) {
                unsigned char byte = 0;
                ok = read_le(in_, byte);
                value = byte;
            } else {
                ok = read_gguf_int(in_, element, value);
            }
            if (!in_) return;
            if (!ok || value > 1) out_.swa_pattern_valid = false;
            // Something is pushed even for a bad element, so that an element's position keeps
            // matching its place in the array.
            out_.swa_layer_pattern.push_back(ok && value == 1);
        }
    }

    void handle_other(const std::string& key, uint32_t type) {
        const bool scanned = is_vision_marker_key(key) || is_chat_template_key(key);
        if (type == GgufUint32) {
            uint32_t value = 0;
            // Only an unsigned 32-bit value counts here, and 0 layers means the feature is absent.
            if (read_le(in_, value) && value != 0 && contains_ignore_case(key, "nextn_predict_layers"))
                out_.has_mtp = true;
            return;
        }
        if (type == GgufString) {
            // Strings that can give no hint are stepped over without being copied.
            if (!scanned) return void(skip_gguf_string(in_));
            std::string value;
            if (read_gguf_string(in_, value)) scan(key, value);
            return;
        }
        if (type == GgufArray) {
            uint32_t element = 0;
            uint64_t count = 0;
            if (!read_array_header(in_, element, count)) return;
            // Tokenizer lists usually end here, skipped as a block; only string arrays under a
            // vision or template key are read one by one.
            if (element != GgufString || !scanned) return void(skip_array_body(in_, element, count));
            for (uint64_t i = 0; i < count && in_; ++i) {
                std::string value;
                if (read_gguf_string(in_, value)) scan(key, value);
            }
            return;
        }
        skip_gguf_value(in_, type);
    }

    // A hint, once seen, stays.
    void scan(const std::string& key, const std::string& value) {
        const CapabilityHints hints = scan_gguf_capabilities(key, value);
        out_.has_vision = out_.has_vision || hints.vision;
        out_.has_tool_calling = out_.has_tool_calling || hints.tool_calling;
    }

    bool finish() {
        // Covers a header that had a context length but no architecture to claim it.
        if (out_.context_length == 0 && pending_context_ > 0) out_.context_length = pending_context_;
        // Entries under other prefixes are dropped here; without a match the field keeps its
        // default.
        if (const auto it = causal_.find(out_.architecture); it != causal_.end()) out_.causal = it->second;
        if (const auto it = decision_type_.find(out_.architecture); it != decision_type_.end())
            out_.decision_type = it->second;
        if (const auto it = max_head_tokens_.find(out_.architecture); it != max_head_tokens_.end() && it->second > 0)
            out_.max_head_tokens = it->second;
        // Used only when no list was given per layer. With 8 heads and 32 blocks the total becomes
        // 256 and the list 32 entries of 8.
        if (out_.kv_heads_per_layer.empty() && out_.head_count_kv > 0 && out_.block_count > 0) {
            int64_t total = 0;
            // The block count is limited before it sizes the list below, and a product that does
            // not fit refuses the whole header.
            if (out_.block_count > static_cast<int64_t>(kGgufMaxLayers) ||
                __builtin_mul_overflow(out_.head_count_kv, out_.block_count, &total))
                return false;
            out_.total_kv_heads = total;
            out_.kv_heads_per_layer.assign(static_cast<size_t>(out_.block_count), out_.head_count_kv);
        } else if (!out_.kv_heads_per_layer.empty()) {
            out_.total_kv_heads = 0;
            for (const int64_t heads : out_.kv_heads_per_layer) out_.total_kv_heads += heads;
        }
        // Counted from the pattern itself, so a pattern given only as a period leaves 0 here.
        out_.swa_layers = 0;
        for (const bool swa : out_.swa_layer_pattern) out_.swa_layers += swa ? 1 : 0;
        return true;
    }

    std::istream& in_;
    GgufMetadata& out_;
    int64_t pending_context_ = 0;
    // Keyed by architecture prefix; resolved once the architecture is known.
    std::map<std::string, bool> causal_;
    std::map<std::string, std::string> decision_type_;
    std::map<std::string, int64_t> max_head_tokens_;
};

}  // namespace

// 0 stands for types without a fixed size: strings, arrays and unknown numbers. Callers must test
// for it before multiplying or skipping.
int64_t gguf_scalar_size(uint32_t type) {
    switch (type) {
    case GgufUint8:
    case GgufInt8:
    case GgufBool:
        return 1;
    case GgufUint16:
    case GgufInt16:
        return 2;
    case GgufUint32:
    case GgufInt32:
    case GgufFloat32:
        return 4;
    case GgufUint64:
    case GgufInt64:
    case GgufFloat64:
        return 8;
    default:
        return 0;
    }
}

// False has two meanings that callers tell apart by the stream: still good, the value was consumed
// but is no integer that fits; failed, the data ended or could not be skipped. `out` is written
// only on success.
bool read_gguf_int(std::istream& in, uint32_t type, int64_t& out) {
    switch (type) {
    case GgufUint8: {
        uint8_t v = 0;
        // The comma yields true after the assignment, so a value of 0 is not mistaken for a
        // failure.
        return read_le(in, v) && (out = v, true);
    }
    case GgufInt8: {
        int8_t v = 0;
        return read_le(in, v) && (out = v, true);
    }
    case GgufUint16: {
        uint16_t v = 0;
        return read_le(in, v) && (out = v, true);
    }
    case GgufInt16: {
        int16_t v = 0;
        return read_le(in, v) && (out = v, true);
    }
    case GgufUint32: {
        uint32_t v = 0;
        return read_le(in, v) && (out = v, true);
    }
    case GgufInt32: {
        int32_t v = 0;
        return read_le(in, v) && (out = v, true);
    }
    case GgufUint64: {
        uint64_t v = 0;
        // The 8 bytes are already consumed when the value is too large, so the stream stays in
        // step.
        if (!read_le(in, v) || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(v);
        return true;
    }
    case GgufInt64: {
        int64_t v = 0;
        return read_le(in, v) && (out = v, true);
    }
    default:
        skip_gguf_value(in, type);
        return false;
    }
}

bool read_gguf_string(std::istream& in, std::string& out) {
    uint64_t length = 0;
    if (!read_le(in, length)) return false;
    // Tested before resize, so a damaged length cannot cause a huge allocation.
    if (length > kGgufMaxString) return fail(in);
    out.resize(length);
    // An empty string is complete once its length has been read.
    return length == 0 || static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(length)));
}

bool skip_gguf_bytes(std::istream& in, int64_t count) {
    if (count < 0 || !in) return fail(in);
    const std::streampos here = in.tellg();
    // Some streams seek past their end without complaint, so the distance is measured first: at
    // offset 100 of 150 bytes, skipping 60 fails.
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    if (here < 0 || end < 0 || count > static_cast<int64_t>(end - here)) return fail(in);
    in.seekg(here + static_cast<std::streamoff>(count));
    return static_cast<bool>(in);
}

bool skip_gguf_string(std::istream& in) {
    // The buffer moves its own pointers and cannot mark the stream, so fail() does that when it
    // gives up. Streams over other buffers take the slower path below.
    if (auto* buffer = dynamic_cast<GgufFileBuffer*>(in.rdbuf())) return buffer->skip_strings(1) || fail(in);
    uint64_t length = 0;
    if (!read_le(in, length)) return false;
    if (length > kGgufMaxString) return fail(in);
    // Read through rather than seek: a short file shows as a failed read.
    char buffer[4096];
    while (length > 0) {
        const uint64_t n = std::min<uint64_t>(length, sizeof buffer);
        if (!in.read(buffer, static_cast<std::streamsize>(n))) return false;
        length -= n;
    }
    return true;
}

// The count needs no limit of its own: a string takes at least its 8 length bytes, so a false
// count soon runs into the end.
bool skip_gguf_string_array(std::istream& in, uint64_t count) {
    if (auto* buffer = dynamic_cast<GgufFileBuffer*>(in.rdbuf())) return buffer->skip_strings(count) || fail(in);
    for (uint64_t i = 0; i < count; ++i)
        if (!skip_gguf_string(in)) return false;
    return true;
}

bool skip_gguf_value(std::istream& in, uint32_t type) {
    if (type == GgufString) return skip_gguf_string(in);
    if (type == GgufArray) {
        uint32_t element = 0;
        uint64_t count = 0;
        return read_array_header(in, element, count) && skip_array_body(in, element, count);
    }
    const int64_t size = gguf_scalar_size(type);
    // Without a size there is no way to find the next key, so an unknown type ends the pass.
    if (size == 0) return fail(in);
    return skip_gguf_bytes(in, size);
}

std::string strip_suffix(const std::string& text, const std::string& suffix) {
    // A text equal to the suffix also gives "", which lets callers read an empty result as no
    // match. "llama.attention.causal" without ".attention.causal" gives "llama".
    if (text.size() <= suffix.size() || !text.ends_with(suffix)) return "";
    return text.substr(0, text.size() - suffix.size());
}

namespace {

// The file as the reader sees it: its header's bound is its end.
bool pass_over(utils::UniqueFd fd, const struct stat& st, const std::function<bool(std::istream&, uint64_t)>& pass) {
    // A header that runs past kGgufMaxHeader looks like a file cut short and fails in a read.
    const int64_t size = std::min<int64_t>(st.st_size, static_cast<int64_t>(kGgufMaxHeader));
    // Declared before the stream that points to it, so it is destroyed after it.
    GgufFileBuffer buffer(std::move(fd), size);
    std::istream in(&buffer);
    return pass(in, static_cast<uint64_t>(size));
}

bool read_open_file(GgufMetadata& out, utils::UniqueFd fd, const struct stat& st) {
    return pass_over(std::move(fd), st, [&](std::istream& in, uint64_t) { return GgufPass(in, out).run(); });
}

}  // namespace

bool read_gguf_header(const std::string& path, const std::function<bool(std::istream&, uint64_t)>& pass) {
    struct stat st {};
    utils::UniqueFd fd = open_regular(path, st);
    // False either because the file did not open or because the pass itself said so.
    return fd && pass_over(std::move(fd), st, pass);
}

bool read_gguf_metadata(GgufMetadata& out, const std::string& path) {
    struct stat st {};
    utils::UniqueFd fd = open_regular(path, st);
    // Parses straight into `out`, which may be partly filled when this returns false;
    // load_gguf_metadata avoids that.
    return fd && read_open_file(out, std::move(fd), st);
}

namespace {

struct CachedGguf {
    utils::FileStamp stamp;
    GgufMetadata metadata;
    bool asked = false;  // looked up since the file was read or written
};

// Drops the entries whose file is gone or changed once the cache has grown
// to twice its size after the last sweep: files that vanish and are never
// asked for again are forgotten too, at one stat per kept entry per doubling.
void sweep_if_grown(std::map<std::string, CachedGguf>& entries, size_t& swept_size) {
    constexpr size_t kLeastSweep = 1024;
    // After a sweep that left 800 entries the next comes at 1600; up to 512 kept entries the floor
    // of 1024 applies. The caller holds the mutex, so the stat calls happen under it.
    if (entries.size() < std::max(kLeastSweep, 2 * swept_size)) return;
    std::erase_if(entries, [](const auto& entry) { return utils::file_stamp(entry.first) != entry.second.stamp; });
    swept_size = entries.size();
}

struct GgufCache {
    std::mutex mutex;
    std::map<std::string, CachedGguf> entries;  // guarded by mutex
    size_t swept_size = 0;                      // guarded by mutex
    std::string file;                           // guarded by mutex; empty: kept in memory only
    bool file_read = false;                     // guarded by mutex
    bool changed = false;                       // guarded by mutex: a header read since the file was
    // Atomic because it is raised and read without the mutex.
    std::atomic<size_t> headers_read{0};
};

GgufCache& gguf_cache() {
    static GgufCache cache;
    return cache;
}

// The entries of the cache file, once, on the first lookup after keep_gguf_metadata_in.
void read_cache_file_locked(GgufCache& cache) {
    // The caller must hold the mutex.
    if (cache.file_read || cache.file.empty()) return;
    // Set before the read, so a missing or damaged file is not tried again on each lookup.
    cache.file_read = true;
    const std::string bytes = utils::read_text_file(cache.file);
    if (bytes.empty()) return;  // none yet
    std::vector<GgufCacheEntry> entries;
    if (!decode_gguf_cache(bytes, entries)) {
        LOG_WARNING("ModelManager") << "Ignoring the GGUF facts file " << cache.file << ": not a whole file of ours";
        // Makes the next save go ahead and replace the refused file.
        cache.changed = true;
        return;
    }
    // try_emplace keeps an entry that is already there, so the first of two equal paths wins.
    // Loaded entries start as not asked for.
    for (GgufCacheEntry& entry : entries)
        cache.entries.try_emplace(std::move(entry.path), CachedGguf{entry.stamp, std::move(entry.metadata)});
}

}  // namespace

// Entries still waiting in the cache file are not counted until a lookup or save loads them.
size_t cached_gguf_metadata_entries() {
    GgufCache& cache = gguf_cache();
    std::lock_guard lock(cache.mutex);
    return cache.entries.size();
}

// Counts opened files whose parsing was started, including those whose header was then refused.
size_t gguf_headers_read() { return gguf_cache().headers_read.load(); }

void keep_gguf_metadata_in(const std::string& path) {
    GgufCache& cache = gguf_cache();
    std::lock_guard lock(cache.mutex);
    // Facts held so far are dropped, not moved to the new file; the file itself is read later, on
    // first need.
    cache.entries.clear();
    cache.swept_size = 0;
    cache.file = path;
    cache.file_read = false;
    cache.changed = false;
}

bool save_gguf_metadata() {
    GgufCache& cache = gguf_cache();
    std::vector<GgufCacheEntry> kept;
    std::string file;
    {
        std::lock_guard lock(cache.mutex);
        if (cache.file.empty()) return true;
        // Loads the file if no lookup has done so yet, so that the comparison below covers its
        // entries as well.
        read_cache_file_locked(cache);
        size_t asked = 0;
        for (const auto& [path, entry] : cache.entries) asked += entry.asked ? 1 : 0;
        // Nothing new, and every entry of the file was asked for: the file already says it.
        if (!cache.changed && asked == cache.entries.size()) return true;
        kept.reserve(asked);
        for (auto& [path, entry] : cache.entries) {
            // What was not looked up since the previous save is left out of the file but stays in
            // memory. Clearing the mark starts the count for the next save.
            if (entry.asked) kept.push_back({path, entry.stamp, entry.metadata});
            entry.asked = false;
        }
        cache.changed = false;
        file = cache.file;
    }
    try {
        // Runs on copies after the lock is released, so lookups do not wait for the disk.
        utils::save_bytes_atomic(file, encode_gguf_cache(kept));
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING("ModelManager") << "Could not save the GGUF facts file: " << e.what();
        return false;
    }
}

bool cached_gguf_metadata(GgufMetadata& out, const std::string& path) {
    using Entry = CachedGguf;
    GgufCache& cache = gguf_cache();
    std::mutex& mutex = cache.mutex;
    std::map<std::string, Entry>& entries = cache.entries;

    // Taken before the lock, so a slow file system does not hold up other lookups.
    const utils::FileStamp seen = utils::file_stamp(path);
    {
        std::lock_guard lock(mutex);
        read_cache_file_locked(cache);
        const auto it = entries.find(path);
        // A matching stamp is what makes the kept facts valid; the file itself is not opened on
        // this path.
        if (it != entries.end() && seen.exists && it->second.stamp == seen) {
            out = it->second.metadata;
            it->second.asked = true;
            return true;
        }
        // A stale entry goes at once, so it does not linger if the file has vanished or no longer
        // parses.
        if (it != entries.end()) entries.erase(it);
    }
    struct stat st {};
    utils::UniqueFd fd = seen.exists ? open_regular(path, st) : utils::UniqueFd();
    GgufMetadata fresh;
    // The stamp of the opened file: a replacement after the first look is read now and kept as what it is.
    const utils::FileStamp stamp = utils::file_stamp_of(st);
    if (!fd) return false;
    cache.headers_read.fetch_add(1);
    // A failure is not remembered: the next lookup opens the file again. `out` is left untouched.
    if (!read_open_file(fresh, std::move(fd), st)) return false;
    out = fresh;
    std::lock_guard lock(mutex);
    // The lock was released while parsing, so another thread may have stored the same path
    // meanwhile; the later result replaces the earlier. The final true marks the entry as asked
    // for, so that the next save keeps it.
    entries.insert_or_assign(path, Entry{stamp, std::move(fresh), true});
    cache.changed = true;
    sweep_if_grown(entries, cache.swept_size);
    return true;
}

// Goes past the cache and reads the file each time. Parsing into a fresh object keeps `out`
// unchanged on failure and clears old values on success.
bool load_gguf_metadata(GgufMetadata& out, const std::string& path) {
    GgufMetadata fresh;
    if (!read_gguf_metadata(fresh, path)) return false;
    out = std::move(fresh);
    return true;
}

}  // namespace nimbo::backends::llamacpp
