#include "server/system_info/backend_locations.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "server/config/config_validation.h"
#include "server/config/runtime_config.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/container_manager.h"

namespace nimbo::backends {

namespace fs = std::filesystem;

namespace {

std::string upper_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string backend_key(const std::string& recipe, const std::string& backend) {
    if (backend != "tessar" || !recipe_has_tessar_channels(recipe)) return backend;
    const RuntimeConfig* config = RuntimeConfig::instance();
    return "tessar-" + (config ? config->tessar_channel(recipe) : std::string("stable"));
}

std::pair<std::string, std::string> bin_setting_location(const std::string& recipe, const std::string& key) {
    std::string name = key;
    if (recipe_has_tessar_channels(recipe) && (key == "tessar-stable" || key == "tessar-nightly")) name = "tessar";
    return {canonical_recipe_name(recipe), name.empty() ? "server_bin" : name + "_bin"};
}

std::string bin_setting_env_name(const std::string& recipe, const std::string& key) {
    const auto [section, setting] = bin_setting_location(recipe, key);
    return upper_ascii("NIMBARI_" + section + "_" + setting);
}

std::string get_backend_bin_setting(const std::string& recipe, const std::string& key) {
    const auto [section, setting] = bin_setting_location(recipe, key);
    std::string value = utils::get_env(bin_setting_env_name(recipe, key));
    if (!value.empty()) return value;
    const RuntimeConfig* config = RuntimeConfig::instance();
    return config ? config->recipe_string_option(section, setting) : "";
}

std::string missing_bin_setting_path(const std::string& recipe, const std::string& key) {
    const std::string value = get_backend_bin_setting(recipe, key);
    if (value.empty() || !utils::is_absolute_path(value)) return "";
    std::error_code ec;
    return fs::exists(utils::utf8_to_path(value), ec) || ec ? "" : value;
}

std::string missing_bin_setting_text(const std::string& recipe, const std::string& key) {
    const std::string path = missing_bin_setting_path(recipe, key);
    if (path.empty()) return "";
    const auto [section, setting] = bin_setting_location(recipe, key);
    return bin_setting_env_name(recipe, key) + " (config.json: " + section + "." + setting + ") names " + path +
           ", which does not exist";
}

void warn_missing_bin_settings() {
    for (const RecipeDef* def : recipe_defs()) {
        std::vector<std::string> keys = {"system"};
        for (const std::string& key : def->bin_backends)
            if (key != "system") keys.push_back(key);
        for (const std::string& key : keys) {
            const std::string text = missing_bin_setting_text(def->name, key);
            if (!text.empty())
                LOG_WARNING("Server") << "The setting " << text << ": the " << def->name << ":" << key
                                      << " backend cannot run until it names a program that exists";
        }
    }
}

std::string backend_install_dir(const std::string& recipe, const std::string& key) {
    // Only names the place: lookups must not create the bin directory; installs do.
    fs::path dir = utils::utf8_to_path(utils::get_cache_dir()) / "bin" / utils::utf8_to_path(recipe);
    if (!key.empty()) dir /= utils::utf8_to_path(key);
    return utils::path_to_utf8(dir);
}

std::string backend_version_file_path(const std::string& recipe, const std::string& backend) {
    if (backend == "system") return "";
    return utils::path_to_utf8(utils::utf8_to_path(backend_install_dir(recipe, backend_key(recipe, backend))) /
                               "version.txt");
}

std::string resolve_custom_backend_binary(const std::string& recipe, const std::string& key,
                                          const std::string& executable) {
    const auto [section, setting] = bin_setting_location(recipe, key);
    const std::string value = get_backend_bin_setting(recipe, key);
    if (value.empty() || value == "builtin" || value == "latest") return "";
    if (!utils::is_absolute_path(value)) return "";
    validate_bin_setting(section, setting, value);
    const fs::path path = utils::utf8_to_path(value);
    std::error_code ec;
    if (fs::is_directory(path, ec) && !executable.empty()) {
        const fs::path inside = path / utils::utf8_to_path(executable);
        if (fs::is_regular_file(inside, ec)) return utils::path_to_utf8(inside);
    }
    return value;
}

std::string find_executable_in_tree(const std::string& dir, const std::string& executable) {
    const fs::path root = utils::utf8_to_path(dir);
    std::error_code ec;
    const bool present = fs::exists(root, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", root, ec);
    if (!present || executable.empty()) return "";
    const fs::path wanted = utils::utf8_to_path(executable);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() == wanted && entry.is_regular_file()) return utils::path_to_utf8(entry.path());
    }
    return "";
}

std::string find_backend_executable(const std::string& recipe, const std::string& executable,
                                    const std::string& backend) {
    const std::string key = backend_key(recipe, backend);
    // A bin setting wins for every backend, "system" included ("system_bin").
    std::string custom = resolve_custom_backend_binary(recipe, key, executable);
    if (!custom.empty()) return custom;
    if (backend == "system") {
        std::string found = utils::find_executable_in_path(executable);
        if (!found.empty()) return found;
        throw MissingFileException(executable + " not found in PATH");
    }
    const std::string dir = backend_install_dir(recipe, key);
    std::string found = find_executable_in_tree(dir, executable);
    if (!found.empty()) return found;
    throw MissingFileException(executable + " not found in install directory: " + dir);
}

std::optional<std::pair<std::string, std::string>> split_pinned_image_reference(const std::string& value) {
    const size_t at = value.find('@');
    if (at == std::string::npos || at == 0) return std::nullopt;
    const std::string rest = value.substr(at + 1);
    if (rest.size() != 71 || rest.compare(0, 7, "sha256:") != 0) return std::nullopt;
    for (size_t i = 7; i < rest.size(); ++i) {
        if (!is_lower_hex(rest[i])) return std::nullopt;
    }
    return std::make_pair(value.substr(0, at), rest);
}

std::string short_image_digest(const std::string& value) {
    const auto split = split_pinned_image_reference(value);
    if (!split) return value;
    return split->first + "@" + split->second.substr(7, 12);
}

const ContainerSpec* find_container_spec(const std::string& recipe, const std::string& backend) {
    const RecipeDef* def = find_recipe_def(recipe);
    if (def == nullptr) return nullptr;
    const auto it = def->container_specs.find(backend);
    return it == def->container_specs.end() ? nullptr : &it->second;
}

std::string installed_container_image_reference(const std::string& recipe, const std::string& backend) {
    const ContainerSpec* spec = find_container_spec(recipe, backend);
    if (spec == nullptr) return "";
    std::ifstream record(utils::utf8_to_path(backend_version_file_path(recipe, backend)));
    std::string line;
    std::getline(record, line);
    while (!line.empty() && std::string(" \t\r\n").find(line.back()) != std::string::npos) line.pop_back();
    const auto split = split_pinned_image_reference(line);
    return split ? spec->image + "@" + split->second : "";
}

std::vector<std::string> container_image_candidates(const std::string& recipe, const std::string& backend) {
    const std::string installed = installed_container_image_reference(recipe, backend);
    if (installed.empty()) return {};
    std::vector<std::string> candidates = {installed};
    const ContainerSpec& spec = *find_container_spec(recipe, backend);
    const std::string digest = installed.substr(spec.image.size());
    for (const std::string& suffix : spec.image_suffixes) candidates.push_back(spec.image + suffix + digest);
    return candidates;
}

std::vector<std::string> held_container_images(const utils::ContainerManager& manager, const std::string& recipe,
                                               const std::string& backend) {
    std::vector<std::string> held;
    for (const std::string& image : container_image_candidates(recipe, backend))
        if (manager.image_exists(image)) held.push_back(image);
    return held;
}

std::string join_search_path(const std::vector<std::string>& entries) {
    std::string joined;
    for (const std::string& entry : entries) {
        if (entry.empty()) continue;
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    return joined;
}

}  // namespace nimbo::backends
