#include "server/router/stream_observer.h"

#include <httplib.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/streaming_proxy.h"
#include "server/router/router_span_usage.h"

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

// Builds the document of an event's read members only: a member nobody reads
// (id, model, timings and the like) is lexed and skipped, never built, so the
// common event costs a handful of small values. A repeated member overwrites
// the earlier one, as in a whole parse.
class ReadMembers {
public:
    explicit ReadMembers(json& root) : root_(root) {}

    bool null() { return value(json()); }
    bool boolean(bool v) { return value(json(v)); }
    bool number_integer(json::number_integer_t v) { return value(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
    bool string(std::string& v) { return value(json(v)); }
    bool binary(json::binary_t&) { return value(json()); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        if (skipped_ > 0) return true;
        keep_ = is_read_member(name);
        if (keep_) key_ = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    // Where the next value goes: the root, the end of an array, or the member named last.
    json& place() {
        if (open_.empty()) return root_;
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(json());
            return parent.back();
        }
        return parent[key_];
    }
    // False only for a value nobody reads, which starts (or lies within) a skipped part.
    bool kept() {
        if (skipped_ > 0) return false;
        if (keep_) return true;
        keep_ = true;
        return false;
    }
    bool value(json&& v) {
        if (kept()) place() = std::move(v);
        return true;
    }
    bool open(json::value_t type) {
        if (!kept()) {
            ++skipped_;
            return true;
        }
        json& container = place();
        container = json(type);
        open_.push_back(&container);
        return true;
    }
    bool close() {
        if (skipped_ > 0) {
            --skipped_;
        } else {
            open_.pop_back();
        }
        return true;
    }

    json& root_;
    std::vector<json*> open_;  // the containers being filled, innermost last
    std::string key_;          // the member the next value belongs to
    bool keep_ = true;         // the next value is read
    int skipped_ = 0;          // depth within a skipped container
};

}  // namespace

StreamObserver::StreamObserver(TextStreamKind kind, StreamObserverSettings settings, LiveStreamTracker& tracker)
    : kind_(kind), settings_(settings), tracker_(tracker) {}

// The lines are read where they lie; only an unfinished tail is copied.
void StreamObserver::feed(const char* data, std::size_t length) {
    std::string_view bytes(data, length);
    if (!pending_.empty()) {
        pending_.append(bytes);
        bytes = pending_;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
        if (end == bytes.size()) break;
        std::size_t terminator = 1;
        if (bytes[end] == '\r') {
            if (end + 1 == bytes.size()) break;  // a "\n" may still follow
            if (bytes[end + 1] == '\n') terminator = 2;
        }
        handle_line(bytes.substr(start, end - start));
        start = end + terminator;
    }
    if (bytes.data() == pending_.data()) {
        pending_.erase(0, start);
    } else {
        pending_.assign(bytes.substr(start));
    }
}

void StreamObserver::handle_line(std::string_view line) {
    if (!line.starts_with(kDataPrefix)) return;
    const std::string_view payload = line.substr(kDataPrefix.size());
    // Only the end marker is skipped: generated text may well contain "[DONE]".
    if (payload == "[DONE]") return;
    try {
        json chunk;
        ReadMembers members(chunk);
        if (!json::sax_parse(payload, &members)) return;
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
        telemetry::ToolCall& call = tool_calls_[*number];
        if (const json* id = member(element, "id"); id && id->is_string()) call.id = id->get<std::string>();
        if (const json* function = member(element, "function"); function && function->is_object()) {
            append_string(*function, "name", call.name);
            append_string(*function, "arguments", call.arguments);
        }
    }
}

std::string StreamObserver::span_output() const { return with_reasoning(reasoning_, output_); }

std::vector<telemetry::ToolCall> StreamObserver::tool_calls() const {
    std::vector<telemetry::ToolCall> calls;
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
