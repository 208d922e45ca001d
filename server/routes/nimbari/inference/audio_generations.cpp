// POST audio/generations: music or a sound effect from a text prompt on the
// loaded audio-generation model, buffered whole and answered as one file, so
// that a failure never leaves half an audio body.

#include <httplib.h>

#include "server/core/api_route.h"
#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/nimbari/inference/inference_routes.h"
#include "server/services/audio_formats.h"
#include "server/services/model_loader.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

const RouteArg kPromptArg = body_arg("prompt", kStringSchema,
                                     "Text description of the music or sound effect to generate. For music, this is "
                                     "the style description: genre, mood, tempo, instruments, and voice.",
                                     {.required = true});
const RouteArg kLyricsArg =
    body_arg("lyrics", kStringSchema,
             "Lyrics to sing (ACE-Step only). When present and not empty, the track is generated with vocals singing "
             "these lyrics. Omitting the field, an empty string, or the sentinel `[Instrumental]` (any case) produces "
             "an instrumental track. See [Lyrics](#lyrics) below for the expected format.");
const RouteArg kVocalLanguageArg =
    body_arg("vocal_language", kStringSchema,
             "BCP-47 language code of the lyrics, e.g. `en`, `fr`, `ja` (ACE-Step only). Defaults to `en`.");
const RouteArg kDurationArg =
    body_arg("duration", kNumberSchema, "Length of the clip in seconds. Defaults to the backend's own default.");
const RouteArg kCfgArg = body_arg("cfg", kNumberSchema, "Classifier-free guidance strength (ThinkSound only).");
// Declared as a plain string and not an enum, so a value such as `mp3` gets past the schema and is
// refused by the format resolver with its own documented error.
const RouteArg kResponseFormatArg =
    body_arg("response_format", kStringSchema,
             "Output encoding. Only `wav`, the format the backend produces, is accepted. Defaults to `wav`.");

const RouteErrorDoc kNotAudioModelError{ErrorKind::InvalidRequest, "model_not_applicable",
                                        "`model` is not an audio-generation model"};
// Kept at namespace scope because the route record stores its address, which must stay valid as
// long as the route does. It is defined after the error it refers to, since objects in one file
// are initialized in order of definition.
const ServedModelType kServedType{
    .type = ModelType::AudioGeneration, .refusal = kNotAudioModelError, .noun = "an audio-generation model"};

// The errors listed here are the route's own; the wrapper adds those that loading a model can
// produce. The response has no JSON schema because its body is audio bytes.
RouteSpec audio_generations_spec() {
    return RouteSpec{.id = "nimbari.audio_generations",
                     .methods = {"POST"},
                     .paths = {"audio/generations"},
                     .args = {kModelArg, kPromptArg, kLyricsArg, kVocalLanguageArg, kDurationArg, kStepsArg, kCfgArg,
                              kSeedArg, kResponseFormatArg},
                     .responses = {{ResponseFormat::Binary, nullptr}},
                     .errors = with_model_load_error_docs(
                         {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kNotAudioModelError,
                          unsupported_response_format_doc, kNoOutputError, kBackendError, kUnexpectedError}),
                     .error_format = ErrorFormat::OpenAi};
}

// Settles the output format before any audio is generated, then lets the router write into a
// buffered sink.
void run_audio_generations(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    Router* router = ctx->router;
    const AudioFormatSelection selection =
        resolve_audio_generation_format(*router, request.model, request.get(kResponseFormatArg));
    // A false result ends the request before the backend is called, so a refused format costs no
    // generation; it also skips the request log line below.
    if (!selection.apply_to_response(response)) return;
    log_request_line(request);
    // The callback captures the router pointer by value but the request by reference, so it must
    // run while the caller's request is still alive. Changing this to a reply that streams after
    // the function returns would require the callback to own its data.
    write_buffered_backend_reply(response, selection.content_type, [router, &request](httplib::DataSink& sink) {
        router->audio_generation_stream(request.body, sink, request.call);
    });
}

}  // namespace

// The record gives a run function and a served type in place of a plain handler, so
// run_audio_generations contains no model type check of its own and relies on `served` for it.
RouteRecord make_audio_generations_route() {
    return {.spec = audio_generations_spec(),
            .failure = kInternalErrorReply,
            .model = {.run = run_audio_generations, .served = &kServedType}};
}

}  // namespace nimbo
