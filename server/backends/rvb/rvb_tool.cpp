/*
 * Finds the rvb executable, runs its short commands and turns their output into versions, model
 * names and a verdict on the NPU. Most queries go through run_rvb, which folds failures to run
 * into exit code -1 and bounds the output kept; the parsers then accept JSON and fall back to
 * plain text or the exit code. Removal starts its own process and polls it. The version cache is
 * shared between threads and guarded by its mutex.
 */
#include "server/backends/rvb/rvb_tool.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/config/runtime_config.h"
#include "server/recipes/backend_install_params.h"
#include "server/system_info/backend_locations.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"
#include "server/utils/text/text.h"

namespace nimbo::backends::rvb {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kToolTimeoutSeconds = 30;
// 4 MiB, or 4194304 bytes, counted over the kept lines and their newlines.
constexpr size_t kMaxToolOutputBytes = 4u << 20;

// With exceptions turned off, bad input gives a discarded value for which is_object() is false, so
// callers need only that one test.
json parse_quietly(const std::string& text) { return json::parse(text, nullptr, false); }

// The version from the tool's "RVB v..." banner; empty when there is none.
std::string banner_version(const std::string& output) {
    // The offset of 4 skips "RVB " but keeps the "v": "RVB v1.2.3 ready" gives "v1.2.3".
    if (output.size() < 5) return "";
    const size_t at = output.find("RVB v");
    if (at == std::string::npos) return "";
    const std::string rest = output.substr(at + 4);
    return rest.substr(0, rest.find_first_of(" \t\n\r"));
}

}  // namespace

// Considers only the backend's install parameters, not the search order of find_rvb_executable. A
// lookup that throws counts as not installed.
std::string rvb_installed_executable() {
    const BackendInstallParams* params = find_install_params(kRvbRecipe);
    if (params == nullptr) return "";
    try {
        return find_backend_executable(*params, kRvbBackend);
    } catch (...) {
        return "";
    }
}

// Empty unless the "prefer_system" option is on, even when PATH holds the tool. The load relies on
// this to decide whether it must install.
std::string find_system_rvb_executable() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    if (config == nullptr || !config->recipe_bool_option(kRvbRecipe, "prefer_system")) return "";
    return utils::find_executable_in_path(kRvbProgram);
}

// The order is a configured binary, then PATH if preferred, then the install directory. A
// configured path is returned without the character check, so callers test it with
// is_usable_rvb_path before running it.
std::string find_rvb_executable() {
    const std::string key = backend_key(kRvbRecipe, kRvbBackend);
    std::string custom;
    try {
        custom = resolve_custom_backend_binary(kRvbRecipe, key, kRvbProgram);
    } catch (const std::exception&) {
        // A setting naming a file that is not there is still the user's
        // choice: its runs fail, no other tool is taken instead.
        custom = get_backend_bin_setting(kRvbRecipe, key);
    }
    if (!custom.empty()) return custom;
    if (std::string system = find_system_rvb_executable(); !system.empty()) return system;
    const fs::path dir = utils::utf8_to_path(utils::get_backend_bin_dir()) / kRvbRecipe / kRvbBackend;
    std::error_code ec;
    // The error code form makes an unreadable or absent directory an empty result instead of an
    // exception.
    if (!fs::exists(dir, ec)) return "";
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().filename() != kRvbProgram || !entry.is_regular_file()) continue;
        const std::string path = utils::path_to_utf8(entry.path());
        // A match whose path fails the check is passed over and the search goes on, so a later
        // copy can still be chosen.
        if (utils::is_safe_command_name(path)) return path;
    }
    return "";
}

bool is_usable_rvb_path(const std::string& path) { return utils::is_safe_command_name(path); }

// Does not pass on a std::exception from the run: a tool that cannot be run gives exit code -1
// with whatever lines had arrived. Callers that read only the output must therefore cope with
// empty or partial text.
RvbRun run_rvb(const std::string& executable, const std::vector<std::string>& args, RvbStderr stderr_mode,
               int timeout_seconds) {
    RvbRun run;
    bool flooded = false;
    auto keep = [&](const std::string& line) {
        // The 1 is for the newline added below. A line that would pass the limit is dropped whole,
        // and false tells the runner to take no more.
        if (run.output.size() + line.size() + 1 > kMaxToolOutputBytes) {
            flooded = true;
            return false;
        }
        run.output += line;
        run.output += '\n';
        return true;
    };
    try {
        run.exit_code = utils::ProcessManager::run_command(executable, args, keep,
                                                           {.timeout_seconds = timeout_seconds,
                                                            .merge_stderr = stderr_mode == RvbStderr::Merged,
                                                            .discard_stderr = stderr_mode == RvbStderr::Discarded});
    } catch (const std::exception&) {
        run.exit_code = -1;
    }
    // Set after the run so that a flooded output counts as failed whatever code the process ended
    // with.
    if (flooded) run.exit_code = -1;
    return run;
}

RvbVersionCache& process_rvb_version_cache() {
    static RvbVersionCache cache;
    return cache;
}

std::string rvb_version(RvbVersionCache& cache) {
    {
        // The lock is released before the tool is run, so other readers are not held up for as
        // long as 30 seconds. Two threads may then both run it, which the second lock settles.
        std::lock_guard lock(cache.mutex);
        if (!cache.version.empty()) return cache.version;
    }
    const std::string executable = find_rvb_executable();
    if (!is_usable_rvb_path(executable)) return "unknown";
    const RvbRun run = run_rvb(executable, {"version", "--json"}, RvbStderr::Discarded, kToolTimeoutSeconds);
    std::string version;
    const json document = parse_quietly(run.output);
    // The exit code plays no part here; the output alone decides. A JSON "version" is preferred
    // and the banner is read only without one, and both forms end up with a leading "v": "1.2.3"
    // becomes "v1.2.3".
    if (const auto it = document.is_object() ? document.find("version") : document.end();
        it != document.end() && it->is_string()) {
        version = it->get<std::string>();
        if (version.empty()) return "";
        if (version.front() != 'v') version.insert(0, "v");
    } else {
        version = banner_version(run.output);
        if (version.empty()) return "unknown";
    }
    std::lock_guard lock(cache.mutex);
    // The first thread to finish fills the cache and later ones return its value, so callers
    // agree. "unknown" is returned earlier and never stored, which lets the next call try again.
    if (cache.version.empty()) cache.version = version;
    return cache.version;
}

// A "models" array settles the result even when it is empty; entries without a string "name" are
// skipped. Other output is read as lines, where "Models:" followed by "- abc:1b" gives the single
// name "abc:1b".
std::vector<std::string> parse_rvb_installed_list(const std::string& output) {
    std::vector<std::string> names;
    const json document = parse_quietly(output);
    if (document.is_object()) {
        if (const auto models = document.find("models"); models != document.end() && models->is_array()) {
            for (const json& model : *models) {
                const auto name = model.is_object() ? model.find("name") : model.end();
                if (name != model.end() && name->is_string()) names.push_back(name->get<std::string>());
            }
            return names;
        }
    }
    size_t start = 0;
    // The bound includes the size itself, so a last line without a newline is read. The loop still
    // ends, because start then becomes size + 1; empty output makes one pass and yields nothing.
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = utils::trim(std::string_view(output).substr(start, end - start));
        start = end + 1;
        if (line == "Models:" || line.size() < 2 || !line.starts_with("- ")) continue;
        std::string name = utils::trim(std::string_view(line).substr(2), " \t");
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

// Failure is not told apart from an empty store: a run without output gives an empty list, and a
// load then treats its model as missing and pulls it.
std::vector<std::string> rvb_list_installed() {
    const std::string executable = rvb_installed_executable();
    if (!is_usable_rvb_path(executable)) return {};
    const RvbRun run = run_rvb(executable, {"list", "--filter", "installed", "--quiet", "--json"}, RvbStderr::Discarded,
                               kToolTimeoutSeconds);
    return parse_rvb_installed_list(run.output);
}

// The name is passed to the tool as an argument of its own, where a leading "-" would read as an
// option. An empty name passes, so rvb_remove tests for that separately.
void check_rvb_model_name(const std::string& name) {
    if (name.starts_with("-")) throw std::invalid_argument("RVB model name must not begin with '-': " + name);
}

void rvb_remove(const std::string& checkpoint, int timeout_seconds) {
    if (checkpoint.empty()) throw std::runtime_error("RVB model has empty checkpoint field, cannot delete");
    check_rvb_model_name(checkpoint);
    const std::string executable = rvb_installed_executable();
    if (executable.empty()) throw std::runtime_error("RVB executable not found");
    if (!is_usable_rvb_path(executable)) throw std::runtime_error("RVB path contains invalid characters");
    const utils::ProcessHandle child = utils::ProcessManager::start_process(executable, {"remove", checkpoint});
    // Each pass sleeps 100 ms, so ten make a second: a limit of 5 allows 50 sleeps before the
    // child is stopped. A limit of 0 stops a child still running at the first check.
    for (int slept = 0; utils::ProcessManager::is_running(child); ++slept) {
        if (slept >= timeout_seconds * 10) {
            utils::ProcessManager::stop_process(child);
            throw std::runtime_error("RVB remove timed out for " + checkpoint);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Read only once the child has ended by itself; a timeout has already thrown.
    const int code = utils::ProcessManager::get_exit_code(child);
    if (code != 0)
        throw std::runtime_error("RVB remove failed for " + checkpoint + " (exit code " + std::to_string(code) + ")");
}

bool read_rvb_validation(const std::string& output, int exit_code, std::string& error) {
    // The table's order is the order of the messages in a combined error.
    static const std::pair<const char*, const char*> kChecks[] = {
        {"corvane_device_found", "No Corvane NPU device found."}, {"all_fw_ok", "NPU firmware is incompatible."},
        {"kernel_ok", "Kernel version is incompatible."},         {"memlock_ok", "Memlock limits are too low."},
        {"npu_driver_ok", "NPU driver version is too old."},
    };
    // A report decides by itself; a document that is no report (or holds a
    // member of another type) leaves the decision to the exit code.
    const json report = output.empty() ? json() : parse_quietly(output);
    if (report.is_object()) {
        const auto ready = report.find("ready");
        const bool ready_readable = ready == report.end() || ready->is_boolean();
        // "ready": true wins at once; neither the single checks nor the exit code can overturn it.
        if (ready_readable && ready != report.end() && ready->get<bool>()) {
            error.clear();
            return true;
        }
        bool readable = ready_readable;
        std::string collected;
        // Absent checks are ignored, and the first one that is not a boolean ends the reading and
        // discards the messages collected. With "kernel_ok" and "memlock_ok" both false the error
        // is "Kernel version is incompatible. Memlock limits are too low."
        for (const auto& [member, message] : kChecks) {
            const auto it = report.find(member);
            if (!readable || it == report.end()) continue;
            if (!it->is_boolean()) {
                readable = false;
            } else if (!it->get<bool>()) {
                collected += (collected.empty() ? "" : " ") + std::string(message);
            }
        }
        // A readable report without "ready": true is a refusal even if no check failed, and even
        // if the tool exited with 0; the general message then stands in.
        if (readable) {
            error = collected.empty() ? "NPU validation failed." : collected;
            return false;
        }
    }
    // Reached without a usable report, including after a run that run_rvb marked -1, so such a run
    // is refused here.
    if (exit_code != 0) {
        error = "rvb validate failed with exit code " + std::to_string(exit_code);
        return false;
    }
    error.clear();
    return true;
}

// An empty path means look the tool up here, so a caller may pass on a failed search and still get
// a reason in error.
bool rvb_validate(const std::string& executable, std::string& error) {
    const std::string path = executable.empty() ? find_rvb_executable() : executable;
    if (path.empty()) {
        error = "RVB executable not found";
        return false;
    }
    if (!is_usable_rvb_path(path)) {
        error = "RVB path contains invalid characters";
        return false;
    }
    const RvbRun run = run_rvb(path, {"validate", "--json"}, RvbStderr::Merged, kToolTimeoutSeconds);
    return read_rvb_validation(run.output, run.exit_code, error);
}

}  // namespace nimbo::backends::rvb
