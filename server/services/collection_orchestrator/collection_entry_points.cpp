// The three answers of an omni collection run: one chat completion object,
// chat completion chunks as server-sent events, and the MCP tool's result.

#include <chrono>
#include <exception>

#include <httplib.h>

#include "server/services/collection_orchestrator/collection_helpers.h"
#include "server/utils/http/client_probe.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

using collection::json;
using Artifact = CollectionOrchestrator::Artifact;

constexpr std::size_t kContentPieceBytes = 16000;

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string answer_model(const json& request, const ModelInfo& collection) {
    return request.is_object() && request.contains("model") && request["model"].is_string()
               ? request["model"].get<std::string>()
               : collection.name;
}

std::string dump_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The events of one streamed answer. Once a write fails or the client is
// seen to have gone, nothing more is written.
class ChunkStream {
public:
    ChunkStream(httplib::DataSink& sink, std::string model)
        : sink_(sink), id_(collection::new_completion_id()), created_(now_seconds()), model_(std::move(model)) {}

    void send_chunk(const json& delta, const json& finish_reason) {
        const json chunk = {
            {"id", id_},
            {"object", "chat.completion.chunk"},
            {"created", created_},
            {"model", model_},
            {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
        write("data: " + dump_compact(chunk) + "\n\n");
    }

    void send_content(const std::string& content) {
        for (const std::string& piece : collection::utf8_pieces(content, kContentPieceBytes))
            send_chunk({{"content", piece}}, nullptr);
    }

    void send_done() {
        write("data: [DONE]\n\n");
        sink_.done();
    }

    void send_error(const std::string& message) {
        send_chunk({{"content", "\n\nError: " + message}}, nullptr);
        send_chunk(json::object(), "stop");
        send_done();
    }

    // Whether the client has gone. A client that closed its side may only
    // have stopped sending: one keep-alive comment tells, since a peer that
    // has gone answers it with a reset. `client` is its connection, or null.
    bool client_gone(const ClientProbe* client) {
        if (gone_) return true;
        if (sink_.is_writable && !sink_.is_writable()) return gone_ = true;
        if (probed_ || client == nullptr || !client->input_closed()) return false;
        probed_ = true;
        write(": ping\n\n");
        if (!gone_ && sink_.is_writable && !sink_.is_writable()) gone_ = true;
        return gone_;
    }

private:
    void write(const std::string& text) {
        if (gone_) return;
        if (!sink_.write(text.data(), text.size())) gone_ = true;
    }

    httplib::DataSink& sink_;
    const std::string id_;
    const long long created_;
    const std::string model_;
    bool gone_ = false;
    bool probed_ = false;
};

std::string loop_error_message(const json& error) {
    if (!error.is_object() || !error.contains("error") || !error["error"].is_object()) return "error";
    const json& inner = error["error"];
    return inner.contains("message") && inner["message"].is_string() ? inner["message"].get<std::string>() : "error";
}

json indexed_tool_calls(const json& calls) {
    json indexed = json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        json call = calls[i];
        call["index"] = i;
        indexed.push_back(std::move(call));
    }
    return indexed;
}

}  // namespace

CollectionOrchestrator::CollectionOrchestrator(Router* router, ModelManager* model_manager,
                                               EnsureModelLoaded ensure_model_loaded, const CallRecord& caller)
    : router_(router),
      model_manager_(model_manager),
      ensure_model_loaded_(std::move(ensure_model_loaded)),
      call_(caller.inner_call()),
      client_(caller.client) {}

json CollectionOrchestrator::run(const json& request, const ModelInfo& collection) {
    LoopResult result;
    try {
        result = run_loop(request, collection, [](const Artifact&) {});
    } catch (const std::exception& e) {
        return collection::internal_error_json(e.what());
    }
    if (!result.ok) return result.error;
    std::string text = result.content;
    for (const Artifact& artifact : result.artifacts) {
        if (!text.empty()) text += "\n\n";
        text += collection::render_artifact(artifact);
    }
    json answer = result.last_response.is_object() && !result.last_response.empty()
                      ? result.last_response
                      : json{{"id", collection::new_completion_id()}, {"created", now_seconds()}};
    answer["object"] = "chat.completion";
    answer["model"] = answer_model(request, collection);
    json message = {{"role", "assistant"}, {"content", text}};
    if (result.tool_calls.is_array() && !result.tool_calls.empty()) message["tool_calls"] = result.tool_calls;
    answer["choices"] = json::array({{{"index", 0}, {"message", message}, {"finish_reason", result.finish_reason}}});
    return answer;
}

void CollectionOrchestrator::run_streaming(const json& request, const ModelInfo& collection, httplib::DataSink& sink) {
    ChunkStream stream(sink, answer_model(request, collection));
    stream.send_chunk({{"role", "assistant"}}, nullptr);
    LoopResult result;
    try {
        // A chat round or generation under way stops too once the client has gone.
        utils::HttpRequestCancel gone{.should_cancel = [this, &stream] { return stream.client_gone(client_); }};
        if (client_) gone.hangup_fd = client_->hangup_fd();
        call_.cancel = utils::overlay_cancel(call_.cancel, std::move(gone));
        result = run_loop(
            request, collection,
            [&stream](const Artifact& artifact) {
                stream.send_chunk({{"content", "\n\n" + collection::render_artifact(artifact) + "\n\n"}}, nullptr);
            },
            [this, &stream] { return stream.client_gone(client_); });
    } catch (const std::exception& e) {
        if (stream.client_gone(client_))
            result.stopped = true;
        else
            return stream.send_error(e.what());
    }
    if (result.stopped) {
        LOG_INFO("Collection") << "Client of collection '" << collection.name << "' has gone; the run stopped";
        sink.done();
        return;
    }
    if (!result.ok) return stream.send_error(loop_error_message(result.error));
    if (!result.content.empty()) stream.send_content(result.content);
    if (result.tool_calls.is_array() && !result.tool_calls.empty())
        stream.send_chunk({{"tool_calls", indexed_tool_calls(result.tool_calls)}}, nullptr);
    stream.send_chunk(json::object(), result.finish_reason);
    stream.send_done();
}

CollectionOrchestrator::McpResult CollectionOrchestrator::run_for_mcp(const json& request,
                                                                      const ModelInfo& collection) {
    McpResult answer;
    LoopResult result;
    try {
        result = run_loop(request, collection, [](const Artifact&) {});
    } catch (const std::exception& e) {
        answer.ok = false;
        answer.error = e.what();
        answer.backend_lost = collection::is_backend_lost(e);
        return answer;
    }
    if (!result.ok) {
        answer.ok = false;
        answer.backend_lost = collection::is_backend_lost(result.error);
        try {
            answer.error = collection::error_message_from(result.error, "Collection chat failed");
        } catch (const std::exception&) {
            answer.error = "Collection chat failed";  // a "message" that is not a text
        }
        return answer;
    }
    answer.content = std::move(result.content);
    answer.artifacts = std::move(result.artifacts);
    answer.tool_calls = std::move(result.tool_calls);
    answer.finish_reason = std::move(result.finish_reason);
    return answer;
}

}  // namespace nimbo
