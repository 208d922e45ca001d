/*
 * Runs vantrel-server as a child process on one ONNX model directory and forwards classify
 * requests to it. A directory is servable when it holds the model, tokenizer and config files;
 * path resolution and loading share the search for it, but resolution answers quietly where
 * loading throws. Loading launches the child, turns a failed start into a readable reason by
 * running the command once more, and then asks for the version to warn about servers that do not
 * report cut inputs. Requests are reduced to the text and two optional fields before they are
 * forwarded.
 */
#include "server/backends/onnxruntime/onnxruntime_server.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/recipes/backend_args.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"
#include "server/utils/text/text.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRecipe = "onnxruntime";
constexpr const char* kBackend = "cpu";
constexpr const char* kTag = "OnnxRuntimeServer";
constexpr const char* kProgram = "vantrel-server";
constexpr const char* kReleaseRepository = "nimbari/vantrel-server";
constexpr int kClassifyTimeoutSeconds = 120;
constexpr int kHealthTimeoutSeconds = 5;
// Time limit of the diagnostic rerun after a failed start, which would otherwise wait forever on a
// server that comes up the second time.
constexpr int kDiagnosisSeconds = 20;
constexpr std::size_t kDiagnosisLimit = 400;
// What a shell and the dynamic loader answer for a program or library they cannot find.
constexpr int kNotFoundExit = 127;

// Looks at the entry itself and does not follow links, so a link counts as present even when its
// target is missing.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string trim_blanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Names the files next to the executable for the diagnosis. A directory that cannot be read gives
// an empty list, and an error midway keeps the names gathered so far.
std::string installed_files(const std::string& executable) {
    std::error_code ec;
    std::string list;
    for (fs::directory_iterator it(utils::utf8_to_path(executable).parent_path(), ec), end; !ec && it != end;
         it.increment(ec))
        list += (list.empty() ? "" : ", ") + utils::path_to_utf8(it->path().filename());
    return list;
}

// "<major>.<minor>" from the start of the text.
bool leading_version(const std::string& text, long& major, long& minor) {
    std::size_t i = 0;
    // Reads a run of digits at i and moves past it. More than nine digits are refused, so that
    // stol cannot overflow even a 32-bit long.
    const auto number = [&](long& out) {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == start || i - start > 9) return false;
        out = std::stol(text.substr(start, i - start));
        return true;
    };
    // "0.4.0" gives 0 and 4, with the rest ignored; "v0.4" fails for want of a leading digit and
    // "1" for want of a dot. major may already be written when the result is false, so callers
    // must test the result first.
    if (!number(major) || i >= text.size() || text[i] != '.') return false;
    ++i;
    return number(minor);
}

}  // namespace

// Checks names only: nothing is opened, so a damaged file is found out when the child loads it.
bool is_complete_model_dir(const std::string& dir) {
    const fs::path base = utils::utf8_to_path(dir);
    return entry_exists(base / "model.onnx") && entry_exists(base / "tokenizer.json") &&
           entry_exists(base / "config.json");
}

// Searches the whole tree below root. A root that cannot be opened gives an empty list, and an
// error during the walk ends it with what was found so far. Linked directories are not entered, as
// the iterator's option to follow them is not set.
std::vector<std::string> find_complete_model_dirs(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(utils::utf8_to_path(root), fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != "model.onnx") continue;
        std::error_code status_ec;
        // Stricter than the completeness test: a model.onnx link must lead to a regular file, so a
        // dangling link or a directory of that name is passed over.
        if (!fs::is_regular_file(it->path(), status_ec)) continue;  // links followed
        const std::string dir = utils::path_to_utf8(it->path().parent_path());
        if (is_complete_model_dir(dir)) found.push_back(dir);
    }
    // Directory order is unspecified, so sorting keeps the list in the ambiguity message the same
    // from run to run.
    std::sort(found.begin(), found.end());
    return found;
}

// True from version 0.4 on. Anything unreadable, such as an error body, a missing version or a
// non-string one, counts as no support.
bool reports_truncation_support(const json& health) {
    if (!health.is_object()) return false;
    const auto version = health.find("version");
    if (version == health.end() || !version->is_string()) return false;
    long major = 0;
    long minor = 0;
    if (!leading_version(version->get<std::string>(), major, minor)) return false;
    // The parts are compared as numbers, so "0.10.1" qualifies although it would sort before "0.4"
    // as text; "0.3.9" does not, and "1.0" does through its major part.
    return major > 0 || minor >= 4;
}

// Runs the failed command again to capture what it prints, since the start failure alone does not
// say why. The output becomes one line, with its non-blank lines joined by " | "; the exit code is
// used only when nothing was printed.
std::string describe_child_exit(const std::string& executable, const std::vector<std::string>& args) {
    std::string collected;
    int code = -1;
    try {
        code = utils::ProcessManager::run_command(executable, args,
                                                  [&collected](const std::string& line) {
                                                      if (trim_blanks(line).empty()) return true;
                                                      collected += (collected.empty() ? "" : " | ") + line;
                                                      // False once the limit is reached, which signals
                                                      // that no more output is wanted.
                                                      return collected.size() < kDiagnosisLimit;
                                                  },
                                                  {.timeout_seconds = kDiagnosisSeconds, .merge_stderr = true});
    } catch (const std::exception&) {
        // A rerun that throws is not passed on, so the caller can still report its original error.
        // Lines collected before the exception are kept.
        code = -1;
    }
    std::string text = collected;
    if (text.empty()) {
        text = "exited with code " + std::to_string(code);
        if (code == kNotFoundExit) text += " (a required program or library is missing from the backend install)";
        if (const std::string files = installed_files(executable); !files.empty()) text += "; installed: " + files;
    }
    text = trim_blanks(text);
    // The last line is appended whole and may overshoot: 390 bytes plus the separator and a line
    // of 50 make 443, which are cut to 400 before the dots.
    if (text.size() > kDiagnosisLimit) text = text.substr(0, kDiagnosisLimit) + "...";
    return text;
}

ReleaseAsset onnxruntime_release_asset(const std::string&, const std::string& version, const std::string&) {
    return {.repository = kReleaseRepository, .asset_name = std::string(kProgram) + "-" + version + "-linux-x64.zip"};
}

namespace {

// The one complete model directory under the "main" checkpoint; throws when there is none or several.
std::string servable_model_dir(const ModelInfo& model) {
    const std::string path = model.resolved_checkpoint_path("main");
    std::error_code ec;
    // An empty path is tested apart from a missing one, but both give the same error, which names
    // the checkpoint as configured and not the resolved path.
    if (path.empty() || !fs::exists(utils::utf8_to_path(path), ec))
        throw MissingFileException("Model directory not found for checkpoint: " + model.checkpoint("main"));
    const std::vector<std::string> dirs = find_complete_model_dirs(path);
    if (dirs.empty())
        throw std::runtime_error("No servable model directory under '" + path +
                                 "': need model.onnx + tokenizer.json + config.json (manifest.json is optional and "
                                 "overrides the output contract)");
    // Several candidates are refused rather than taking the first, because the choice would
    // silently decide which model answers. The message lists them all so that the user can delete
    // the extras.
    if (dirs.size() > 1) {
        std::string message = "Ambiguous model layout under '" + path + "': " + std::to_string(dirs.size()) +
                              " complete model directories found \u2014 keep exactly one:";
        for (const std::string& dir : dirs) message += "\n  " + dir;
        throw std::runtime_error(message);
    }
    LOG_INFO(kTag) << "Using model: " << dirs.front();
    return dirs.front();
}

}  // namespace

OnnxRuntimeServer::OnnxRuntimeServer(std::string log_level, ModelManager* model_manager,
                                     BackendManager* backend_manager)
    : WrappedServer(kProgram, std::move(log_level), model_manager, backend_manager) {}

void OnnxRuntimeServer::load(const std::string& model_name, const ModelInfo& model,
                             const models::RecipeOptions& options, bool) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    LOG_INFO(kTag) << "Per-model settings: " << options.to_log_string(false);
    const std::string custom = options.get("onnxruntime_args").get<std::string>();
    set_device_flags(DEVICE_CPU);
    // Filled in by the spec callback during the launch and declared out here so that the version
    // warning at the end can name the program.
    std::string executable;
    launch_child({
        .recipe = kRecipe,
        .variant = kBackend,
        .checkpoint = [&] { return servable_model_dir(model); },
        .port_failure = "Failed to find an available port for vantrel-server",
        .spec =
            [&](const std::string& model_dir, int port) {
                executable = find_backend_executable(onnxruntime_install_params(), kBackend);
                LOG_INFO(kTag) << "Using executable: " << executable;
                BackendLaunchSpec spec{.executable = executable,
                                       .args = {"--model-path", model_dir, "--port", std::to_string(port)}};
                if (!custom.empty()) {
                    // Both flags are already set by the server. A custom second "--port" could
                    // make the child listen elsewhere than where it is expected, so the load is
                    // refused before anything starts.
                    static const std::set<std::string> reserved = {"--model-path", "--port"};
                    if (const std::string refusal = check_reserved_args(custom, reserved); !refusal.empty())
                        throw std::invalid_argument("Invalid custom vantrel-server arguments:\n" + refusal);
                    // Custom arguments follow the server's own, in the order in which they were
                    // written.
                    for (std::string& token : split_command_line(custom, false)) spec.args.push_back(std::move(token));
                }
                return spec;
            },
        .process =
            [&] {
                return std::make_unique<NativeProcess>(
                    ChildOutput{.keep = log_level_ == "info" || is_debug_log_level()});
            },
        .on_start_failure =
            [&](const BackendLaunchSpec& spec, const std::runtime_error& e) {
                // A cancelled load needs no explanation, and the rerun could hold it up for as
                // long as 20 seconds.
                if (load_cancelled()) return;
                // Uses the very arguments of the failed start, including the port, so the rerun
                // meets the same conditions. The thrown text keeps the first error and adds the
                // reason after a colon.
                const std::string why = describe_child_exit(spec.executable, spec.args);
                throw std::runtime_error(why.empty() ? std::string(e.what()) : std::string(e.what()) + ": " + why);
            },
    });

    // Possible only after the launch, when the child can answer. The result affects logging alone:
    // an old or silent server still counts as loaded.
    const json health = forward_get_request("/health", kHealthTimeoutSeconds);
    if (reports_truncation_support(health)) {
        LOG_INFO(kTag) << "vantrel-server version " << health["version"].get<std::string>();
        return;
    }
    // Stays in place when the reply is an error body or not an object; the branch below replaces
    // it once the child has really answered.
    std::string reason = "did not answer /health, so its version is unknown";
    if (health.is_object() && !health.contains("error")) {
        const auto version = health.find("version");
        reason = version != health.end() && version->is_string()
                     ? "reports version " + version->get<std::string>() + ", which predates 0.4.0"
                     : "reports no version, so it predates 0.4.0";
    }
    LOG_WARNING(kTag) << "vantrel-server at " << executable << " " << reason
                      << ". It does not report input cuts, so a classifier with on_truncation=fail on this model "
                         "fails every evaluation.";
}

json OnnxRuntimeServer::classify(const json& request, const CallRecord& call) {
    std::string text;
    bool found = false;
    // "text" is preferred over "input". A "text" of another type is skipped, not refused, so
    // {"text": 5, "input": "hi"} classifies "hi". An empty string counts as found and is
    // forwarded.
    for (const char* name : {"text", "input"}) {
        const auto it = request.find(name);
        if (it != request.end() && it->is_string()) {
            text = it->get<std::string>();
            found = true;
            break;
        }
    }
    if (!found)
        return {{"error",
                 {{"message", "Missing 'input' (or 'text') string in classify request"},
                  {"type", "invalid_request_error"},
                  {"status_code", 400}}}};
    return post_classify(text, request, call);
}

json OnnxRuntimeServer::post_classify(const std::string& text, const json& request, const CallRecord& call) {
    json body = {{"text", text}};
    // Only these two fields travel on, unchanged and even when null, and other fields of the
    // request are dropped. Absent ones are not sent, which leaves their defaults to the child.
    for (const char* name : {"top_k", "labels"}) {
        if (const auto it = request.find(name); it != request.end()) body[name] = *it;
    }
    return forward_request("/classify", body, call, kClassifyTimeoutSeconds);
}

// The quiet counterpart of servable_model_dir: none or several candidates give an empty string and
// no exception, so it can be called for models that are not fully downloaded.
std::string OnnxRuntimeOps::resolve_model_file(const std::string& path) const {
    std::error_code ec;
    if (path.empty() || !fs::exists(utils::utf8_to_path(path), ec)) return "";
    const std::vector<std::string> dirs = find_complete_model_dirs(path);
    if (dirs.size() == 1) return dirs.front();
    if (dirs.size() > 1)
        LOG_WARNING(kTag) << dirs.size() << " complete model directories under " << path << "; refusing to pick one";
    return "";
}

std::string OnnxRuntimeOps::resolve_checkpoint_path(const ModelInfo&, const CheckpointPathRequest& request) const {
    const fs::path location = utils::utf8_to_path(request.repo_cache_dir);
    const fs::path snapshot = hf_snapshot_dir(location);
    // The snapshot directory is preferred, with the cache directory itself as the fallback when
    // there is none.
    const std::string base = utils::path_to_utf8(snapshot.empty() ? location : snapshot);
    const std::string found = resolve_model_file(base);
    // Without a single match the base directory is returned instead of nothing, so a later load
    // searches it again and can say exactly what is missing or ambiguous.
    return found.empty() ? base : found;
}

const BackendOps& onnxruntime_backend_ops() {
    static const OnnxRuntimeOps ops;
    return ops;
}

const BackendInstallParams& onnxruntime_install_params() {
    // Created once on the first call, so the returned reference stays valid for the rest of the
    // program.
    static const BackendInstallParams params{
        .recipe = kRecipe, .executable = kProgram, .supports_split_archive = false, .asset = onnxruntime_release_asset};
    return params;
}

}  // namespace nimbo::backends
