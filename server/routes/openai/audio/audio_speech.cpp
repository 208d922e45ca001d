// POST audio/speech: text to speech on the loaded text-to-speech model, as one
// buffered body or as audio bytes streamed while the backend produces them.
// The route never decodes or re-encodes audio.

#include <httplib.h>

#include "server/core/api_route.h"
#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/openai/audio/audio_routes.h"
#include "server/service_errors.h"
#include "server/services/audio_formats.h"
#include "server/services/model_loader.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

const RouteArg kInputArg = body_arg("input", kStringSchema, "The text to speak.", {.required = true});
const RouteArg kSpeedArg = body_arg("speed", kNumberSchema, "Speaking speed. Defaults to `1.0`.", {.forwarded = true});
// The last sentence of this text is kept by run_audio_speech, which erases an empty `voice` from
// the body before the router sees it.
const RouteArg kVoiceArg =
    body_arg("voice", kStringSchema,
             "For `kokoro-v1`, a voice name: OpenAI's voices (`alloy`, `ash`, ...) or Kokoro's own (`af_sky`, "
             "`am_echo`, ...), defaulting to `shimmer`. For OpenMOSS models, a free-text voice or style instruction, "
             "e.g. `a calm, deep male narrator voice`. An empty `voice` is the same as leaving it out.",
             {.supported = Support::Partial, .forwarded = true});
const RouteArg kReferenceWavArg =
    body_arg("reference_wav_b64", kStringSchema,
             "Nimbari extension (OpenMOSS voice cloning): base64-encoded WAV sample of the voice to clone.");
const RouteArg kVoiceDesignArg =
    body_arg("voice_design_description", kStringSchema,
             "Nimbari extension (OpenMOSS voice design): a description of the voice to invent, e.g. `a warm low female "
             "voice with a British accent`. Nimbari renders a short sample in that voice and uses it as the reference, "
             "so the effect is the same as supplying `reference_wav_b64` yourself. Ignored when `reference_wav_b64` is "
             "also present. Only this field triggers design; `voice` never does.");
const RouteArg kResponseFormatArg =
    body_arg("response_format", enum_schema({"mp3", "opus", "aac", "flac", "wav", "pcm"}),
             "Container for the returned audio. Defaults to `mp3` when buffered and `pcm` when streaming, or to the "
             "backend's first supported format when it cannot encode those.",
             {.supported = Support::Partial});
const RouteArg kStreamFormatArg = body_arg(
    "stream_format", const_schema("audio"),
    "`audio` streams the response. It selects the transport only: the container still comes from `response_format`.",
    {.supported = Support::Partial});
const RouteArg kStreamArg =
    body_arg("stream", kBooleanSchema, "`true` streams the response, like `stream_format: audio`.");

const RouteErrorDoc kNotSpeechModelError{ErrorKind::InvalidRequest, "model_not_applicable",
                                         "`model` is not a text-to-speech model, which is checked before it loads"};
// The route record stores the address of this constant, so it must live as long as the records do;
// namespace scope gives it that.
const ServedModelType kServedType{
    .type = ModelType::Tts, .refusal = kNotSpeechModelError, .noun = "a text-to-speech model"};

// Either field is enough to turn streaming on, and neither can turn the other off: `stream` false
// together with `stream_format` `audio` still streams. A `stream` that is not a boolean counts as
// absent here.
bool wants_stream(const RouteRequest& request) {
    bool stream = false;
    if (const json& value = request.get(kStreamArg); value.is_boolean()) stream = value.get<bool>();
    if (request.get(kStreamFormatArg) == "audio") stream = true;
    return stream;
}

// A refusal raised after the stream has begun ends it with one error event,
// the shape the router gives its own failures before any audio.
void write_stream_failure(httplib::DataSink& sink, const std::exception& error) {
    // Typed exceptions keep the error body they define; other ones are reported by their message
    // under the backend error type.
    const auto* typed = dynamic_cast<const NimboException*>(&error);
    const json body = typed ? error_json_from_exception(*typed) : make_error_json(error.what(), kBackendErrorType);
    // The replace handler matters because an error message may quote bytes that are not valid
    // UTF-8. The default handler would throw from dump, and this already runs inside a catch
    // block, so the client would get no event. The blank line at the end closes the event.
    const std::string event = "data: " + body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
    sink.write(event.data(), event.size());
    sink.done();
}

RouteSpec audio_speech_spec() {
    return RouteSpec{.id = "openai.audio_speech",
                     .methods = {"POST"},
                     .paths = {"audio/speech"},
                     .args = {kInputArg, kModelArg, kSpeedArg, kVoiceArg, kReferenceWavArg, kVoiceDesignArg,
                              kResponseFormatArg, kStreamFormatArg, kStreamArg},
                     .responses = {{ResponseFormat::Binary, nullptr}, {ResponseFormat::BinaryStream, nullptr}},
                     .errors = with_model_load_error_docs(
                         {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kUnexpectedError,
                          kNotSpeechModelError, unsupported_response_format_doc, kNoOutputError, kBackendError}),
                     .error_format = ErrorFormat::OpenAi};
}

// Settles the container first, then writes it into the body, and only then calls the router. Both
// delivery modes use the same router call, text_to_speech_stream; they differ in whether its sink
// feeds the client directly or a buffered reply.
void run_audio_speech(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const bool stream = wants_stream(request);
    Router* router = ctx->router;
    // The stream flag goes in because the default container depends on it: `mp3` when buffered,
    // `pcm` when streaming.
    const AudioFormatSelection selection =
        resolve_speech_format(*router, request.model, request.get(kResponseFormatArg), stream);
    // A selection that cannot be applied ends the request here, before any audio is asked for.
    if (!selection.apply_to_response(response)) return;

    // The body must name the same format that selection.content_type announces, also when the
    // client named none or the default was replaced. Without this line the backend could pick a
    // container that the header does not match.
    request.body["response_format"] = selection.format;
    if (const auto voice = request.body.find("voice"); voice != request.body.end() && *voice == "") {
        request.body.erase(voice);
    }
    log_request_line(request);

    if (stream) {
        // The callback owns a copy of the body and holds the router by pointer, so it needs none
        // of this function's locals when it runs. The copy is taken after the format and voice
        // changes above, so later edits to request.body would not reach it.
        begin_sse_response(
            request, response,
            [router, body = request.body](const std::string&, httplib::DataSink& sink, CallRecord& call) {
                try {
                    router->text_to_speech_stream(body, sink, call);
                } catch (const std::exception& e) {
                    // Exceptions stop here: the response has already begun, so they are logged as
                    // an excerpt and turned into a closing event rather than an error status.
                    LOG_ERROR("Server") << "ERROR in audio speech: " << log::excerpt(e.what(), log::kMaxQuotedMessage);
                    write_stream_failure(sink, e);
                }
            },
            selection.content_type);
        return;
    }
    // This callback borrows the request by reference instead of copying the body, which relies on
    // it running before this call returns.
    write_buffered_backend_reply(response, selection.content_type, [router, &request](httplib::DataSink& sink) {
        router->text_to_speech_stream(request.body, sink, request.call);
    });
}

// Refused before the load, which it would otherwise cost.
bool validate_audio_speech(ServerContext*, RouteRequest& request, httplib::Response& response) {
    // The helper answers with the reason for refusing, and an empty reason means the input is
    // acceptable. The reason becomes the message of the error reply, and returning false stops the
    // request.
    const std::string refusal = blank_speech_input_refusal(request.get(kInputArg));
    if (refusal.empty()) return true;
    write_openai_error(response, kInvalidArgumentError, refusal, "invalid_request_error");
    return false;
}

}  // namespace

// validate and run share the one request object, so a change validate made to the body would be
// seen by run. The served type carries the refusal for a model of another kind.
RouteRecord make_audio_speech_route() {
    return {.spec = audio_speech_spec(),
            .failure = kInternalErrorReply,
            .model = {.run = run_audio_speech, .served = &kServedType, .validate = validate_audio_speech}};
}

}  // namespace nimbo
