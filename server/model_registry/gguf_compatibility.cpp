/*
 * Sorts hub pipeline tasks into text and non-text, and asks the Hugging Face model API what a
 * repository holds. The probe builds the address, sends the request and passes status and body to
 * a separate reader, which needs no network. The reader is strict with the default hub and lenient
 * with a configured mirror, where an empty result means that the mirror could not tell.
 */
#include "server/model_registry/gguf_compatibility.h"

#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/model_registry/hub_endpoints.h"
#include "server/model_registry/registry_clients.h"
#include "server/model_registry/registry_descriptors.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/text/text.h"

namespace nimbo::models {

bool is_non_text_task(const std::string& task) {
    static const std::array<const char*, 21> kTasks = {
        "automatic-speech-recognition",
        "text-to-speech",
        "audio-text-to-text",
        "text-to-audio",
        "audio-to-audio",
        "voice-activity-detection",
        "text-to-image",
        "image-to-image",
        "image-to-video",
        "image-to-3d",
        "image-text-to-image",
        "image-text-to-video",
        "unconditional-image-generation",
        "image-segmentation",
        "object-detection",
        "depth-estimation",
        "mask-generation",
        "zero-shot-object-detection",
        "text-to-video",
        "text-to-3d",
        "video-to-video",
    };
    // The table is written in lower case, so lowering the input is enough to match any letter
    // case.
    const std::string lowered = utils::to_lower(task);
    for (const char* entry : kTasks)
        if (lowered == entry) return true;
    return false;
}

std::optional<nlohmann::json> probe_gguf_compatibility(const std::string& repo_id, const std::string& revision) {
    const std::string endpoint = hf_endpoint();
    // "%5B%5D" is the percent-encoded "[]"; the parameter is repeated once for each expanded
    // field.
    const std::string url =
        hf_model_api_url(endpoint, repo_id, revision) + "?expand%5B%5D=gguf&expand%5B%5D=pipeline_tag";
    const ModelRegistry& client = registry_for(RegistryId{hugging_face_registry().token});
    const auto response =
        get_from_hub(url, {.headers = client.auth_headers(), .timeout_s = 0, .policy = utils::HttpsOnly},
                     "reading what " + repo_id + " holds");
    // Compared as text: HF_ENDPOINT set to the built-in address still gets the strict reading,
    // while another spelling of it, such as other letter case, is read as a mirror.
    const bool default_hub = strip_trailing_slashes(endpoint) == hugging_face_registry().endpoint_default;
    return read_gguf_compatibility_response(response.status_code, response.body, default_hub);
}

std::optional<nlohmann::json> read_gguf_compatibility_response(int status, const std::string& body, bool default_hub) {
    const std::string status_error = "Hugging Face compatibility metadata returned status " + std::to_string(status);
    if (status != 200) {
        // These statuses are forgiven for a mirror only: a 404 from one gives nothing, the same
        // 404 from the default hub throws, and a 500 throws for both.
        const bool tolerated = status == 400 || status == 404 || status == 405 || status == 422;
        if (!default_hub && tolerated) return std::nullopt;
        throw std::runtime_error(status_error);
    }
    if (!default_hub) {
        nlohmann::json document = utils::parse_within_nesting<nlohmann::json>(body);
        // A failed parse arrives as a discarded value, not as an exception, so it has to be tested
        // before the document is handed on.
        if (document.is_discarded()) return std::nullopt;
        return document;
    }
    nlohmann::json document = parse_hub_json(body, "Hugging Face compatibility metadata");
    // For a document that is no object the iterator is just the end; the condition below tests
    // that first, so it is never dereferenced.
    const auto gguf = document.is_object() ? document.find("gguf") : document.end();
    if (!document.is_object() || gguf == document.end() || !gguf->is_object())
        throw std::runtime_error("Hugging Face compatibility response is missing GGUF metadata");
    return document;
}

}  // namespace nimbo::models
