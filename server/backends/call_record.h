#pragma once
// One request's call record: what the request carries from its route down to
// the child, handed by reference through the router's and the backends' calls
// that serve it, never kept per thread. The route framework makes it where it
// parses the request (RouteRequest::call) and it lives as long as the request;
// a streamed answer keeps its own for the stream's life, made from the
// request's when the stream begins. A call made outside any request (a job,
// a warm-up, a realtime session's transcription) is handed a
// record of its own, with its own cancellation, or CallRecord::none().

#include <cstdint>
#include <memory>
#include <string>

#include "server/models/store/model_match.h"
#include "server/telemetry/inference_span.h"
#include "server/utils/http/http_client.h"
#include "server/utils/http/json_long_strings.h"

namespace nimbo {

class ClientProbe;
struct ConvertedStream;
class HeldSlot;
class LoadedServer;
class SinkTee;

// A loaded server a request found by its name, kept for the request's later
// steps: the router hands one out where it found the server and takes it back
// where it would look the name up again (Router). The server and the
// generation of the router's server list when it was found as the first
// server of its name: while the list keeps that generation and the server is
// alive, a look-up of that name finds the same server, so the router takes it
// without one. Empty: nothing found.
struct FoundServer {
    std::shared_ptr<LoadedServer> loaded{};
    std::uint64_t list_generation = 0;
    // An in-flight slot on the server, taken by the request's own load or
    // load check for the dispatch that follows it, so that no other request's
    // load evicts the server in between: the dispatch takes the slot over, and
    // one it never took is given back with the last copy of the record.
    // Empty: none held.
    std::shared_ptr<HeldSlot> held{};
};

struct CallRecord {
    // The request's cancellation: the client's connection check and any flag
    // of the caller; the backends hand it to the HTTP client with each call.
    utils::HttpRequestCancel cancel{};
    // The connection the request arrived on; null for one that came through
    // none (a call made in process).
    ClientProbe* client = nullptr;
    // What the request's spans read of it (its trace context, session, key,
    // arrival and routing summary).
    telemetry::RequestTelemetryContext telemetry{};
    // The long strings the request's text keeps, whose stand-ins its body
    // carries (ArrivingBody): the backends' posts put them in place on the
    // wire. They live as long as the request, or its stream.
    const utils::LongStrings* long_strings = nullptr;
    // Whether a streamed answer's sink is the client's connection, so that a
    // write to it that went through tells the client is there and a relay
    // need not ask the connection check meanwhile. Set where a route's
    // streamed answer begins; a sink gathered in process (an MCP chat, a
    // buffered reply) tells nothing of the client.
    bool writes_reach_client = false;
    // The tee in front of a streamed answer's client (the router's stream
    // observer), which the relay writing to it passes the child's bytes and
    // lines on to itself; set by the router while that stream runs.
    const SinkTee* tee = nullptr;
    // Set by a converting route while its stream runs (ConvertedStream): where
    // the relay feeding the stream asks its client whether it is still there.
    const ConvertedStream* converted = nullptr;
    // What the load check found for the model the request names; the router
    // takes it in place of a look-up while it still is what one would find.
    FoundServer found{};
    // What the model route read of the model the request names when it
    // resolved the name, for the request's later looks at the model; only
    // looked_up hands it out, and only for the name it was read for.
    models::ModelLookup model_lookup{};
    // The body's decision, made by the route where the body is known: the
    // client's own text of the request where it reads exactly as the parsed
    // body, which a backend that sends the request on unchanged may send in
    // its place (null: send the parsed body); and whether the reply may go to
    // the client as the child's own bytes.
    const std::string* text = nullptr;
    bool may_pass_on = false;
    // Set by the router for the call it makes: an open span reads the parsed answer.
    bool span_reads_reply = false;

    // Whether a plain reply goes to the client as the child's own body: the
    // one place this is decided. `reply_is_plain` is the backend's word that
    // nothing on the way to the client would change its reply; it is asked
    // only when the route and the span allow it.
    template <typename ReplyIsPlain>
    bool passes_reply_on(ReplyIsPlain&& reply_is_plain) const {
        return may_pass_on && !span_reads_reply && reply_is_plain();
    }

    // model_lookup while it is the lookup of `model`; null for no model or
    // one changed since (a routing collection's candidate).
    const models::ModelLookup* looked_up(const std::string& model) const {
        return !model.empty() && model_lookup.name == model ? &model_lookup : nullptr;
    }

    // The record of a call the request makes on its behalf with a body of its
    // own (a routing policy's model call, a collection's chat round): the
    // request's cancellation and what its spans read, nothing of its body, its
    // connection or its streams.
    CallRecord inner_call() const { return {.cancel = cancel, .telemetry = telemetry}; }

    // A record that carries nothing: a call that nothing cancels, made for no client.
    static const CallRecord& none();
};

}  // namespace nimbo
