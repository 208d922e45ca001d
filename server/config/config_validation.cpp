#include "server/config/config_validation.h"

#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "server/backends/recipe_catalog.h"
#include "server/config/runtime_config.h"
#include "server/config/settings_catalog.h"
#include "server/config/settings_table.h"
#include "server/host_backend_support.h"
#include "server/model_catalogs_setting.h"
#include "server/utils/byte_rate.h"
#include "server/utils/path_utils.h"

namespace nimbo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string quoted(const std::string& key) { return "'" + key + "'"; }

// 64-bit check with a lower bound of 0 or 1: negative values wrap to huge unsigned ones.
void check_u64_range(const std::string& key, const json& value, uint64_t low, uint64_t high,
                     const std::string& range_message) {
    if (!value.is_number_integer()) refuse(quoted(key) + " must be an integer");
    const auto v = static_cast<uint64_t>(value.get<int64_t>());
    if (v < low || v > high) refuse(range_message);
}

int32_t as_int(const json& value) { return value.get<int32_t>(); }

void require_string(const std::string& key, const json& value) {
    if (!value.is_string()) refuse(quoted(key) + " must be a string");
}

void require_bool(const std::string& key, const json& value) {
    if (!value.is_boolean()) refuse(quoted(key) + " must be a boolean");
}

void require_one_of(const std::string& key, const json& value, std::initializer_list<const char*> allowed,
                    const std::string& message) {
    require_string(key, value);
    const std::string text = value.get<std::string>();
    for (const char* a : allowed) {
        if (text == a) return;
    }
    refuse(message);
}

const std::set<std::string>& telemetry_keys() {
    static const std::set<std::string> keys = {"enabled",
                                               "hide_inputs",
                                               "hide_outputs",
                                               "hide_thinking",
                                               "trust_incoming_trace_context",
                                               "max_queue_capacity",
                                               "max_attribute_length",
                                               "otlp",
                                               "session"};
    return keys;
}

const std::set<std::string>& otlp_keys() {
    static const std::set<std::string> keys = {"endpoint",        "protocol",       "semantics",
                                               "headers",         "max_retries",    "retry_backoff_base_s",
                                               "send_batch_size", "batch_timeout_s"};
    return keys;
}

const std::set<std::string>& session_keys() {
    static const std::set<std::string> keys = {"headers"};
    return keys;
}

const std::set<std::string>& session_header_keys() {
    static const std::set<std::string> keys = {"id", "client"};
    return keys;
}

void check_known_keys(const json& object, const std::set<std::string>& known, const std::string& prefix) {
    for (const auto& [key, unused] : object.items()) {
        if (!known.count(key)) refuse("Unknown config key: '" + prefix + key + "'");
    }
}

void validate_telemetry(const json& value) {
    if (!value.is_object()) refuse("'telemetry' must be an object");
    check_known_keys(value, telemetry_keys(), "telemetry.");
    for (const char* key :
         {"enabled", "hide_inputs", "hide_outputs", "hide_thinking", "trust_incoming_trace_context"}) {
        if (const auto it = value.find(key); it != value.end() && !it->is_boolean())
            refuse("'telemetry." + std::string(key) + "' must be a boolean");
    }
    for (const char* key : {"max_queue_capacity", "max_attribute_length"}) {
        const auto it = value.find(key);
        if (it == value.end()) continue;
        const std::string name = "'telemetry." + std::string(key) + "'";
        if (!it->is_number_integer()) refuse(name + " must be an integer");
        if (as_int(*it) < 1) refuse(name + " must be > 0");
    }
    if (const auto it = value.find("otlp"); it != value.end()) {
        const json& otlp = *it;
        if (!otlp.is_object()) refuse("'telemetry.otlp' must be an object");
        check_known_keys(otlp, otlp_keys(), "telemetry.otlp.");
        for (const auto& [key, v] : otlp.items()) {
            const std::string name = "'telemetry.otlp." + key + "'";
            if (key == "endpoint") {
                if (!v.is_string()) refuse(name + " must be a string");
            } else if (key == "protocol") {
                if (!v.is_string()) refuse(name + " must be a string");
                const std::string p = v.get<std::string>();
                if (p != "http/protobuf" && p != "http/json")
                    refuse(name + " must be either 'http/protobuf', or 'http/json'");
            } else if (key == "semantics") {
                if (!v.is_array()) refuse(name + " must be an array");
                for (const auto& item : v) {
                    if (!item.is_string()) refuse(name + " items must be strings");
                    const std::string s = item.get<std::string>();
                    if (s != "openinference" && s != "otel_genai")
                        refuse(name + " items must be 'openinference' or 'otel_genai'");
                }
            } else if (key == "headers") {
                if (!v.is_object()) refuse(name + " must be an object");
            } else if (key == "max_retries") {
                if (!v.is_number_integer()) refuse(name + " must be an integer");
                if (as_int(v) < 0) refuse(name + " must be >= 0");
            } else if (key == "retry_backoff_base_s") {
                if (!v.is_number()) refuse(name + " must be a number");
                if (v.get<double>() < 0) refuse(name + " must be >= 0");
            } else if (key == "send_batch_size") {
                if (!v.is_number_integer()) refuse(name + " must be an integer");
                if (as_int(v) < 1) refuse(name + " must be >= 1");
            } else if (key == "batch_timeout_s") {
                if (!v.is_number()) refuse(name + " must be a number");
                if (!(v.get<double>() > 0)) refuse(name + " must be positive");
            }
        }
    }
    if (const auto it = value.find("session"); it != value.end()) {
        const json& session = *it;
        if (!session.is_object()) refuse("'telemetry.session' must be an object");
        check_known_keys(session, session_keys(), "telemetry.session.");
        if (const auto h = session.find("headers"); h != session.end()) {
            if (!h->is_object()) refuse("'telemetry.session.headers' must be an object");
            check_known_keys(*h, session_header_keys(), "telemetry.session.headers.");
            for (const auto& [key, v] : h->items()) {
                const std::string name = "'telemetry.session.headers." + key + "'";
                if (v.is_string()) continue;
                if (v.is_array()) {
                    for (const auto& item : v) {
                        if (!item.is_string()) refuse(name + " elements must be strings");
                    }
                    continue;
                }
                refuse(name + " must be a string or array of strings");
            }
        }
    }
}

}  // namespace

void validate_config_key(const std::string& key, const json& value) {
    if (key == "port") {
        check_u64_range(key, value, 1, 65535, "'port' must be between 1 and 65535");
    } else if (key == "host" || key == "models_dir" || key == "allowed_origins") {
        require_string(key, value);
    } else if (key == "websocket_port") {
        const std::string message = "'websocket_port' must be \"auto\" or an integer 0-65535";
        if (value.is_string()) {
            if (value.get<std::string>() != "auto") refuse(message);
            return;
        }
        if (!value.is_number_integer()) refuse(message);
        if (static_cast<uint64_t>(value.get<int64_t>()) > 65535) refuse("'websocket_port' must be between 0 and 65535");
    } else if (key == "log_level") {
        require_string(key, value);
        for (const auto& name : log_level_names()) {
            if (value.get<std::string>() == name) return;
        }
        refuse("'log_level' must be one of: trace, debug, info, warning, error, fatal, none");
    } else if (key == "log_file") {
        require_string(key, value);
        const std::string text = value.get<std::string>();
        if (text.empty() || text == "auto" || text == "enabled" || text == "disabled") return;
        std::error_code ec;
        if (fs::is_directory(utils::utf8_to_path(text), ec) && !ec)
            refuse("'log_file' path cannot be a directory: " + text);
    } else if (key == "log_max_file_size_mb") {
        check_u64_range(key, value, 1, 2048, "'log_max_file_size_mb' must be between 1 and 2048");
    } else if (key == "log_max_files") {
        check_u64_range(key, value, 0, 100, "'log_max_files' must be between 0 and 100");
    } else if (key == "model_catalogs") {
        validate_model_catalogs_setting(value);
    } else if (key == "extra_models_dir") {
        require_string(key, value);
        validate_extra_models_dir(value.get<std::string>());
    } else if (key == "default_model_source") {
        require_one_of(key, value, {"huggingface", "modelscope", "auto"},
                       "'default_model_source' must be 'huggingface', 'modelscope', or 'auto'");
    } else if (key == "backend_source") {
        require_string(key, value);
        if (!is_valid_backend_source(value.get<std::string>()))
            refuse("'backend_source' must be either 'github', or 'modelscope'");
    } else if (key == "download_rate_limit") {
        if (!value.is_string()) refuse("'download_rate_limit' must be a byte rate string");
        if (utils::parse_byte_rate(value.get<std::string>()) < 0)
            refuse(
                "'download_rate_limit' must be a byte rate like \"512\", \"100K\", \"10M\", etc. Use \"\" for "
                "unlimited download speed");
    } else if (key == "broadcast" || key == "offline" || key == "auto_check_model_updates" ||
               key == "auto_update_models" || key == "no_fetch_executables" || key == "disable_model_filtering" ||
               key == "enable_dgpu_gtt" || key == "auto_evict" || key == "inhibit_suspend") {
        require_bool(key, value);
    } else if (key == "global_timeout") {
        if (!value.is_number_integer()) refuse("'global_timeout' must be an integer");
        if (as_int(value) <= 0) refuse("'global_timeout' must be positive");
    } else if (key == "max_loaded_models") {
        if (!value.is_number_integer()) refuse("'max_loaded_models' must be an integer");
        const int32_t v = as_int(value);
        if (v != -1 && v <= 0) refuse("'max_loaded_models' must be -1 (unlimited) or a positive integer");
    } else if (key == "ctx_size") {
        if (!value.is_number_integer()) refuse("'ctx_size' must be an integer");
        if (as_int(value) < -1) refuse("'ctx_size' must be >= -1");
    } else if (key == "auto_evict_threshold_pct") {
        if (!value.is_number()) refuse("'auto_evict_threshold_pct' must be a number");
        const double v = value.get<double>();
        if (!(v > 0.0 && v <= 1.0)) refuse("'auto_evict_threshold_pct' must be between 0.0 and 1.0");
    } else if (key == "config_version") {
        if (!value.is_number_integer()) refuse("'config_version' must be an integer");
        if (as_int(value) < 1) refuse("'config_version' must be >= 1");
    } else if (key == "tessar_channel") {
        require_one_of(key, value, {"stable", "nightly"}, "'tessar_channel' must be either 'stable', or 'nightly'");
    } else if (key == "tessar_install_method") {
        require_one_of(key, value, {"auto", "wheel", "tarball"},
                       "'tessar_install_method' must be 'auto', 'wheel', or 'tarball'");
    } else if (key == "telemetry") {
        validate_telemetry(value);
    } else if (is_recipe_config_key(key)) {
        if (!value.is_object()) refuse(quoted(key) + " must be an object");
        for (const auto& [sub_key, sub_value] : value.items()) validate_recipe_section_key(key, sub_key, sub_value);
    } else {
        refuse("Unknown config key: '" + key + "'");
    }
}

void validate_recipe_section_key(const std::string& section, const std::string& key, const json& value) {
    const std::string name = "'" + section + "." + key + "'";
    auto need_string = [&] {
        if (!value.is_string()) refuse(name + " must be a string");
    };
    if (key == "backend") {
        need_string();
        validate_recipe_backend_choice(section, value.get<std::string>());
    } else if (key == "args" || is_recipe_backend_key(section, key, "_args")) {
        need_string();
    } else if (key == "device") {
        need_string();
    } else if (is_recipe_backend_key(section, key, "_bin")) {
        need_string();
        validate_bin_setting(section, key, value.get<std::string>());
    } else if (key == "prefer_system") {
        if (!value.is_boolean()) refuse(name + " must be a boolean");
    } else if (key == "steps" || key == "width" || key == "height") {
        if (!value.is_number_integer()) refuse(name + " must be an integer");
        if (as_int(value) <= 0) refuse(name + " must be positive");
    } else if (key == "cfg_scale") {
        if (!value.is_number()) refuse(name + " must be a number");
        if (!(value.get<double>() > 0)) refuse(name + " must be positive");
    } else if (key == "lora_dir" || key == "upscaler_dir") {
        need_string();
        validate_path_setting(section, key, value.get<std::string>(), false);
    } else {
        refuse("Unknown key: '" + section + "." + key + "'");
    }
}

void validate_recipe_backend_choice(const std::string& section, const std::string& backend) {
    if (backend == "auto") return;
    const backends::RecipeDef* recipe = backends::find_recipe_def_by_section(section);
    if (recipe == nullptr || !recipe->selectable_backend)
        refuse("'" + section + "' does not have a selectable backend");
    if (backend == "system") {
        for (const auto& variant : recipe->backends) {
            if (std::string_view(variant.name) == "system") return;
        }
    }
    const std::string recipe_name(recipe->name);
    const SupportedBackends supported = get_supported_backends(recipe_name);
    for (const auto& b : supported.backends) {
        if (b == backend) return;
    }
    if (is_backend_variant_for_this_os(recipe_name, backend)) return;
    std::string message = "'" + section + ".backend' must be one of: auto";
    for (const auto& b : supported.backends) message += ", " + b;
    refuse(message);
}

void validate_bin_setting(const std::string& section, const std::string& key, const std::string& value) {
    if (value.empty() || value == "builtin" || value == "latest") return;
    validate_path_setting(section, key, value, true);
}

void validate_path_setting(const std::string& section, const std::string& key, const std::string& value, bool binary) {
    if (!utils::is_absolute_path(value)) return;
    const fs::path path = utils::utf8_to_path(value);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("exists", path, ec);
    if (!fs::exists(status)) {
        std::string message = "'" + section + "." + key + "' path does not exist: " + value;
        if (binary)
            message +=
                ". Use \"builtin\", \"latest\", a version tag (e.g. \"b8664\"), or a path to a pre-downloaded "
                "binary.";
        refuse(message);
    }
}

void validate_extra_models_dir(const std::string& value) {
    if (value.empty()) return;
    const fs::path path = utils::utf8_to_path(value);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
        refuse("'extra_models_dir' is not accessible by the Nimbari server: " + value + " (" + ec.message() + ")");
    }
    if (!fs::exists(status)) return;
    if (!fs::is_directory(status)) refuse("'extra_models_dir' must reference a directory: " + value);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        const int err = errno;
        refuse("'extra_models_dir' is not readable by the Nimbari server: " + value + " (" +
               std::generic_category().message(err) + ")");
    }
    ::closedir(dir);
}

}  // namespace nimbo
