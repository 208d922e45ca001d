#pragma once
// The backend of the "onnxruntime" recipe: an encoder text classifier
// exported to ONNX, served on the CPU by vantrel-server (this system's own
// child, on ONNX Runtime) from one model directory holding model.onnx,
// tokenizer.json and config.json. Classification requests are posted to the
// child's "/classify" and its answer comes back as it is.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/wrapped_server.h"
#include "server/recipes/backend_install_params.h"
#include "server/recipes/backend_ops.h"

namespace nimbo {
struct BackendServerArgs;
}  // namespace nimbo

namespace nimbo::backends {

// model.onnx, tokenizer.json and config.json all exist in the directory.
bool is_complete_model_dir(const std::string& dir);
// Every complete directory holding a regular model.onnx under root, sorted;
// unreadable folders are skipped and directory links not followed.
std::vector<std::string> find_complete_model_dirs(const std::string& root);
// The child's /health answer names a version 0.4 or later.
bool reports_truncation_support(const nlohmann::json& health);
// Why a child that would not start does not: its own output (joined by " | ",
// at most 400 characters) from running it again for up to 20 s, else its exit
// code and the install directory's files; empty when nothing is known.
std::string describe_child_exit(const std::string& executable, const std::vector<std::string>& args);

ReleaseAsset onnxruntime_release_asset(const std::string& backend, const std::string& version,
                                       const std::string& gpu_family = "");

class OnnxRuntimeServer : public WrappedServer, public IClassificationServer {
public:
    OnnxRuntimeServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);

    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;
    // The child's answer, its error, or the 400 error object for a request
    // without a text (the child is not asked then).
    nlohmann::json classify(const nlohmann::json& request, const CallRecord& call) override;
    // POSTs {"text", and "top_k" and "labels" when the request has them} to "/classify".
    nlohmann::json post_classify(const std::string& text, const nlohmann::json& request, const CallRecord& call);
};

class OnnxRuntimeOps : public BackendOps {
public:
    // The hub snapshot's one model directory (else the snapshot), or the
    // location's (else the location).
    std::string resolve_checkpoint_path(const ModelInfo& model, const CheckpointPathRequest& request) const override;
    // The one complete model directory under the path; empty for none or several.
    std::string resolve_model_file(const std::string& path) const override;
};

const BackendOps& onnxruntime_backend_ops();
const BackendInstallParams& onnxruntime_install_params();

}  // namespace nimbo::backends
