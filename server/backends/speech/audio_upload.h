#pragma once
// What the speech backends that take an uploaded audio file share: its bytes
// from the transcription request, the file name and content type of the
// form's file part, the refusal documents of text requests, and the release
// repositories of the maker's speech builds.

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

// {"error": {"message": "Transcription failed: <what>", "type": "invalid_request_error", "status_code": 400}}.
nlohmann::json upload_refusal_error(const UploadRefusal& refusal);

// The request's "filename" string, else "audio.wav".
std::string audio_file_name(const nlohmann::json& request);

// The last path component ('/' or '\\' separated).
std::string upload_file_name(const std::string& file_name);

// By the last component's extension, compared exactly: ".mp3" audio/mpeg,
// ".m4a" audio/mp4, ".ogg", ".flac", ".webm", else (".wav" or none) audio/wav.
std::string audio_content_type(const std::string& file_name);

// {"error": {"code": "model_not_applicable", "message", "type": "unsupported_operation"}}.
nlohmann::json not_applicable_error(const std::string& message);

// "<owner>/<name>" of one of the maker's release repositories.
std::string maker_release_repository(const std::string& name);

}  // namespace nimbo::backends::speech
