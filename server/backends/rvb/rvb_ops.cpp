/*
 * Connects the server's generic model operations to the tool's own store. Listing, download and
 * removal are passed on to the tool helpers, with the "main" checkpoint as the model's identity
 * there. The operations object holds no state, so one shared instance serves all callers. Release
 * assets are described separately, by a function given to the install parameters.
 */
#include "server/backends/rvb/rvb_ops.h"

#include <algorithm>
#include <stdexcept>

#include "server/backends/backend_registry.h"
#include "server/backends/rvb/rvb_models.h"
#include "server/backends/rvb/rvb_pull.h"
#include "server/backends/rvb/rvb_tool.h"
#include "server/recipes/artifact_services.h"
#include "server/system_info/backend_policy.h"

namespace nimbo::backends::rvb {

namespace {

class RvbOps final : public BackendOps {
public:
    // Overwrites the previous window, with 0 when the config gives none.
    void refresh_model_info(ModelInfo& model, const BackendOpsContext&) const override {
        model.max_context_window = read_rvb_max_context_window(model);
    }

    // An rvb model's path is its name in the tool's store.
    std::string resolve_checkpoint_path(const ModelInfo&, const CheckpointPathRequest& request) const override {
        return request.checkpoint;
    }

    std::vector<ModelInfo> list_backend_models(const BackendOpsContext&) const override {
        return rvb_discover_models();
    }

    // Compares the checkpoint, not the catalog name, because the catalog name has its colons
    // replaced and a suffix added. An empty checkpoint is answered before the installed list is
    // requested.
    bool is_model_downloaded(const ModelInfo& model, const BackendOpsContext&) const override {
        const std::string checkpoint = model.checkpoint("main");
        if (checkpoint.empty()) return false;
        const std::vector<std::string> installed = rvb_list_installed();
        return std::find(installed.begin(), installed.end(), checkpoint) != installed.end();
    }

    // The tool fetches the files itself; the context's cancel stops it even
    // while it prints nothing.
    void download_model(const ModelInfo& model, bool do_not_upgrade, const DownloadProgressCallback& progress,
                        const BackendOpsContext& context) const override {
        const std::string checkpoint = model.checkpoint("main");
        // The service is needed to learn which registry the model comes from, so its absence ends
        // the download before the tool is involved.
        if (context.fetch_service == nullptr)
            throw std::runtime_error("No fetch service while resolving the download source for: " + checkpoint);
        const std::string registry = context.fetch_service->registry_token_for(model);
        // Copied so that the stop callback holds its own cancel object and does not refer to the
        // context.
        const utils::HttpRequestCancel cancel = context.cancel;
        rvb_download(checkpoint, do_not_upgrade, progress, registry, [cancel] { return cancel.should_abort(); });
    }

    void delete_model(const ModelInfo& model) const override { rvb_remove(model.checkpoint("main")); }

    bool owns_model_store() const override { return true; }

    // A known version is returned as given; an empty one or "unknown" makes the tool's own version
    // the answer.
    std::string resolve_backend_version(const std::string&, const std::string& version) const override {
        if (!version.empty() && version != "unknown") return version;
        return rvb_version();
    }

    // Ignores both arguments: finding an executable is enough.
    std::pair<bool, std::string> install_state(const std::string&, bool) const override {
        return {!find_rvb_executable().empty(), ""};
    }
};

}  // namespace

const BackendOps& rvb_backend_ops() {
    static const RvbOps ops;
    return ops;
}

// Drops a single leading "v", so "v1.2.0" and "1.2.0" name the same asset. The GPU family has no
// influence.
ReleaseAsset rvb_release_asset(const std::string& backend, const std::string& version, const std::string&) {
    if (backend == "system") return {};
    const std::string bare = version.starts_with("v") ? version.substr(1) : version;
    return {.repository = "Tessar/Riverbolt", .asset_name = "riverbolt_" + bare + "_linux_x86_64.zip"};
}

// Passes the asset function itself, so the asset name is worked out for the version asked for, not
// when these parameters are built.
const BackendInstallParams& rvb_install_params() {
    static const BackendInstallParams params = release_install_params(kRvbRecipe, rvb_release_asset);
    return params;
}

}  // namespace nimbo::backends::rvb
