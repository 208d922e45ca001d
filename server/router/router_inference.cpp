// Embedding, reranking, classification and SystemOne: each reaches its
// capability on the loaded server through the dispatch, inside a span that
// names the serving backend and records the usage.

#include "server/router/router.h"
#include "server/router/router_span_usage.h"
#include "server/telemetry/inference_span.h"

using nlohmann::json;

namespace nimbo {

namespace {

// Each public call here passes a lambda through traced to Router::execute, which runs it with the
// server it picked. The lambda casts that server to the capability interface and answers with
// error JSON when the cast fails. traced wraps the dispatch in a span whose kind, name, attribute
// prefix and recorded content come from a TracedOperation. Embeddings and reranking use constant
// rows, while run_classifier_operation builds one per call for the other two operations.
enum class SpanUsage { Embedding, SystemOne, None };
enum class SpanText { Embeddings, Answer, None };

// One operation's row: span kind and name, attribute prefix, what its span records.
struct TracedOperation {
    const char* kind;
    const char* name;
    const char* prefix;
    SpanUsage usage;
    SpanText text;
};

constexpr TracedOperation kEmbeddings{"EMBEDDING", "embeddings", "embedding.", SpanUsage::Embedding,
                                      SpanText::Embeddings};
// Reranking shares the usage reader of embeddings but records its whole answer, compacted, as the
// span text.
constexpr TracedOperation kReranking{"RERANKER", "reranking", "reranker.", SpanUsage::Embedding, SpanText::Answer};

json span_usage(SpanUsage usage, const json& answer) {
    switch (usage) {
    case SpanUsage::Embedding:
        return embedding_span_usage(answer);
    case SpanUsage::SystemOne:
        return systemone_span_usage(answer);
    case SpanUsage::None:
        break;
    }
    return json::object();
}

std::string span_text(SpanText text, const json& answer) {
    switch (text) {
    case SpanText::Embeddings:
        return embeddings_span_text(answer);
    case SpanText::Answer:
        return compact_json(answer);
    case SpanText::None:
        break;
    }
    return {};
}

// Returns the refusal as an answer instead of throwing it, so a server without the capability
// leaves the lambda the same way as a real result.
json unsupported(const char* operation, const WrappedServer& server) {
    return error_json_from_exception(unsupported_capability(operation, server));
}

// Runs the call through the dispatch inside the operation's span, when there is one.
json traced(Router& router, const TracedOperation& op, const json& request, const Router::JsonCall& call,
            const CallRecord& record) {
    const auto span =
        telemetry::start_inference_span(op.kind, op.name, requested_model(request), request, record.telemetry);
    // Without a span the call goes straight to the dispatch, and no attributes, usage or answer
    // text are built.
    if (!span) return router.execute(request, call, record);
    try {
        const std::string prefix = op.prefix;
        json answer = router.execute(
            request,
            [&](WrappedServer& server) {
                // The server is known only once the dispatch calls back, so these attributes
                // cannot be set when the span starts. With the prefix "embedding." the first key
                // becomes embedding.backend, which holds the same value as embedding.recipe.
                const std::shared_ptr<const TelemetryIdentity> identity = server.telemetry_identity();
                span->set_attribute(prefix + "backend", identity->recipe);
                span->set_attribute(prefix + "device_type", identity->device_type);
                span->set_attribute(prefix + "checkpoint", identity->checkpoint);
                span->set_attribute(prefix + "recipe", identity->recipe);
                return call(server);
            },
            record);
        // A failure can also arrive as an ordinary answer. The span then ends with its message,
        // and the caller still gets the answer unchanged.
        if (const auto failure = answer_failure_message(answer)) {
            span->end(*failure);
        } else {
            span->end_with_response(span_usage(op.usage, answer), span_text(op.text, answer), {});
        }
        return answer;
    } catch (const std::exception& e) {
        span->end(e.what());
        throw;
    }
}

}  // namespace

json Router::embeddings(const json& request, const CallRecord& call) {
    return traced(
        *this, kEmbeddings, request,
        [&](WrappedServer& server) {
            auto* capability = dynamic_cast<IEmbeddingsServer*>(&server);
            return capability ? capability->embeddings(request, call) : unsupported("Embeddings", server);
        },
        call);
}

json Router::reranking(const json& request, const CallRecord& call) {
    return traced(
        *this, kReranking, request,
        [&](WrappedServer& server) {
            auto* capability = dynamic_cast<IRerankingServer*>(&server);
            return capability ? capability->reranking(request, call) : unsupported("Reranking", server);
        },
        call);
}

json Router::classify(const json& request, const CallRecord& call) {
    return run_classifier_operation(
        request, "classify", false,
        [&](WrappedServer& server) {
            auto* capability = dynamic_cast<IClassificationServer*>(&server);
            return capability ? capability->classify(request, call) : unsupported("Classification", server);
        },
        call);
}

nlohmann::ordered_json Router::systemone(const nlohmann::ordered_json& request, const CallRecord& call) {
    // The dispatch and the span read plain JSON; the backend's ordered answer
    // is kept aside and returned when it is what the dispatch answered.
    nlohmann::ordered_json ordered;
    // The dispatch works on a plain copy of the request, while the lambda hands the backend the
    // ordered original.
    const json answer = run_classifier_operation(
        json(request), "systemone", true,
        [&](WrappedServer& server) {
            auto* capability = dynamic_cast<ISystemOneServer*>(&server);
            if (!capability) return unsupported("SystemOne", server);
            ordered = capability->systemone(request, call);
            return json(ordered);
        },
        call);
    // The ordered value stays null when the capability was missing or never called. If the
    // dispatch answered with something else, the comparison fails and that answer is returned. Key
    // order plays no part, because both sides are plain JSON.
    if (!ordered.is_null() && json(ordered) == answer) return ordered;
    return answer;
}

json Router::run_classifier_operation(const json& request, const std::string& operation, bool read_usage,
                                      const JsonCall& call, const CallRecord& record) {
    // The name points into operation's buffer, which outlives the synchronous call to traced. With
    // read_usage false the span gets an empty usage object; the answer text stays empty either
    // way.
    const TracedOperation op{"CLASSIFIER", operation.c_str(), "classifier.",
                             read_usage ? SpanUsage::SystemOne : SpanUsage::None, SpanText::None};
    return traced(*this, op, request, call, record);
}

}  // namespace nimbo
