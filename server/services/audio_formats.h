#pragma once
// Chooses the format, content type and extra headers of a speech or audio
// generation reply before the backend is called, or the refusal to send.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_spec.h"
#include "server/service_errors.h"
#include "server/services/audio_format_queries.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

class Router;

// Known format names (exact, lower case) to their content types.
const nlohmann::json& audio_format_mime_types();

inline const RouteErrorDoc unsupported_response_format_doc{
    ErrorKind::InvalidRequest, "",
    "`response_format` is not a format `model`'s backend produces, or, when streaming, one it streams"};

struct AudioFormatSelection {
    std::string format;
    std::string content_type;
    std::map<std::string, std::string> headers;
    std::string error;  // empty: the request may proceed

    // Writes the refusal and returns false, or sets the extra headers and
    // returns true. The content type is the caller's to pass with the audio.
    bool apply_to_response(httplib::Response& response) const;
};

AudioFormatSelection resolve_speech_format(IAudioFormatQueries& router, const std::string& model,
                                           const nlohmann::json& response_format, bool stream);
// The same, answered by the router for the model it has loaded under that name.
AudioFormatSelection resolve_speech_format(Router& router, const std::string& model,
                                           const nlohmann::json& response_format, bool stream);
AudioFormatSelection resolve_audio_generation_format(IAudioFormatQueries& router, const std::string& model,
                                                     const nlohmann::json& response_format);
AudioFormatSelection resolve_audio_generation_format(Router& router, const std::string& model,
                                                     const nlohmann::json& response_format);

bool is_known_audio_format(const std::string& format);

// The refusal of a speech `input` with no words to speak (a backend given none answers with no audio, or in
// its own shape); empty when the input has words or is no string.
std::string blank_speech_input_refusal(const nlohmann::json& input);

// "response_format 'X' is not supported by this model (supported: a, b)".
std::string check_model_audio_format(const std::string& format, const std::vector<std::string>& formats);

}  // namespace nimbo
