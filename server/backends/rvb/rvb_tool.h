#pragma once
// The server's client of the rvb tool, which keeps its own store of NPU
// models and serves them: where the executable is, its version, the names of
// its installed models, their removal, and whether the NPU can run models.
// Every call of the tool is an argument vector, never a command line, and
// every path is checked with is_safe_command_name before it runs, whichever
// setting named it. Free functions on the caller's thread; the only state is
// the version cache.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nimbo::backends::rvb {

// The tool's program name on this system.
inline constexpr const char* kRvbProgram = "rvb";
inline constexpr const char* kRvbRecipe = "rvb";
inline constexpr const char* kRvbBackend = "npu";

// --- Executable -------------------------------------------------------------

// The executable as the backend installation knows it (the npu bin setting,
// else the install directory); empty when there is none.
std::string rvb_installed_executable();
// The user's choices first: the npu bin setting as it is, then the tool on
// PATH when "prefer_system" is set, then the first "rvb" below the install
// directory whose path passes is_safe_command_name. Empty when none.
std::string find_rvb_executable();
// "rvb" on PATH when the rvb recipe's "prefer_system" is true; else empty.
std::string find_system_rvb_executable();
// A path the tool may be run from: not empty and only the characters of
// is_safe_command_name.
bool is_usable_rvb_path(const std::string& path);

// --- Running it -------------------------------------------------------------

struct RvbRun {
    int exit_code = -1;  // -1 when it could not start, timed out or flooded the pipe
    std::string output;  // each line followed by "\n"
};

// How standard error of a tool run is treated.
enum class RvbStderr { Merged, Discarded };

// Runs the tool with the arguments for at most `timeout_seconds`, keeping at
// most 4 MiB of output. Never throws: a tool that cannot start gives -1.
RvbRun run_rvb(const std::string& executable, const std::vector<std::string>& args, RvbStderr stderr_mode,
               int timeout_seconds);

// --- Version, installed models, removal -------------------------------------

// The process-wide version text, empty until a query yielded one.
struct RvbVersionCache {
    std::mutex mutex;
    std::string version;
};
RvbVersionCache& process_rvb_version_cache();

// "v" + the tool's version ("version" of `version --json`, else the "RVB v..."
// banner of its text); "unknown", not cached, for a missing, unsafe or silent
// tool. A version once found stays in the cache.
std::string rvb_version(RvbVersionCache& cache = process_rvb_version_cache());

// The names of the installed models, as the tool prints them; empty without a tool.
std::vector<std::string> rvb_list_installed();
// The model lists of `list --filter installed --quiet --json` read back: the
// "name" of each element of "models", else the "- name" lines of its text form.
std::vector<std::string> parse_rvb_installed_list(const std::string& output);

// Removes a model from the tool's store, waiting at most `timeout_seconds`.
// Throws "RVB model has empty checkpoint field, cannot delete", "RVB
// executable not found", "RVB remove timed out for <checkpoint>", "RVB remove
// failed for <checkpoint> (exit code N)".
void rvb_remove(const std::string& checkpoint, int timeout_seconds = 60);

// Refuses a model name the tool would read as one of its flags.
// Throws std::invalid_argument "RVB model name must not begin with '-': <name>".
void check_rvb_model_name(const std::string& name);

// --- NPU validation ---------------------------------------------------------

// True when the tool's `validate --json` says the NPU can run models; else
// false with `error` saying why. The executable is the given one, else
// find_rvb_executable. Never throws.
bool rvb_validate(const std::string& executable, std::string& error);
// The same decision from a finished run of the validate command.
bool read_rvb_validation(const std::string& output, int exit_code, std::string& error);

}  // namespace nimbo::backends::rvb
