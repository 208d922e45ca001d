#include "server/backends/install/tessar_root.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "server/backends/install/tool_output.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"
#include "server/utils/text/text.h"

namespace nimbo::backends {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "BackendUtils";
constexpr const char* kVexaLibrary = "libcorvanevexa64.so";
constexpr int kSdkToolTimeoutSeconds = 5;

bool directly_holds_vexa_runtime(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_error;
        if (it->is_regular_file(type_error) && is_vexa_runtime_library_name(utils::path_to_utf8(it->path().filename())))
            return true;
    }
    return false;
}

}  // namespace

bool is_vexa_runtime_library_name(const std::string& name) {
    const std::string stem = kVexaLibrary;
    if (name == stem) return true;
    if (name.size() <= stem.size() + 1 || !name.starts_with(stem + ".")) return false;
    return name.find_first_not_of("0123456789", stem.size() + 1) == std::string::npos;
}

std::optional<std::string> tessar_root_if_has_vexa_runtime(const std::string& candidate) {
    if (candidate.empty()) return std::nullopt;
    const fs::path root = utils::utf8_to_path(candidate);
    std::error_code ec;
    if (!fs::exists(root, ec)) return std::nullopt;
    for (const char* sub : {"bin", "lib"}) {
        if (directly_holds_vexa_runtime(root / sub)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> query_tessar_sdk_root() {
    const std::string tool = utils::find_executable_in_path("tessar-sdk");
    if (tool.empty()) return std::nullopt;
    std::vector<std::string> lines;
    const int result =
        utils::ProcessManager::run_command(tool, {"path", "--root"},
                                           [&lines](const std::string& line) {
                                               lines.push_back(line);
                                               return true;
                                           },
                                           {.timeout_seconds = kSdkToolTimeoutSeconds, .merge_stderr = true});
    if (result != 0) {
        LOG_DEBUG(kTag) << "tessar-sdk path --root exited with " << result << "; ignoring";
        return std::nullopt;
    }
    for (const std::string& path : absolute_paths_in_lines(lines)) {
        if (auto root = tessar_root_if_has_vexa_runtime(path)) return root;
    }
    return std::nullopt;
}

std::optional<std::string> resolve_tessar_root(bool* explicitly_selected) {
    if (explicitly_selected) *explicitly_selected = false;
    if (const std::string value = utils::get_env("TESSAR_PATH"); !value.empty()) {
        if (auto root = tessar_root_if_has_vexa_runtime(value)) {
            if (explicitly_selected) *explicitly_selected = true;
            LOG_DEBUG(kTag) << "Resolved Tessar root from TESSAR_PATH: " << *root;
            return root;
        }
        LOG_DEBUG(kTag) << "TESSAR_PATH=" << value << " has no Vexa runtime; trying other sources";
    }
    if (auto root = query_tessar_sdk_root()) {
        if (explicitly_selected) *explicitly_selected = true;
        LOG_DEBUG(kTag) << "Resolved Tessar root from tessar-sdk: " << *root;
        return root;
    }
    const std::string vexa = utils::get_env("VEXA_PATH");
    if (vexa.empty()) return std::nullopt;
    auto root = tessar_root_if_has_vexa_runtime(vexa);
    if (root) LOG_DEBUG(kTag) << "Resolved Tessar root at default VEXA_PATH: " << *root;
    return root;
}

std::string read_tessar_version(const std::string& root) {
    const fs::path base = utils::utf8_to_path(root);
    for (const fs::path& file : {base / ".info" / "version", base / "share" / "tessar" / "version", base / "version"}) {
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        std::ifstream in(file);
        if (!in) continue;
        std::string line;
        std::getline(in, line);
        if (std::string version = utils::trim(line, " \t\r\n"); !version.empty()) return version;
    }
    return "";
}

}  // namespace nimbo::backends
