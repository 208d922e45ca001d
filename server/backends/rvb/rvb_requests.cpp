// The requests a loaded RvbServer serves: each checks the loaded model's
// type, names the model by the tool's name and posts to one path of the child,
// or answers a refusal without reaching it.

#include <cstdio>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/backends/decision_classification.h"
#include "server/backends/rvb/rvb_server.h"
#include "server/backends/speech/audio_upload.h"
#include "server/service_errors.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

// Written as an exclusion, so a ModelType added later counts as text here, and serve_args likewise
// starts it with the text arguments through its default case.
bool serves_text(ModelType type) {
    return type != ModelType::Embedding && type != ModelType::Transcription && type != ModelType::Classification;
}

// The exception is built but not thrown: it only feeds the conversion, so a refusal reaches the
// caller as an ordinary return value.
json refusal(const std::string& operation, const std::string& by) {
    return error_json_from_exception(UnsupportedOperationException(operation, by));
}

std::string type_name(ModelType type) { return std::string("RVB ") + model_type_to_string(type) + " model"; }

// "%f" writes six decimals, so 0.2 becomes "0.200000". The buffer cuts the text at 63 characters,
// and a string or null value makes get throw a json type error.
std::string temperature_text(const json& value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value.get<double>());
    return text;
}

}  // namespace

json RvbServer::refusal_by_type(const std::string& operation) const {
    return refusal(operation, type_name(loaded_type()));
}

// Overwrites whatever model name the client sent, or adds a missing one, because the child knows
// the model by its checkpoint. Setting a key throws a json type error when the request is an array
// or a plain value.
json RvbServer::with_tool_model(const json& request) const {
    json copy = request;
    copy["model"] = loaded_checkpoint();
    return copy;
}

json RvbServer::not_decision_model_error(const std::string& operation) const {
    return refusal(operation, "RVB model '" + loaded_model_name() + "', which is not a d3 decision model");
}

json RvbServer::chat_completion(const json& request, const CallRecord& call) {
    if (!serves_text(loaded_type())) return refusal_by_type("Chat completion");
    return forward_request("/v1/chat/completions", with_tool_model(request), call);
}

json RvbServer::completion(const json& request, const CallRecord& call) {
    if (!serves_text(loaded_type())) return refusal_by_type("Text completion");
    return forward_request("/v1/completions", with_tool_model(request), call);
}

json RvbServer::responses(const json&, const CallRecord&) { return refusal("Responses API", "rvb"); }

// A stream has no return value to carry a refusal, so the error is written into the sink as one
// event.
void RvbServer::forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                          bool event_stream, int timeout_seconds, const CallRecord& call,
                                          const TelemetryCallback& on_telemetry) {
    const ModelType type = loaded_type();
    if (!serves_text(type)) {
        const json error = {
            {"error",
             {{"message", "Streaming not supported for RVB " + std::string(model_type_to_string(type)) + " model"},
              {"type", "unsupported_operation"}}}};
        // The blank line ends the event for a client reading server-sent events, and done() closes
        // the stream after it. The child is not contacted.
        const std::string event = "data: " + error.dump() + "\n\n";
        sink.write(event.data(), event.size());
        sink.done();
        return;
    }
    // Starts as the original body and is replaced only after parse, assignment and dump have all
    // succeeded. A JSON array, for example, parses but throws on the "model" key and is therefore
    // forwarded untouched.
    std::string forwarded = body;
    try {
        json document = json::parse(body);
        document["model"] = loaded_checkpoint();
        forwarded = document.dump();
    } catch (const json::exception&) {
        // A body that is no JSON goes to the child as it came.
    }
    WrappedServer::forward_streaming_request(path, forwarded, sink, event_stream, timeout_seconds, call, on_telemetry);
}

json RvbServer::embeddings(const json& request, const CallRecord& call) {
    const ModelType type = loaded_type();
    // Text models pass as well as embedding models; whether they can embed is left to the child's
    // answer.
    if (type == ModelType::Transcription || type == ModelType::Classification) return refusal_by_type("Embeddings");
    return forward_request("/v1/embeddings", with_tool_model(request), call);
}

json RvbServer::audio_transcriptions(const json& request, const CallRecord& call) {
    if (loaded_type() != ModelType::Transcription) return refusal_by_type("Audio transcription");
    // The iterator is kept because "json" by default and "json" by request differ later: only a
    // format the client named is forwarded.
    const auto format_it = request.find("response_format");
    const std::string format = format_it == request.end() ? "json" : format_it->get<std::string>();
    // Refused before the upload is read, so a subtitle request costs no audio decoding and no call
    // to the child.
    if (format == "srt" || format == "vtt")
        return refusal("response_format '" + format + "'", "RVB transcription models");
    // The lambda captures the request, the iterator and the format by reference, so it must run
    // before this method returns.
    return speech::transcribe_upload(request, [&](std::string_view audio, const std::string& file_name) {
        std::vector<utils::MultipartField> fields;
        fields.push_back(speech::audio_file_field(audio, file_name));
        fields.push_back({.name = "model", .data = loaded_checkpoint()});
        speech::add_text_fields(request, {"language", "prompt"}, fields);
        // "text" is withheld from the child, which then answers in its own default format.
        if (format_it != request.end() && format != "text")
            fields.push_back({.name = "response_format", .data = format});
        if (request.contains("temperature"))
            fields.push_back({.name = "temperature", .data = temperature_text(request.at("temperature"))});
        return forward_multipart_request("/v1/audio/transcriptions", fields, call);
    });
}

// Shared by classify and systemone. An answer that already holds "error" is passed on unchanged;
// otherwise a non-null result of the answer check replaces it, and only an accepted answer is
// marked.
nlohmann::ordered_json RvbServer::send_decision_request(const nlohmann::ordered_json& request, const CallRecord& call) {
    nlohmann::ordered_json answer = forward_request("/v1/systemone", request, call);
    if (answer.is_object() && answer.contains("error")) return answer;
    if (const json refused = decision_answer_error_json(json(answer)); !refused.is_null()) return refused;
    mark_answers_truncated(answer, false);
    return answer;
}

json RvbServer::classify(const json& request, const CallRecord& call) {
    if (loaded_type() != ModelType::Classification) return not_decision_model_error("Classification");
    const json* text = nullptr;
    if (request.is_object()) {
        // "text" wins when both members are present: {"text": 5, "input": "hi"} is refused, since
        // "input" is not tried after a "text" of the wrong type.
        const auto it = request.contains("text") ? request.find("text") : request.find("input");
        if (it != request.end()) text = &*it;
    }
    // A request that is no object also ends here, with text still null, so the label lookup below
    // works on an object.
    if (text == nullptr || !text->is_string())
        return decision_error_json("Missing 'input' (or 'text') string in classify request");
    const auto labels = request.find("labels");
    if (labels == request.end() || labels->is_null())
        return decision_error_json(
            "this model scores a label list supplied per request; include a \"labels\" array in the request body");
    nlohmann::ordered_json decision;
    // Labels and top_k are both checked before anything is posted, so a bad request costs no
    // inference. With both wrong, the labels' error is the one reported.
    try {
        decision = build_decision_request(text->get<std::string>(), *labels);
    } catch (const std::invalid_argument& e) {
        return decision_error_json(e.what());
    }
    int32_t top_k = 0;
    try {
        top_k = classify_top_k(request);
    } catch (const NimboException& e) {
        return decision_error_json(e.message());
    }
    // An error, whether from the child or from the answer check, has no scores to parse and is
    // returned as it is.
    const json answer = json(send_decision_request(decision, call));
    if (answer.is_object() && answer.contains("error")) return answer;
    // A failure here comes from the child's answer and not from the request, so it is reported
    // with the backend's error type instead of as a decision error.
    try {
        return parse_decision_scores(answer, *labels, top_k);
    } catch (const std::exception& e) {
        return make_error_json(e.what(), kBackendErrorType);
    }
}

nlohmann::ordered_json RvbServer::systemone(const nlohmann::ordered_json& request, const CallRecord& call) {
    if (loaded_type() != ModelType::Classification) return not_decision_model_error("SystemOne");
    nlohmann::ordered_json answer = send_decision_request(request, call);
    // The child's model name is replaced by the one the client used, or by the loaded model's name
    // when the request has no string there. An answer without "model", such as a bare error, gains
    // none.
    if (answer.is_object() && answer.contains("model")) {
        const auto name = request.is_object() ? request.find("model") : request.end();
        answer["model"] = name != request.end() && name->is_string() ? name->get<std::string>() : loaded_model_name();
    }
    return answer;
}

}  // namespace nimbo::backends
