#pragma once
// A backend's OpenAI-style chat completion event stream converted, event by
// event as it arrives, into the Anthropic Messages event stream: message_start,
// content blocks (the text and each OpenAI tool call, numbered in the order
// they open, as Anthropic clients file them by position) with their deltas, then at the end every block stop,
// message_delta and message_stop; or a single error event.

#include <string>

#include "server/core/route_decision.h"
#include "server/services/gateway_conversion/conversion_warnings.h"

namespace nimbo {

// Runs backend_stream with the body and a sink of its own that writes the
// Anthropic events to client and ends client when the backend's stream ends.
// model is reported in message_start, warnings in message_delta. Whatever
// backend_stream throws (before the stream started) reaches the caller and
// nothing is written.
void stream_anthropic_from_openai(const std::string& body, httplib::DataSink& client, const std::string& model,
                                  const ConversionWarnings& warnings, const StreamProducer& backend_stream,
                                  CallRecord& call);

// The producer of a streamed local Messages request, for begin_sse_response:
// it owns the model name and its copy of the warnings, and receives the
// converted chat request (streaming on) as its body.
StreamProducer make_anthropic_stream_producer(StreamProducer backend_stream, std::string model,
                                              ConversionWarnings warnings);

}  // namespace nimbo
