#pragma once
// What the server reads of a child's whole JSON reply to a plain chat,
// completion or Responses request when it sends the reply on as the child's
// bytes: the few members that decide whether it would change the reply, and
// the token usage and timings its usage record takes, read by one walk over
// the bytes (utils::JsonWalk) that keeps the value texts of the usage and
// timings blocks' members that the rules read (read_usage_block), for
// read_usage_and_timings, which reads only those values. They read as the
// members' lookups and read_usage_and_timings read the parsed reply.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/backends/streaming_proxy.h"

namespace nimbo {

// What a top-level member of the reply was given as.
enum class ReplyMember : std::uint8_t { Absent, Null, String, Other };

struct ReplyFacts {
    // Neither a byte order mark before the object nor a NUL byte after it,
    // which the parser passes over and other readers may not.
    bool bare = false;
    ReplyMember model = ReplyMember::Absent;
    std::string model_name{};  // decoded, when "model" is a string
    ReplyMember error = ReplyMember::Absent;
    bool choices = false;           // a top-level "choices", of any kind
    bool usage_or_timings = false;  // a top-level "usage" or "timings", of any kind
    StreamingProxy::TelemetryData usage{};
};

// Reads body into facts (a fresh record); false when nlohmann's parser would
// not read it as one JSON object, and facts then means nothing.
bool read_reply_facts(std::string_view body, ReplyFacts& facts);

// Reads one event of a stream by the same walk: its usage and timings over
// those already in usage, as read_usage_and_timings reads the parsed event
// (nothing for one the parser would not read as an object). Says whether the
// event holds an "error" that is not null.
bool read_event_usage(std::string_view event, StreamingProxy::TelemetryData& usage);

}  // namespace nimbo
