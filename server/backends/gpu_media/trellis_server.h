#pragma once
// The backend of the "trellis" recipe: one image becomes a textured 3D mesh,
// a GLB file, made by TRELLIS.2's trellis-server child ("--models MODEL
// --host 127.0.0.1 --port P --res 512" and the custom "trellis_args"). The
// image travels as a multipart form to the child's "/generate"; its answer
// goes to the caller unchanged.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/gpu_media/gpu_media_launch.h"
#include "server/utils/http/http_client.h"

namespace nimbo::backends {

class TrellisServer : public GpuMediaServer, public IModel3DServer {
public:
    TrellisServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);

    // Writes the child's GLB, or one error body: the image one with
    // "status_code" 400 (no "image" string, not base64, or not PNG, JPEG, BMP
    // or GIF, or a number beyond 32 bits), or backend_error_json for the
    // child's refusals and transport failures. A "seed" or "resolution" of an
    // unusable JSON type throws the JSON library's type error before anything
    // is sent.
    void model_3d_generations(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord& call) override;

protected:
    // Throws invalid_argument "Invalid custom trellis-server arguments:\n" +
    // the reserved-flag message for custom arguments that set a reserved flag.
    void check_custom_args(const models::RecipeOptions& options) const override;
    std::vector<std::string> child_args(const std::string& model_dir, int port,
                                        const models::RecipeOptions& options) const override;
};

// "-m", "--models", "--host", "--port", "--res".
const std::set<std::string>& trellis_reserved_flags();

// The form for the child: "image" (named "input.<ext>" with the detected
// type), then "seed" and "resolution" as decimal integers (a string
// "resolution" unchanged), "bg_removal" and "uv" when they are strings.
// Nothing when the image is no PNG, JPEG, BMP or GIF; invalid_argument when
// it is not base64 (line breaks and other white space in it are skipped);
// out_of_range "'seed' is out of range" (or 'resolution') for a number beyond
// 32 bits.
std::optional<std::vector<utils::MultipartField>> trellis_form(const nlohmann::json& request);

}  // namespace nimbo::backends
