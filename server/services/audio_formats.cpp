#include "server/services/audio_formats.h"

#include <httplib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "server/core/error_bodies.h"
#include "server/router/router.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The format questions put to the router's loaded servers.
class RouterFormatQueries final : public IAudioFormatQueries {
public:
    explicit RouterFormatQueries(Router& router) : router_(router) {}
    std::vector<std::string> speech_formats(const std::string& model) override { return router_.speech_formats(model); }
    std::vector<std::string> speech_stream_formats(const std::string& model) override {
        return router_.speech_stream_formats(model);
    }
    AudioStreamInfo speech_pcm_stream_info(const std::string& model, const std::string& format) override {
        return stream_info(router_.speech_pcm_stream_info(model, format));
    }
    std::vector<std::string> audio_generation_formats(const std::string& model) override {
        return router_.audio_generation_formats(model);
    }
    AudioStreamInfo audio_generation_pcm_stream_info(const std::string& model, const std::string& format) override {
        return stream_info(router_.audio_generation_pcm_stream_info(model, format));
    }

private:
    static AudioStreamInfo stream_info(PcmStreamInfo info) {
        return {std::move(info.content_type), std::move(info.headers)};
    }
    Router& router_;
};

}  // namespace

const nlohmann::json& audio_format_mime_types() {
    static const nlohmann::json table = {
        {"mp3", "audio/mpeg"},  {"opus", "audio/opus"}, {"aac", "audio/aac"},
        {"flac", "audio/flac"}, {"wav", "audio/wav"},   {"pcm", "audio/l16;rate=24000;endianness=little-endian"},
    };
    return table;
}

bool is_known_audio_format(const std::string& format) { return audio_format_mime_types().contains(format); }

std::string check_model_audio_format(const std::string& format, const std::vector<std::string>& formats) {
    std::string supported;
    for (size_t i = 0; i < formats.size(); ++i) {
        if (i) supported += ", ";
        supported += formats[i];
    }
    return "response_format '" + format + "' is not supported by this model (supported: " + supported + ")";
}

bool AudioFormatSelection::apply_to_response(httplib::Response& response) const {
    if (!error.empty()) {
        write_openai_error(response, unsupported_response_format_doc, error, "invalid_request_error");
        return false;
    }
    for (const auto& [name, value] : headers) response.set_header(name, value);
    return true;
}

AudioFormatSelection resolve_speech_format(IAudioFormatQueries& router, const std::string& model,
                                           const nlohmann::json& response_format, bool stream) {
    AudioFormatSelection selection;
    std::vector<std::string> formats = router.speech_formats(model);
    if (stream) {
        auto streamable = router.speech_stream_formats(model);
        if (!streamable.empty()) formats = std::move(streamable);
    }
    if (response_format.is_string()) {
        selection.format = response_format.get<std::string>();
    } else {
        selection.format = stream ? "pcm" : "mp3";
        if (!formats.empty() && !contains(formats, selection.format)) selection.format = formats.front();
    }
    if (!is_known_audio_format(selection.format)) {
        selection.error = "Unsupported audio format requested";
        return selection;
    }
    if (!formats.empty() && !contains(formats, selection.format)) {
        selection.error = check_model_audio_format(selection.format, formats);
        return selection;
    }
    auto info = router.speech_pcm_stream_info(model, selection.format);
    selection.content_type =
        !info.content_type.empty() ? info.content_type : audio_format_mime_types()[selection.format].get<std::string>();
    selection.headers = std::move(info.headers);
    return selection;
}

AudioFormatSelection resolve_speech_format(Router& router, const std::string& model,
                                           const nlohmann::json& response_format, bool stream) {
    RouterFormatQueries queries(router);
    return resolve_speech_format(queries, model, response_format, stream);
}

AudioFormatSelection resolve_audio_generation_format(IAudioFormatQueries& router, const std::string& model,
                                                     const nlohmann::json& response_format) {
    AudioFormatSelection selection;
    selection.format = response_format.is_string() ? response_format.get<std::string>() : "wav";
    auto formats = router.audio_generation_formats(model);
    if (!formats.empty() && !contains(formats, selection.format)) {
        selection.error = check_model_audio_format(selection.format, formats);
        return selection;
    }
    auto info = router.audio_generation_pcm_stream_info(model, selection.format);
    if (!info.content_type.empty()) {
        selection.content_type = info.content_type;
    } else {
        const auto& table = audio_format_mime_types();
        selection.content_type = table.contains(selection.format) ? table[selection.format].get<std::string>()
                                                                  : table["wav"].get<std::string>();
    }
    selection.headers = std::move(info.headers);
    return selection;
}

AudioFormatSelection resolve_audio_generation_format(Router& router, const std::string& model,
                                                     const nlohmann::json& response_format) {
    RouterFormatQueries queries(router);
    return resolve_audio_generation_format(queries, model, response_format);
}

std::string blank_speech_input_refusal(const nlohmann::json& input) {
    if (!input.is_string() || !utils::trim(input.get_ref<const std::string&>()).empty()) return "";
    return "Invalid value for 'input': the text to speak is empty";
}

}  // namespace nimbo
