/*
 * Rebuilds each event of a Responses stream with the members its readers need. Lines collect until
 * a blank one ends the event, then its data is parsed, completed and written out again, sometimes
 * with an extra event beside it. The position of an item in the item list is its output index, and
 * one counter numbers all rewritten events. This state spans the whole stream, so each stream
 * needs an indexer of its own.
 */
#include "server/services/gateway_conversion/responses_stream_events.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/utils/log/log.h"

namespace nimbo {

using nlohmann::json;

namespace {

// The output must stay on one line to fit a single "data:" field. Invalid UTF-8 is replaced
// instead of making dump throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A missing member and one of another type both give empty text, which the callers treat as "no
// id".
std::string text_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_lifecycle(const std::string& type) {
    return type == "response.created" || type == "response.in_progress" || type == "response.completed" ||
           type == "response.incomplete" || type == "response.failed" || type == "response.queued";
}

// Events about one content part of an output item.
bool names_content_part(const std::string& type) {
    // "response.content_part.added" is not listed: it opens a new part rather than naming the
    // latest one, and complete() handles it apart.
    return type == "response.output_text.delta" || type == "response.output_text.done" ||
           type == "response.content_part.done" || type == "response.reasoning_text.delta" ||
           type == "response.reasoning_text.done" || type == "response.refusal.delta" ||
           type == "response.refusal.done" || type == "response.output_text.annotation.added";
}

void set_if_absent(json& event, const char* key, const json& value) {
    if (!event.contains(key)) event[key] = value;
}

}  // namespace

std::string ResponsesEventIndexer::feed(std::string_view bytes) {
    std::string out;
    lines_.feed(bytes, [&](std::string_view line) {
        if (line.empty()) {
            // The collected lines outlive the call, so an event split over several writes is
            // returned by the call that brings its blank line.
            end_event(out);
        } else if (line.front() == ':' && event_lines_.empty()) {
            // Between events a comment goes out at once. Inside an event it is collected with the
            // other lines.
            out.append(line).append("\n");
        } else {
            event_lines_.emplace_back(line);
        }
        return true;
    });
    return out;
}

void ResponsesEventIndexer::end_event(std::string& out) {
    // Taken over before any return below, so the next event starts with an empty list.
    std::vector<std::string> lines = std::move(event_lines_);
    event_lines_.clear();
    json event;
    // The line count stands for "no data found". "data: [DONE]" has no payload, so it keeps that
    // value and passes unchanged.
    size_t data_line = lines.size();
    bool named = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("event:")) named = true;
        // Only the first payload is parsed, but the loop runs on to notice an "event:" line after
        // it.
        if (data_line != lines.size()) continue;
        if (const auto payload = sse_data_payload(lines[i])) {
            event = json::parse(payload->begin(), payload->end(), nullptr, false);
            data_line = i;
        }
    }
    if (data_line < lines.size() && event.is_discarded()) {
        // A child cut off inside an event: its broken copy would keep the
        // client's parser from the error event that follows.
        LOG_WARNING("Server") << "Dropped a Responses stream event that is no JSON: "
                              << log::excerpt(lines[data_line], log::kMaxQuotedMessage);
        return;
    }
    if (data_line == lines.size() || !event.is_object() || !event.contains("type") || !event["type"].is_string()) {
        for (const std::string& line : lines) out.append(line).append("\n");
        out.append("\n");
        return;
    }
    std::vector<json> before;
    complete(event, before);
    before.push_back(std::move(event));
    for (json& each : before) {
        // Numbers are given after complete(), so inserted events take their place in the sequence:
        // with 4 next, an unannounced finished item yields an added event 4 and the done event 5.
        // A number from the backend is overwritten.
        each["sequence_number"] = next_sequence_++;
        // The name comes from each event's own type, so an inserted event is not sent under the
        // name of the one that caused it.
        if (named) out.append("event: ").append(each["type"].get<std::string>()).append("\n");
        out.append("data: ").append(compact(each)).append("\n\n");
    }
}

void ResponsesEventIndexer::complete(json& event, std::vector<json>& before) {
    const std::string type = event["type"].get<std::string>();
    if (is_lifecycle(type)) {
        if (auto response = event.find("response"); response != event.end() && response->is_object())
            if (!response->contains("output")) (*response)["output"] = json::array();
        return;
    }
    if (type == "response.output_item.added" || type == "response.output_item.done") {
        // One branch is a temporary, so the conditional yields a copy; item does not refer into
        // event.
        const json& item = event.contains("item") && event["item"].is_object() ? event["item"] : json::object();
        const std::string id = text_member(item, "id");
        // -1 covers both a missing id and an unknown one; either leads to a new entry.
        int32_t index = id.empty() ? -1 : index_of(id);
        if (index < 0 && type == "response.output_item.done") {
            // A finished item that was never announced: announce it first.
            index = add_item(item);
            before.push_back({{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}});
        } else if (index < 0) {
            index = add_item(item);
        }
        set_if_absent(event, "output_index", index);
        if (type == "response.output_item.added" && text_member(item, "type") == "reasoning" &&
            !(item.contains("content") && item["content"].is_array() && !item["content"].empty())) {
            // The reasoning text needs a part to go into; the backend adds none.
            json part = {{"type", "response.content_part.added"},
                         {"item_id", id},
                         {"output_index", index},
                         {"content_index", 0},
                         {"part", {{"type", "reasoning_text"}, {"text", ""}}}};
            // The added event moves ahead and the part event takes its place as the last one. With
            // one part counted, the reasoning text that follows gets content_index 0.
            items_[index].parts = 1;
            before.push_back(std::move(event));
            event = std::move(part);
        }
        return;
    }
    const std::string item_id = text_member(event, "item_id");
    if (item_id.empty()) return;
    const int32_t index = index_of(item_id);
    // Events of an unknown item get a sequence number only.
    if (index < 0) return;
    set_if_absent(event, "output_index", index);
    if (type == "response.content_part.added") {
        // The first part gets 0, the next 1. The count goes up even when the backend sent its own
        // content_index.
        set_if_absent(event, "content_index", items_[index].parts++);
    } else if (names_content_part(type)) {
        // Refers to the latest part: after two parts this is 1. With none announced, max keeps it
        // at 0 instead of -1.
        set_if_absent(event, "content_index", std::max(items_[index].parts - 1, 0));
    }
}

int32_t ResponsesEventIndexer::index_of(const std::string& item_id) {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].id == item_id) return static_cast<int32_t>(i);
    return -1;
}

int32_t ResponsesEventIndexer::add_item(const json& item) {
    // Entries are appended and not removed, so an index once given out stays valid.
    items_.push_back({text_member(item, "id"), text_member(item, "type"), 0});
    return static_cast<int32_t>(items_.size() - 1);
}

void relay_responses_stream(const std::string& body, httplib::DataSink& client, const StreamProducer& backend_stream,
                            CallRecord& call) {
    ResponsesEventIndexer indexer;
    httplib::DataSink sink;
    sink.write = [&](const char* data, std::size_t length) {
        const std::string out = indexer.feed({data, length});
        // Empty output means the event is still incomplete, which must not look like a failed
        // client write.
        return out.empty() || client.write(out.data(), out.size());
    };
    sink.is_writable = client.is_writable;
    sink.done = [&] { client.done(); };
    backend_stream(body, sink, call);
}

}  // namespace nimbo
