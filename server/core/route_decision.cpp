/*
 * Renders a routing decision as JSON, names its rule in a response header and adds the document to
 * a streamed reply. In a stream, the producer writes to a wrapper sink, whose bytes RouteFieldSink
 * gathers in pending_ until an event is complete; each event then goes through inject_route_field
 * to the client's sink. The injected_ flag lasts for the whole stream, so at most one event
 * carries the field. The producer has to end with done, because a last event without its empty
 * line leaves pending_ only then.
 */
#include "server/core/route_decision.h"

#include <httplib.h>

namespace nimbo {

namespace {

using nlohmann::json;

json trace_entry_json(const RouteTraceEntry& entry) {
    json out = {{"condition", entry.condition}, {"result", entry.result}};
    // Score and truncated are optionals tested for presence, so a score of 0.0 or a truncated of
    // false is still written.
    if (entry.score) out["score"] = *entry.score;
    if (!entry.label.empty()) out["label"] = entry.label;
    if (!entry.rationale.empty()) out["rationale"] = entry.rationale;
    if (!entry.error.empty()) out["error"] = entry.error;
    if (entry.truncated) out["truncated"] = *entry.truncated;
    return out;
}

// Invalid UTF-8 is replaced with U+FFFD here, where the library's default handler would throw.
std::string dump_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The length of the line end at `at` (CR LF, LF or a lone CR), 0 when there is
// none there; `open` tells that a CR is the last byte, so a LF may still follow.
std::size_t line_end_at(const std::string& text, std::size_t at, bool& open) {
    open = false;
    if (at >= text.size()) return 0;
    if (text[at] == '\n') return 1;
    if (text[at] != '\r') return 0;
    if (at + 1 == text.size()) {
        open = true;
        return 1;
    }
    return text[at + 1] == '\n' ? 2 : 1;
}

}  // namespace

json route_field_schema() {
    return {{"type", "object"},
            {"description",
             "The routing decision, when `model` names a `collection.router` model. See Routing for the decision "
             "object."}};
}

json route_decision_json(const RouteDecision& decision) {
    json out = {{"version", "1"},
                {"route_to", decision.route_to},
                {"matched_rule", decision.matched_rule},
                {"default_used", decision.default_used},
                {"outputs", decision.outputs.is_object() ? decision.outputs : json::object()}};
    if (!decision.trace.empty()) {
        json trace = json::array();
        for (const RouteTraceEntry& entry : decision.trace) trace.push_back(trace_entry_json(entry));
        out["trace"] = std::move(trace);
    }
    return out;
}

void set_route_header(httplib::Response& response, const RouteDecision& decision) {
    response.set_header(kRouteHeader, decision.matched_rule.empty() ? std::string("default") : decision.matched_rule);
}

std::string inject_route_field(const std::string& text, const json& decision, bool& injected) {
    if (injected || decision.is_null()) return text;
    const std::size_t data = text.find("data:");
    if (data == std::string::npos) return text;
    std::size_t start = data + 5;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    while (end > start && (text[end - 1] == '\r' || text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    const std::string payload = text.substr(start, end - start);
    if (payload.empty() || payload == "[DONE]") return text;
    // With exceptions off, bad JSON gives a discarded value. Returning before injected is set
    // leaves the chance to a later event.
    json object = json::parse(payload, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return text;
    object[kRouteField] = decision;
    injected = true;
    // Only the payload is replaced. For data: {"a":1} followed by two LFs, start is 6 and end is
    // 13, so the prefix and both line ends stay as they were.
    return text.substr(0, start) + dump_compact(object) + text.substr(end);
}

RouteFieldSink::RouteFieldSink(httplib::DataSink& sink, json decision) : sink_(sink), decision_(std::move(decision)) {}

std::size_t RouteFieldSink::complete_event_length() const {
    bool open = false;
    for (std::size_t at = 0; at < pending_.size(); ++at) {
        const std::size_t first = line_end_at(pending_, at, open);
        if (first == 0) continue;
        // Deciding now could split a CR LF between two writes, so the scan waits for the next byte
        // or for done.
        if (open) return 0;  // a CR at the end may begin a CR LF
        const std::size_t blank_at = at + first;
        const std::size_t second = line_end_at(pending_, blank_at, open);
        // After a CR LF a closing CR may still become CR LF; after LF or a lone CR it ends the event.
        if (second != 0 && open && first == 2) return 0;
        if (second != 0) return blank_at + second;
        // The loop's increment then lands on blank_at, which keeps the LF of a CR LF from being
        // scanned as a line end of its own.
        at = blank_at - 1;
    }
    return 0;
}

bool RouteFieldSink::write(const char* data, std::size_t length) {
    pending_.append(data, length);
    // One write may complete several events or none; an unfinished rest waits in pending_ for the
    // next call.
    while (const std::size_t length_of_event = complete_event_length()) {
        const std::string event = inject_route_field(pending_.substr(0, length_of_event), decision_, injected_);
        // Erased before the write, so an event whose write fails is not sent again.
        pending_.erase(0, length_of_event);
        if (!sink_.write || !sink_.write(event.data(), event.size())) return false;
    }
    return true;
}

bool RouteFieldSink::is_writable() const { return !sink_.is_writable || sink_.is_writable(); }

void RouteFieldSink::flush() {
    if (pending_.empty()) return;
    const std::string rest = inject_route_field(pending_, decision_, injected_);
    // Emptied before writing, so a second done finds nothing to send twice.
    pending_.clear();
    if (sink_.write) sink_.write(rest.data(), rest.size());
}

void RouteFieldSink::done() {
    flush();
    if (sink_.done) sink_.done();
}

void stream_with_route_field(httplib::DataSink& sink, json decision, const std::string& body,
                             const StreamProducer& producer, CallRecord& call) {
    if (decision.is_null()) {
        producer(body, sink, call);
        return;
    }
    // The wrapper's lambdas refer to this local object, so the producer must be finished with the
    // wrapper when it returns.
    RouteFieldSink field_sink(sink, std::move(decision));
    httplib::DataSink wrapper;
    wrapper.write = [&](const char* data, std::size_t length) { return field_sink.write(data, length); };
    wrapper.is_writable = [&] { return field_sink.is_writable(); };
    wrapper.done = [&] { field_sink.done(); };
    producer(body, wrapper, call);
}

}  // namespace nimbo
