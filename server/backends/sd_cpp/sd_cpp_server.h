#pragma once
// The backend of the "sd-cpp" recipe: stable-diffusion.cpp's sd-server as a
// loopback child for image and video models, and its sd-cli, run once per
// call on private temporary files, for upscaling. Images go to the child's
// OpenAI-style routes, with the generation parameters the OpenAI format has
// no field for carried in the prompt (an extra-arguments block); a video is
// a job on the child, submitted, polled every half second and cancelled
// through its poll URL. The server keeps nothing of its own: the child, its
// port and the loaded model's options live in the base.

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/wrapped_server.h"

namespace nimbo::backends {

class SdCppServer : public WrappedServer, public IImageServer, public IVideoServer, public IUpscaleServer {
public:
    SdCppServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);

    // Installs the build, checks the model file, builds the command line and
    // starts sd-server, ready once "/" answers (600 s). Throws on failure.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;

    // The child's reply, or the forward layer's error body; malformed members
    // raise the JSON library's errors, and an image or mask that is not base64
    // (white space in it is skipped) an InvalidRequestException.
    nlohmann::json image_generations(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::json image_edits(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::json image_variations(const nlohmann::json& request, const CallRecord& call) override;

    // The finished job's "result", the child's reply, or an error body; a
    // raised flag of the record cancels the child's job (or stops the child when it
    // cannot be told) and answers the 499 cancellation.
    nlohmann::json video_generations(const nlohmann::json& request, const CallRecord& call) override;

    // sd-cli's ESRGAN upscale of the image on private temporary files; the
    // factor is not used. Empty on failure.
    std::string upscale(const std::string& image_base64, const std::string& model_path, double factor,
                        const CallRecord& call) override;

protected:
    // "<Operation> not supported by sd-cpp (image generation model)".
    nlohmann::json text_refusal(const std::string& operation) const override;

private:
    void cancel_video_job(const std::string& poll_url);
};

// The flags "sdcpp_args" may not carry; "--backend" too while a device is selected.
std::set<std::string> sd_cpp_reserved_flags(bool device_selected);

struct SdCppCommandInputs {
    int port = 0;
    std::string main;
    std::string text_encoder{};
    std::string t5xxl{};
    std::string vae{};
    bool verbose = false;
    std::string key{};     // the backend key ("vulkan" adds its workaround flags)
    std::string custom{};  // "sdcpp_args"
    bool device_selected = false;
};

// "--listen-port" and the port, the model arguments of the single-file or the
// split layout, "-v", the Vulkan workaround flags the custom ones lack, then
// the custom tokens. Throws invalid_argument "Invalid custom sd-server
// arguments:\n" + the reserved-flag message.
std::vector<std::string> sd_cpp_command_args(const SdCppCommandInputs& in);

// The extra-arguments document of an image request (null when nothing
// applies) from the request and the model's set options; a guidance scale or
// flow shift beyond the 32-bit float range is an InvalidRequestException.
nlohmann::json sd_cpp_extra_args(const nlohmann::json& request, const models::RecipeOptions& options,
                                 bool include_flow_shift);
// "WxH" from "size", the request's integer "width" and "height" (each from 1
// to utils::kLongestImageSide, else an InvalidRequestException), or the set
// options; empty when none applies.
std::string sd_cpp_image_size(const nlohmann::json& request, const models::RecipeOptions& options);
// The video job body of a request; a width or height outside 1 to
// utils::kLongestImageSide is an InvalidRequestException.
nlohmann::json sd_cpp_video_body(const nlohmann::json& request, const models::RecipeOptions& options);

}  // namespace nimbo::backends
