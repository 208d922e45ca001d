#include "server/backends/install/release_urls.h"

#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/url_utils.h"

namespace nimbo::backends {

namespace {

// The setting's environment variable when set, else its default.
std::string unconfigured_value(const char* key) {
    const SettingRow& row = setting_row(key);
    if (!row.env.empty()) {
        if (std::string env = utils::get_env(row.env); !env.empty()) return env;
    }
    return row.default_value.is_string() ? row.default_value.get<std::string>() : std::string();
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::string resolve_backend_source(const std::string& requested) {
    if (!requested.empty()) return requested;
    if (const RuntimeConfig* config = RuntimeConfig::instance()) return config->backend_source();
    return "github";
}

bool is_modelscope(const std::string& source) { return source == "modelscope"; }

std::string release_api_base() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    return without_trailing_slashes(config ? config->release_api_base() : unconfigured_value("release_api_base"));
}

std::string release_web_base() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    return without_trailing_slashes(config ? config->release_web_base() : unconfigured_value("release_web_base"));
}

std::string default_mirror_endpoint() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    return config ? config->backend_mirror_endpoint() : unconfigured_value("backend_mirror_endpoint");
}

std::string tessar_package_host() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    return without_trailing_slashes(config ? config->tessar_package_host() : unconfigured_value("tessar_package_host"));
}

bool unverified_backend_downloads_allowed() {
    if (const RuntimeConfig* config = RuntimeConfig::instance()) return config->allow_unverified_backend_downloads();
    return parse_env_flag(utils::get_env(setting_row("allow_unverified_backend_downloads").env)).value_or(false);
}

std::string modelscope_endpoint_from_env() { return utils::get_env("MODELSCOPE_ENDPOINT"); }

std::string modelscope_endpoint_or_default(const std::string& endpoint) {
    return without_trailing_slashes(endpoint.empty() ? default_mirror_endpoint() : endpoint);
}

std::string percent_encode_path(const std::string& path) { return utils::percent_encode(path, false); }

std::string modelscope_backend_file_url(const std::string& endpoint, const std::string& path) {
    return modelscope_endpoint_or_default(endpoint) + "/api/v1/datasets/" + kMirrorDataset +
           "/repo?Revision=master&FilePath=" + percent_encode_path(path);
}

std::string backend_release_download_url(const std::string& source, const std::string& endpoint,
                                         const std::string& repository, const std::string& version,
                                         const std::string& file) {
    if (!is_modelscope(source))
        return release_web_base() + "/" + repository + "/releases/download/" + version + "/" + file;
    return modelscope_backend_file_url(endpoint, "github/" + repository + "/" + version + "/" + file);
}

std::string mirror_assets_index_url(const std::string& endpoint, const std::string& repository,
                                    const std::string& version) {
    return modelscope_backend_file_url(endpoint, "github/" + repository + "/" + version + "/assets.json");
}

}  // namespace nimbo::backends
