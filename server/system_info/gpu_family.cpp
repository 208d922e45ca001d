/*
 * Answers two kinds of question about corvane GPUs. The family comes from the cached
 * system-information document, where a discrete GPU is preferred over an integrated one, and can
 * then be mapped to a release-asset family through a resource file. The kernel probes instead read
 * the topology nodes directly on each call, turning a node's numeric target version into a target
 * id to find the wanted GPU. The overloads without a directory argument pass the fixed system
 * paths to the ones that do the work.
 */
#include "server/system_info/gpu_family.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/system_info/field_readers.h"
#include "server/system_info/gpu_identification.h"
#include "server/system_info/system_info.h"
#include "server/utils/json/json_file.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace fs = std::filesystem;
using json = nlohmann::json;
using system_info_detail::json_text;
using system_info_detail::json_true;

namespace {

// The target version that gpu_target_from_version turns into "kv501".
constexpr const char* kKv501TargetVersion = "50001";

// Strips a trailing carriage return too, so values compare equal whatever the line ending.
std::string rtrim(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "name value" lines of a node's properties file; the last of a name wins.
std::map<std::string, std::string> read_properties(const fs::path& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t blank = line.find(' ');
        if (line.empty() || blank == std::string::npos) continue;
        values[line.substr(0, blank)] = rtrim(line.substr(blank + 1));
    }
    return values;
}

}  // namespace

std::string get_corvane_gpu_family() {
    try {
        const json document = get_system_info_with_cache();
        if (!document.is_object() || !document.contains("devices")) return "";
        const json& devices = document["devices"];
        if (!devices.is_object() || !devices.contains("corvane_gpu")) return "";
        // Naming a family can throw for an all-digit GPU name that is too large; the handler below
        // turns that into an empty family.
        return corvane_gpu_family_from_devices(devices["corvane_gpu"]);
    } catch (const std::exception&) {
        return "";
    }
}

std::string corvane_gpu_family_or_detected(const std::string& family) {
    return family.empty() ? get_corvane_gpu_family() : family;
}

std::string corvane_gpu_family_from_devices(const json& corvane_gpus) {
    if (!corvane_gpus.is_array()) return "";
    std::string integrated_family;
    for (const json& entry : corvane_gpus) {
        if (!entry.is_object() || !json_true(entry, "available")) continue;
        std::string family = json_text(entry, "family");
        // The recorded family wins; the name is only examined when the entry has none.
        if (family.empty()) family = corvane_gpu_family_from_name(json_text(entry, "name"));
        if (family.empty()) continue;
        // A discrete GPU ends the search at once, while an integrated one is only remembered. With
        // an integrated "kv501" listed before a discrete "kv40X" the result is "kv40X". An entry
        // without the "integrated" member counts as discrete.
        if (!json_true(entry, "integrated")) return family;
        if (integrated_family.empty()) integrated_family = family;
    }
    return integrated_family;
}

json load_asset_family_map(const std::string& path) {
    try {
        const json document = utils::load_json_file(path);
        if (!document.is_object() || !document.contains("tessar_asset_families")) return json::object();
        // The member is returned whatever its type; tessar_asset_family checks for an object
        // before it looks anything up.
        return document["tessar_asset_families"];
    } catch (const std::exception&) {
        return json::object();
    }
}

std::string tessar_asset_family(const std::string& family) {
    // Loaded on the first call and kept, a failed load included, so a change to the file shows
    // only after a restart.
    static const json map = load_asset_family_map(utils::get_resource_path("resources/backend_versions.json"));
    if (map.is_object()) {
        const auto it = map.find(family);
        if (it != map.end() && it->is_string()) return it->get<std::string>();
    }
    return family;
}

bool read_sysfs_number(const std::string& path, uint64_t& value) {
    std::ifstream in(path);
    if (!in) return false;
    in >> std::ws;
    // Extraction into an unsigned type would accept "-1" and wrap it to a huge value, so the text
    // must begin with a digit. An empty file fails here as well.
    if (!std::isdigit(in.peek())) return false;
    uint64_t parsed = 0;
    if (!(in >> parsed)) return false;
    // Assigned only after a complete parse, so the caller's value is untouched on failure.
    value = parsed;
    return true;
}

bool read_linux_gpu_vram(const std::string& target, uint64_t& free_bytes, uint64_t& total_bytes) {
    return read_kfd_gpu_vram({.topology = kKfdTopologyDir, .drm = kDrmClassDir}, target, free_bytes, total_bytes);
}

// Finds the render minor of the node with the wanted target, then reads that render device's
// memory counters. Both outputs are written together at the end, so a false result leaves them
// unchanged.
bool read_kfd_gpu_vram(const KfdDirectories& dirs, const std::string& target, uint64_t& free_bytes,
                       uint64_t& total_bytes) {
    const std::string& topology_dir = dirs.topology;
    std::error_code ec;
    if (target.empty() || !fs::is_directory(topology_dir, ec)) return false;
    // Computed target ids are lower case. A wildcard family such as "kv40X" becomes "kv40x", which
    // no computed id equals, so it finds no GPU.
    const std::string wanted = utils::to_lower(target);
    std::vector<std::string> minors;
    for (const fs::directory_entry& node : fs::directory_iterator(topology_dir, ec)) {
        const auto properties = read_properties(node.path() / "properties");
        const auto version = properties.find("kv_target_version");
        const auto minor = properties.find("drm_render_minor");
        if (version == properties.end() || minor == properties.end()) continue;
        // A node without a usable render minor has no render device whose memory files could be
        // read.
        if (minor->second.empty() || minor->second == "-1") continue;
        if (gpu_target_from_version(version->second) == wanted) minors.push_back(minor->second);
    }
    // With two GPUs of the same target there is no telling which one the caller means, so no
    // figure is given.
    if (minors.size() != 1) return false;
    const fs::path device = fs::path(dirs.drm) / ("renderD" + minors.front()) / "device";
    uint64_t used = 0, total = 0;
    if (!read_sysfs_number((device / "mem_info_vram_used").string(), used)) return false;
    // Total below used would wrap the unsigned subtraction below into an enormous free size.
    if (!read_sysfs_number((device / "mem_info_vram_total").string(), total) || total == 0 || total < used)
        return false;
    free_bytes = total - used;
    total_bytes = total;
    return true;
}

std::string kfd_target_node_properties(const std::string& target) {
    return find_kfd_node_properties(kKfdTopologyDir, target);
}

// Unlike read_kfd_gpu_vram, this compares the target exactly as given, without lowering its case.
std::string find_kfd_node_properties(const std::string& topology_dir, const std::string& target) {
    if (target.empty()) return "";
    std::error_code ec;
    fs::directory_iterator nodes(topology_dir, ec);
    if (ec) return "";
    for (const fs::directory_entry& node : nodes) {
        const std::string text = read_whole(node.path() / "properties");
        std::istringstream pairs(text);
        std::string name, value;
        while (pairs >> name >> value) {
            if (name != "kv_target_version") continue;
            if (gpu_target_from_version(value) == target) return text;
            // The node's version is known and does not match, so the rest of its pairs are skipped
            // and the next node is tried.
            break;
        }
    }
    return "";
}

bool kernel_missing_cwsr_fix() { return kernel_missing_cwsr_fix(kKfdTopologyDir); }

bool kernel_missing_cwsr_fix(const std::string& topology_dir) {
    const fs::path dir(topology_dir);
    if (!fs::exists(dir)) return false;
    for (const fs::directory_entry& node : fs::directory_iterator(dir)) {
        if (!node.is_directory()) continue;
        std::ifstream in(node.path() / "properties");
        if (!in) continue;
        // Collected over the whole file before deciding, because the two size lines may stand
        // before or after the version line.
        bool kv501 = false, cwsr = false, ctl_stack = false;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("kv_target_version", 0) == 0) {
                const size_t blank = line.find(' ');
                // The whole value is compared, so "500010" does not pass for "50001".
                kv501 = kv501 || (blank != std::string::npos && rtrim(line.substr(blank + 1)) == kKv501TargetVersion);
            }
            cwsr = cwsr || line.rfind("cwsr_size", 0) == 0;
            ctl_stack = ctl_stack || line.rfind("ctl_stack_size", 0) == 0;
        }
        // The first matching node settles the answer, and both size lines must be present for it
        // to be false. Nodes of other targets, such as a CPU node, are passed over.
        if (kv501) return !cwsr || !ctl_stack;
    }
    return false;
}

}  // namespace nimbo
