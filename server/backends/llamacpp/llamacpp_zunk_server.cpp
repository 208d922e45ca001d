/*
 * Refuses both ways to a running child, the install's asset lookup and the server's `load`, with
 * one shared text. What takes effect is the option hook, which merges a speculative-decoding
 * default into the custom arguments of models labelled "mtp". The operations object and the
 * install parameters are built on first use and then shared by later calls.
 */
#include "server/backends/llamacpp/llamacpp_zunk_server.h"

#include <algorithm>
#include <stdexcept>

#include "server/backends/backend_registry.h"
#include "server/backends/llamacpp/llamacpp_ops.h"
#include "server/system_info/backend_policy.h"

namespace nimbo::backends {

namespace {

constexpr const char* kZunkRefusal = "The Zunk backend is available on Linux x86-64 only";

// The GGUF operations of the llama.cpp policy, no implied rule head, no
// refused registration, and the multi-token-prediction default.
class LlamaCppZunkOps final : public llamacpp::GgufFileOps {
public:
    // Only an explicit boolean false in "merge_args" turns the merge off; a value of another type
    // counts as on. A "zunk_args" that is not a string is taken as empty, so the default is then
    // merged into "".
    void validate_load_options(const ModelInfo& model, models::RecipeOptions& options) const override {
        const nlohmann::json merge = options.get("merge_args");
        if (merge.is_boolean() && !merge.get<bool>()) return;
        if (std::find(model.labels.begin(), model.labels.end(), "mtp") == model.labels.end()) return;
        const nlohmann::json args = options.get("zunk_args");
        options.set("zunk_args", llamacpp::merge_default_args(args.is_string() ? args.get<std::string>() : "",
                                                              {{"--spec-type draft-mtp", "--spec-type", {}}}, true));
    }
};

}  // namespace

void LlamaCppZunkServer::load(const std::string&, const ModelInfo&, const models::RecipeOptions&, bool) {
    throw std::runtime_error(kZunkRefusal);
}

ReleaseAsset llamacpp_zunk_release_asset(const std::string& variant_key, const std::string&, const std::string&) {
    if (variant_key != "zunk")
        throw std::invalid_argument("Unsupported Zunk backend '" + variant_key + "'; expected 'zunk'");
    throw std::runtime_error(kZunkRefusal);
}

const BackendOps& llamacpp_zunk_backend_ops() {
    static const LlamaCppZunkOps ops;
    return ops;
}

const BackendInstallParams& llamacpp_zunk_install_params() {
    static const BackendInstallParams params = release_install_params("llamacpp-zunk", llamacpp_zunk_release_asset);
    return params;
}

}  // namespace nimbo::backends
