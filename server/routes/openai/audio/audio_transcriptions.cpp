// POST audio/transcriptions: a multipart audio upload transcribed by the
// loaded speech-to-text model; the plain-text formats answer with the text alone.

#include <httplib.h>

#include "server/core/api_route.h"
#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/openai/audio/audio_routes.h"
#include "server/services/model_loader.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/text/utf8.h"

namespace nimbo {

namespace {

const RouteArg kFileArg = form_arg("file", kBinarySchema, "The audio file to transcribe, as WAV.",
                                   {.required = true, .supported = Support::Partial});
// The default is left to the backend: this route adds no `language` to the body when the form has
// none.
const RouteArg kLanguageArg =
    form_arg("language", kStringSchema,
             "The language of the audio (ISO 639-1 code, e.g., `en`, `es`, `fr`). Defaults to `auto`, which detects "
             "it, for whisper.cpp models, and to the backend's own for the others.");
const RouteArg kResponseFormatArg =
    form_arg("response_format", enum_schema({"json", "verbose_json", "text", "srt", "vtt"}),
             "`json`, `verbose_json`, `text`, `srt` or `vtt`. Defaults to `json`.");
const RouteArg kPromptArg =
    form_arg("prompt", kStringSchema, "Text to guide the transcription's style or continue a previous segment.");
const RouteArg kSamplingTemperatureArg =
    form_arg("temperature", kNumberSchema,
             "Sampling temperature. Defaults to `0` for whisper.cpp models, and to the "
             "backend's own for Riverbolt models. Moonshine models ignore it.");

// Form values are text, so the schema lists the strings `true` and `false` rather than a boolean.
// validate_audio_transcriptions compares with the string as well, and the two must stay in step.
const RouteArg kStreamArg = form_arg("stream", enum_schema({"true", "false"}),
                                     "Only `false`: the transcript is answered whole. `true` is refused with 400.",
                                     {.supported = Support::Partial});

const RouteErrorDoc kCannotTranscribeError{
    ErrorKind::UnsupportedOperation, "",
    "`model` cannot transcribe, which is found after it loads; the error's `type` is `unsupported_operation`"};
// Refused before the load, so that the refusal evicts nothing.
const RouteErrorDoc kNotTranscriptionModelError{
    ErrorKind::InvalidRequest, "model_not_applicable",
    "`model` is not a speech-to-text model, which is checked before it loads"};
// Referenced by address from the route record, so it has to stay at namespace scope.
const ServedModelType kServedType{
    .type = ModelType::Transcription, .refusal = kNotTranscriptionModelError, .noun = "a speech-to-text model"};
const RouteErrorDoc kSubtitlesUnsupportedError{ErrorKind::InvalidRequest, "",
                                               "`response_format` is `srt` or `vtt` and `model` is a Riverbolt model"};

// Only `text` is required, because segments come with `verbose_json` alone.
json transcription_schema() {
    return object_schema({{"text", described(kStringSchema, "The transcribed text.")},
                          {"segments", described(kArraySchema, "`verbose_json` only: timestamped segments.")}},
                         {"text"});
}

// The formats whose whole answer is one string. For `srt` and `vtt` too, the finished text is
// taken from the result's `text` field, so no subtitle is built in this route.
bool is_plain_text_format(const std::string& format) { return format == "text" || format == "srt" || format == "vtt"; }

RouteSpec audio_transcriptions_spec() {
    return RouteSpec{.id = "openai.audio_transcriptions",
                     .methods = {"POST"},
                     .paths = {"audio/transcriptions"},
                     .args = {kFileArg, kFormModelArg, kLanguageArg, kResponseFormatArg, kPromptArg,
                              kSamplingTemperatureArg, kStreamArg},
                     .responses = {{ResponseFormat::Json, transcription_schema()}, {ResponseFormat::Text, nullptr}},
                     .errors = with_model_load_error_docs(
                         {kNotMultipartError, kMissingArgumentError, kInvalidArgumentError, kNotTranscriptionModelError,
                          kCannotTranscribeError, kSubtitlesUnsupportedError, kBackendError, kUnexpectedError}),
                     .error_format = ErrorFormat::OpenAi,
                     .request_format = RequestFormat::Form};
}

// Expects the body as validate_audio_transcriptions left it, with `file_data` and `filename` in
// place and `stream` removed. The router returns one JSON result, which goes out as an error, as
// bare text or as JSON.
void run_audio_transcriptions(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const json& format_arg = request.get(kResponseFormatArg);
    // A format that was left out falls back to `json`, which is not a plain-text format, so the
    // result is sent as an object.
    const std::string format = format_arg.is_string() ? format_arg.get<std::string>() : "json";
    const json result = ctx->router->audio_transcription(request.body, request.call);
    // A backend failure can arrive as an ordinary result holding `error`, not just as an
    // exception. It has to be tested before the format, or a failed `json` request would be
    // answered as if it had succeeded.
    if (result.is_object() && result.contains("error")) {
        write_backend_response(result, response, kBackendError);
        return;
    }
    // With `text`, a result of {"text": "hello"} is answered as the bare word hello in text/plain.
    // If `text` is absent or not a string, control falls through and the whole result is sent as
    // JSON, so nothing the backend said is lost.
    if (is_plain_text_format(format) && result.is_object()) {
        const auto text = result.find("text");
        if (text != result.end() && text->is_string()) {
            response.set_content(text->get<std::string>(), "text/plain");
            return;
        }
    }
    // Invalid UTF-8 in the transcript is replaced, since the default handler would throw and cost
    // the client the entire answer.
    response.set_content(result.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Besides checking, this prepares the body for the router: it drops `stream` and adds the upload.
// Returning false means the reply has already been written.
bool validate_audio_transcriptions(ServerContext*, RouteRequest& request, httplib::Response& response) {
    // Logged before the upload joins the body, so the logging call is never handed the audio bytes
    // as part of it.
    log_request_line(request);
    // A client that asked for events would read an answer without any as an empty stream.
    if (request.get(kStreamArg) == "true") {
        write_openai_error(response, kInvalidArgumentError,
                           "'stream' is not supported for transcriptions: the transcript is answered whole; send "
                           "'stream' false or leave it out",
                           "invalid_request_error");
        return false;
    }
    // Only a value other than `true` gets this far, and it has served its purpose, so the backend
    // is not sent a field about streaming. Erasing a key that is absent does nothing.
    request.body.erase(kStreamArg.name);
    const httplib::MultipartFormData* file = request.find_file(kFileArg);
    // With no upload there is nothing to attach, and the body goes on without `file_data` and
    // `filename`.
    if (!file) return true;
    // The bytes unchanged, as a JSON binary: the backend sends them from here, so the request holds the
    // upload twice at most (the form's file and this), never a base64 text and a decoded copy besides.
    request.body["file_data"] =
        json::binary(json::binary_t::container_type(file->content.begin(), file->content.end()));
    // The name comes from the client and may hold any bytes, while JSON strings must be valid
    // UTF-8 to be serialized without an error.
    request.body["filename"] = utils::valid_utf8(file->filename);
    LOG_INFO("Server") << "Audio file: " << log::excerpt(file->filename) << " (" << file->content.size() << " bytes)";
    return true;
}

}  // namespace

// The model name arrives as a form field here, so model_arg points at the form argument; the
// speech route, which takes a JSON body, leaves it unset.
RouteRecord make_audio_transcriptions_route() {
    return {.spec = audio_transcriptions_spec(),
            .failure = kInternalErrorReply,
            .model = {.run = run_audio_transcriptions,
                      .served = &kServedType,
                      .validate = validate_audio_transcriptions,
                      .model_arg = &kFormModelArg}};
}

}  // namespace nimbo
