/*
 * Turns a model's files and options into a llama-server command line and runs it in a container
 * child. The load hands launch_child three callbacks that share one TessarFpxArgs: the first fills
 * in files, options and image, the second adds the port and builds the launch spec, the third
 * creates the process. The later callbacks read what the first one stored, so they depend on its
 * having run. The two functions at the end supply the operations and install parameters named in
 * the backend's description.
 */
#include "server/backends/tessarfpx/tessarfpx_server.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "server/backends/backend_registry.h"
#include "server/backends/container_process.h"
#include "server/backends/llamacpp/llamacpp_launch.h"
#include "server/backends/llamacpp/llamacpp_ops.h"
#include "server/recipes/backend_args.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/backend_policy.h"
#include "server/utils/log/log.h"

namespace nimbo::backends {

namespace {

using llamacpp::DefaultArg;

// Used for the executable name, the image and container lookups and the install parameters, so a
// change here reaches all of them.
constexpr const char* kRecipe = "tessarfpx";
constexpr const char* kBackend = "tessar";
constexpr const char* kTag = "TessarFpx";
// A large model's weights load before the child answers its health path.
constexpr int kReadinessSeconds = 600;

}  // namespace

// Covers the flags that tessarfpx_args writes itself and others that would choose a different
// model, draft or projector. Short and long spellings are separate entries, as "-c" beside
// "--ctx-size". The flags "--parallel", "-b", "-ub" and "--spec-type" are left out on purpose of
// the merge below: they are defaults, and custom arguments may replace them.
const std::set<std::string>& tessarfpx_reserved_flags() {
    static const std::set<std::string> flags = {"-c",
                                                "--ctx-size",
                                                "-m",
                                                "--model",
                                                "-mu",
                                                "--model-url",
                                                "-hf",
                                                "-hfr",
                                                "-hff",
                                                "-mr",
                                                "-mf",
                                                "--hf-repo",
                                                "--hf-file",
                                                "-md",
                                                "--model-draft",
                                                "--spec-draft-model",
                                                "-mm",
                                                "--mmproj",
                                                "-mmu",
                                                "--mmproj-url",
                                                "--no-mmproj",
                                                "--host",
                                                "--port",
                                                "--jinja",
                                                "--no-jinja",
                                                "--metrics"};
    return flags;
}

std::vector<std::string> tessarfpx_args(const TessarFpxArgs& in) {
    std::vector<std::string> args = {
        "-m",      in.main,   "--ctx-size", std::to_string(in.ctx), "--port", std::to_string(in.port), "--host",
        "0.0.0.0", "--jinja", "--metrics"};
    if (!in.mmproj.empty()) args.insert(args.end(), {"--mmproj", in.mmproj});
    if (!in.draft.empty()) args.insert(args.end(), {"--model-draft", in.draft});
    // The check runs on the custom text alone, before the defaults are merged in. An empty message
    // means that no reserved flag was found.
    if (!in.custom.empty()) {
        const std::string message = check_reserved_args(in.custom, tessarfpx_reserved_flags());
        if (!message.empty())
            throw std::invalid_argument("Invalid custom Tessar FPX llama-server arguments:\n" + message);
    }
    // Each entry holds the text to add, the flag that identifies it and that flag's other
    // spellings. Custom "-np 4" therefore counts as "--parallel", and "--parallel 1" is not added.
    std::vector<DefaultArg> defaults;
    if (in.mtp) defaults.push_back({"--spec-type draft-mtp", "--spec-type", {}});
    defaults.push_back({"--parallel 1", "--parallel", {"-np"}});
    defaults.push_back({"-b 2048", "-b", {"--batch-size"}});
    defaults.push_back({"-ub 2048", "-ub", {"--ubatch-size"}});
    // The merge works on text, so its result is split again: "--parallel 1" has to become two
    // tokens in the argument list.
    for (std::string& token : split_command_line(llamacpp::merge_default_args(in.custom, defaults, true), false))
        args.push_back(std::move(token));
    return args;
}

BackendLaunchSpec tessarfpx_launch_spec(const TessarFpxArgs& in) {
    // The port goes both into the arguments and into the spec, from the same field, so in.port
    // must be set before this call. A reserved custom flag makes tessarfpx_args throw here, and no
    // spec is returned.
    return {.executable = recipe_executable_name(kRecipe),
            .args = tessarfpx_args(in),
            .port = in.port,
            .health_path = "/health",
            .extra_paths = llamacpp::container_model_files({in.main, in.mmproj, in.draft})};
}

void TessarFpxServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                           bool) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    // The callbacks capture these two locals by reference; they carry the results of the first
    // callback to the other two.
    TessarFpxArgs in{};
    std::string image;
    set_device_flags(DEVICE_GPU);
    launch_child({
        .recipe = tessarfpx_install_params().recipe,
        .variant = kBackend,
        .checkpoint =
            [&] {
                in.main = model.resolved_checkpoint_path("main");
                if (in.main.empty())
                    throw MissingFileException("GGUF file not found for checkpoint: " + model.checkpoint("main"));
                // Either path may be empty. tessarfpx_args then leaves out the matching flag as
                // well as its value.
                in.mmproj = model.resolved_checkpoint_path("mmproj");
                in.draft = model.resolved_checkpoint_path("draft");
                // Read as the JSON library reads an int, but range-checked before narrowing.
                in.ctx = int32_request_value(options.get("ctx_size"), "ctx_size", std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max());
                in.custom = options.get("tessarfpx_args").get<std::string>();
                // The label must equal "mtp" exactly. It only adds a default, so a custom
                // "--spec-type" still decides.
                in.mtp = std::find(model.labels.begin(), model.labels.end(), "mtp") != model.labels.end();
                // An image that is not pinned cannot be started: refused before a port is held.
                image = container_image_reference(kRecipe, kBackend);
                return in.main;
            },
        .spec =
            [&](const std::string&, int port) {
                // The port is known only now and must be stored before the spec is built, which
                // writes it after "--port". The string argument is ignored because in.main already
                // holds the path.
                in.port = port;
                LOG_INFO(kTag) << "Starting llama-server (" << image << ") for " << in.main << " on port " << port;
                return tessarfpx_launch_spec(in);
            },
        .process =
            [&] {
                // Captures the child's output at every log level, but keeps it only at "info",
                // "debug" or "trace".
                const bool shown = log_level_ == "info" || log_level_ == "debug" || log_level_ == "trace";
                // The lookup's result is dereferenced at once, so the recipe needs a container
                // entry under kBackend.
                return std::make_unique<ContainerProcess>(ChildOutput{.keep = shown, .capture = true}, kRecipe,
                                                          kBackend, model_name, *find_container_spec(kRecipe, kBackend),
                                                          image);
            },
        .timeout_seconds = kReadinessSeconds,
    });
    LOG_DEBUG(kTag) << "Model loaded on port " << port();
}

const BackendOps& tessarfpx_backend_ops() {
    // The GGUF operations of the llama.cpp policy; everything else is the base behaviour.
    static const llamacpp::GgufFileOps ops;
    return ops;
}

const BackendInstallParams& tessarfpx_install_params() {
    static const BackendInstallParams params = release_install_params(kRecipe, {});
    return params;
}

}  // namespace nimbo::backends
