#include "server/routes/ollama/ollama_route_helpers.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/backend_replies.h"
#include "server/core/route_docs.h"
#include "server/core/route_helpers.h"
#include "server/core/route_request.h"
#include "server/services/gateway_conversion/gateway_errors.h"
#include "server/services/gateway_conversion/ollama_conversion.h"

namespace nimbo {

using nlohmann::json;

RouteSpec ollama_route_spec(const char* id, const char* method, const char* path, const char* summary,
                            const char* description, RequestFormat request_format) {
    RouteSpec s;
    s.id = id;
    s.methods = {method};
    s.paths = {path};
    s.prefixes = PathScope::Root;
    s.summary = summary;
    s.description = description;
    s.error_format = ErrorFormat::Plain;
    s.request_format = request_format;
    return s;
}

void document_ollama_text_route(RouteSpec& spec, const std::function<json(bool)>& schema,
                                const std::function<json(bool)>& example_body, const RouteErrorDoc& refusal) {
    spec.responses = {{ResponseFormat::Json, schema(false)},
                      {ResponseFormat::JsonLines,
                       {{"description", "One JSON object per line."},
                        {"oneOf", json::array({schema(true), ollama_stream_error_schema()})}}}};
    spec.examples = {
        RouteExample{.name = "non-streaming", .format = ResponseFormat::Json, .args = example_body(false)},
        RouteExample{.name = "streaming", .format = ResponseFormat::JsonLines, .args = example_body(true)}};
    spec.errors = concat_error_docs({{kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, refusal},
                                     gateway_load_error_docs(),
                                     {kGatewayBackendError, kUnexpectedError}});
}

bool is_unload_request(const RouteRequest& request) {
    const json& keep_alive = request.get(kKeepAliveArg);
    return keep_alive.is_number() && keep_alive == 0;
}

std::string ollama_model_name(const ServerContext* ctx, const RouteRequest& request, const RouteArg& model_arg) {
    return resolve_model_name(ctx, json_string_or(request, model_arg, ""), true);
}

json ollama_request_load_options(const RouteRequest& request) {
    return ollama_load_options(request.get(kOllamaOptionsArg), request.get(kCtxSizeExtensionArg));
}

bool ollama_stream_flag(const RouteRequest& request) {
    const json& stream = request.get(kNdjsonStreamArg);
    return stream.is_null() ? true : stream.get<bool>();
}

void write_ollama_json(httplib::Response& response, const json& answer) {
    response.status = 200;
    response.set_content(answer.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

namespace {

bool has_choices(const json& chunk) {
    if (!chunk.is_object()) return false;
    const auto choices = chunk.find("choices");
    return choices != chunk.end() && choices->is_array() && !choices->empty();
}

}  // namespace

void begin_ollama_stream(const RouteRequest& request, httplib::Response& response, ChunkMapper map_chunk,
                         FinalLineMaker final_line, StreamProducer run) {
    begin_sse_response(
        request, response,
        [map_chunk = std::move(map_chunk), final_line = std::move(final_line), run = std::move(run)](
            const std::string& body, httplib::DataSink& sink) {
            // The finish reason of this stream, held back for the final line.
            std::string reason = "stop";
            const ChunkMapper lines = [&](const json& chunk) -> json {
                if (!has_choices(chunk)) return nullptr;
                json line = map_chunk(chunk);
                if (line.value("done", false)) {
                    if (const auto it = line.find("done_reason"); it != line.end() && it->is_string())
                        reason = it->get<std::string>();
                    line["done"] = false;
                    line.erase("done_reason");
                }
                return line;
            };
            const FinalLineMaker last = [&](std::int32_t prompt_tokens, std::int32_t completion_tokens) {
                json line = final_line(prompt_tokens, completion_tokens);
                line["done_reason"] = reason;
                return line;
            };
            relay_openai_stream(body, sink, lines, last, run);
        },
        kNdjsonContentType);
}

}  // namespace nimbo
