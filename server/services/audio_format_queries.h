#pragma once
// What the audio format resolvers ask of the loaded models: the router
// answers these for the model it has loaded under a name.

#include <map>
#include <string>
#include <vector>

namespace nimbo {

// Content type and extra response headers a backend asks for when it streams
// a format; both empty when it gives none.
struct AudioStreamInfo {
    std::string content_type;
    std::map<std::string, std::string> headers;
};

class IAudioFormatQueries {
public:
    virtual ~IAudioFormatQueries() = default;

    // Empty when the model is not loaded or is not that kind of server.
    virtual std::vector<std::string> speech_formats(const std::string& model) = 0;
    virtual std::vector<std::string> speech_stream_formats(const std::string& model) = 0;
    virtual AudioStreamInfo speech_pcm_stream_info(const std::string& model, const std::string& format) = 0;
    virtual std::vector<std::string> audio_generation_formats(const std::string& model) = 0;
    virtual AudioStreamInfo audio_generation_pcm_stream_info(const std::string& model, const std::string& format) = 0;
};

}  // namespace nimbo
