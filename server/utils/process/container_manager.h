#pragma once
// The server's one front to a container engine's command line (podman before
// docker): image presence, pulls with layer progress, removals, container
// stops, and the host facts and setup checks that decide whether a container
// backend can be given the GPU. The host is reached only through replaceable
// hooks, so every decision can be driven by substitute answers in tests.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/utils/process/process_platform.h"

namespace nimbo::models {
struct DownloadProgress;
}  // namespace nimbo::models

namespace nimbo::utils {

// One failed host check that blocks a backend.
struct SetupCheckFailure {
    std::string id;  // "container_tool", "device_groups", ...
    std::string message;
    std::vector<std::string> fix_steps{};
    std::string follow_up{};  // a step after all fix steps, such as a restart; may be empty
};

enum class ContainerRuntime { Podman, Docker };

// "podman" or "docker": the program run for the engine, found on PATH.
const char* container_runtime_program(ContainerRuntime runtime);

// Everything the manager asks of the host.
struct ContainerHostHooks {
    std::function<bool(const std::string& program)> is_on_path;
    std::function<bool()> can_open_gpu_devices;
    std::function<std::string()> account_name;
    std::function<std::string(const std::string& name)> get_env;  // empty when unset
    std::function<bool()> is_root;
    std::function<std::string(const std::string& path)> read_file;  // empty when unreadable
    // argv[0] is the program; exit code -1 when it did not run to its end.
    std::function<CommandResult(const std::vector<std::string>& argv, int timeout_seconds, bool merge_stderr)> run;
    // The pull's runner, which streams lines; returns the exit code (-1 when
    // killed at the limit or stopped by the callback).
    std::function<int(const std::vector<std::string>& argv, int timeout_seconds, const LineCallback& on_line)>
        run_streaming;
};

// PATH search, the environment, the file system and the process runner;
// the GPU-device, account and root answers are the constants false, "" and false.
ContainerHostHooks default_container_host_hooks();

// The whole file's content; empty when it cannot be opened.
std::string read_text_file(const std::string& path);

// Runs argv[0] with the rest as arguments, each captured line followed by
// "\n"; an empty list gives -1 and no output without starting anything.
CommandResult run_captured_command(const std::vector<std::string>& argv, int timeout_seconds, bool merge_stderr);

using PullProgressFn = std::function<bool(const models::DownloadProgress&)>;  // false stops the pull

class ContainerManager {
public:
    explicit ContainerManager(ContainerHostHooks hooks);

    // The process-wide manager on the default hooks, or the one a test put in its place.
    static ContainerManager& instance();
    // Puts a manager (on substitute hooks) in place of the process-wide one
    // until called with null; the caller keeps it alive meanwhile. Returns the
    // manager it replaces (null: the process-wide one).
    static ContainerManager* set_instance_override(ContainerManager* manager);

    // Podman when on PATH, else Docker, else none; probed anew on every call.
    std::optional<ContainerRuntime> detect_runtime() const;
    // The detected engine's program followed by args; throws "Neither podman
    // nor docker is on PATH" without one.
    CommandResult run_runtime_command(const std::vector<std::string>& args, int timeout_seconds,
                                      bool merge_stderr) const;
    // The detected engine's program followed by args, for a command that
    // outlives this call (a container's client); throws as above.
    std::vector<std::string> runtime_argv(const std::vector<std::string>& args) const;

    // False without an engine.
    bool image_exists(const std::string& image) const;
    // Pulls with progress (percent stays below 100 until the end); throws
    // "Pull of <image> cancelled" when the callback says stop, "Failed to pull
    // <image>: <output>" when the engine fails. The callback may be empty.
    void pull(const std::string& image, const PullProgressFn& progress) const;
    // These never throw for an engine-side failure and do nothing without an engine.
    void remove_image(const std::string& image) const;
    void remove_container(const std::string& name) const;
    // Up to 20 attempts 250 ms apart; a network already gone ends it at once.
    void remove_network(const std::string& name) const;
    // Stop with a 10 s grace, then remove the container and its same-named network.
    void stop(const std::string& name) const;

    // Whether Podman runs rootless, from `podman info`; none when that fails.
    // Cached, except for a rootless Podman on an OCI runtime other than crun.
    std::optional<bool> podman_host_info();
    // The cached Podman answer, else from CONTAINER_HOST, else "not root".
    bool is_rootless();
    // CONTAINER_HOST names a socket under XDG_RUNTIME_DIR.
    bool container_host_is_user_socket() const;

    // Engine missing, Docker daemon conditions and GPU device access, in order.
    std::vector<SetupCheckFailure> host_setup_failures();
    // At most one problem of a Podman host; none under Docker or without an engine.
    std::optional<SetupCheckFailure> podman_setup_problem();
    // SELinux enforcing with the container_use_devices boolean off.
    std::optional<SetupCheckFailure> selinux_setup_problem() const;

    // Runs argv through the run hook (60 s, standard error apart): exit 0 with
    // some output.
    bool command_prints_output(const std::vector<std::string>& argv) const;

private:
    struct AccountWording {
        bool service = false;
        std::string account;  // "nimbari" or "$USER"
        std::string follow_up;
    };
    AccountWording account_wording() const;
    std::optional<SetupCheckFailure> docker_failure(const AccountWording& wording) const;
    std::optional<SetupCheckFailure> subordinate_ids_problem(const AccountWording& wording);
    std::optional<SetupCheckFailure> podman_info_problem() const;
    std::optional<SetupCheckFailure> rootful_cni_problem(const AccountWording& wording) const;
    std::string install_hint(const std::string& package, const std::string& display_name) const;

    const ContainerHostHooks hooks_;
    std::mutex mutex_;
    bool cached_rootless_ = false;  // guarded by mutex_; valid while rootless_known_
    bool rootless_known_ = false;   // guarded by mutex_
    std::string network_backend_;   // guarded by mutex_; from the last successful podman info
    std::string oci_runtime_;       // guarded by mutex_; likewise
};

// The install command for the distribution that /etc/os-release names
// (apt, dnf or pacman), else "Install <display name> with the host's package manager".
std::string package_install_hint(const std::string& os_release, const std::string& package,
                                 const std::string& display_name);

// The lines between line feeds, trimmed, empty ones dropped.
std::vector<std::string> split_trimmed_lines(const std::string& text);

std::vector<std::string> setup_check_ids(const std::vector<SetupCheckFailure>& failures);
// The messages joined by "\n".
std::string setup_check_messages(const std::vector<SetupCheckFailure>& failures);
// Every fix step, then each distinct follow-up once; one step alone, several numbered "1. ".
std::string setup_check_fix_text(const std::vector<SetupCheckFailure>& failures);
// "\n  - <message>" per message, "\nTo fix it:", then "\n  <step>" per step.
std::string format_setup_check_failures(const std::vector<SetupCheckFailure>& failures);

// Whether the server pulls this image at all: it must lie under one of the
// organisations whose images the recipe rows name.
bool is_allowed_container_image(const std::string& image);

}  // namespace nimbo::utils
