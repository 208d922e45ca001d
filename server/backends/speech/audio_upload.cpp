/*
 * Turns a transcription request into what a speech child can be sent, and turns failures into
 * error documents. transcribe_upload drives the path: it takes the bytes from audio_bytes and the
 * name from audio_file_name, hands both to the caller's sender, and maps exceptions to documents.
 * A sender builds its form with audio_file_field and add_text_fields, which hold no state of their
 * own. The audio is passed as a view throughout, so its owner has to outlive the send.
 */
#include "server/backends/speech/audio_upload.h"

#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/wrapped_server.h"
#include "server/utils/json/json_file.h"

namespace nimbo::backends::speech {

namespace {

// The owner of the maker's release repositories, as for its llama.cpp builds.
constexpr const char* kMakerOwner = "nimbari";

}  // namespace

std::string_view audio_bytes(const nlohmann::json& request, std::string& decoded) {
    if (!request.is_object() || !request.contains("file_data"))
        throw std::runtime_error("Missing 'file_data' in request");
    const nlohmann::json& data = request.at("file_data");
    if (data.is_binary()) {
        // Taking the binary by reference matters: the returned view points into `request`, and a
        // local copy would leave it dangling.
        const nlohmann::json::binary_t& bytes = data.get_binary();
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    if (!data.is_string()) (void)data.get<std::string>();  // the library's type error
    std::optional<std::string> bytes = utils::base64_decode_strict(data.get_ref<const std::string&>());
    if (!bytes) throw UploadRefusal("'file_data' is not valid base64");
    // The move has to come before the view is formed, because `bytes` dies on return while
    // `decoded` belongs to the caller.
    decoded = std::move(*bytes);
    return decoded;
}

nlohmann::json transcription_error(const std::string& message, const std::string& type, int status) {
    nlohmann::json error = {{"message", "Transcription failed: " + message}, {"type", type}};
    if (status != 0) error["status_code"] = status;
    return {{"error", std::move(error)}};
}

nlohmann::json transcribe_upload(const nlohmann::json& request, const UploadSender& send, int other_status) {
    // Handler order matters: the specific types derive from std::exception, so the general handler
    // placed first would swallow them and lose their statuses. A missing 'file_data' is a plain
    // runtime_error and so gets `other_status`.
    try {
        // Declared outside audio_bytes so that decoded base64 stays alive until `send` returns.
        std::string decoded;
        const std::string_view audio = audio_bytes(request, decoded);
        // No audio is the client's mistake, not the child's failure.
        if (audio.empty()) throw UploadRefusal("Empty audio data");
        return send(audio, audio_file_name(request));
    } catch (const UploadRefusal& e) {
        return transcription_error(e.what(), "invalid_request_error", 400);
    } catch (const ChildRefusal& e) {
        return transcription_error(e.what(), "audio_processing_error", e.status);
    } catch (const ChildReplyTooLarge& e) {
        return transcription_error(e.what(), "audio_processing_error", ChildReplyTooLarge::kStatus);
    } catch (const std::exception& e) {
        return transcription_error(e.what(), "audio_processing_error", other_status);
    }
}

std::string audio_file_name(const nlohmann::json& request) {
    const auto it = request.is_object() ? request.find("filename") : request.end();
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string("audio.wav");
}

std::string upload_file_name(const std::string& file_name) {
    const size_t slash = file_name.find_last_of("/\\");
    std::string last = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
    // The child's form reader refuses a part head holding a control byte; the name is only a label.
    for (char& c : last) {
        // The cast keeps UTF-8 names intact: where char is signed, bytes from 0x80 up are negative
        // and would compare below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = '_';
    }
    return last;
}

std::string audio_content_type(const std::string& file_name) {
    const std::string last = upload_file_name(file_name);
    // The search runs on the last component, so a dot in a directory name does not count:
    // "v1.2/clip" has no extension, and "a.b.mp3" gives ".mp3".
    const size_t dot = last.rfind('.');
    // A name whose only dot leads it (".hidden") has no extension.
    const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : last.substr(dot);
    if (extension == ".mp3") return "audio/mpeg";
    if (extension == ".m4a") return "audio/mp4";
    if (extension == ".ogg") return "audio/ogg";
    if (extension == ".flac") return "audio/flac";
    if (extension == ".webm") return "audio/webm";
    return "audio/wav";
}

utils::MultipartField audio_file_field(std::string_view audio, const std::string& file_name) {
    // The raw name goes to both helpers, as audio_content_type strips the directories itself.
    return {.name = "file",
            .filename = upload_file_name(file_name),
            .content_type = audio_content_type(file_name),
            .borrowed = audio};
}

void add_text_fields(const nlohmann::json& request, std::initializer_list<const char*> names,
                     std::vector<utils::MultipartField>& fields) {
    for (const char* name : names) {
        // Absent names are skipped and the parts keep the order of `names`. A type error part way
        // leaves the earlier parts in `fields`.
        if (request.contains(name)) fields.push_back({.name = name, .data = request.at(name).get<std::string>()});
    }
}

nlohmann::json not_applicable_error(const std::string& message) {
    return {{"error", {{"code", "model_not_applicable"}, {"message", message}, {"type", "unsupported_operation"}}}};
}

nlohmann::json transcription_only_refusal(const std::string& family, const std::string& operation) {
    return not_applicable_error(family + " models do not support " + operation +
                                ". Use audio transcription endpoints instead.");
}

std::string maker_release_repository(const std::string& name) { return std::string(kMakerOwner) + "/" + name; }

}  // namespace nimbo::backends::speech
