/*
 * Runs a model in the brassling container and checks beforehand whether the host kernel can
 * support it. A load settles the context size, then hands launch_child callbacks that find the
 * checkpoint, build the environment and create the container process. The policy class fills in
 * the context window, repairs the context size option and turns the kernel's node properties into
 * a setup failure. Option handling and launching share one rule for a valid context size, so they
 * agree on the default.
 */
#include "server/backends/brassling/brassling_server.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/container_process.h"
#include "server/backends/plain_forwarding.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/gpu_family.h"
#include "server/utils/http/http_client.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRecipe = "brassling";
constexpr const char* kBackend = "tessar";
constexpr const char* kTag = "Brassling";
constexpr uint64_t kSvmCapability = 0x08000000;
constexpr uint64_t kCwsrBytesPerSimdPair = 479232;
// A lower bound on the wait for readiness, not a fixed value: a default HTTP timeout of 600 still
// gives 1800 seconds, while 3600 gives 3600.
constexpr int kMinReadinessSeconds = 1800;

// Strings, null and floating-point numbers such as 8192.0 are refused, as are zero and negative
// integers.
bool is_positive_integer(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() > 0;
    return value.is_number_integer() && value.get<int64_t>() > 0;
}

uint64_t value_or_zero(const std::map<std::string, uint64_t>& properties, const std::string& name) {
    const auto it = properties.find(name);
    return it == properties.end() ? 0 : it->second;
}

}  // namespace

// Reads whitespace-separated name and number pairs, ignoring line boundaries. It stops at the
// first bad value and keeps what came before, so "a 1 b -2 c 3" yields only a. A repeated name
// keeps its last value.
std::map<std::string, uint64_t> parse_kfd_properties(const std::string& text) {
    std::map<std::string, uint64_t> properties;
    std::istringstream in(text);
    std::string name;
    std::string number;
    while (in >> name >> number) {
        // The digit check comes first because stoull alone would accept "12abc" as 12 and wrap
        // "-1" to a huge number.
        if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            break;
        try {
            properties[name] = std::stoull(number);
        } catch (const std::exception&) {
            break;  // past 64 bits
        }
    }
    return properties;
}

// Returns the first problem found, so a host that fails both checks hears only about the
// capability bit. A missing capability entry reads as 0 and fails too.
std::optional<SetupCheckFailure> brassling_kernel_problem(const std::string& text) {
    const std::map<std::string, uint64_t> properties = parse_kfd_properties(text);
    if ((value_or_zero(properties, "capability") & kSvmCapability) == 0)
        return SetupCheckFailure{"kernel_svm",
                                 "capability & 0x08000000 is 0",
                                 {"Install Linux 6.18.4 or newer, built with CONFIG_HSA_CORVANE_SVM"}};
    // Presence is checked separately from the sum: if absent entries were read as zeros, 0 would
    // equal 0 + 0 and the check would pass.
    const bool complete =
        properties.contains("cwsr_size") && properties.contains("ctl_stack_size") && properties.contains("simd_count");
    // With ctl_stack_size 4096 and simd_count 8, cwsr_size must be 4096 + 4 * 479232 = 1921024
    // exactly. The division is integral, so an odd count rounds down.
    if (complete && properties.at("cwsr_size") ==
                        properties.at("ctl_stack_size") + (properties.at("simd_count") / 2) * kCwsrBytesPerSimdPair)
        return std::nullopt;
    return SetupCheckFailure{"kernel_cwsr",
                             "cwsr_size is not ctl_stack_size + (simd_count / 2) * 479232",
                             {"Install Linux 6.18.4 or newer"}};
}

// An unset, zero, negative or non-integer option falls back to the default window instead of
// failing the load.
int64_t brassling_ctx_size(const models::RecipeOptions& options) {
    const json value = options.get("ctx_size");
    return is_positive_integer(value) ? value.get<int64_t>() : kBrasslingContextWindow;
}

BackendLaunchSpec brassling_launch_spec(const ModelInfo& model, int64_t ctx_size, int port) {
    const std::string main = model.resolved_checkpoint_path("main");
    const std::string table = model.resolved_checkpoint_path("lookup_table");
    const std::string tokenizer_file = model.resolved_checkpoint_path("tokenizer");
    // The container is given the tokenizer's directory, not its file: "/m/tok/tokenizer.json"
    // becomes "/m/tok". An unresolved tokenizer stays an empty string.
    const std::string tokenizer =
        tokenizer_file.empty() ? std::string() : utils::path_to_utf8(utils::utf8_to_path(tokenizer_file).parent_path());
    const std::string vision = model.resolved_checkpoint_path("vision_tower");
    BackendLaunchSpec spec;
    spec.extra_paths = {main, table, tokenizer, vision};
    spec.env = {{"BRASSLING_CHECKPOINT", main}, {"BRASSLING_NGRAM_TABLE", table}, {"BRASSLING_TOKENIZER", tokenizer}};
    // The vision variable is left out altogether for a model without a vision tower, unlike the
    // three above, which are set even when empty.
    if (!vision.empty()) spec.env.emplace_back("BRASSLING_VISION_TOWER", vision);
    spec.env.emplace_back("BRASSLING_API_PORT", std::to_string(port));
    spec.env.emplace_back("BRASSLING_CTX", std::to_string(ctx_size));
    // Must be the same port that BRASSLING_API_PORT passes to the server.
    spec.port = port;
    spec.health_path = "/health";
    return spec;
}

BrasslingServer::BrasslingServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : PlainForwardingServer("brassling", std::move(log_level), model_manager, backend_manager) {}

// Stops the child while this object is still a complete BrasslingServer, before the base class
// parts are destroyed.
BrasslingServer::~BrasslingServer() { stop_process(); }

void BrasslingServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                           bool) {
    const int64_t ctx_size = brassling_ctx_size(options);
    set_device_flags(DEVICE_GPU);
    const bool shown = log_level_ == "info" || is_debug_log_level();
    // The callbacks capture the locals and parameters of load by reference, so they may run only
    // during this call and must not be stored beyond it.
    launch_child({
        .recipe = kRecipe,
        .variant = kBackend,
        .checkpoint =
            [&] {
                // Only the main checkpoint is checked here; an unresolved path and a path to a
                // missing file give the same exception.
                const std::string main = model.resolved_checkpoint_path("main");
                if (main.empty() || !fs::exists(utils::utf8_to_path(main)))  // a file-system error throws
                    throw MissingFileException("brassling: TQS checkpoint not found for model '" + model_name +
                                               "' (checkpoint: " + model.checkpoint("main") + ")");
                return main;
            },
        .spec =
            [&](const std::string&, int port) {
                LOG_INFO(kTag) << "Starting " << model_name << " on port " << port;
                return brassling_launch_spec(model, ctx_size, port);
            },
        .process =
            [&] {
                // Output is captured at every log level, but the keep flag is set only at info or
                // debug level.
                return std::make_unique<ContainerProcess>(ChildOutput{.keep = shown, .capture = true}, kRecipe,
                                                          kBackend, model_name, *find_container_spec(kRecipe, kBackend),
                                                          container_image_reference(kRecipe, kBackend));
            },
        .timeout_seconds = std::max(kMinReadinessSeconds, static_cast<int>(utils::HttpClient::default_timeout.load())),
    });
}

void BrasslingOps::refresh_model_info(ModelInfo& model, const BackendOpsContext&) const {
    model.max_context_window = kBrasslingContextWindow;
}

// Replaces an unusable ctx_size in the options themselves, so later readers see the number that
// brassling_ctx_size would have chosen.
void BrasslingOps::validate_load_options(const ModelInfo&, models::RecipeOptions& options) const {
    if (!is_positive_integer(options.get("ctx_size"))) options.set("ctx_size", kBrasslingContextWindow);
}

std::optional<SetupCheckFailure> BrasslingOps::host_setup_problem(const std::string&) const {
    const std::string properties = kfd_target_node_properties("kv501");
    // With no properties to read there is nothing to judge, so no problem is reported. Passing the
    // empty text on would instead fail the capability check.
    if (properties.empty()) return std::nullopt;
    return brassling_kernel_problem(properties);
}

const BackendOps& brassling_backend_ops() {
    static const BrasslingOps ops;
    return ops;
}

const BackendInstallParams& brassling_install_params() {
    // Only the recipe name is set; the program comes from the container image, so no release asset
    // is named.
    static const BackendInstallParams params{.recipe = kRecipe};
    return params;
}

}  // namespace nimbo::backends
