#pragma once
// The policy of the "quillon" recipe: a Quillon model names its bundle by its
// "main" checkpoint, a whole Hugging Face repository id (org/name, no
// variant), and the bundle store keeps its files; so every question of the
// catalog and the store (limits, location, download state, download,
// deletion) is answered from the store. Also the recipe's release asset: the
// "zunk" backend's quillon-serve comes in a Python wheel.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/recipes/backend_install_params.h"
#include "server/recipes/backend_ops.h"

namespace nimbo::backends::quillon {

struct QuillonPresetLimits {
    int64_t context_capacity = 0;  // 0: not given
    int64_t max_tokens = 0;
};

// The "execution" limits of the card's preset `name`; with an empty name, of
// its only preset. Zeros for anything else. Never throws.
QuillonPresetLimits quillon_preset_limits(const nlohmann::json& card, const std::string& name);
// Positive JSON integers of preset."execution"; zeros otherwise.
QuillonPresetLimits quillon_execution_limits(const nlohmann::json& preset);

class QuillonOps final : public BackendOps {
public:
    // The context window and output limit of the device's quick-start preset;
    // any failure is a warning and leaves the model as it was.
    void refresh_model_info(ModelInfo& model, const BackendOpsContext& context) const override;
    // The complete bundle directory, or empty (also for a checkpoint that is not org/name).
    std::string resolve_checkpoint_path(const ModelInfo& model, const CheckpointPathRequest& request) const override;
    std::string validate_checkpoint(const std::string& checkpoint) const override;
    bool is_model_downloaded(const ModelInfo& model, const BackendOpsContext& context) const override;
    // The bundle download through the context's fetch service (which names the
    // registry and makes the repository); nothing with do_not_upgrade when the
    // bundle is complete.
    void download_model(const ModelInfo& model, bool do_not_upgrade, const DownloadProgressCallback& progress,
                        const BackendOpsContext& context) const override;
    void delete_model(const ModelInfo& model) const override;
    bool owns_model_store() const override { return true; }
};

const BackendOps& quillon_backend_ops();
const BackendInstallParams& quillon_install_params();
// Throws "Quillon has no '<backend>' backend" for any backend but "zunk".
ReleaseAsset quillon_release_asset(const std::string& backend, const std::string& version,
                                   const std::string& gpu_family = "");

}  // namespace nimbo::backends::quillon
