#include "server/backends/container_process.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "server/utils/crypto/random_text.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/container_manager.h"
#include "server/utils/process/process_manager.h"

namespace nimbo {

namespace {

namespace fs = std::filesystem;
namespace pm = utils::ProcessManager;

constexpr const char* kTag = "ServerProcess";

// A hub file is a link into its repository's blob folder: the container gets
// the whole repository folder, so the links it is given resolve inside it.
std::string mount_source(const std::string& path, const std::string& hub_cache_dir) {
    const fs::path file = utils::utf8_to_path(path).lexically_normal();
    if (hub_cache_dir.empty()) return utils::path_to_utf8(file);
    const fs::path hub = utils::utf8_to_path(hub_cache_dir).lexically_normal();
    const fs::path relative = file.lexically_relative(hub);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return utils::path_to_utf8(file);
    return utils::path_to_utf8(hub / *relative.begin());
}

void check_mountable(const std::string& path) {
    if (!utils::is_absolute_path(path))
        throw std::runtime_error("The file '" + path + "' cannot be given to a container: its path is not absolute");
    const bool unnameable = std::any_of(
        path.begin(), path.end(), [](char c) { return c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (unnameable)
        throw std::runtime_error("The file '" + path +
                                 "' cannot be given to a container: its path holds a comma or a control character");
}

}  // namespace

std::vector<std::string> container_run_arguments(const ContainerRunPlan& plan, const BackendLaunchSpec& spec) {
    const std::string port = std::to_string(spec.port);
    std::vector<std::string> args = {"run", "--rm", "--name", plan.container_name, "--publish",
                                     // The engine listens on every interface of its own network; the host
                                     // publishes it on loopback only.
                                     "127.0.0.1:" + port + ":" + port};
    for (const std::string& device : plan.spec.devices) args.insert(args.end(), {"--device", device});
    for (const std::string& capability : plan.spec.capabilities) args.insert(args.end(), {"--cap-add", capability});
    for (const auto& [name, value] : spec.env) args.insert(args.end(), {"--env", name});
    std::vector<std::string> mounted;
    for (const std::string& path : spec.extra_paths) {
        if (path.empty()) continue;  // an absent role
        const std::string source = mount_source(path, plan.hub_cache_dir);
        check_mountable(source);
        if (std::find(mounted.begin(), mounted.end(), source) != mounted.end()) continue;
        mounted.push_back(source);
        args.insert(args.end(), {"--mount", "type=bind,source=" + source + ",target=" + source + ",readonly"});
    }
    args.push_back(plan.image_reference);
    if (!spec.executable.empty()) args.push_back(spec.executable);
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    return args;
}

ContainerProcess::ContainerProcess(ChildOutput output, std::string recipe, std::string backend, std::string model_name,
                                   backends::ContainerSpec container_spec, std::string image_reference)
    : ServerProcess(output),
      recipe_(std::move(recipe)),
      backend_(std::move(backend)),
      model_name_(std::move(model_name)),
      container_spec_(std::move(container_spec)),
      image_reference_(std::move(image_reference)) {}

ContainerProcess::~ContainerProcess() { stop_container(); }

std::string ContainerProcess::start(const BackendLaunchSpec& spec) {
    for (const std::string& device : container_spec_.devices) {
        if (!utils::path_exists(utils::utf8_to_path(device)))
            LOG_WARNING(kTag) << recipe_ << ":" << backend_ << " asks for the device " << device
                              << ", which this machine does not have";
    }
    const ContainerRunPlan plan{
        .container_name = "nimbari-" + recipe_ + "-" + std::to_string(spec.port) + "-" + utils::random_hex(4),
        .image_reference = image_reference_,
        .spec = container_spec_,
        .hub_cache_dir = utils::get_hf_cache_dir()};
    const std::vector<std::string> command =
        utils::ContainerManager::instance().runtime_argv(container_run_arguments(plan, spec));
    argv = command;
    const std::vector<std::string> rest(command.begin() + 1, command.end());
    handle = pm::start_process(command.front(), rest,
                               {.show_output = output.keep, .filter_output = output.capture, .env = spec.env});
    if (!handle.handle) throw std::runtime_error("Failed to start " + command.front());
    container_name_ = plan.container_name;
    LOG_INFO(kTag) << "Started container " << container_name_ << " of " << image_reference_ << " (client PID "
                   << handle.pid << ")";
    return "127.0.0.1";
}

void ContainerProcess::stop() {
    stop_container();
    ServerProcess::stop();
}

void ContainerProcess::stop_container() {
    if (container_name_.empty()) return;
    const bool client_running = is_running();
    utils::ContainerManager::instance().stop(container_name_);
    container_name_.clear();
    if (client_running && utils::ProcessManager::wait_for_exit(handle, 5) != -1) {
        utils::ProcessManager::reap(handle);
        handle = {};
    }
}

}  // namespace nimbo
