// The child's command line, its quantisation probe and the start-up shim's text.

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "server/backends/vllm/vllm_server.h"
#include "server/config/runtime_config.h"
#include "server/model_registry/hub_endpoints.h"
#include "server/model_registry/registry_clients.h"
#include "server/model_registry/registry_descriptors.h"
#include "server/utils/http/http_client.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTag = "vLLM";
constexpr uint64_t kMiB = 1048576;

// Two fixed decimals match the whole percents that gpu_memory_utilization_for returns: 0.57 gives
// "0.57" and 0.5 gives "0.50".
std::string fraction_text(double fraction) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << fraction;
    return text.str();
}

// A file that cannot be opened yields an empty text, which parse_quant_method answers with "".
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first quant method of a config.json in one of the repository's cached snapshots.
std::string cached_quant_method(const fs::path& snapshots) {
    // The error_code overloads let a missing snapshots directory end in "" rather than an
    // exception, so a model that was never cached is an ordinary case.
    std::error_code ec;
    if (!fs::is_directory(snapshots, ec)) return "";
    // Directory order is unspecified. If snapshots disagree, whichever comes first with a method
    // decides.
    for (const fs::directory_entry& entry : fs::directory_iterator(snapshots, ec)) {
        const fs::path config = entry.path() / "config.json";
        if (!entry.is_directory(ec) || !utils::path_exists(config)) continue;
        if (std::string method = parse_quant_method(read_whole(config)); !method.empty()) return method;
    }
    return "";
}

// The hub's address: a mirror named in the environment wins over the registry's own.
std::string hub_endpoint(const models::RegistryDescriptor& descriptor) {
    if (descriptor.token == models::hugging_face_registry().token) return models::hf_endpoint();
    // This may be empty, and detect_quant_method then stops before it looks in the cache or on the
    // network.
    return descriptor.endpoint_default;
}

std::string fetched_quant_method(const std::string& repo_id, const models::RegistryDescriptor& descriptor,
                                 const std::string& endpoint) {
    // For the repository "org/model" and the revision "main" the path is
    // /org/model/resolve/main/config.json.
    const std::string url = endpoint + "/" + repo_id + "/resolve/" + descriptor.default_revision + "/config.json";
    try {
        const utils::HttpResponse answer = utils::HttpClient::get(
            url, {.max_body_bytes = models::kMaxHubAnswerBytes, .budget = &models::hub_answer_budget()});
        if (answer.status_code == 200) return parse_quant_method(answer.body);
        LOG_DEBUG(kTag) << "Could not fetch config.json for " << repo_id << " (http " << answer.status_code
                        << "); skipping quant detection";
    } catch (const std::exception& e) {
        // The probe is optional: the engine reads the model's own config.json whatever happens here.
        LOG_DEBUG(kTag) << "Could not fetch config.json for " << repo_id << " (" << e.what()
                        << "); skipping quant detection";
    }
    return "";
}

void add_awq_rows(const VllmCommandInputs& in, std::vector<std::string>& args) {
    const vllm::ResolvedVllmConfig& resolved = in.resolved;
    // The rows are added only when AWQ was detected and the target policy asks for the handling.
    // Any other method is logged and left to the engine.
    if (in.quantization != "awq" || !in.policy.awq_overrides) {
        if (!in.quantization.empty())
            LOG_DEBUG(kTag) << "Detected quantization '" << in.quantization << "'; letting vLLM auto-select kernel";
        return;
    }
    if (resolved.has_quantization) {
        LOG_DEBUG(kTag) << "Detected AWQ; using resolved --quantization " << resolved.quantization;
    } else {
        LOG_DEBUG(kTag) << "Detected AWQ; forcing --quantization awq";
        args.insert(args.end(), {"--quantization", "awq"});
    }
    // The dtype is forced only while AWQ stays in effect and no dtype was resolved. Nothing
    // resolved adds both pairs; a resolved "awq" adds only the dtype; another resolved
    // quantization adds neither.
    if ((!resolved.has_quantization || resolved.quantization == "awq") && !resolved.has_dtype) {
        LOG_DEBUG(kTag) << "Forcing --dtype float16 for AWQ";
        args.insert(args.end(), {"--dtype", "float16"});
    }
}

void add_memory_rows(const VllmCommandInputs& in, std::vector<std::string>& args) {
    // The policy sets this only when the arguments give no memory budget of their own, so these
    // rows do not compete with a user's choice.
    if (!in.policy.default_kv_cache_budget) return;
    args.insert(args.end(), {"--kv-cache-memory-bytes", "4G"});
    // The fixed budget is already in the list at this point, so unknown memory figures cost only
    // the utilization fraction.
    if (!in.vram) return;
    // The pair must hold the free bytes first. Swapped, a partly used GPU would show more free
    // than total memory, and the fraction would be refused with -1.
    const auto [free_bytes, total_bytes] = *in.vram;
    const double fraction = vllm::gpu_memory_utilization_for(free_bytes, total_bytes);
    if (fraction <= 0) return;
    LOG_DEBUG(kTag) << "Scaling --gpu-memory-utilization to " << fraction_text(fraction) << "; " << in.gpu_family
                    << " has " << free_bytes / kMiB << " MiB of " << total_bytes / kMiB << " MiB free";
    args.insert(args.end(), {"--gpu-memory-utilization", fraction_text(fraction)});
}

}  // namespace

std::vector<std::string> vllm_command_args(const VllmCommandInputs& in) {
    // Besides these four pairs, "--max-model-len" and "--enable-prefix-caching" are also written
    // on every call. Together they are the six flags in vllm_managed_flags, so a flag added here
    // unconditionally needs an entry there too. The child listens on loopback only.
    std::vector<std::string> args = {
        "--model",   in.model_target,       "--port",     std::to_string(in.port), "--host",
        "127.0.0.1", "--served-model-name", in.model_name};
    if (in.policy.enforce_eager) args.emplace_back("--enforce-eager");
    args.insert(args.end(), {"--max-model-len", std::to_string(in.max_model_len)});
    add_awq_rows(in, args);
    args.emplace_back("--enable-prefix-caching");
    add_memory_rows(in, args);
    if (!in.resolved.speculative_config.empty()) {
        LOG_DEBUG(kTag) << "Enabling speculative decoding: " << in.resolved.speculative_config;
        // The configuration is added as a single token, so spaces or quotes inside it do not split
        // it.
        args.insert(args.end(), {"--speculative-config", in.resolved.speculative_config});
    }
    if (!in.resolved.args.empty()) {
        LOG_DEBUG(kTag) << "Adding model/user arguments from vLLM resolver";
        // The resolved arguments come last, after the rows derived here, and keep their own order.
        args.insert(args.end(), in.resolved.args.begin(), in.resolved.args.end());
    }
    return args;
}

std::string parse_quant_method(const std::string& text) {
    // The depth is checked before parsing, so text nested beyond the limit never reaches the
    // parser.
    if (!utils::json_nesting_within(text, utils::kMaxJsonNesting)) return "";
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and ends in "" below. {"quantization_config": {"quant_method": "awq"}} gives "awq".
    const json document = json::parse(text, nullptr, false);
    if (!document.is_object()) return "";
    const auto config = document.find("quantization_config");
    if (config == document.end() || !config->is_object()) return "";
    const auto method = config->find("quant_method");
    // The type is tested first because get<std::string> throws on a value of another type.
    return method != config->end() && method->is_string() ? method->get<std::string>() : "";
}

std::string detect_quant_method(const std::string& repo_id, const std::string& snapshot_dir,
                                const std::string& registry_token, const std::string& models_cache_dir) {
    // Sources are tried from nearest to farthest: the given snapshot, the cached snapshots, then
    // the hub. The first non-empty method wins, and "" means none was found. The snapshot comes
    // before the registry lookup, so it can answer even for an unknown registry token.
    if (!snapshot_dir.empty()) {
        const fs::path config = utils::utf8_to_path(snapshot_dir) / "config.json";
        if (utils::path_exists(config))
            if (std::string method = parse_quant_method(read_whole(config)); !method.empty()) return method;
    }
    const models::RegistryDescriptor* descriptor = models::find_registry_descriptor(registry_token);
    if (descriptor == nullptr) return "";
    const std::string endpoint = hub_endpoint(*descriptor);
    if (endpoint.empty()) return "";
    if (!models_cache_dir.empty()) {
        const std::string repo_dir = models::repo_cache_dir_name(repo_id, models::RegistryId{registry_token});
        const fs::path snapshots = utils::utf8_to_path(models_cache_dir) / repo_dir / "snapshots";
        if (std::string method = cached_quant_method(snapshots); !method.empty()) return method;
    }
    // Tested only after the local sources, so an offline run can still use a cached config.json.
    // Without a RuntimeConfig instance the fetch goes ahead.
    if (const RuntimeConfig* config = RuntimeConfig::instance(); config != nullptr && config->offline()) return "";
    return fetched_quant_method(repo_id, *descriptor, endpoint);
}

std::string vllm_shim_pythonpath(const std::string& dir) {
    const std::string inherited = utils::get_env("PYTHONPATH");
    // The given directory comes first, so Python searches it before the inherited entries. With
    // nothing inherited no colon is added, as that would leave an empty entry in the list.
    return inherited.empty() ? dir : dir + ":" + inherited;
}

std::string vllm_tessar_shim_text() {
    // The Python text replaces import_pynvml with a function that raises ModuleNotFoundError, so
    // code calling it through that module finds NVML absent. It has to run early: a name already
    // imported directly from the module keeps the old function. If the module cannot be imported,
    // the script prints a warning to stderr and start-up continues.
    return "# Generated by Nimbari for the vLLM Tessar backend.\n"
           "import sys\n"
           "\n"
           "try:\n"
           "    import vllm.utils.import_utils as _nimbari_import_utils\n"
           "\n"
           "    def _disabled_import_pynvml():\n"
           "        raise ModuleNotFoundError(\"vLLM NVML probe disabled by Nimbari for the Tessar backend\")\n"
           "\n"
           "    _nimbari_import_utils.import_pynvml = _disabled_import_pynvml\n"
           "except (ImportError, AttributeError) as _nimbari_error:\n"
           "    print(\"Nimbari warning: unable to disable vLLM NVML probe: \" + str(_nimbari_error), "
           "file=sys.stderr)\n";
}

}  // namespace nimbo::backends
