/*
 * Drives the podman or docker command line to inspect, pull and remove images and to stop
 * containers with their networks, and turns host facts into setup failures that carry fix steps.
 * The manager reaches the host through the hooks it was built with, and looks for the engine on
 * PATH again for each operation instead of remembering it. podman_host_info is the one writer of
 * the mutex-guarded fields: podman_setup_problem reads the runtime and network backend it stored,
 * and is_rootless uses its cached answer or falls back to the environment. The free functions at
 * the end flatten a list of failures into ids, messages and numbered fix text.
 */
#include "server/utils/process/container_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "nimbo/download_progress.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"
#include "server/utils/text/text.h"

namespace nimbo::utils {

namespace {

constexpr char kTag[] = "Container";
constexpr int kInspectTimeout = 60;
// Longer than the 10 s grace that stop() passes, so the engine can still kill the container and
// answer before this limit ends the command.
constexpr int kStopTimeout = 40;
constexpr int kDockerInfoTimeout = 10;
constexpr int kPullTimeout = 10800;
constexpr char kNoEngine[] = "Neither podman nor docker is on PATH";
// An exact match with the account_name hook selects the service wording. The texts in
// subordinate_ids_problem spell this name out themselves, so a change here has to be repeated
// there.
constexpr char kServiceAccount[] = "nimbari";
constexpr char kServiceRestart[] = "sudo systemctl restart nimbarid";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

SetupCheckFailure failure(std::string id, std::string message, std::string fix, std::string follow_up = {}) {
    return {std::move(id), std::move(message), {std::move(fix)}, std::move(follow_up)};
}

// One pull progress line: the layer it names, if any, and whether that layer is done.
struct LayerLine {
    std::string id;
    bool finished = false;
};

// An empty id means the line says nothing about a layer. With Docker, "a1b2: Pulling fs layer"
// gives a1b2 unfinished, "a1b2: Pull complete" gives a1b2 finished, and "a1b2: Verifying Checksum"
// gives an empty id.
LayerLine parse_layer_line(const std::string& line) {
    static const std::string podman_prefix = "Copying blob ";
    if (line.size() >= podman_prefix.size() && line.starts_with(podman_prefix)) {
        std::istringstream words(line.substr(podman_prefix.size()));
        LayerLine layer;
        words >> layer.id;
        // A skipped layer counts as finished because nothing is left to fetch for it.
        layer.finished = contains(line, " done") || contains(line, "skipped");
        return layer;
    }
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) return {};
    const std::string status = line.substr(colon + 2);
    // The status must match in full. A heading such as "latest: Pulling from library/x" also
    // contains ": ", and would otherwise be counted as a layer named "latest".
    if (status != "Pulling fs layer" && status != "Pull complete" && status != "Already exists") return {};
    return {line.substr(0, colon), status != "Pulling fs layer"};
}

// The pull's line callback state.
struct PullProgress {
    // A reference, so this state must not outlive the function given to pull(). That function may
    // be empty, which on_line tests before calling it.
    const PullProgressFn& callback;
    models::DownloadProgress record;
    // Collects the trimmed output because the streaming runner returns just an exit code, and the
    // failure message needs the engine's own words.
    std::string output;
    // Sets, because one layer is named on several lines and must count once. Each finished id is
    // also in here, which keeps the percentage at 99 or below.
    std::set<std::string> seen;
    std::set<std::string> finished;
    // Tells a stop by the callback from a timeout, since the runner returns -1 for both.
    bool cancelled = false;

    // Returns false to make the runner stop the pull. Lines that name no layer are recorded but do
    // not reach the callback, so a cancellation takes effect at the next layer line.
    bool on_line(const std::string& raw) {
        const std::string line = trim(raw);
        output += line + "\n";
        const LayerLine layer = parse_layer_line(line);
        if (layer.id.empty()) return true;
        seen.insert(layer.id);
        if (layer.finished) finished.insert(layer.id);
        if (!callback) return true;
        // Two of three layers give 2 * 99 / 3 = 66, and all of them give 99, which leaves 100 for
        // a successful exit. The divisor is at least 1 because the id was inserted above. The
        // value can fall as layers are discovered: 1 of 1 is 99, then 1 of 2 is 49.
        record.percent = static_cast<int>(finished.size() * 99 / seen.size());
        if (callback(record)) return true;
        cancelled = true;
        return false;
    }
};

}  // namespace

const char* container_runtime_program(ContainerRuntime runtime) {
    return runtime == ContainerRuntime::Podman ? "podman" : "docker";
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(utf8_to_path(path), std::ios::binary);
    if (!in) return "";
    std::ostringstream content;
    // For an empty file this insertion sets failbit on content, yet str() still returns an empty
    // string, so an empty file and one that cannot be opened look alike to callers.
    content << in.rdbuf();
    return content.str();
}

CommandResult run_captured_command(const std::vector<std::string>& argv, int timeout_seconds, bool merge_stderr) {
    return ProcessManager::capture_command(argv, timeout_seconds, merge_stderr);
}

ContainerHostHooks default_container_host_hooks() {
    return {
        .is_on_path = [](const std::string& program) { return !find_executable_in_path(program).empty(); },
        .can_open_gpu_devices = [] { return false; },
        .account_name = [] { return std::string(); },
        .get_env =
            [](const std::string& name) {
                // getenv returns null for an unset variable, and a std::string must not be built
                // from null. Unset and set-but-empty therefore look the same.
                const char* value = std::getenv(name.c_str());
                return std::string(value ? value : "");
            },
        .is_root = [] { return false; },
        .read_file = read_text_file,
        .run = run_captured_command,
        .run_streaming =
            [](const std::vector<std::string>& argv, int timeout_seconds, const LineCallback& on_line) {
                // The runner takes the program and its arguments apart. argv must hold at least
                // the program, since begin() + 1 and front() are undefined on an empty vector.
                const std::vector<std::string> args(argv.begin() + 1, argv.end());
                return ProcessManager::run_command(argv.front(), args, on_line,
                                                   {.timeout_seconds = timeout_seconds, .merge_stderr = true});
            },
    };
}

ContainerManager::ContainerManager(ContainerHostHooks hooks) : hooks_(std::move(hooks)) {}

namespace {

// Not owned. Being atomic, it can be swapped and read from different threads without a lock.
std::atomic<ContainerManager*> g_instance_override{nullptr};

}  // namespace

ContainerManager& ContainerManager::instance() {
    // Checked before the static below, so the default manager is not even constructed while an
    // override is in place from the start.
    if (ContainerManager* replaced = g_instance_override.load()) return *replaced;
    static ContainerManager manager(default_container_host_hooks());
    return manager;
}

ContainerManager* ContainerManager::set_instance_override(ContainerManager* manager) {
    return g_instance_override.exchange(manager);
}

std::optional<ContainerRuntime> ContainerManager::detect_runtime() const {
    if (hooks_.is_on_path("podman")) return ContainerRuntime::Podman;
    if (hooks_.is_on_path("docker")) return ContainerRuntime::Docker;
    return std::nullopt;
}

CommandResult ContainerManager::run_runtime_command(const std::vector<std::string>& args, int timeout_seconds,
                                                    bool merge_stderr) const {
    // A missing engine throws inside runtime_argv, which is why the methods that must stay quiet
    // without one test detect_runtime() first.
    return hooks_.run(runtime_argv(args), timeout_seconds, merge_stderr);
}

std::vector<std::string> ContainerManager::runtime_argv(const std::vector<std::string>& args) const {
    const auto runtime = detect_runtime();
    if (!runtime) throw std::runtime_error(kNoEngine);
    std::vector<std::string> argv{container_runtime_program(*runtime)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool ContainerManager::image_exists(const std::string& image) const {
    if (!detect_runtime()) return false;
    // The exit code alone decides, so a timeout or an engine error also reads as "not present".
    return run_runtime_command({"image", "inspect", "--format", "{{.Id}}", image}, kInspectTimeout, true).exit_code ==
           0;
}

void ContainerManager::pull(const std::string& image, const PullProgressFn& progress) const {
    const auto runtime = detect_runtime();
    if (!runtime) throw std::runtime_error(kNoEngine);
    LOG_INFO(kTag) << "Pulling " << image;
    PullProgress state{.callback = progress,
                       .record = {.file = image, .file_index = 1, .total_files = 1},
                       .output = {},
                       .seen = {},
                       .finished = {}};
    // One report goes out before the engine starts, so a caller that has already cancelled starts
    // no pull at all.
    if (progress && !progress(state.record)) throw std::runtime_error("Pull of " + image + " cancelled");
    const int code = hooks_.run_streaming({container_runtime_program(*runtime), "pull", image}, kPullTimeout,
                                          [&state](const std::string& line) { return state.on_line(line); });
    // Must come before the exit code test: a stopped pull also ends with a nonzero code and would
    // be reported as a failure.
    if (state.cancelled) throw std::runtime_error("Pull of " + image + " cancelled");
    if (code != 0) throw std::runtime_error("Failed to pull " + image + ": " + trim(state.output));
    state.record.percent = 100;
    state.record.complete = true;
    // The result is ignored because the image is already in place and there is nothing left to
    // stop.
    if (progress) progress(state.record);
}

void ContainerManager::remove_image(const std::string& image) const {
    if (!detect_runtime()) return;
    const CommandResult result = run_runtime_command({"rmi", image}, kInspectTimeout, true);
    if (result.exit_code == 0) return;
    const std::string output = to_lower(result.output);
    // An image that is already gone is the wanted outcome, so it is not logged. The two phrases
    // cover the wording of both engines, compared in lower case.
    if (contains(output, "image not known") || contains(output, "no such image")) return;
    LOG_WARNING(kTag) << "Could not remove image " << image << ": " << log::printable(trim(result.output));
}

void ContainerManager::remove_container(const std::string& name) const {
    if (!detect_runtime()) return;
    // The result is dropped: -f removes a running container too, and a container that does not
    // exist needs no removal.
    run_runtime_command({"rm", "-f", name}, kInspectTimeout, true);
}

void ContainerManager::remove_network(const std::string& name) const {
    if (!detect_runtime()) return;
    // Removal fails while a container is still attached, so it is retried. The pauses add up to 20
    // * 250 ms = 5 s on the calling thread, on top of the time the commands take.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const CommandResult result = run_runtime_command({"network", "rm", name}, kInspectTimeout, true);
        const std::string output = to_lower(result.output);
        if (result.exit_code == 0 || contains(output, "no such network") || contains(output, "not found")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    LOG_WARNING(kTag) << "Could not remove network " << name;
}

void ContainerManager::stop(const std::string& name) const {
    if (!detect_runtime()) return;
    const CommandResult result = run_runtime_command({"stop", "--time", "10", name}, kStopTimeout, true);
    if (result.exit_code != 0)
        LOG_DEBUG(kTag) << "stop " << name << " exited with " << result.exit_code << ": "
                        << log::printable(trim(result.output));
    // Runs even when the stop failed, so the forced removal also ends a container that did not
    // stop. The network comes last because the engine refuses to remove one that is in use.
    remove_container(name);
    remove_network(name);
}

// The mutex is released while podman runs, so a slow command does not block is_rootless(). Two
// threads may therefore both ask podman, and the later one's values stay.
std::optional<bool> ContainerManager::podman_host_info() {
    {
        std::lock_guard lock(mutex_);
        if (rootless_known_) return cached_rootless_;
    }
    const CommandResult result =
        hooks_.run({"podman", "info", "--format",
                    "{{.Host.Security.Rootless}} {{.Host.NetworkBackend}} {{.Host.OCIRuntime.Name}}"},
                   kInspectTimeout, false);
    // Nothing is stored on failure, so values from an earlier success remain and the next call
    // tries again.
    if (result.exit_code != 0) return std::nullopt;
    std::istringstream words(result.output);
    std::string rootless_text, network_backend, oci_runtime;
    // "true netavark crun" fills all three, and a missing last word leaves its string empty.
    // Standard error is captured apart so that warnings cannot shift the words.
    words >> rootless_text >> network_backend >> oci_runtime;
    const bool rootless = rootless_text == "true";
    std::lock_guard lock(mutex_);
    network_backend_ = network_backend;
    oci_runtime_ = oci_runtime;
    // A rootless Podman on another runtime is asked again, in case crun gets installed.
    if (!rootless || oci_runtime.empty() || oci_runtime == "crun") {
        // From here on the answer holds for the manager's lifetime, as nothing clears it.
        cached_rootless_ = rootless;
        rootless_known_ = true;
    }
    return rootless;
}

bool ContainerManager::is_rootless() {
    {
        std::lock_guard lock(mutex_);
        if (rootless_known_) return cached_rootless_;
    }
    // With CONTAINER_HOST set, podman talks to a service that may run under another account, so
    // the socket's place decides instead of this process's own identity. Neither guess is cached,
    // and podman is not run here.
    if (!hooks_.get_env("CONTAINER_HOST").empty()) return container_host_is_user_socket();
    return !hooks_.is_root();
}

bool ContainerManager::container_host_is_user_socket() const {
    const std::string runtime_dir = hooks_.get_env("XDG_RUNTIME_DIR");
    if (runtime_dir.empty()) return false;
    // The closing slash keeps a directory such as /run/user/100 from matching a socket under
    // /run/user/1000.
    return hooks_.get_env("CONTAINER_HOST").starts_with("unix://" + runtime_dir + "/");
}

bool ContainerManager::command_prints_output(const std::vector<std::string>& argv) const {
    const CommandResult result = hooks_.run(argv, kInspectTimeout, false);
    // A command can exit with 0 and print nothing, so both are tested. Output of white space alone
    // counts as none.
    return result.exit_code == 0 && !trim(result.output).empty();
}

// New group membership reaches a process only when it starts afresh: a service needs a restart, a
// person a new login. "$USER" stays literal for the shell in which the command is pasted.
ContainerManager::AccountWording ContainerManager::account_wording() const {
    if (hooks_.account_name() == kServiceAccount) return {true, kServiceAccount, kServiceRestart};
    return {false, "$USER", "Log out and back in"};
}

std::string ContainerManager::install_hint(const std::string& package, const std::string& display_name) const {
    return package_install_hint(hooks_.read_file("/etc/os-release"), package, display_name);
}

std::vector<SetupCheckFailure> ContainerManager::host_setup_failures() {
    const AccountWording wording = account_wording();
    const auto runtime = detect_runtime();
    std::vector<SetupCheckFailure> failures;
    if (!runtime) {
        // There is no return here, so a host without an engine can report the GPU device failure
        // in the same list.
        failures.push_back(failure("container_tool", "podman is not on PATH", install_hint("podman", "Podman")));
    } else if (*runtime == ContainerRuntime::Docker) {
        if (auto docker = docker_failure(wording)) failures.push_back(std::move(*docker));
        return failures;
    }
    // A rootless container has no more device access than the account that runs it, so the
    // account's own access is checked. A rootful engine does not depend on it.
    if (is_rootless() && !hooks_.can_open_gpu_devices())
        failures.push_back(failure("device_groups", "Account cannot open the GPU devices",
                                   "sudo usermod -aG render " + wording.account, wording.follow_up));
    return failures;
}

std::optional<SetupCheckFailure> ContainerManager::docker_failure(const AccountWording& wording) const {
    const CommandResult info = hooks_.run(
        {"docker", "info", "--format", "{{.OperatingSystem}}|{{json .SecurityOptions}}"}, kDockerInfoTimeout, false);
    const std::string podman_hint = install_hint("podman", "Podman");
    // Any nonzero exit lands here, including the -1 of a command that ran into the 10 s limit.
    if (info.exit_code != 0)
        return failure("docker_access", "The Docker daemon refuses the account",
                       "sudo usermod -aG docker " + wording.account, wording.follow_up);
    // Both tests search the whole output, which holds the operating system name and the security
    // options. Docker Desktop is reported first when both would match.
    if (contains(info.output, "Docker Desktop"))
        return failure("docker_desktop", "Docker Desktop cannot give containers the GPU", podman_hint);
    if (contains(info.output, "name=rootless"))
        return failure("docker_rootless", "Rootless Docker cannot run container backends", podman_hint);
    return std::nullopt;
}

std::optional<SetupCheckFailure> ContainerManager::podman_setup_problem() {
    const auto runtime = detect_runtime();
    if (!runtime || *runtime != ContainerRuntime::Podman) return std::nullopt;
    const AccountWording wording = account_wording();
    // Comes before podman info so that missing ID ranges get their specific fix and not the
    // general "podman info fails" message.
    if (auto ids = subordinate_ids_problem(wording)) return ids;
    const auto rootless = podman_host_info();
    if (!rootless) return podman_info_problem();
    // Copied under the lock, then used without it, because the code below goes on to call hooks.
    // podman_host_info() must have succeeded first for these to be filled.
    std::string oci_runtime, network_backend;
    {
        std::lock_guard lock(mutex_);
        oci_runtime = oci_runtime_;
        network_backend = network_backend_;
    }
    if (*rootless) {
        // An unnamed runtime passes as no problem, the same rule by which podman_host_info()
        // caches its answer.
        if (oci_runtime.empty() || oci_runtime == "crun") return std::nullopt;
        return failure("oci_runtime",
                       "Rootless Podman runs containers with " + oci_runtime + ", which cannot give them the GPU",
                       install_hint("crun", "crun"));
    }
    if (network_backend == "cni") return rootful_cni_problem(wording);
    return std::nullopt;
}

std::optional<SetupCheckFailure> ContainerManager::subordinate_ids_problem(const AccountWording& wording) {
    // Subordinate ranges matter for rootless containers, and this check covers the service account
    // alone. Without getsubids there is no way to ask, so no problem is reported.
    if (!wording.service || !is_rootless() || !hooks_.is_on_path("getsubids")) return std::nullopt;
    // Both the UID and the GID range are needed; the second query is skipped when the first prints
    // nothing.
    if (command_prints_output({"getsubids", kServiceAccount}) &&
        command_prints_output({"getsubids", "-g", kServiceAccount}))
        return std::nullopt;
    return failure("subordinate_ids", "getsubids nimbari or getsubids -g nimbari prints no range",
                   "Ask the host's administrator to allocate 65,536 subordinate UIDs and GIDs to nimbari",
                   kServiceRestart);
}

std::optional<SetupCheckFailure> ContainerManager::podman_info_problem() const {
    const std::string container_host = hooks_.get_env("CONTAINER_HOST");
    std::string fix = "Run `podman info` and fix the error it prints";
    // A socket in the user's runtime directory is fixed by starting it. For another CONTAINER_HOST
    // the hint repeats the value, so that a run by hand reaches the same service.
    if (container_host_is_user_socket())
        fix = "systemctl --user enable --now podman.socket";
    else if (!container_host.empty())
        fix = "Run `podman info` with CONTAINER_HOST=" + container_host + " and fix the error it prints";
    return failure("podman_info", "`podman info` fails", fix);
}

std::optional<SetupCheckFailure> ContainerManager::rootful_cni_problem(const AccountWording& wording) const {
    const std::string message = "Rootful Podman's CNI network backend gives nimbarid no route to its containers";
    // Reached only when podman is rootful. With CONTAINER_HOST unset that comes from the account
    // the server runs under; otherwise it comes from the service the variable points to, and
    // dropping the variable is the cure.
    if (hooks_.get_env("CONTAINER_HOST").empty())
        return failure("rootful_cni", message, "Run nimbarid as a regular account to use rootless Podman");
    if (wording.service)
        return failure("rootful_cni", message,
                       "Remove CONTAINER_HOST from /etc/default/nimbarid to use rootless Podman", kServiceRestart);
    return failure("rootful_cni", message, "Unset CONTAINER_HOST to use rootless Podman");
}

std::optional<SetupCheckFailure> ContainerManager::selinux_setup_problem() const {
    const bool enforcing = hooks_.read_file("/sys/fs/selinux/enforce").starts_with("1");
    // The file holds the current and the pending value, so "0 1" still counts as off. An
    // unreadable file reads as empty and matches neither test, so a host without SELinux or
    // without this boolean has no problem.
    const bool boolean_off = hooks_.read_file("/sys/fs/selinux/booleans/container_use_devices").starts_with("0");
    if (!enforcing || !boolean_off) return std::nullopt;
    return failure("selinux", "SELinux is enforcing and the container_use_devices boolean is off",
                   "sudo setsebool -P container_use_devices 1");
}

std::vector<std::string> split_trimmed_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (std::string trimmed = trim(line); !trimmed.empty()) lines.push_back(std::move(trimmed));
    return lines;
}

namespace {

std::string unquote(const std::string& value) {
    // The size test keeps a lone quote, which is both front and back, from passing as a pair. A
    // value with unequal ends is returned unchanged.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

// ID=ubuntu with ID_LIKE=debian gives the candidates ubuntu and debian: the first matches no
// command, the second gives apt. ID_LIKE="rhel centos fedora" leads to dnf in the same way.
std::string package_install_hint(const std::string& os_release, const std::string& package,
                                 const std::string& display_name) {
    std::string id, id_like;
    for (const std::string& line : split_trimmed_lines(os_release)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The whole key is compared, so VERSION_ID is not mistaken for ID.
        const std::string key = line.substr(0, eq);
        if (key == "ID") id = unquote(line.substr(eq + 1));
        if (key == "ID_LIKE") id_like = unquote(line.substr(eq + 1));
    }
    std::vector<std::string> candidates;
    // The distribution's own ID goes before its relatives, which keep their listed order, and the
    // first known name wins.
    if (!id.empty()) candidates.push_back(id);
    std::istringstream related(id_like);
    for (std::string word; related >> word;) candidates.push_back(word);
    for (const std::string& candidate : candidates) {
        if (candidate == "debian") return "sudo apt install " + package;
        if (candidate == "fedora") return "sudo dnf install " + package;
        if (candidate == "arch") return "sudo pacman -S " + package;
    }
    return "Install " + display_name + " with the host's package manager";
}

std::vector<std::string> setup_check_ids(const std::vector<SetupCheckFailure>& failures) {
    std::vector<std::string> ids;
    for (const SetupCheckFailure& f : failures) ids.push_back(f.id);
    return ids;
}

std::string setup_check_messages(const std::vector<SetupCheckFailure>& failures) {
    std::string text;
    for (const SetupCheckFailure& f : failures) text += (text.empty() ? "" : "\n") + f.message;
    return text;
}

std::string setup_check_fix_text(const std::vector<SetupCheckFailure>& failures) {
    std::vector<std::string> steps;
    for (const SetupCheckFailure& f : failures) steps.insert(steps.end(), f.fix_steps.begin(), f.fix_steps.end());
    // Kept apart so that a restart or new login comes after every fix step, and once even if
    // several failures ask for it. The linear search preserves first-seen order.
    std::vector<std::string> follow_ups;
    for (const SetupCheckFailure& f : failures)
        if (!f.follow_up.empty() && std::find(follow_ups.begin(), follow_ups.end(), f.follow_up) == follow_ups.end())
            follow_ups.push_back(f.follow_up);
    steps.insert(steps.end(), follow_ups.begin(), follow_ups.end());
    if (steps.size() == 1) return steps.front();
    std::string text;
    // Steps A and B that share the follow-up C become "1. A", "2. B" and "3. C" on separate lines.
    // An empty list gives an empty string.
    for (size_t i = 0; i < steps.size(); ++i) text += (i ? "\n" : "") + std::to_string(i + 1) + ". " + steps[i];
    return text;
}

// The text starts with a line feed so that it can follow a caller's heading. A message that
// contains line feeds becomes one bullet per line.
std::string format_setup_check_failures(const std::vector<SetupCheckFailure>& failures) {
    std::string text;
    for (const std::string& line : split_trimmed_lines(setup_check_messages(failures))) text += "\n  - " + line;
    text += "\nTo fix it:";
    for (const std::string& line : split_trimmed_lines(setup_check_fix_text(failures))) text += "\n  " + line;
    return text;
}

bool is_allowed_container_image(const std::string& image) {
    // Each prefix ends in a slash, so "ghcr.io/brassling-x/app" does not match. The registry must
    // be written out, and the size test refuses a bare prefix with no image name after it.
    static const char* const prefixes[] = {"docker.io/lumbra-community/", "ghcr.io/lumbra-community/",
                                           "ghcr.io/brassling/"};
    for (const char* prefix : prefixes) {
        const std::string p = prefix;
        if (image.size() > p.size() && image.starts_with(p)) return true;
    }
    return false;
}

}  // namespace nimbo::utils
