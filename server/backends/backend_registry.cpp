#include "server/backends/backend_registry.h"

#include "server/backends/brassling/brassling_server.h"
#include "server/backends/cloud/cloud_server.h"
#include "server/backends/ds4/ds4_server.h"
#include "server/backends/gpu_media/acestep_server.h"
#include "server/backends/gpu_media/thinksound_server.h"
#include "server/backends/gpu_media/trellis_server.h"
#include "server/backends/gufo/gufo_server.h"
#include "server/backends/llamacpp/llamacpp_install.h"
#include "server/backends/llamacpp/llamacpp_ops.h"
#include "server/backends/llamacpp/llamacpp_server.h"
#include "server/backends/llamacpp/zunk_server.h"
#include "server/backends/murmelo/murmelo_launch.h"
#include "server/backends/murmelo/murmelo_server.h"
#include "server/backends/onnxruntime/onnxruntime_server.h"
#include "server/backends/openmoss/openmoss_server.h"
#include "server/backends/pending_servers.h"
#include "server/backends/quillon/quillon_ops.h"
#include "server/backends/quillon/quillon_server.h"
#include "server/backends/riverbolt/riverbolt_server.h"
#include "server/backends/riverbolt/rvb_ops.h"
#include "server/backends/sdcpp/sdcpp_backend.h"
#include "server/backends/sdcpp/sdcpp_server.h"
#include "server/backends/speech/kokoro_server.h"
#include "server/backends/speech/moonshine_server.h"
#include "server/backends/speech/whisper_ops.h"
#include "server/backends/speech/whisper_server.h"
#include "server/backends/talvorai/talvorai_server.h"
#include "server/backends/tessarfpx/tessarfpx_server.h"
#include "server/backends/vllm/vllm_server.h"
#include "server/recipes/backend_install_params.h"
#include "server/recipes/model_info.h"
#include "server/system_info/backend_locations.h"

namespace nimbo::backends {

namespace {

// The child program a recipe's server is named after.
std::string program_name(std::string_view recipe) {
    const RecipeDef* def = find_recipe_def(recipe);
    if (def == nullptr || def->executable.empty()) return std::string(recipe);
    return host_executable_name(def->executable);
}

template <typename Server>
BackendServerFactory pending_factory(std::string recipe) {
    return [recipe](const BackendServerArgs& args) -> std::unique_ptr<WrappedServer> {
        return std::make_unique<Server>(recipe, program_name(recipe), args.log_level, args.model_manager,
                                        args.backend_manager);
    };
}

BackendServerFactory cloud_factory() {
    return [](const BackendServerArgs& args) -> std::unique_ptr<WrappedServer> {
        const std::string provider = args.model ? args.model->cloud_provider : std::string();
        return std::make_unique<CloudServer>(args.log_level, args.model_manager, args.backend_manager,
                                             args.cloud_providers, provider);
    };
}

// One process-lifetime record per recipe that installs anything.
const BackendInstallParams* install_params_of(const std::string& recipe) {
    static const std::vector<BackendInstallParams> params = [] {
        std::vector<BackendInstallParams> all;
        for (const RecipeDef* def : recipe_defs()) all.push_back({.recipe = def->name});
        return all;
    }();
    if (recipe == "cloud") return nullptr;
    if (recipe == "llamacpp") return &llamacpp::llamacpp_install_params();
    if (recipe == "llamacpp-zunk") return &zunk_install_params();
    if (recipe == "tessarfpx") return &tessarfpx_install_params();
    if (recipe == "sd-cpp") return &sdcpp::sdcpp_install_params();
    if (recipe == "murmelo") return &murmelo::murmelo_install_params();
    if (recipe == "whispercpp") return &whispercpp_install_params();
    if (recipe == "moonshine") return &moonshine_install_params();
    if (recipe == "kokoro") return &kokoro_install_params();
    if (recipe == "vllm") return &vllm_install_params();
    if (recipe == "quillon") return &quillon::quillon_install_params();
    if (recipe == "thinksound") return &thinksound_install_params();
    if (recipe == "acestep") return &acestep_install_params();
    if (recipe == "trellis") return &trellis_install_params();
    if (recipe == "openmoss") return &openmoss_install_params();
    if (recipe == "rvb") return &riverbolt::rvb_install_params();
    if (recipe == "talvorai-llm") return &talvorai_install_params();
    if (recipe == "ds4") return &ds4_install_params();
    if (recipe == "brassling") return &brassling_install_params();
    if (recipe == "gufo") return &gufo_install_params();
    if (recipe == "onnxruntime") return &onnxruntime_install_params();
    for (const BackendInstallParams& entry : params) {
        if (entry.recipe == recipe) return &entry;
    }
    return nullptr;
}

const BackendOps& ops_of(const std::string& recipe) {
    if (recipe == "llamacpp") return llamacpp::llamacpp_backend_ops();
    if (recipe == "llamacpp-zunk") return zunk_backend_ops();
    if (recipe == "tessarfpx") return tessarfpx_backend_ops();
    if (recipe == "cloud") return cloud_backend_ops();
    if (recipe == "sd-cpp") return sdcpp::sdcpp_backend_ops();
    if (recipe == "whispercpp") return whispercpp::whispercpp_backend_ops();
    if (recipe == "kokoro") return kokoro_backend_ops();
    if (recipe == "vllm") return vllm_backend_ops();
    if (recipe == "quillon") return quillon::quillon_backend_ops();
    if (recipe == "thinksound") return thinksound_backend_ops();
    if (recipe == "acestep") return acestep_backend_ops();
    if (recipe == "trellis") return trellis_backend_ops();
    if (recipe == "rvb") return riverbolt::rvb_backend_ops();
    if (recipe == "talvorai-llm") return talvorai_backend_ops();
    if (recipe == "ds4") return ds4_backend_ops();
    if (recipe == "brassling") return brassling_backend_ops();
    if (recipe == "gufo") return gufo_backend_ops();
    if (recipe == "onnxruntime") return onnxruntime_backend_ops();
    return default_backend_ops();
}

BackendServerFactory factory_of(const std::string& recipe) {
    if (recipe == "llamacpp") return make_llamacpp_server;
    if (recipe == "llamacpp-zunk") return make_zunk_server;
    if (recipe == "quillon") return quillon::make_quillon_server;
    if (recipe == "whispercpp") return make_whisper_server;
    if (recipe == "moonshine") return make_moonshine_server;
    if (recipe == "kokoro") return make_kokoro_server;
    if (recipe == "sd-cpp") return make_sdcpp_server;
    if (recipe == "rvb") return make_riverbolt_server;
    if (recipe == "talvorai-llm") return make_talvorai_server;
    if (recipe == "vllm") return make_vllm_server;
    if (recipe == "murmelo") return make_murmelo_server;
    if (recipe == "ds4") return make_ds4_server;
    if (recipe == "tessarfpx") return make_tessarfpx_server;
    if (recipe == "brassling") return make_brassling_server;
    if (recipe == "gufo") return make_gufo_server;
    if (recipe == "cloud") return cloud_factory();
    if (recipe == "thinksound") return make_thinksound_server;
    if (recipe == "acestep") return make_acestep_server;
    if (recipe == "onnxruntime") return make_onnxruntime_server;
    if (recipe == "trellis") return make_trellis_server;
    if (recipe == "openmoss") return make_openmoss_server;
    return {};
}

const BackendRegistryEntry* find_entry(std::string_view recipe) {
    for (const BackendRegistryEntry& entry : backend_registry()) {
        if (entry.recipe->name == recipe) return &entry;
    }
    return nullptr;
}

}  // namespace

const std::vector<BackendRegistryEntry>& backend_registry() {
    static const std::vector<BackendRegistryEntry> entries = [] {
        std::vector<BackendRegistryEntry> built;
        for (const RecipeDef* def : recipe_defs()) {
            built.push_back({.recipe = def,
                             .factory = factory_of(def->name),
                             .install_params = install_params_of(def->name),
                             .ops = &ops_of(def->name)});
        }
        return built;
    }();
    return entries;
}

std::unique_ptr<WrappedServer> create_server_for_recipe(std::string_view recipe, const BackendServerArgs& args) {
    const BackendRegistryEntry* entry = find_entry(recipe);
    if (entry == nullptr || !entry->factory) return nullptr;
    std::unique_ptr<WrappedServer> server = entry->factory(args);
    if (server) server->recipe_def = entry->recipe;
    return server;
}

const BackendOps& get_backend_ops(std::string_view recipe) {
    const BackendRegistryEntry* entry = find_entry(recipe);
    return entry && entry->ops ? *entry->ops : default_backend_ops();
}

const BackendInstallParams* find_install_params(std::string_view recipe) {
    const BackendRegistryEntry* entry = find_entry(recipe);
    return entry ? entry->install_params : nullptr;
}

}  // namespace nimbo::backends
