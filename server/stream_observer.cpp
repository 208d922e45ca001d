#include "server/stream_observer.h"

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nimbo/streaming_proxy.h"
#include "server/router_span_usage.h"
#include "server/utils/utf8.h"

using nlohmann::json;

namespace nimbo {

namespace {

constexpr std::string_view kDataPrefix = "data: ";

const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

void append_string(const json& object, const char* name, std::string& to) {
    if (const json* value = member(object, name); value && value->is_string())
        to += value->get_ref<const std::string&>();
}

const json* first_choice(const json& chunk) {
    const json* choices = member(chunk, "choices");
    return choices && choices->is_array() && !choices->empty() ? &choices->front() : nullptr;
}

// The members the live count and the accumulation read, in any stream shape.
bool is_read_member(std::string_view key) {
    static constexpr std::string_view kRead[] = {"object", "type",    "choices",           "delta",    "response",
                                                 "text",   "content", "reasoning_content", "thinking", "tool_calls",
                                                 "index",  "id",      "function",          "name",     "arguments"};
    return std::find(std::begin(kRead), std::end(kRead), key) != std::end(kRead);
}

// Reads the common event without the full JSON parser, which would cost every
// event a complete document: strings without escapes and, where a member is
// read, small non-negative integers. The document it builds is the parser's
// less the members nobody reads. Anything else gives up (false) and the event
// goes to the full parser, so it never accepts what that parser refuses.
class QuickEventReader {
public:
    explicit QuickEventReader(std::string_view text) : text_(text) {}

    bool read(json& document) {
        if (!value(&document, 0)) return false;
        skip_space();
        return at_ == text_.size();
    }

private:
    static constexpr int kMaxDepth = 32;

    // `out` null: the value is checked and dropped.
    bool value(json* out, int depth) {
        skip_space();
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"': {
            std::string_view text;
            if (!string(text)) return false;
            if (out) *out = std::string(text);
            return true;
        }
        case 't':
            return literal("true", out, true);
        case 'f':
            return literal("false", out, false);
        case 'n':
            return literal("null", out, nullptr);
        default:
            return number(out);
        }
    }

    bool object(json* out, int depth) {
        if (depth > kMaxDepth) return false;
        ++at_;
        if (out) *out = json::object();
        if (next_is('}')) return true;
        for (;;) {
            skip_space();
            std::string_view key;
            if (at_ >= text_.size() || text_[at_] != '"' || !string(key) || !next_is(':')) return false;
            json* slot = out && is_read_member(key) ? &(*out)[std::string(key)] : nullptr;
            if (!value(slot, depth)) return false;
            if (next_is('}')) return true;
            if (!next_is(',')) return false;
        }
    }

    bool array(json* out, int depth) {
        if (depth > kMaxDepth) return false;
        ++at_;
        if (out) *out = json::array();
        if (next_is(']')) return true;
        for (;;) {
            if (!value(out ? &out->emplace_back() : nullptr, depth)) return false;
            if (next_is(']')) return true;
            if (!next_is(',')) return false;
        }
    }

    // At the opening quote; printable ASCII and well-formed UTF-8 only.
    bool string(std::string_view& out) {
        const std::size_t start = ++at_;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                out = text_.substr(start, at_++ - start);
                return true;
            }
            if (c == '\\' || c < 0x20) return false;
            const std::size_t length = utils::utf8_sequence_length(text_, at_);
            if (length == 0) return false;
            at_ += length;
        }
        return false;
    }

    // JSON's number grammar; a read member takes only up to 18 plain digits.
    bool number(json* out) {
        const bool negative = next_char_is('-');
        const std::size_t digits = at_;
        if (!next_char_is('0') && !skip_digits()) return false;
        const std::size_t integer_end = at_;
        const bool fraction = next_char_is('.');
        if (fraction && !skip_digits()) return false;
        const bool exponent = next_char_is('e') || next_char_is('E');
        if (exponent) {
            if (!next_char_is('+')) next_char_is('-');
            if (!skip_digits()) return false;
        }
        if (!out) return true;
        if (negative || fraction || exponent || integer_end - digits > 18) return false;
        std::uint64_t number = 0;
        for (std::size_t i = digits; i < integer_end; ++i) number = number * 10 + static_cast<unsigned>(text_[i] - '0');
        *out = number;
        return true;
    }

    bool literal(std::string_view word, json* out, json parsed) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        if (out) *out = std::move(parsed);
        return true;
    }

    bool skip_digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > start;
    }

    bool next_char_is(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    // After white space.
    bool next_is(char c) {
        skip_space();
        return next_char_is(c);
    }

    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

StreamObserver::StreamObserver(TextStreamKind kind, StreamObserverSettings settings, LiveStreamTracker& tracker)
    : kind_(kind), settings_(settings), tracker_(tracker) {}

void StreamObserver::feed(const char* data, std::size_t length) {
    pending_.append(data, length);
    for_each_sse_line(
        pending_, [this](const std::string& line) { handle_line(line); }, false);
}

void StreamObserver::handle_line(const std::string& line) {
    if (line.size() < kDataPrefix.size() || line.compare(0, kDataPrefix.size(), kDataPrefix) != 0) return;
    const std::string_view payload = std::string_view(line).substr(kDataPrefix.size());
    // Only the end marker is skipped: generated text may well contain "[DONE]".
    if (payload == "[DONE]") return;
    try {
        json chunk;
        if (!QuickEventReader(payload).read(chunk)) {
            chunk = json::parse(payload, nullptr, false);
            if (chunk.is_discarded()) return;
        }
        feed_live_stream_chunk(tracker_, chunk);
        accumulate(chunk);
    } catch (const std::exception&) {
        // A chunk of an unexpected shape costs the telemetry, never the stream.
    }
}

void StreamObserver::accumulate(const json& chunk) {
    switch (kind_) {
    case TextStreamKind::Chat:
        accumulate_chat(chunk);
        break;
    case TextStreamKind::Completion:
        if (const json* choice = first_choice(chunk); choice && !settings_.hide_outputs)
            append_string(*choice, "text", output_);
        break;
    case TextStreamKind::Responses:
        if (!settings_.hide_outputs) extract_stream_text_delta(chunk, output_);
        break;
    }
}

void StreamObserver::accumulate_chat(const json& chunk) {
    const json* choice = first_choice(chunk);
    const json* delta = choice ? member(*choice, "delta") : nullptr;
    if (!delta) return;
    if (!settings_.hide_thinking) {
        const json* reasoning = member(*delta, "reasoning_content");
        if (!reasoning || !reasoning->is_string()) reasoning = member(*delta, "thinking");
        if (reasoning && reasoning->is_string()) reasoning_ += reasoning->get_ref<const std::string&>();
    }
    if (settings_.hide_outputs) return;
    append_string(*delta, "content", output_);
    if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) accumulate_tool_calls(*calls);
}

void StreamObserver::accumulate_tool_calls(const json& calls) {
    for (const json& element : calls) {
        const json* index = member(element, "index");
        const auto number = index && index->is_number() ? usage_count(*index, "index") : std::optional<int>(0);
        if (!number) continue;
        ToolCall& call = tool_calls_[*number];
        if (const json* id = member(element, "id"); id && id->is_string()) call.id = id->get<std::string>();
        if (const json* function = member(element, "function"); function && function->is_object()) {
            append_string(*function, "name", call.name);
            append_string(*function, "arguments", call.arguments);
        }
    }
}

std::string StreamObserver::span_output() const { return with_reasoning(reasoning_, output_); }

std::vector<ToolCall> StreamObserver::tool_calls() const {
    std::vector<ToolCall> calls;
    calls.reserve(tool_calls_.size());
    for (const auto& [index, call] : tool_calls_) calls.push_back(call);
    return calls;
}

StreamTee::StreamTee(httplib::DataSink& client, std::shared_ptr<StreamObserver> observer)
    : sink_(std::make_unique<httplib::DataSink>()) {
    sink_->write = [&client, observer](const char* data, std::size_t length) {
        const bool written = client.write ? client.write(data, length) : false;
        observer->feed(data, length);
        return written;
    };
    sink_->is_writable = [&client] { return client.is_writable ? client.is_writable() : true; };
    sink_->done = [&client] {
        if (client.done) client.done();
    };
}

StreamTee::~StreamTee() = default;

}  // namespace nimbo
