#include "server/core/arriving_body.h"

#include <httplib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "server/front/request_body_limit.h"
#include "server/utils/http/http_headers.h"

namespace nimbo {

namespace {

// Bodies from this size on keep their long strings in their text (the route
// framework's threshold), so only they may be sent on unchanged.
constexpr uint64_t kForwardedFrom = 256 * 1024;
// The model must be named within the body's first bytes.
constexpr size_t kModelSearchBytes = 64 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a JSON text's structure from `at`: every step says whether the text
// went on far enough.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool more() {
        while (at_ < text_.size() && is_space(text_[at_])) ++at_;
        return at_ < text_.size();
    }
    char peek() const { return text_[at_]; }
    void take() { ++at_; }
    // A string at the cursor: its raw content, and whether it holds escapes.
    bool string(std::string_view& content, bool& escaped) {
        escaped = false;
        const size_t begin = at_ + 1;
        for (size_t i = begin; i < text_.size(); ++i) {
            if (text_[i] == '\\') {
                escaped = true;
                ++i;
            } else if (text_[i] == '"') {
                content = text_.substr(begin, i - begin);
                at_ = i + 1;
                return true;
            }
        }
        return false;
    }
    // Any value at the cursor.
    bool skip_value() {
        std::string_view content;
        bool escaped = false;
        if (peek() == '"') return string(content, escaped);
        if (peek() != '{' && peek() != '[') {
            while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && !is_space(text_[at_])) ++at_;
            return at_ < text_.size();
        }
        int depth = 0;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                if (!string(content, escaped)) return false;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) {
                ++at_;
                return true;
            }
            ++at_;
        }
        return false;
    }

private:
    std::string_view text_;
    size_t at_ = 0;
};

// The body length a Content-Length value announces; none for a chunked body.
std::optional<uint64_t> announced_length(std::string_view text) {
    uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
}

// The library's own reading of a multipart or form body.
bool read_form(const httplib::ContentReader& reader, httplib::Request& request, httplib::Response& response,
               std::string& text) {
    if (request.is_multipart_form_data()) {
        httplib::MultipartFormDataMap::iterator current;
        return reader(
            [&](const httplib::MultipartFormData& file) {
                current = request.files.emplace(file.name, file);
                return true;
            },
            [&](const char* data, size_t length) {
                current->second.content.append(data, length);
                return true;
            });
    }
    if (!reader([&](const char* data, size_t length) {
            text.append(data, length);
            return true;
        }))
        return false;
    if (text.size() > CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH) {
        response.status = 413;
        return false;
    }
    httplib::detail::parse_query_text(text, request.params);
    return true;
}

// The library's is_multipart_form_data, or a URL-encoded form, of a Content-Type value.
bool is_form(std::string_view type) {
    return type.starts_with("multipart/form-data") || type.starts_with("application/x-www-form-urlencoded");
}

// Makes the pages of a large body's block resident ahead of the bytes
// copied into it, 2 MiB a call, instead of at a page fault per 4 KiB as the
// copy reaches them: those faults took 40 % of the CPU a 50 MiB body cost.
// No more than that is taken ahead of what arrived.
class PagesAhead {
public:
    void before_append(const std::string& text, size_t length) {
        const uintptr_t block = reinterpret_cast<uintptr_t>(text.data());
        if (block != block_) {
            block_ = block;
            ready_ = text.size();
        }
        const size_t end = text.size() + length;
        if (end <= ready_ || text.capacity() < kFrom || failed_) return;
        const size_t upto = std::min(text.capacity(), end + kAhead);
        static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const uintptr_t from = (block + ready_ + page - 1) & ~(page - 1);
        const uintptr_t to = (block + upto) & ~(page - 1);
        // Only advice: where the system refuses, the copy faults the pages in.
        if (to > from) failed_ = ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0;
        ready_ = upto;
    }

private:
    static constexpr size_t kFrom = size_t{1} << 20;
    static constexpr size_t kAhead = size_t{2} << 20;
    uintptr_t block_ = 0;
    size_t ready_ = 0;  // of the block, resident
    bool failed_ = false;
};

// Reads a body that may go on as it arrives.
class Forwarding {
public:
    Forwarding(ArrivingBody& body, std::optional<uint64_t> length, const ForwardTargetOf& target_of)
        : body_(body), length_(length), target_of_(target_of), deciding_(!length || *length >= kForwardedFrom) {
        if (length) body_.text.reserve(std::min(*length, kDefaultRequestBodyLimit));
    }

    void take(const char* data, size_t length) {
        pages_.before_append(body_.text, length);
        body_.text.append(data, length);
        if (body_.forwarded) {
            if (!body_.forwarded->forward(body_.text)) body_.forwarded.reset();
            return;
        }
        if (deciding_) decide();
    }

private:
    void decide() {
        // A chunked body shorter than that would not be sent on unchanged.
        if (!length_ && body_.text.size() < kForwardedFrom) return;
        std::string model;
        const MemberScan scan = scan_top_level_string(body_.text, "model", model);
        if (scan == MemberScan::NotYet && body_.text.size() < kModelSearchBytes) return;
        deciding_ = false;
        if (scan != MemberScan::Found) return;
        const std::optional<utils::ForwardedBody::Target> target = target_of_(model);
        if (!target) return;
        body_.forwarded = utils::ForwardedBody::open(*target, length_);
        if (body_.forwarded && !body_.forwarded->forward(body_.text)) body_.forwarded.reset();
    }

    ArrivingBody& body_;
    std::optional<uint64_t> length_;
    const ForwardTargetOf& target_of_;
    bool deciding_;
    PagesAhead pages_;
};

}  // namespace

MemberScan scan_top_level_string(std::string_view text, std::string_view key, std::string& value) {
    Cursor cursor(text);
    if (!cursor.more()) return MemberScan::NotYet;
    if (cursor.peek() != '{') return MemberScan::Absent;
    cursor.take();
    for (;;) {
        if (!cursor.more()) return MemberScan::NotYet;
        if (cursor.peek() == '}') return MemberScan::Absent;
        if (cursor.peek() != '"') return MemberScan::Absent;
        std::string_view name;
        bool escaped = false;
        if (!cursor.string(name, escaped) || !cursor.more()) return MemberScan::NotYet;
        if (cursor.peek() != ':') return MemberScan::Absent;
        cursor.take();
        if (!cursor.more()) return MemberScan::NotYet;
        if (!escaped && name == key) {
            if (cursor.peek() != '"') return MemberScan::Absent;
            std::string_view content;
            if (!cursor.string(content, escaped)) return MemberScan::NotYet;
            if (escaped) return MemberScan::Absent;
            value.assign(content);
            return MemberScan::Found;
        }
        if (!cursor.skip_value() || !cursor.more()) return MemberScan::NotYet;
        if (cursor.peek() == '}') return MemberScan::Absent;
        if (cursor.peek() != ',') return MemberScan::Absent;
        cursor.take();
    }
}

ArrivingBody read_arriving_body(const httplib::ContentReader& reader, httplib::Request& request,
                                httplib::Response& response, const ForwardTargetOf& target_of) {
    ArrivingBody body;
    // An absent header reads as "", which is neither a form nor a length.
    const auto [length, type] = utils::header_values(request.headers, {"content-length", "content-type"});
    if (is_form(type.value_or(""))) {
        body.read = read_form(reader, request, response, body.text);
        return body;
    }
    Forwarding forwarding(body, announced_length(length.value_or("")), target_of);
    body.read = reader([&forwarding](const char* data, size_t length) {
        forwarding.take(data, length);
        return true;
    });
    if (!body.read || (body.forwarded && !body.forwarded->finish(body.text))) body.forwarded.reset();
    return body;
}

}  // namespace nimbo
