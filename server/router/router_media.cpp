// Media, speech, slot and tokenizer operations: dispatched ones with a JSON
// answer, streamed ones that write to the caller's sink, queries answered from
// the loaded server under the router mutex, and the operations on the most
// recently used server. None opens a span or records usage.

#include <httplib.h>

#include <optional>

#include "server/router/router.h"
#include "server/router/router_span_usage.h"

using nlohmann::json;

namespace nimbo {

namespace {

// Answers a missing capability with an error body instead of throwing, so the refusal becomes the
// callback's ordinary JSON result. What decides is whether the concrete server class implements
// the interface.
template <typename Capability>
json call_capability(WrappedServer& server, const char* operation, const std::function<json(Capability&)>& call) {
    auto* capability = dynamic_cast<Capability*>(&server);
    if (!capability) return error_json_from_exception(unsupported_capability(operation, server));
    return call(*capability);
}

// The throwing twin of call_capability, for streamed operations: their callbacks return nothing,
// so the refusal has to leave as an exception.
template <typename Capability>
Capability& require_capability(WrappedServer& server, const char* operation) {
    auto* capability = dynamic_cast<Capability*>(&server);
    if (!capability) throw unsupported_capability(operation, server);
    return *capability;
}

std::string model_text(const WrappedServer& server) { return "model '" + server.loaded_model_name() + "'"; }

// A null body when the server may take an image request: any model but a video one.
json check_image_model_type(const WrappedServer& server) {
    if (server.loaded_model_type() != ModelType::Video) return nullptr;
    return error_json_from_exception(
        InvalidRequestException(model_text(server) + " is a video model, not an image model"));
}

// Lets through video models alone, where the image check turns away video models alone: an
// embedding model passes that check and is left to the capability test, but fails here.
json check_video_model_type(const WrappedServer& server) {
    if (server.loaded_model_type() == ModelType::Video) return nullptr;
    return error_json_from_exception(InvalidRequestException(model_text(server) + " is not a video model"));
}

// Throws because it runs inside streamed callbacks, ahead of the call that gets the sink, so a
// model of the wrong type is refused before its server writes any audio.
void require_model_type(const WrappedServer& server, ModelType type, const char* what) {
    if (server.loaded_model_type() != type) throw InvalidRequestException(model_text(server) + " is not " + what);
}

json no_models_loaded() { return error_json_from_exception(ModelNotLoadedException("No models loaded")); }

using ImageCall = json (IImageServer::*)(const json&, const CallRecord&);

}  // namespace

// --- Dispatched -----------------------------------------------------------------

json Router::audio_transcription(const json& request, const CallRecord& call) {
    return execute(
        request,
        [&](WrappedServer& server) {
            // No model type is checked here: a server of any type that implements
            // ITranscriptionServer takes the request.
            return call_capability<ITranscriptionServer>(
                server, "Audio transcription",
                [&](ITranscriptionServer& capability) { return capability.audio_transcriptions(request, call); });
        },
        call);
}

namespace {

// An image capability, as its errors name it.
struct ImageOperation {
    const char* name;
    ImageCall call;
};

// Shared path of the three image operations, which differ in the error name and the IImageServer
// member they pass. The callback captures by reference, so request, call and operation must
// outlive the execute call.
json image_operation(Router& router, const json& request, const CallRecord& call, const ImageOperation& operation) {
    return router.execute(
        request,
        [&](WrappedServer& server) {
            // A non-null body ends the callback early. Testing the type before the capability
            // means a video model is refused as a video model, even when its server class
            // implements IImageServer as well.
            if (json refusal = check_image_model_type(server); !refusal.is_null()) return refusal;
            return call_capability<IImageServer>(server, operation.name, [&](IImageServer& capability) {
                return (capability.*operation.call)(request, call);
            });
        },
        call);
}

}  // namespace

json Router::image_generation(const json& request, const CallRecord& call) {
    return image_operation(*this, request, call,
                           {.name = "Image generation", .call = &IImageServer::image_generations});
}

json Router::image_edit(const json& request, const CallRecord& call) {
    return image_operation(*this, request, call, {.name = "Image editing", .call = &IImageServer::image_edits});
}

json Router::image_variation(const json& request, const CallRecord& call) {
    return image_operation(*this, request, call, {.name = "Image variations", .call = &IImageServer::image_variations});
}

json Router::video_generation(const json& request, const CallRecord& call) {
    return execute(
        request,
        [&](WrappedServer& server) {
            if (json refusal = check_video_model_type(server); !refusal.is_null()) return refusal;
            return call_capability<IVideoServer>(server, "Video generation", [&](IVideoServer& capability) {
                return capability.video_generations(request, call);
            });
        },
        call);
}

// --- Streamed -----------------------------------------------------------------------

void Router::text_to_speech_stream(const json& request, httplib::DataSink& sink, const CallRecord& call) {
    // The request goes in twice: as compact text for execute_streaming and, through the captured
    // reference, as JSON for the server. Sink and call are captured by reference too, so the
    // callback must not run after this method returns.
    execute_streaming(
        compact_json(request), sink,
        [&](WrappedServer& server) {
            require_model_type(server, ModelType::Tts, "a text-to-speech model");
            require_capability<ITextToSpeechServer>(server, "Text to speech").audio_speech(request, sink, call);
        },
        nullptr, call);
}

void Router::audio_generation_stream(const json& request, httplib::DataSink& sink, const CallRecord& call) {
    execute_streaming(
        compact_json(request), sink,
        [&](WrappedServer& server) {
            require_model_type(server, ModelType::AudioGeneration, "an audio-generation model");
            require_capability<IAudioGenerationServer>(server, "Audio generation")
                .audio_generations(request, sink, call);
        },
        nullptr, call);
}

void Router::model_3d_generation_stream(const json& request, httplib::DataSink& sink, const CallRecord& call) {
    execute_streaming(
        compact_json(request), sink,
        [&](WrappedServer& server) {
            // Unlike the two audio streams, this one has no model type test; the IModel3DServer
            // interface alone decides.
            require_capability<IModel3DServer>(server, "3D generation").model_3d_generations(request, sink, call);
        },
        nullptr, call);
}

// --- Queries under the router mutex ------------------------------------------------------

template <typename Result>
Result Router::query_server(const std::string& model, bool most_recent_when_empty,
                            const std::function<Result(WrappedServer&)>& query) const {
    // Held until the query has returned, so a query must be quick and must not call a Router
    // method that locks mutex_ again: std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    const LoadedPtr loaded = model.empty() && most_recent_when_empty
                                 ? most_recent_server_locked()
                                 : find_server_locked(resolve_model_name_locked(model));
    // No matching server gives a value-initialized Result, such as an empty list or string, not an
    // error.
    return loaded ? query(loaded->backend()) : Result{};
}

namespace {

// Turns a question about one interface into the query that query_server runs. A server of the
// wrong type or without the interface answers Result{}, the same value as when no server is found,
// so callers can't tell these cases apart.
template <typename Capability, typename Result>
std::function<Result(WrappedServer&)> ask(std::function<Result(const Capability&)> question,
                                          std::optional<ModelType> type = std::nullopt) {
    return [question = std::move(question), type](WrappedServer& server) {
        if (type && server.loaded_model_type() != *type) return Result{};
        const auto* capability = dynamic_cast<const Capability*>(&server);
        return capability ? question(*capability) : Result{};
    };
}

using Formats = std::vector<std::string>;

}  // namespace

// No type is passed to ask, so any server with the interface lists its formats, while
// speech_pcm_stream_info also demands ModelType::Tts.
Formats Router::speech_formats(const std::string& model) {
    return query_server<Formats>(model, false, ask<ITextToSpeechServer, Formats>([](const ITextToSpeechServer& tts) {
                                     return tts.supported_response_formats();
                                 }));
}

Formats Router::speech_stream_formats(const std::string& model) {
    return query_server<Formats>(model, false, ask<ITextToSpeechServer, Formats>([](const ITextToSpeechServer& tts) {
                                     return tts.supported_stream_formats();
                                 }));
}

PcmStreamInfo Router::speech_pcm_stream_info(const std::string& model, const std::string& format) {
    return query_server<PcmStreamInfo>(
        model, false,
        ask<ITextToSpeechServer, PcmStreamInfo>(
            [&](const ITextToSpeechServer& tts) { return tts.pcm_stream_info(format); }, ModelType::Tts));
}

Formats Router::audio_generation_formats(const std::string& model) {
    return query_server<Formats>(model, false,
                                 ask<IAudioGenerationServer, Formats>([](const IAudioGenerationServer& audio) {
                                     return audio.supported_response_formats();
                                 }));
}

PcmStreamInfo Router::audio_generation_pcm_stream_info(const std::string& model, const std::string& format) {
    return query_server<PcmStreamInfo>(
        model, false,
        ask<IAudioGenerationServer, PcmStreamInfo>(
            [&](const IAudioGenerationServer& audio) { return audio.pcm_stream_info(format); },
            ModelType::AudioGeneration));
}

// Passing true makes an empty model name mean the most recently used server. If that server lacks
// the interface the answer is ""; no other server is tried.
std::string Router::streaming_transcription_query(const std::string& model) {
    return query_server<std::string>(
        model, true, ask<IStreamingTranscriptionServer, std::string>([](const IStreamingTranscriptionServer& stt) {
            return stt.streaming_transcription_address();
        }));
}

// --- On the most recently used server ------------------------------------------------------

template <typename Capability>
json Router::on_most_recent_server(const char* operation, const std::function<json(Capability&)>& call) {
    // Works in two phases: under the mutex it picks the server and takes a slot, then it calls the
    // backend with the mutex released, so a slow answer does not hold up other router calls. The
    // slot spans the unlocked part.
    LoadedPtr loaded;
    Capability* capability = nullptr;
    {
        Lock lock(mutex_);
        // Comes before the choice of server: it is handed the lock and may let go of it while
        // waiting, so a server picked earlier might no longer be the most recent one.
        wait_out_session(lock);
        loaded = most_recent_server_locked();
        if (!loaded) return no_models_loaded();
        capability = dynamic_cast<Capability*>(&loaded->backend());
        if (!capability) return error_json_from_exception(unsupported_capability(operation, loaded->backend()));
        // A server that refuses a slot is reported the same way as no server at all. Once this
        // succeeds, each path below must call release_slot exactly once.
        if (!loaded->acquire_slot()) return no_models_loaded();
        loaded->touch();
    }
    json answer;
    try {
        answer = call(*capability);
    } catch (...) {
        // Catches everything, so an exception of any type still gives the slot back, and then
        // passes it on unchanged.
        loaded->release_slot();
        throw;
    }
    loaded->release_slot();
    return answer;
}

json Router::get_slots() {
    return on_most_recent_server<ISlotsServer>("Slots", [](ISlotsServer& slots) { return slots.get_slots(); });
}

json Router::slots_action(int32_t slot_id, const std::string& action, const json& body, const CallRecord& call) {
    return on_most_recent_server<ISlotsServer>(
        "Slots", [&](ISlotsServer& slots) { return slots.slots_action(slot_id, action, body, call); });
}

json Router::tokenize(const json& request, const CallRecord& call) {
    return on_most_recent_server<ITokenizerServer>(
        "Tokenization", [&](ITokenizerServer& tokenizer) { return tokenizer.tokenize(request, call); });
}

}  // namespace nimbo
