/*
 * Turns a model's recipe options and checkpoint paths into an sd-server command line and starts
 * that program as a child. load settles the backend, gathers the paths in one SdCppCommandInputs
 * and hands launch_child callbacks that share it by reference: one checks the main file, one
 * receives the port and builds the launch spec, one creates the process handle. The spec callback
 * also fills the working directory that the process callback reads, so the spec has to be made
 * first. A missing main file, a reserved custom flag or an unsuitable device is reported by an
 * exception.
 */
#include "server/backends/sd_cpp/sd_cpp_server.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "server/backends/install/device_selection.h"
#include "server/backends/sd_cpp/sd_cpp_backend.h"
#include "server/config/config_validation.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/model_info.h"
#include "server/service_errors.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/nvidia_gpus.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sd_cpp::sd_cpp_backend_key;

constexpr const char* kTag = "SDServer";
constexpr const char* kDescription = "sd-cpp (image generation model)";

// A value that is not a JSON string, such as a number or null, reads as empty, so callers have a
// single "not set" case to test.
std::string string_option(const models::RecipeOptions& options, const std::string& name) {
    const json value = options.get(name);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Empty and "auto" both mean that no device was chosen. Any other text counts as a selection,
// "cpu" included.
bool device_selected(const std::string& device) { return !device.empty() && device != "auto"; }

void check_main_file(const std::string& path, const ModelInfo& model) {
    if (path.empty()) throw MissingFileException("Model file not found for checkpoint: " + model.checkpoint("main"));
    std::error_code ec;
    const fs::file_status status = fs::status(utils::utf8_to_path(path), ec);
    // A missing file is let through here so that the exists test below reports it as a
    // MissingFileException. Other failures, such as a denied permission, keep their system error
    // code.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", path, ec);
    if (fs::is_directory(status)) throw std::runtime_error("Model path is a directory, not a file: " + path);
    if (!fs::exists(status)) throw MissingFileException("Model file does not exist: " + path);
}

// Names the selected GPU to the child: a --backend argument for Vulkan and
// Tessar, the CUDA device variables for CUDA; refuses a device the backend
// cannot select.
void select_device(BackendLaunchSpec& spec, const std::string& executable, const std::string& key,
                   const std::string& device_option, bool selected) {
    if (key == "vulkan" || sd_cpp::is_tessar_backend_key(key)) {
        // Without a selection no argument is added, which leaves the choice of device to the
        // child.
        if (!selected) return;
        const std::string kind = key == "vulkan" ? "vulkan" : "tessar";
        // The probe is given the executable found for this backend, and the configured device is
        // then resolved against the list it returns, so the argument carries a resolved name and
        // not the raw option text.
        const std::vector<ReportedDevice> devices = sd_cpp::probe_sdcpp_devices(key, executable);
        const std::string selector = device_selector_for_backend(device_option, key);
        const std::string name = resolve_selected_gpu(selector, kind, devices);
        spec.args.insert(spec.args.end(), {"--backend", name});
        LOG_INFO(kTag) << "Selecting " << name << " via --backend";
    } else if (key == "cuda") {
        // Unlike the other branches this one does not look at `selected`: it runs for each CUDA
        // launch and passes the option on as it stands, even when that is empty or "auto".
        apply_accelerator_device_env_vars(spec.env, kTag, key, device_option, highest_nvidia_arch());
    } else if (selected && !(key == "metal" && device_option == "metal") && !(key == "cpu" && device_option == "cpu")) {
        // Reached for the remaining keys once a device is selected, except where "metal" or "cpu"
        // merely repeats the key. With key "cpu", the device "cpu" passes and the device "metal"
        // throws.
        throw std::invalid_argument("Device '" + device_option + "' is incompatible with sd.cpp backend '" + key + "'");
    }
}

}  // namespace

SdCppServer::SdCppServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : WrappedServer("sd-server", std::move(log_level), model_manager, backend_manager) {
    // Reads the base's member because the parameter was already moved from in the initialiser.
    LOG_DEBUG(kTag) << "Created with log_level=" << log_level_;
}

json SdCppServer::text_refusal(const std::string& operation) const {
    return text_unsupported_by(operation, kDescription);
}

// The port, the model files and the verbosity are decided by the command builder, so a custom copy
// of these flags would compete with it. Without a selected device nothing here writes "--backend",
// and the custom arguments may carry it.
std::set<std::string> sd_cpp_reserved_flags(bool device_selected) {
    std::set<std::string> flags = {"-m",    "--model", "--diffusion-model", "--llm", "--t5xxl",
                                   "--vae", "-v",      "--listen-port"};
    if (device_selected) flags.insert("--backend");
    return flags;
}

std::vector<std::string> sd_cpp_command_args(const SdCppCommandInputs& in) {
    std::vector<std::string> args = {"--listen-port", std::to_string(in.port)};
    // The split layout needs a VAE and at least one of the two encoders; otherwise the main file
    // is passed with "-m". A T5 file without a VAE, for example, gives "-m", the main file,
    // "--t5xxl" and the T5 file.
    const bool split = (!in.text_encoder.empty() || !in.t5xxl.empty()) && !in.vae.empty();
    if (split) {
        args.insert(args.end(), {"--diffusion-model", in.main});
        if (!in.text_encoder.empty()) args.insert(args.end(), {"--llm", in.text_encoder});
        if (!in.t5xxl.empty()) args.insert(args.end(), {"--t5xxl", in.t5xxl});
        args.insert(args.end(), {"--vae", in.vae});
    } else {
        args.insert(args.end(), {"-m", in.main});
        if (!in.t5xxl.empty()) args.insert(args.end(), {"--t5xxl", in.t5xxl});
    }
    if (in.verbose) args.push_back("-v");
    std::vector<std::string> custom;
    if (!in.custom.empty()) {
        // The check returns its complaint as text, and an empty string means accepted. It runs
        // before the arguments are split, so nothing from a refused string reaches the command
        // line.
        const std::string refusal = check_reserved_args(in.custom, sd_cpp_reserved_flags(in.device_selected));
        if (!refusal.empty()) throw std::invalid_argument("Invalid custom sd-server arguments:\n" + refusal);
        LOG_DEBUG(kTag) << "Adding custom arguments: " << in.custom;
        custom = split_command_line(in.custom, false);
    }
    if (in.key == "vulkan") {
        std::string applied;
        for (const char* flag : {"--vae-tiling", "--diffusion-fa"}) {
            // Only a whole token equal to the flag counts as given. With "--vae-tiling" among the
            // custom arguments, just "--diffusion-fa" is added, and neither flag appears twice
            // through this loop.
            const bool given = std::any_of(custom.begin(), custom.end(),
                                           [&](const std::string& t) { return t.size() >= 2 && t == flag; });
            if (given) continue;
            args.emplace_back(flag);
            if (!applied.empty()) applied += ' ';
            applied += flag;
        }
        if (!applied.empty()) LOG_INFO(kTag) << "Applying Vulkan SD workaround: " << applied;
    }
    args.insert(args.end(), custom.begin(), custom.end());
    return args;
}

void SdCppServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                       bool) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    LOG_DEBUG(kTag) << "Per-model settings: " << options.to_log_string(false);
    std::string backend = string_option(options, "sd-cpp_backend");
    // Without a configured backend the first supported one is used, and "cpu" if the list is
    // empty. The validation below runs after this, so it covers the fallback as well.
    if (backend.empty()) {
        const SupportedBackends supported = get_supported_backends("sd-cpp");
        backend = supported.backends.empty() ? "cpu" : supported.backends.front();
    }
    const std::string custom = string_option(options, "sdcpp_args");
    const std::string device_option = string_option(options, "sd-cpp_device");
    validate_recipe_backend_choice("sdcpp", backend);
    const bool gpu = backend == "tessar" || backend == "vulkan" || backend == "metal" || backend == "cuda";
    set_device_flags(gpu ? DEVICE_GPU : DEVICE_CPU);
    // The port stays 0 in this record until the spec callback sets it, which must happen before
    // sd_cpp_command_args reads it.
    SdCppCommandInputs in{.main = model.resolved_checkpoint_path("main"),
                          .text_encoder = model.resolved_checkpoint_path("text_encoder"),
                          .t5xxl = model.resolved_checkpoint_path("t5xxl"),
                          .vae = model.resolved_checkpoint_path("vae"),
                          .verbose = is_debug_log_level(),
                          .key = sd_cpp_backend_key(backend),
                          .custom = custom,
                          .device_selected = device_selected(device_option)};
    std::string working_dir;
    launch_child({
        .recipe = sd_cpp::sd_cpp_install_params().recipe,
        .variant = backend,
        .checkpoint =
            [&] {
                check_main_file(in.main, model);
                LOG_DEBUG(kTag) << "Using model: " << in.main;
                return in.main;
            },
        .spec =
            [&](const std::string&, int port) {
                const std::string executable = find_backend_executable(sd_cpp::sd_cpp_install_params(), backend);
                LOG_INFO(kTag) << "Starting server on port " << port << " (backend: " << backend << ")";
                in.port = port;
                // The spec runs launch.executable, while the device probe in select_device is
                // given the path found above.
                const sd_cpp::SdCppLaunchEnv launch = sd_cpp::sd_cpp_launch_env(in.key, executable);
                working_dir = launch.working_dir;
                BackendLaunchSpec spec{.executable = launch.executable,
                                       .args = sd_cpp_command_args(in),
                                       .env = launch.env,
                                       .health_path = "/"};
                // Appends to the finished arguments, so "--backend" lands behind the custom
                // tokens. Reserving that flag while a device is selected keeps a second one out.
                select_device(spec, executable, in.key, device_option, in.device_selected);
                return spec;
            },
        .process =
            [&] {
                return std::make_unique<NativeProcess>(ChildOutput{.keep = is_debug_log_level(), .capture = true},
                                                       working_dir);
            },
    });
}

}  // namespace nimbo::backends
