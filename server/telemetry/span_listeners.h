#pragma once
// Where a finished span goes: to every local span listener (the WebSocket
// span and trace streams register one while they have clients), and, when
// export is enabled, without its "nimbo.auth_token_hash" attribute to the
// OTLP exporter with the export settings in force. Submission runs on the
// thread that ends the span. The listener lock guards only the list: it is
// never held while a listener runs, so listeners are called concurrently
// from several threads and must be safe for that.

#include <functional>

#include <nlohmann/json.hpp>

namespace nimbo::telemetry {

// Receives one finished span JSON object (read-only).
using SpanListener = std::function<void(const nlohmann::json& span)>;

// To the listeners, then, with export enabled, to the exporter. Taken by
// value: the exporter gets the span itself once the listeners are done with
// it, not a copy.
void submit_span(nlohmann::json span);

// Calls each listener registered now, in registration order; a listener that
// throws is logged as a warning and the next one still gets the span.
void emit_span(const nlohmann::json& span);

// Listeners are never removed one by one; they may add or clear listeners
// themselves (that changes the next delivery, not this one).
void add_span_listener(SpanListener listener);
void clear_span_listeners();
bool has_span_listeners();

}  // namespace nimbo::telemetry
