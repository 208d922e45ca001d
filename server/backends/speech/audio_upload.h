#pragma once
// What the speech backends that take an uploaded audio file share: its bytes
// from the transcription request, the file name and content type of the
// form's file part, the refusal documents of text requests, and the release
// repositories of the maker's speech builds.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::backends::speech {

// The upload's bytes: "file_data" carries them in base64 (the route and the
// realtime sessions encode them). Throws runtime_error "Missing 'file_data' in
// request" when the request is not an object or has none, and the JSON
// library's type error when it is not a string.
std::string audio_bytes(const nlohmann::json& request);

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
