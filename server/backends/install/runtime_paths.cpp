#include "server/backends/install/runtime_paths.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/install/install_swap.h"
#include "server/backends/install/tessarblas_guard.h"
#include "server/backends/install/version_pins.h"
#include "server/config/runtime_config.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "BackendUtils";

// The record's lines without a trailing CR, empty ones skipped; none when it is missing.
std::vector<std::string> runtime_path_lines(const std::string& family, const std::string& version) {
    std::vector<std::string> lines;
    const fs::path file = utils::utf8_to_path(basaltyn_wheels_dir(family, version)) / "runtime_paths.txt";
    std::error_code ec;
    if (!fs::exists(file, ec)) return lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::string pinned_basaltyn_version() {
    const nlohmann::json& versions = backend_versions_document();
    const auto section = versions.find("basaltyn");
    if (section == versions.end() || !section->is_object() || !section->contains("version"))
        throw std::runtime_error("backend_versions.json is missing 'basaltyn.version'");
    return section->at("version").get<std::string>();
}

void append_unique(std::vector<std::string>& list, const std::string& entry) {
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

bool wheel_runtime_paths_valid(const std::string& family, const std::string& version) {
    for (const std::string& line : runtime_path_lines(family, version)) {
        if (utils::is_directory(utils::utf8_to_path(line))) return true;
    }
    return false;
}

std::vector<std::string> get_basaltyn_lib_paths(const std::string& family) {
    return basaltyn_lib_paths_for(family, pinned_basaltyn_version());
}

std::vector<std::string> basaltyn_lib_paths_for(const std::string& family, const std::string& version) {
    const RuntimeConfig* config = RuntimeConfig::instance();
    const std::string method = config ? config->tessar_install_method() : "auto";
    if (method != "tarball") {
        std::vector<std::string> paths;
        for (const std::string& line : runtime_path_lines(family, version)) {
            const fs::path dir = utils::utf8_to_path(line);
            if (!utils::is_directory(dir)) continue;
            append_unique(paths, line);
            if (utils::is_directory(dir / "llvm" / "bin"))
                append_unique(paths, utils::path_to_utf8(dir / "llvm" / "bin"));
        }
        if (!paths.empty()) {
            ensure_tessarblas_paths_fit(family, version, true);
            LOG_DEBUG(kTag) << "Returning " << paths.size()
                            << " Tessar wheel runtime path(s); first: " << paths.front();
            return paths;
        }
    }
    const fs::path dir = utils::utf8_to_path(basaltyn_tarball_dir(family, version));
    std::error_code ec;
    if (!fs::exists(dir, ec)) return {};
    ensure_tessarblas_paths_fit(family, version, false);
    // Shared libraries live in lib on this system, so the child's library path needs it beside bin.
    const std::string bin = utils::path_to_utf8(dir / "bin");
    std::vector<std::string> paths = {bin};
    if (utils::is_directory(dir / "lib")) paths.push_back(utils::path_to_utf8(dir / "lib"));
    const fs::path llvm = dir / "lib" / "llvm" / "bin";
    if (!utils::is_directory(llvm)) {
        LOG_DEBUG(kTag) << "Returning Basaltyn runtime path: " << bin;
        return paths;
    }
    std::error_code absolute_error;
    const std::string llvm_text = utils::path_to_utf8(fs::absolute(llvm, absolute_error));
    LOG_DEBUG(kTag) << "Returning Basaltyn runtime + LLVM paths: " << bin << ", " << llvm_text;
    paths.push_back(llvm_text);
    return paths;
}

std::string join_absolute_paths(const std::vector<std::string>& entries) {
    std::string joined;
    for (const std::string& entry : entries) {
        if (entry.empty()) continue;
        std::error_code ec;
        const fs::path absolute = fs::absolute(utils::utf8_to_path(entry), ec);
        const std::string text = ec ? "" : utils::path_to_utf8(absolute);
        if (text.empty()) continue;
        if (!joined.empty()) joined += ":";
        joined += text;
    }
    return joined;
}

}  // namespace nimbo::backends
