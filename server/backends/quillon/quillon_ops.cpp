/*
 * Answers the catalog's and installer's questions about Quillon models. The model operations start
 * from the "main" checkpoint and go to the bundle store, where an empty directory path means that
 * no complete bundle is there. Limits come from the bundle's card, using the preset that info.json
 * names for the detected device. A malformed repository id shows up as an exception from the
 * store, which the query methods turn into an empty path, false or a message.
 */
#include "server/backends/quillon/quillon_ops.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/quillon/quillon_device.h"
#include "server/backends/quillon/quillon_store.h"
#include "server/models/artifacts/artifact_sources.h"
#include "server/models/artifacts/registry_repository.h"
#include "server/recipes/artifact_services.h"
#include "server/system_info/backend_policy.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends::quillon {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTag = "Quillon";

int64_t positive_integer(const json& execution, const char* name) {
    const auto it = execution.find(name);
    if (it == execution.end() || !it->is_number_integer()) return 0;
    // The JSON library keeps integers above INT64_MAX as unsigned, and casting one to int64_t
    // would make it negative. Such a value therefore counts as not given, like a missing,
    // fractional or negative one.
    if (it->is_number_unsigned()) {
        const uint64_t n = it->get<uint64_t>();
        return n > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(n);
    }
    return std::max<int64_t>(it->get<int64_t>(), 0);
}

}  // namespace

QuillonPresetLimits quillon_execution_limits(const json& preset) {
    if (!preset.is_object()) return {};
    const auto execution = preset.find("execution");
    if (execution == preset.end() || !execution->is_object()) return {};
    return {positive_integer(*execution, "context_capacity"), positive_integer(*execution, "max_tokens")};
}

QuillonPresetLimits quillon_preset_limits(const json& card, const std::string& name) {
    if (!card.is_object()) return {};
    const auto presets = card.find("presets");
    if (presets == card.end() || !presets->is_object()) return {};
    if (!name.empty()) {
        const auto preset = presets->find(name);
        // A named preset that the card lacks gives zeros and does not fall back to another preset,
        // so limits of the wrong preset are not reported.
        return preset == presets->end() ? QuillonPresetLimits{} : quillon_execution_limits(*preset);
    }
    // Without a name the choice is clear only for a single preset; a card with none or with two
    // and more gives zeros.
    return presets->size() == 1 ? quillon_execution_limits(presets->begin().value()) : QuillonPresetLimits{};
}

void QuillonOps::refresh_model_info(ModelInfo& model, const BackendOpsContext&) const {
    const std::string checkpoint = model.checkpoint("main");
    try {
        const fs::path dir = quillon_bundle_dir(checkpoint);
        std::error_code ec;
        // A bundle that is not there yet is an ordinary state, so it ends the refresh without a
        // warning. The error_code overload keeps a failed file check on the same path.
        if (dir.empty() || !fs::is_regular_file(dir / "model.json", ec)) return;
        const json card = read_quillon_json(dir / "model.json");
        const std::string key = detect_quillon_device();
        const QuillonQuickStart quick = quillon_quick_start(read_quillon_json(dir / "info.json"), key);
        const QuillonPresetLimits limits = quillon_preset_limits(card, quick.preset);
        // Zero means not given, so each limit is replaced on its own: a card with only
        // "max_tokens" changes the output limit and keeps the context window already in the model.
        if (limits.context_capacity > 0) model.max_context_window = limits.context_capacity;
        if (limits.max_tokens > 0) model.max_output_tokens = limits.max_tokens;
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "Cannot read the card for " << checkpoint << ": " << e.what();
    }
}

std::string QuillonOps::resolve_checkpoint_path(const ModelInfo&, const CheckpointPathRequest& request) const {
    try {
        return utils::path_to_utf8(quillon_bundle_dir(request.checkpoint));
    } catch (const std::invalid_argument&) {
        // Only a malformed repository id becomes an empty path; other exceptions, such as file
        // system errors, reach the caller.
        return {};
    }
}

std::string QuillonOps::validate_checkpoint(const std::string& checkpoint) const {
    // This test comes first so that "org/name:x" gets the message about variants and not the
    // general one about repository ids. An empty result means that the checkpoint is valid.
    if (checkpoint.find(':') != std::string::npos)
        return "Quillon checkpoints name a whole bundle repository (org/name), without a variant";
    try {
        require_org_name_repo_id(checkpoint);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return {};
}

bool QuillonOps::is_model_downloaded(const ModelInfo& model, const BackendOpsContext&) const {
    try {
        return !quillon_bundle_dir(model.checkpoint("main")).empty();
    } catch (const std::invalid_argument&) {
        return false;
    }
}

void QuillonOps::download_model(const ModelInfo& model, bool do_not_upgrade, const DownloadProgressCallback& progress,
                                const BackendOpsContext& context) const {
    // Checked before the fetch service is looked up, so a complete bundle needs no service when
    // upgrades are off. With upgrades allowed, the download runs even for a complete bundle.
    if (do_not_upgrade && is_model_downloaded(model, context)) return;
    const std::string checkpoint = model.checkpoint("main");
    const models::ArtifactSourceBinder* binder =
        context.fetch_service ? context.fetch_service->source_binder() : nullptr;
    if (binder == nullptr)
        throw std::runtime_error("No fetch service while resolving the download source for: " + checkpoint);
    std::string registry = context.fetch_service->registry_token_for(model);
    // The service's answer for this model has priority; the model's own registry token is used
    // only when that answer is empty.
    if (registry.empty()) registry = models::model_registry_token(model);
    const models::ArtifactRef ref = quillon_bundle_ref(checkpoint, registry);
    QuillonBundleDownload(binder->repository_for(ref, {}), progress, context.cancel, "").run();
}

void QuillonOps::delete_model(const ModelInfo& model) const { remove_quillon_bundle(model.checkpoint("main")); }

const BackendOps& quillon_backend_ops() {
    // Built on first use and shared by all callers; the returned reference stays valid until
    // static objects are destroyed at exit.
    static const QuillonOps ops;
    return ops;
}

const BackendInstallParams& quillon_install_params() {
    static const BackendInstallParams params = release_install_params("quillon", quillon_release_asset);
    return params;
}

ReleaseAsset quillon_release_asset(const std::string& backend, const std::string& version, const std::string&) {
    if (backend != "zunk") throw std::runtime_error("Quillon has no '" + backend + "' backend");
    // Release tags may carry a leading "v" but the wheel's name does not: "v1.2.0" and "1.2.0"
    // both give "zunk_quillon-1.2.0-py3-none-linux_x86_64.whl". The folder to extract uses the
    // same stripped version, as wheels name their data folder after it.
    const std::string v = version.starts_with("v") ? version.substr(1) : version;
    // The wheel of this platform: Python tag py3, no ABI, Linux x86-64.
    return {.repository = "Tessar/zunk-system",
            .asset_name = "zunk_quillon-" + v + "-py3-none-linux_x86_64.whl",
            .extract = "zunk_quillon-" + v + ".data/scripts"};
}

}  // namespace nimbo::backends::quillon
