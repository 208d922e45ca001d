#include "server/backends/backend_registry.h"

#include "server/backends/wrapped_server.h"

namespace nimbo::backends {

// Each backend's description, defined in its own folder.
const BackendDescription& llamacpp_description();
const BackendDescription& llamacpp_zunk_description();
const BackendDescription& quillon_description();
const BackendDescription& whispercpp_description();
const BackendDescription& moonshine_description();
const BackendDescription& kokoro_description();
const BackendDescription& sd_cpp_description();
const BackendDescription& rvb_description();
const BackendDescription& talvorai_llm_description();
const BackendDescription& vllm_description();
const BackendDescription& murmelo_description();
const BackendDescription& ds4_description();
const BackendDescription& tessarfpx_description();
const BackendDescription& brassling_description();
const BackendDescription& gufo_description();
const BackendDescription& cloud_description();
const BackendDescription& thinksound_description();
const BackendDescription& acestep_description();
const BackendDescription& onnxruntime_description();
const BackendDescription& trellis_description();
const BackendDescription& openmoss_description();

const std::vector<const BackendDescription*>& backend_registry() {
    // The order is the recipe table's: a recipe's index is its reported "order".
    static const std::vector<const BackendDescription*> all = {
        &llamacpp_description(),    &llamacpp_zunk_description(), &quillon_description(),
        &whispercpp_description(),  &moonshine_description(),     &kokoro_description(),
        &sd_cpp_description(),      &rvb_description(),           &talvorai_llm_description(),
        &vllm_description(),        &murmelo_description(),       &ds4_description(),
        &tessarfpx_description(),   &brassling_description(),     &gufo_description(),
        &cloud_description(),       &thinksound_description(),    &acestep_description(),
        &onnxruntime_description(), &trellis_description(),       &openmoss_description(),
    };
    return all;
}

namespace {

const BackendDescription* find_description(std::string_view recipe) {
    for (const BackendDescription* description : backend_registry()) {
        if (description->recipe().name == recipe) return description;
    }
    return nullptr;
}

std::vector<const RecipeDef*> registered_recipe_rows() {
    std::vector<const RecipeDef*> rows;
    for (const BackendDescription* description : backend_registry()) rows.push_back(&description->recipe());
    return rows;
}

// The recipe table, a floor below, reads its rows from here; installed before the program's entry runs.
const bool kRecipeRowsInstalled = [] {
    set_recipe_rows_source(registered_recipe_rows);
    return true;
}();

}  // namespace

std::unique_ptr<WrappedServer> create_server_for_recipe(std::string_view recipe, const BackendServerArgs& args) {
    const BackendDescription* description = find_description(recipe);
    if (description == nullptr) return nullptr;
    std::unique_ptr<WrappedServer> server = description->factory(args);
    if (server) server->recipe_def = &description->recipe();
    return server;
}

const BackendOps& get_backend_ops(std::string_view recipe) {
    const BackendDescription* description = find_description(recipe);
    return description ? description->ops() : default_backend_ops();
}

const BackendInstallParams* find_install_params(std::string_view recipe) {
    const BackendDescription* description = find_description(recipe);
    return description && description->install_params ? &description->install_params() : nullptr;
}

}  // namespace nimbo::backends
