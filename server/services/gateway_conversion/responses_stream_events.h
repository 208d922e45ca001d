#pragma once
// A backend's Responses event stream completed with what the OpenAI clients'
// stream helpers read: llama-server sends its events without
// "sequence_number", "output_index" and "content_index", a created response
// without "output", and reasoning text with no content part to add it to.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_decision.h"
#include "server/services/gateway_conversion/sse_lines.h"

namespace nimbo {

class ResponsesEventIndexer {
public:
    // The text to send for the arriving bytes: each event whole once its
    // blank line has come, numbered from 0 and indexed; comment lines and
    // events that are no JSON object with a "type" pass unchanged, and
    // those whose data is no JSON are dropped.
    std::string feed(std::string_view bytes);

private:
    struct Item {
        std::string id;
        std::string type;
        int32_t parts = 0;
    };

    void end_event(std::string& out);
    void complete(nlohmann::json& event, std::vector<nlohmann::json>& before);
    int32_t index_of(const std::string& item_id);
    int32_t add_item(const nlohmann::json& item);

    SseLineSplitter lines_;
    std::vector<std::string> event_lines_;
    std::vector<Item> items_;
    int64_t next_sequence_ = 0;
};

// Runs backend_stream with the body and a sink of its own that passes the
// completed events on to client.
void relay_responses_stream(const std::string& body, httplib::DataSink& client, const StreamProducer& backend_stream,
                            CallRecord& call);

}  // namespace nimbo
