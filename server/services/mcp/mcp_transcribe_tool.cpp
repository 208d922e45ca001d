// "nimbari_transcribe_audio": speech to text through the router's audio
// transcription, the road of the REST route. The audio is a file inside the
// audio root or base64 text; every check of it runs before a model loads.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "server/router/router.h"
#include "server/services/mcp/mcp_content_tools.h"
#include "server/services/mcp/mcp_file_roots.h"
#include "server/services/mcp/mcp_server.h"
#include "server/utils/json/json_file.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

constexpr const char* kDefaultTranscriptionModel = "Whisper-Tiny";
constexpr const char* kTranscriptionOptions[] = {"language", "prompt", "response_format", "temperature"};

struct Audio {
    std::string bytes;
    std::string filename;
};

// A client names a file only inside the audio root; refusals outside it say
// nothing of what exists there.
Audio audio_from_path(const std::string& given) {
    const fs::path root = audio_input_root();
    const fs::path path = resolve_in_audio_root(given, root);
    std::optional<std::string> bytes;
    try {
        // A directory, a FIFO or a device is no audio file, and a link met
        // now was swapped in after the check.
        bytes = read_file_in_root(root, path);
    } catch (const std::system_error&) {
        throw std::runtime_error("Failed to open audio_path: " + given);
    }
    if (!bytes) throw std::runtime_error("audio_path not found: " + given);
    if (bytes->empty()) throw std::runtime_error("audio_path is empty: " + given);
    return {.bytes = std::move(*bytes), .filename = utils::path_to_utf8(utils::utf8_to_path(given).filename())};
}

Audio audio_from_base64(const std::string& text) {
    // Wrapped base64 is read with its line breaks skipped; anything else
    // outside the alphabet would otherwise cut the audio short unnoticed.
    std::optional<std::string> bytes = utils::base64_decode_strict(text);
    if (!bytes) {
        throw std::invalid_argument(
            "audio_base64 is not valid base64: it holds a character outside the standard alphabet (A-Z, a-z, 0-9, "
            "'+', '/'; white space is skipped) or '=' padding before its end.");
    }
    if (bytes->empty()) {
        throw std::invalid_argument(
            "audio_base64 decoded to zero bytes. If you meant to pass a file path, use the `audio_path` argument "
            "instead.");
    }
    return {.bytes = std::move(*bytes), .filename = "audio.wav"};
}

Audio read_audio(const json& arguments) {
    if (std::optional<std::string> path = string_argument(arguments, "audio_path")) return audio_from_path(*path);
    if (std::optional<std::string> text = string_argument(arguments, "audio_base64")) return audio_from_base64(*text);
    throw std::invalid_argument(
        "Provide either `audio_path` (path to a local audio file) or `audio_base64` (base64-encoded audio bytes).");
}

}  // namespace

json tool_transcribe_audio(const McpServer& server, const json& arguments, const CallRecord& call) {
    // Null flags pass the schema check and fail here, as no boolean or string.
    const bool allow_download = arguments.value("allow_download", false);
    const ContentModelChoice choice =
        server.resolve_content_model(arguments, {.type = ModelType::Transcription,
                                                 .kind = "transcription",
                                                 .noun = "a speech-to-text model",
                                                 .default_model = kDefaultTranscriptionModel,
                                                 .allow_download = allow_download});
    if (choice.answered()) return choice.result;
    const std::string filename = arguments.value("filename", std::string());
    Audio audio = read_audio(arguments);

    if (json refusal = model_unavailable_result(server.model_manager(), choice.model, "transcription", {"whispercpp"});
        !refusal.is_null()) {
        return refusal;
    }
    server.ensure_model_loaded()(choice.model, call);
    // The router's transcription takes the upload as base64, as the REST route hands it.
    json request = {{"model", choice.model},
                    {"file_data", utils::base64_encode(audio.bytes)},
                    {"filename", filename.empty() ? audio.filename : filename}};
    for (const char* option : kTranscriptionOptions) {
        if (const auto it = arguments.find(option); it != arguments.end()) request[option] = *it;
    }
    if (!server.router()) throw std::runtime_error("The router is not available");
    const json reply = server.router()->audio_transcription(request, call);
    throw_reply_error(reply, "transcription failed");
    const std::string text = reply.is_object() && reply.contains("text") && reply["text"].is_string()
                                 ? reply["text"].get<std::string>()
                                 : "";
    return {{"content", json::array({make_text_content(text),
                                     make_text_content(reply.dump(-1, ' ', false, json::error_handler_t::replace))})},
            {"isError", false}};
}

}  // namespace nimbo
