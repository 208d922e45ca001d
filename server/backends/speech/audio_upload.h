#pragma once
// What the speech backends that take an uploaded audio file share: its bytes
// from the transcription request, the file name and content type of the
// form's file part, the refusal documents of text requests, and the release
// repositories of the maker's speech builds.

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/http/http_client.h"

namespace nimbo::backends::speech {

// A "file_data" that is no base64 text: the caller's mistake, answered 400.
class UploadRefusal : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The upload's bytes. The transcription route puts the uploaded file into
// "file_data" as a JSON binary, which is viewed where it lies; other callers
// (the realtime sessions, the MCP tool) send base64 text, decoded strictly
// into `decoded`, which the view then points into. Throws runtime_error
// "Missing 'file_data' in request" when the request is not an object or has
// none, the JSON library's type error when it is neither, and UploadRefusal
// "'file_data' is not valid base64" when the text does not decode. The view
// lives as long as the request and `decoded`, unchanged.
std::string_view audio_bytes(const nlohmann::json& request, std::string& decoded);

// The child refused the request itself (an upload it cannot read, a 4xx): the
// error document carries its status, so the client sees its own mistake.
class ChildRefusal : public std::runtime_error {
public:
    ChildRefusal(int status, const std::string& message) : std::runtime_error(message), status(status) {}
    const int status;
};

// {"error": {"message": "Transcription failed: <message>", "type": type, "status_code": status}}, without
// "status_code" for 0.
nlohmann::json transcription_error(const std::string& message, const std::string& type, int status);

// The answer of a transcription: `send`'s document for the upload's bytes
// (audio_bytes) and file name (audio_file_name), or the transcription_error
// of its failure: an UploadRefusal "invalid_request_error" 400, a
// ChildRefusal "audio_processing_error" with its status, a ChildReplyTooLarge
// "audio_processing_error" 502, any other failure
// "audio_processing_error" with `other_status`. Never throws.
using UploadSender = std::function<nlohmann::json(std::string_view audio, const std::string& file_name)>;
nlohmann::json transcribe_upload(const nlohmann::json& request, const UploadSender& send, int other_status = 0);

// The request's "filename" string, else "audio.wav".
std::string audio_file_name(const nlohmann::json& request);

// The last path component ('/' or '\\' separated), each control byte in it
// spelt '_'.
std::string upload_file_name(const std::string& file_name);

// By the last component's extension, compared exactly: ".mp3" audio/mpeg,
// ".m4a" audio/mp4, ".ogg", ".flac", ".webm", else (".wav" or none) audio/wav.
std::string audio_content_type(const std::string& file_name);

// The form's file part of an upload: the last component of `file_name`, the
// content type of its extension, and `audio`, borrowed.
utils::MultipartField audio_file_field(std::string_view audio, const std::string& file_name);

// A part for each of `names` the request has, with its string (another type
// raises the JSON library's type error).
void add_text_fields(const nlohmann::json& request, std::initializer_list<const char*> names,
                     std::vector<utils::MultipartField>& fields);

// {"error": {"code": "model_not_applicable", "message", "type": "unsupported_operation"}}.
nlohmann::json not_applicable_error(const std::string& message);

// The not_applicable_error of a text request to a transcription model:
// "<family> models do not support <operation>. Use audio transcription endpoints instead."
nlohmann::json transcription_only_refusal(const std::string& family, const std::string& operation);

// "<owner>/<name>" of one of the maker's release repositories.
std::string maker_release_repository(const std::string& name);

}  // namespace nimbo::backends::speech
