#include "server/core/arriving_body.h"

#include <httplib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "server/core/error_bodies.h"
#include "server/core/route_docs.h"
#include "server/core/route_helpers.h"
#include "server/core/route_spec.h"
#include "server/fast_paths.h"
#include "server/front/request_body_limit.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/model_info.h"
#include "server/utils/http/client_probe.h"
#include "server/utils/http/http_headers.h"
#include "server/utils/http/json_long_strings.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/json/json_walk.h"

namespace nimbo {

namespace {

// A body this large keeps its long strings in its text, for a route that
// allows it (RouteSpec::long_strings_in_text); a smaller one is parsed whole.
// So only such a body may go on as it arrives.
constexpr std::size_t kLongBodyBytes = 256 * 1024;
constexpr std::size_t kLongStringBytes = 16 * 1024;
constexpr uint64_t kForwardedFrom = kLongBodyBytes;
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
    Forwarding(std::string& text, std::unique_ptr<utils::ForwardedBody>& forwarded, std::optional<uint64_t> length,
               const ForwardTargetOf& target_of, bool fast)
        : text_(text),
          forwarded_(forwarded),
          length_(length),
          target_of_(target_of),
          deciding_(fast && (!length || *length >= kForwardedFrom)) {
        if (length) text_.reserve(std::min(*length, kDefaultRequestBodyLimit));
    }

    void take(const char* data, size_t length) {
        pages_.before_append(text_, length);
        text_.append(data, length);
        if (forwarded_) {
            if (!forwarded_->forward(text_)) forwarded_.reset();
            return;
        }
        if (deciding_) decide();
    }

private:
    void decide() {
        // A chunked body shorter than that would not be sent on unchanged.
        if (!length_ && text_.size() < kForwardedFrom) return;
        std::string model;
        const MemberScan scan = scan_top_level_string(text_, "model", model);
        if (scan == MemberScan::NotYet && text_.size() < kModelSearchBytes) return;
        deciding_ = false;
        if (scan != MemberScan::Found) return;
        const std::optional<utils::ForwardedBody::Target> target = target_of_(model);
        if (!target) return;
        forwarded_ = utils::ForwardedBody::open(*target, length_);
        if (forwarded_ && !forwarded_->forward(text_)) forwarded_.reset();
    }

    std::string& text_;
    std::unique_ptr<utils::ForwardedBody>& forwarded_;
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

ArrivingBody::ArrivingBody(bool fast) : fast_(kFastPaths && fast) {}
ArrivingBody::ArrivingBody(ArrivingBody&&) noexcept = default;
ArrivingBody& ArrivingBody::operator=(ArrivingBody&&) noexcept = default;
ArrivingBody::~ArrivingBody() = default;

bool ArrivingBody::read(const httplib::ContentReader& reader, httplib::Request& request, httplib::Response& response,
                        const ForwardTargetOf& target_of) {
    // An absent header reads as "", which is neither a form nor a length.
    const auto [length, type, coding] =
        utils::header_values(request.headers, {"content-length", "content-type", "content-encoding"});
    if (is_form(type.value_or(""))) {
        std::string text;
        const bool read = read_form(reader, request, response, text);
        request.body = std::move(text);
        return read;
    }
    // Into the library's own body, which the front sized for it.
    std::string& text = request.body;
    text.clear();
    Forwarding forwarding(text, forwarded_, announced_length(length.value_or("")), target_of, fast_);
    // A body the connection read ahead whole is taken as it stands, where the
    // library's reader would hand over the same bytes: no content coding to
    // undo. The reader takes every other body, and all on the plain paths.
    ClientProbe* const probe = fast_ && !coding ? ClientProbe::serving() : nullptr;
    const char* whole = nullptr;
    size_t whole_length = 0;
    bool read = true;
    if (probe && probe->take_body(whole, whole_length)) {
        forwarding.take(whole, whole_length);
    } else {
        read = reader([&forwarding](const char* data, size_t length) {
            forwarding.take(data, length);
            return true;
        });
    }
    if (!read || (forwarded_ && !forwarded_->finish(text))) forwarded_.reset();
    return read;
}

bool ArrivingBody::parse(const RouteSpec& spec, const std::string& text, nlohmann::json& body,
                         httplib::Response& response) {
    const bool optional = spec.request_format == RequestFormat::OptionalJson;
    if (text.empty()) {
        if (optional) {
            body = nlohmann::json::object();
            return true;
        }
        write_error(response, spec.error_format, kInvalidJsonError, "Request body is required but was empty");
        return false;
    }
    if (fast_ && spec.long_strings_in_text && text.size() >= kLongBodyBytes) {
        std::shared_ptr<utils::LongStrings> strings =
            utils::LongStrings::parse(text, kLongStringBytes, kMaxBodyNesting, body);
        if (strings) {
            // A body forwarded as it arrived rides with its long strings, the only kind sent on unchanged.
            if (forwarded_) {
                forwarded_->expect(body);
                strings->carry(std::move(forwarded_));
            }
            long_strings_ = std::move(strings);
            return true;
        }
    }
    forwarded_.reset();
    // What the walk builds is the parser's document, nested within the limit;
    // it refuses a NUL byte, so only a byte order mark makes the text another reader's.
    static_assert(utils::kBuiltJsonDepth <= kMaxBodyNesting);
    if (fast_ && utils::build_json_object(text, body)) {
        as_sent_ = !text.starts_with("\xEF\xBB\xBF");
        return true;
    }
    if (!utils::json_nesting_within(text, kMaxBodyNesting)) {
        write_error(response, spec.error_format, kInvalidJsonError,
                    std::string("Invalid JSON in request body: ") + utils::kJsonNestingRefusal);
        return false;
    }
    try {
        body = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        write_error(response, spec.error_format, kInvalidJsonError,
                    std::string("Invalid JSON in request body: ") + e.what());
        return false;
    }
    if (optional && body.is_null()) {
        body = nlohmann::json::object();
        return true;
    }
    // The parser passes over a byte order mark and stops at a NUL byte: such a text is no other reader's body.
    as_sent_ = !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string::npos;
    return true;
}

void ArrivingBody::materialize(nlohmann::json& body) {
    if (long_strings_) long_strings_->materialize(body);
}

void ArrivingBody::keep_long_strings_for(const ModelInfo* model, nlohmann::json& body) {
    if (!long_strings_) return;
    if (!model || !backends::get_backend_ops(model->recipe).sends_long_strings_in_text()) materialize(body);
}

const std::string* ArrivingBody::send_as_sent(const std::string& text, bool routed) {
    sent_text_ = fast_ && as_sent_ && !routed && !long_strings_ ? &text : nullptr;
    return sent_text_;
}

}  // namespace nimbo
