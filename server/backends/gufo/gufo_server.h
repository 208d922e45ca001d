#pragma once
// The backend of the "gufo" recipe: GGUF models on the Gufo engine
// (`gufo serve llm`), with an optional multimodal projector and a speculative
// draft of one of three kinds. A container child when the recipe has a
// container image for its backend "tessar", else the installed release (or
// the program a bin setting names) on this machine.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/gguf_metadata.h"
#include "server/backends/llamacpp/llamacpp_ops.h"
#include "server/backends/plain_forwarding.h"
#include "server/backends/server_process.h"
#include "server/recipes/backend_install_params.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"

namespace nimbo {
struct BackendServerArgs;
}  // namespace nimbo

namespace nimbo::backends {

// Draft kind to the flag that names the draft file.
const std::map<std::string, std::string>& gufo_draft_flags();
// The 15 flags gufo_args may not hold.
const std::set<std::string>& gufo_reserved_args();

// "dflash2", "dspark" or "mtp" from the draft's and the model's GGUF
// architectures; throws std::invalid_argument for any other draft.
std::string gufo_draft_kind(const GgufMetadata& draft, const GgufMetadata& model);

struct GufoArgsInput {
    std::string model_name;
    std::string model_path;
    std::string projector_path;
    std::string draft_path;
    std::string draft_kind;
    int64_t ctx_size = 0;
    std::string host;
    int port = 0;
    std::string custom_args;
};

// "serve llm --model ... --port P", the projector, the draft and the custom
// arguments; throws std::invalid_argument "Invalid custom gufo arguments:\n..."
// for a reserved flag.
std::vector<std::string> build_gufo_args(const GufoArgsInput& input);

// The launch of one load: container mode when `container` is given (the
// program named as in the image, host 0.0.0.0, every shard of the model, the
// projector and the draft as extra paths), else the native program on
// 127.0.0.1 with no extra paths. Health path "/ready".
BackendLaunchSpec gufo_launch_spec(GufoArgsInput input, const std::string& native_executable,
                                   const ContainerSpec* container);

// The release archive of `version` for `os`; throws "gufo:<backend> has no
// release download for this platform" for a backend other than "tessar" and
// for a system without a native release (only Windows has one).
ReleaseAsset gufo_release_asset_for(const std::string& os, const std::string& backend, const std::string& version);
ReleaseAsset gufo_release_asset(const std::string& backend, const std::string& version,
                                const std::string& gpu_family = "");
// The pin's version when the installed release tag is the one made from the
// pin and no other binary is configured; else the installed version.
std::string gufo_pinned_version_match(const std::string& installed, const std::string& pinned,
                                      const std::string& bin_setting);

class GufoServer : public PlainForwardingServer {
public:
    GufoServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);
    ~GufoServer() override;

    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;
};

// The llama.cpp recipe's GGUF rules, and the installed version read against the pin.
class GufoOps : public llamacpp::GgufFileOps {
public:
    std::string resolve_backend_version(const std::string& backend, const std::string& version) const override;
};

const BackendOps& gufo_backend_ops();
const BackendInstallParams& gufo_install_params();

}  // namespace nimbo::backends
