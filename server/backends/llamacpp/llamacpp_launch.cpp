/*
 * Works out what a llama.cpp child needs besides its command line: environment overrides, the
 * alias it reports, and the list of model files a container has to see. llamacpp_environment picks
 * the tessar or the CUDA helper by the exact variant text, so the channel must have been applied
 * before; a plain "tessar" would match neither. The overrides are returned as a list, and the
 * server's own environment is only read.
 */
#include "server/backends/llamacpp/llamacpp_launch.h"

#include <filesystem>

#include "server/backends/install/device_selection.h"
#include "server/backends/install/runtime_paths.h"
#include "server/models/catalog/scan_catalog.h"
#include "server/system_info/gpu_family.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::backends::llamacpp {

namespace {

// The folders in front of the server's own value of the path list, when that is set.
std::string prepended_path(const char* variable, const std::string& folders) {
    // With "/opt/lib" in front of "/usr/bin" the result is "/opt/lib:/usr/bin". The colon is left
    // out when nothing is inherited, because an empty entry in such a list stands for the current
    // directory.
    const std::string inherited = utils::get_env(variable);
    return inherited.empty() ? folders : folders + ":" + inherited;
}

void add_tessar_env(EnvOverrides& env, const LaunchEnvInputs& in) {
    const std::string family = get_corvane_gpu_family();
    if (in.variant == "tessar-stable" && !family.empty()) {
        // The runtime's libraries are found through the library path here, so
        // nothing is copied next to the executable.
        const std::string lib = join_absolute_paths(get_basaltyn_lib_paths(family));
        if (!lib.empty()) {
            env.emplace_back("PATH", prepended_path("PATH", lib));
            env.emplace_back("LD_LIBRARY_PATH", prepended_path("LD_LIBRARY_PATH", lib));
        }
    }
    // This depends on the GPU family alone, so it applies to both channels, while the library path
    // above is for "tessar-stable" only.
    if (family == "kv501" || family == "kv502") {
        env.emplace_back("OCL_SET_SVM_SIZE", "262144");
        LOG_DEBUG("LlamaCpp") << "Setting OCL_SET_SVM_SIZE=262144 for kv501/kv502 (enables loading larger models)";
    }
}

void add_cuda_env(EnvOverrides& env, const LaunchEnvInputs& in) {
    const std::string dir = utils::path_to_utf8(utils::utf8_to_path(in.executable).parent_path());
    env.emplace_back("PATH", prepended_path("PATH", dir));
    LOG_DEBUG("LlamaCpp") << "Prepending CUDA exe dir to PATH: " << dir;
    // An explicit selection is tested before the inherited variable, and either one sets keep,
    // which tells apply_cuda_env_vars that the devices are already chosen.
    const std::string existing = utils::get_env("LLAMA_ARG_DEVICE");
    bool keep = false;
    if (!in.device.empty()) {
        LOG_INFO("LlamaCpp") << "Using explicit llama.cpp CUDA device selection: " << in.device;
        keep = true;
    } else if (!existing.empty()) {
        LOG_INFO("LlamaCpp") << "Respecting existing LLAMA_ARG_DEVICE=" << existing;
        keep = true;
    }
    apply_cuda_env_vars(env, "LlamaCpp", keep);
}

}  // namespace

// Commas are replaced before trimming, so " a,b " becomes "a_b", and a name of only blanks becomes
// empty, in which case llamacpp_environment sets no alias.
std::string child_model_alias(const std::string& model_name) {
    std::string alias = model_name;
    for (char& c : alias) {
        if (c == ',') c = '_';
    }
    return utils::trim(alias, " \t\r\n\v\f");
}

bool is_tessar_variant(const std::string& variant) { return variant == "tessar-stable" || variant == "tessar-nightly"; }

bool is_cuda_variant(const std::string& variant) { return variant == "cuda"; }

EnvOverrides llamacpp_environment(const LaunchEnvInputs& in) {
    EnvOverrides env;
    if (is_tessar_variant(in.variant)) {
        add_tessar_env(env, in);
    } else if (is_cuda_variant(in.variant)) {
        add_cuda_env(env, in);
    }
    if (const std::string alias = child_model_alias(in.model_name); !alias.empty())
        env.emplace_back("LLAMA_ARG_ALIAS", alias);
    return env;
}

std::vector<std::string> container_model_files(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        for (std::string& shard : models::gguf_shard_paths(path)) files.push_back(std::move(shard));
    }
    return files;
}

}  // namespace nimbo::backends::llamacpp
