#pragma once
// The backend of the "tessarfpx" recipe: a llama.cpp fork with low-precision
// weight formats, shipped as a container image for the tessar GPU platform.
// Its server is a LlamaCppServer with its own load: a short fixed command
// line, the custom "tessarfpx_args" after a reserved-flag check, four default
// arguments, and a container child listening on the container's interfaces,
// published on loopback. Requests are the llama-server ones.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/backends/backend_manager.h"
#include "server/backends/llamacpp/llamacpp_server.h"
#include "server/recipes/backend_ops.h"

namespace nimbo::backends {

class TessarFpxServer : public LlamaCppServer {
public:
    using LlamaCppServer::LlamaCppServer;

    // Installs the image, checks the model's files, the options and the
    // image's pin, then starts the container child (tessarfpx_launch_spec),
    // ready once it answers /health within 600 s. Throws "GGUF file not found
    // for checkpoint: ..." without a main file, the JSON library's type errors
    // for options of the wrong type, the pin's refusal (backend_versions.json
    // pins no image for tessarfpx here), all before a port is held;
    // invalid_argument for reserved custom flags, the container engine's
    // refusals and a start that fails.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;
};

// The 26 flags custom arguments may not set, in byte order.
const std::set<std::string>& tessarfpx_reserved_flags();

struct TessarFpxArgs {
    std::string main;
    std::string mmproj{};
    std::string draft{};
    bool mtp = false;  // the model carries the label "mtp"
    int ctx = 0;
    int port = 0;
    std::string custom{};  // "tessarfpx_args"
};

// -m, --ctx-size, --port, --host 0.0.0.0, --jinja, --metrics, the projector
// and draft pairs, then the custom tokens with the defaults they lack.
// Throws invalid_argument "Invalid custom Tessar FPX llama-server
// arguments:\n" + the reserved-flag message.
std::vector<std::string> tessarfpx_args(const TessarFpxArgs& in);

// The container child of `in`: "llama-server" and tessarfpx_args, ready on
// /health, given the main, projector and draft files with their shards.
BackendLaunchSpec tessarfpx_launch_spec(const TessarFpxArgs& in);

const BackendOps& tessarfpx_backend_ops();
const BackendInstallParams& tessarfpx_install_params();

}  // namespace nimbo::backends
