#pragma once
// The backend of the "murmelo" recipe: the Murmelo diffusion engine, run on
// its own bundled interpreter as a loopback child ("serve"), for images (one
// request per wanted image), edits and video jobs (submitted, polled every
// 250 ms, cancelled cooperatively so the child and its model stay in service),
// and as a one-shot "upscale" command on private temporary files. The server
// keeps nothing of its own: the child, its port and the loaded model's
// options live in the base.

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/wrapped_server.h"
#include "server/utils/http/http_client.h"

namespace nimbo::backends {

class MurmeloServer : public WrappedServer, public IImageServer, public IVideoServer, public IUpscaleServer {
public:
    MurmeloServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);

    // Installs the backend, checks the checkpoint files and starts the engine,
    // ready once "/health" answers (1800 s). Throws on failure.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;

    // {"created", "data": [one child reply per image]} or the backend error body.
    nlohmann::json image_generations(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::json image_edits(const nlohmann::json& request, const CallRecord& call) override;
    // Always the unsupported-operation body.
    nlohmann::json image_variations(const nlohmann::json& request, const CallRecord& call) override;

    // The clip as base64 with its metadata, or an error body (never thrown
    // for child or transport failures).
    nlohmann::json video_generations(const nlohmann::json& request, const CallRecord& call) override;

    // The engine's "upscale" command; the factor when above 0. Empty on failure.
    std::string upscale(const std::string& image_base64, const std::string& model_path, double factor,
                        const CallRecord& call) override;

protected:
    // "<Operation> not supported by murmelo (image generation model)".
    nlohmann::json text_refusal(const std::string& operation) const override;

private:
    nlohmann::json image_requests(const nlohmann::json& request, bool edit, const CallRecord& call);
    utils::HttpResponse post_json(const std::string& path, const nlohmann::json& body);
    utils::HttpResponse get(const std::string& path, int timeout_seconds, const utils::HttpRequestCancel& cancel);
    nlohmann::json video_job_lost(const std::string& message, const std::atomic<bool>* cancel);
};

// The child's request body of one image (without "out"). A width or height,
// in "size" or as integers, outside 1 to utils::kLongestImageSide is an
// InvalidRequestException, and so is a "cfg_scale", "film_grain" or
// "sharpening" beyond the 32-bit float range.
nlohmann::json murmelo_image_request(const nlohmann::json& request, const models::RecipeOptions& options);
// The video job body, or the refusal of an output format (an error body).
nlohmann::json murmelo_video_body(const nlohmann::json& request, const models::RecipeOptions& options);
// The comma-separated pieces, trimmed of blanks and tabs, empty ones dropped.
nlohmann::json parse_lora_specs(const std::string& text);

}  // namespace nimbo::backends
