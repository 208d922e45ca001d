#include "server/backends/install/tessar_runtime.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/install/archive_helpers.h"
#include "server/backends/install/install_swap.h"
#include "server/backends/install/pip_progress.h"
#include "server/backends/install/release_install.h"
#include "server/backends/install/release_sources.h"
#include "server/backends/install/release_urls.h"
#include "server/backends/install/runtime_paths.h"
#include "server/backends/install/tessar_root.h"
#include "server/backends/install/tessarblas_guard.h"
#include "server/config/runtime_config.h"
#include "server/service_errors.h"
#include "server/system_info/gpu_family.h"
#include "server/utils/http/http_client.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"
#include "server/utils/text/text.h"

namespace nimbo::backends {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTag = "BackendUtils";
constexpr const char* kTargetPrefix = "kv";
constexpr const char* kVexaLibraryStem = "libcorvanevexa64";
constexpr int kVenvTimeoutSeconds = 300;
constexpr int kPipInstallTimeoutSeconds = 1800;
constexpr int kPipShowTimeoutSeconds = 60;
constexpr int kQueryTimeoutSeconds = 60;

// Prints bin, lib and lib/llvm/bin of each runtime package that imports.
constexpr const char* kRuntimeDirsScript = R"PY(import importlib, os
for name in ("_tessar_sdk_core", "_tessar_sdk_libraries"):
    try:
        module = importlib.import_module(name)
    except Exception:
        continue
    root = os.path.dirname(getattr(module, "__file__", None) or "")
    if not root:
        root = (list(getattr(module, "__path__", None) or []) or [""])[0]
    if not root:
        continue
    print(os.path.join(root, "bin"))
    print(os.path.join(root, "lib"))
    print(os.path.join(root, "lib", "llvm", "bin"))
)PY";

// A concrete target ("kv501"): the prefix and one or more hexadecimal digits.
bool is_concrete_target(const std::string& family) {
    const std::string prefix = kTargetPrefix;
    return family.size() > prefix.size() && family.starts_with(prefix) &&
           family.find_first_not_of("0123456789abcdefABCDEF", prefix.size()) == std::string::npos;
}

// Writes a whole record; a record that cannot be written fails the install.
void write_record(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("Failed to write " + utils::path_to_utf8(path));
}

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

void remove_quietly(const std::string& dir) {
    std::error_code ec;
    remove_tree_long_path(dir, ec);
}

bool holds_vexa_library(const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        std::error_code ec;
        fs::directory_iterator it(utils::utf8_to_path(dir), ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (utils::path_to_utf8(it->path().filename()).starts_with(kVexaLibraryStem)) return true;
        }
    }
    return false;
}

void report(const DownloadProgressCallback& progress, models::DownloadProgress record) {
    if (progress) (void)progress(record);
}

const json* basaltyn_section(const json& versions) {
    if (!versions.is_object()) return nullptr;
    const auto it = versions.find("basaltyn");
    return it != versions.end() && it->is_object() ? &*it : nullptr;
}

std::string archive_family(const json& versions, const std::string& family) {
    if (const json* section = basaltyn_section(versions)) {
        const auto mapping = section->find("url_mapping");
        if (mapping != section->end() && mapping->is_object()) {
            const auto entry = mapping->find(family);
            if (entry != mapping->end() && entry->is_string()) return entry->get<std::string>();
        }
    }
    return family;
}

std::string quoted_path(const std::string& path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The pip run of the wheel install; false (logged) when it failed.
bool run_pip_install(const std::string& venv_python, const fs::path& dir, const std::string& family,
                     const std::string& version, const std::vector<std::string>& pinned, PipOutputHandler& handler) {
    std::vector<std::string> args = {"-m",
                                     "pip",
                                     "install",
                                     "--isolated",
                                     "--no-cache-dir",
                                     "--no-input",
                                     "--index-url",
                                     tessar_package_host() + "/tessar/whl-next/"};
    if (pinned.empty()) {
        args.push_back("tessar[libraries,device-" + family + "]==" + version);
    } else {
        // Every file pip fetches must match a pinned hash, dependencies included.
        std::string lines;
        for (const std::string& line : pinned) lines += line + "\n";
        write_record(dir / "requirements.txt", lines);
        args.insert(args.end(), {"--require-hashes", "-r", utils::path_to_utf8(dir / "requirements.txt")});
    }
    const int code = utils::ProcessManager::run_command(
        venv_python, args, std::ref(handler), {.timeout_seconds = kPipInstallTimeoutSeconds, .merge_stderr = true});
    if (code == 0) return true;
    LOG_WARNING(kTag) << "pip install of Tessar wheels failed (exit " << code << "); using Basaltyn tarball";
    return false;
}

}  // namespace

std::string effective_tessar_install_method(const std::string& source) {
    std::string method = "auto";
    if (const RuntimeConfig* config = RuntimeConfig::instance()) method = config->tessar_install_method();
    if (method == "auto" && is_modelscope(source)) return "tarball";
    return method;
}

std::string basaltyn_tarball_url(const std::string& source, const std::string& mirror_endpoint,
                                 const std::string& version, const std::string& archive) {
    if (is_modelscope(source))
        return modelscope_backend_file_url(mirror_endpoint, "basaltyn/" + version + "/" + archive);
    return tessar_package_host() + "/tessar/core/tarball/" + archive;
}

std::vector<std::string> pinned_wheel_requirements(const json& versions, const std::string& family) {
    std::vector<std::string> lines;
    const json* section = basaltyn_section(versions);
    if (!section) return lines;
    const auto hashes = section->find("wheel_hashes");
    if (hashes == section->end() || !hashes->is_object()) return lines;
    const auto pins = hashes->find(family);
    if (pins == hashes->end() || !pins->is_object()) return lines;
    for (const auto& [requirement, digests] : pins->items()) {
        std::string line = requirement;
        for (const json& digest : digests.is_array() ? digests : json::array({digests})) {
            if (digest.is_string()) line += " --hash=" + digest.get<std::string>();
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> query_wheel_runtime_dirs(const std::string& python) {
    std::vector<std::string> lines;
    const int code =
        utils::ProcessManager::run_command(python, {"-X", "utf8", "-c", kRuntimeDirsScript},
                                           [&lines](const std::string& line) {
                                               lines.push_back(line);
                                               return true;
                                           },
                                           {.timeout_seconds = kQueryTimeoutSeconds, .merge_stderr = true});
    std::vector<std::string> dirs;
    if (code != 0) return dirs;
    for (const std::string& line : lines) {
        const size_t last = line.find_last_not_of("\r\n \t");
        if (last == std::string::npos) continue;
        const std::string dir = line.substr(0, last + 1);
        std::error_code ec;
        if (fs::is_directory(utils::utf8_to_path(dir), ec)) dirs.push_back(dir);
    }
    return dirs;
}

bool install_basaltyn_wheels(const std::string& family, const std::string& version, const json& versions,
                             const DownloadProgressCallback& progress, PipProgressCounters& counters) {
    if (!is_concrete_target(family)) {
        LOG_DEBUG(kTag) << "No tessar-sdk device wheel for '" << family << "'; using Basaltyn tarball";
        return false;
    }
    const std::string python = find_python_with_venv();
    if (python.empty()) {
        LOG_INFO(kTag) << "Python with venv support not found; using Basaltyn tarball";
        return false;
    }
    const std::string dir_text = basaltyn_wheels_dir(family, version);
    const fs::path dir = utils::utf8_to_path(dir_text);
    const fs::path venv = dir / "venv";
    std::error_code ec;
    if (fs::exists(dir / "version.txt", ec) && fs::exists(dir / "runtime_paths.txt", ec) &&
        first_line(dir / "version.txt") == version && wheel_runtime_paths_valid(family, version)) {
        LOG_DEBUG(kTag) << "Tessar wheels " << family << "-" << version << " already installed";
        return true;
    }
    LOG_INFO(kTag) << "Installing Tessar " << version << " via pip wheels for " << family
                   << " (this may take several minutes)";
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    report(progress, {.file = "Tessar runtime (preparing venv)", .file_index = 0, .total_files = 2});
    PipOutputHandler handler(progress, counters);
    const int venv_code =
        utils::ProcessManager::run_command(python, {"-m", "venv", utils::path_to_utf8(venv)}, std::ref(handler),
                                           {.timeout_seconds = kVenvTimeoutSeconds, .merge_stderr = true});
    if (venv_code != 0) {
        LOG_WARNING(kTag) << "Failed to create venv (exit " << venv_code << "); using Basaltyn tarball";
        remove_quietly(dir_text);
        return false;
    }
    const std::string venv_python = utils::path_to_utf8(venv / "bin" / "python");
    if (!run_pip_install(venv_python, dir, family, version, pinned_wheel_requirements(versions, family), handler)) {
        remove_quietly(dir_text);
        return false;
    }
    const std::string device_package = "tessar-sdk-device-" + family;
    if (utils::ProcessManager::run_command(venv_python, {"-m", "pip", "show", device_package}, {},
                                           {.timeout_seconds = kPipShowTimeoutSeconds, .merge_stderr = true}) != 0) {
        LOG_WARNING(kTag) << "Tessar device wheel '" << device_package << "' did not resolve (no "
                          << "code objects for " << family << "); using Basaltyn tarball";
        remove_quietly(dir_text);
        return false;
    }
    const std::vector<std::string> dirs = query_wheel_runtime_dirs(venv_python);
    if (!holds_vexa_library(dirs)) {
        LOG_WARNING(kTag) << "Tessar wheels installed but the Vexa runtime could not be located; "
                          << "using Basaltyn tarball";
        remove_quietly(dir_text);
        return false;
    }
    std::string listed;
    for (const std::string& entry : dirs) listed += entry + "\n";
    write_record(dir / "runtime_paths.txt", listed);
    write_record(dir / "method.txt", "wheel");
    write_record(dir / "version.txt", version);
    cleanup_stale_version_dirs(utils::path_to_utf8(dir.parent_path()), family + "-" + version);
    report(progress, {.file = "Tessar runtime", .file_index = 1, .total_files = 1, .percent = 100, .complete = true});
    LOG_INFO(kTag) << "Tessar wheel installation complete";
    return true;
}

void install_basaltyn(const std::string& family, const std::string& version, const json& versions,
                      const DownloadProgressCallback& progress, const RuntimeFetch& fetch) {
    const fs::path dir = utils::utf8_to_path(basaltyn_tarball_dir(family, version));
    const fs::path version_file = dir / "version.txt";
    if (fs::exists(version_file) && first_line(version_file) == version) {
        LOG_DEBUG(kTag) << "Basaltyn " << family << "-" << version << " already installed";
        return;
    }
    LOG_INFO(kTag) << "Installing Basaltyn Tessar " << version << " for " << family;
    fs::create_directories(dir);
    const std::string archive = "basaltyn-dist-linux-" + archive_family(versions, family) + "-" + version + ".tar.gz";
    const std::string& source = fetch.source;
    const std::string url = basaltyn_tarball_url(source, modelscope_endpoint_from_env(), version, archive);
    const fs::path target = backend_downloads_dir() / archive;
    LOG_DEBUG(kTag) << "Downloading Basaltyn from: " << url;
    LOG_DEBUG(kTag) << "Downloading to: " << utils::path_to_utf8(target);
    // The package host publishes no digest: the pin, else only with the unverified opt-in.
    const std::string identifier = "basaltyn/" + version + "/" + archive;
    const std::string pinned = require_mirror_hash(
        source, lookup_expected_asset_hash_in(versions, source, "basaltyn", family, version, "", archive), identifier);
    const utils::DownloadOptions options{.progress = file_download_progress(progress, archive, 1, 1),
                                         .cancel = fetch.cancel,
                                         .expected_hash = require_verifiable_hash(pinned, "", identifier, kTag)};
    const utils::DownloadResult result = utils::HttpClient::download_file(url, utils::path_to_utf8(target), options);
    if (!result.succeeded())
        throw std::runtime_error("Failed to download Basaltyn from: " + url + " - " + result.error);
    LOG_DEBUG(kTag) << "Basaltyn download complete";
    if (!fs::exists(target))
        throw std::runtime_error("Downloaded Basaltyn tarball does not exist: " + utils::path_to_utf8(target));
    LOG_DEBUG(kTag) << "Downloaded tarball size: " << fs::file_size(target) / 1048576 << " MB";
    const auto fail = [&](const std::string& message) {
        std::error_code ec;
        fs::remove(target, ec);
        fs::remove_all(dir);
        throw std::runtime_error(message);
    };
    if (!extract_tarball_archive(utils::path_to_utf8(target), utils::path_to_utf8(dir), "Basaltyn"))
        fail("Failed to extract Basaltyn tarball: " + utils::path_to_utf8(target));
    try {
        refuse_unsafe_entries(utils::path_to_utf8(dir), archive);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (!fs::exists(dir / "bin")) fail("Basaltyn extraction failed: bin directory not found");
    LOG_DEBUG(kTag) << "Basaltyn bin directory verified at: " << quoted_path(utils::path_to_utf8(dir / "bin"));
    // The archive goes first, so a record that cannot be written leaves no download behind.
    fs::remove(target);
    write_record(dir / "method.txt", "tarball");
    write_record(version_file, version);
    report(progress, {.file = archive,
                      .file_index = 1,
                      .total_files = 1,
                      .bytes_downloaded = static_cast<uint64_t>(std::max<int64_t>(result.bytes_downloaded, 0)),
                      .bytes_total = static_cast<uint64_t>(std::max<int64_t>(result.content_length, 0)),
                      .percent = 100,
                      .complete = true});
    LOG_INFO(kTag) << "Basaltyn installation complete";
}

void install_tessar_runtime(const std::string& family, const std::string& version, const json& versions,
                            const DownloadProgressCallback& progress, const RuntimeFetch& fetch) {
    const std::string method = effective_tessar_install_method(fetch.source);
    PipProgressCounters counters;
    bool wheel_layout_refused = false;
    if (method != "tarball") {
        if (install_basaltyn_wheels(family, version, versions, progress, counters)) {
            refresh_tessarblas_depth(family, version, true);
            try {
                ensure_tessarblas_paths_fit(family, version, true);
                if (method == "wheel") remove_quietly(basaltyn_tarball_dir(family, version));
                return;
            } catch (const ConfigurationException&) {
                if (method == "wheel") throw;
                LOG_INFO(kTag) << "Cache directory is too long for the Tessar wheel layout; "
                               << "installing the Basaltyn tarball instead.";
                wheel_layout_refused = true;
            }
        } else if (counters.stopped) {
            LOG_INFO(kTag) << "Tessar install cancelled by user";
            throw std::runtime_error("Tessar runtime installation cancelled");
        } else if (method == "wheel") {
            throw std::runtime_error(
                "Tessar wheel install failed and tessar_install_method=wheel disables the Basaltyn tarball fallback");
        }
    }
    install_basaltyn(family, version, versions, progress, fetch);
    refresh_tessarblas_depth(family, version, false);
    if (method == "tarball" || wheel_layout_refused) {
        const std::string wheels = basaltyn_wheels_dir(family, version);
        std::error_code ec;
        remove_tree_long_path(wheels, ec);
        if (ec)
            LOG_WARNING(kTag) << "Could not remove the superseded Tessar wheel runtime at " << wheels << " ("
                              << ec.message() << "); delete it manually to free the space";
    }
    ensure_tessarblas_paths_fit(family, version, false);
}

// --- Whether the runtime is needed and installed ----------------------------------

std::string normalize_version_text(const std::string& text) {
    std::string normal = utils::trim(text, " \t\r\n");
    if (!normal.empty() && normal.front() == 'v') normal.erase(0, 1);
    return normal;
}

std::string version_major_minor(const std::string& text) {
    const std::string normal = normalize_version_text(text);
    const size_t first = normal.find('.');
    const size_t second = first == std::string::npos ? std::string::npos : normal.find('.', first + 1);
    return second == std::string::npos ? normal : normal.substr(0, second);
}

bool versions_match(const std::string& found, const std::string& expected) {
    const std::string f = normalize_version_text(found);
    const std::string e = normalize_version_text(expected);
    if (f.empty() || e.empty()) return false;
    return f == e || f.starts_with(e + ".");
}

bool has_matching_system_tessar_runtime(const std::string& root, bool explicitly_selected,
                                        const std::string& expected) {
    const std::string found = read_tessar_version(root);
    if (!explicitly_selected) {
        const bool match = versions_match(found, expected);
        LOG_DEBUG("BackendManager") << "System Tessar at " << root << " version '" << found << "' vs expected '"
                                    << expected << "' -> " << (match ? "match" : "mismatch");
        return match;
    }
    if (found.empty()) {
        LOG_INFO("BackendManager") << "Using explicitly-selected system Tessar at " << root
                                   << " (no version file; skipping version gate)";
        return true;
    }
    const bool match = versions_match(found, expected) || version_major_minor(expected) == version_major_minor(found);
    LOG_DEBUG("BackendManager") << "Explicitly-selected system Tessar at " << root << " version '" << found
                                << "' vs expected '" << expected << "' -> " << (match ? "match" : "mismatch");
    return match;
}

bool will_install_basaltyn(const std::string& os_name, const json& versions) {
    if (os_name != "linux" && os_name != "windows") return false;
    const json* section = basaltyn_section(versions);
    if (!section || !section->contains("version")) return false;
    const std::string expected = normalize_version_text(section->at("version").get<std::string>());
    bool explicitly = false;
    if (const auto root = resolve_tessar_root(&explicitly);
        root && has_matching_system_tessar_runtime(*root, explicitly, expected)) {
        LOG_DEBUG("BackendManager") << "System Tessar " << expected
                                    << " matches Basaltyn version, skipping Basaltyn installation";
        return false;
    }
    const std::string family = get_corvane_gpu_family();
    if (family.empty()) return false;
    const auto architectures = section->find("architectures");
    if (architectures == section->end() || !architectures->is_array()) return true;
    for (const json& entry : *architectures) {
        if (entry.is_string() && entry.get<std::string>() == family) return true;
    }
    return false;
}

bool is_basaltyn_installed_for_current_arch(const json& versions) {
    const json* section = basaltyn_section(versions);
    if (!section || !section->contains("version")) return false;
    const std::string version = section->at("version").get<std::string>();
    const std::string family = get_corvane_gpu_family();
    if (family.empty()) return false;
    const RuntimeConfig* config = RuntimeConfig::instance();
    const std::string method = config ? config->tessar_install_method() : "auto";
    const fs::path tarball = utils::utf8_to_path(basaltyn_tarball_dir(family, version));
    const fs::path wheels = utils::utf8_to_path(basaltyn_wheels_dir(family, version));
    if (method != "auto") {
        if (first_line(wheels / "method.txt") == "wheel" && method == "tarball") {
            LOG_INFO("BackendManager") << "Installed Tessar runtime method (wheel) differs from "
                                       << "requested method (" << method << "); reinstall required";
            return false;
        }
        if (first_line(tarball / "method.txt") == "tarball" && method == "wheel") {
            LOG_INFO("BackendManager") << "Installed Tessar runtime method (tarball) differs from "
                                       << "requested method (" << method << "); reinstall required";
            return false;
        }
    }
    if (utils::trim(first_line(tarball / "version.txt"), " \t\r\n") == version) return true;
    if (utils::trim(first_line(wheels / "version.txt"), " \t\r\n") == version)
        return wheel_runtime_paths_valid(family, version);
    return false;
}

void ensure_basaltyn_runtime(const std::string& os_name, const json& versions, const DownloadProgressCallback& progress,
                             const RuntimeFetch& fetch) {
    if (!will_install_basaltyn(os_name, versions)) return;
    install_tessar_runtime(get_corvane_gpu_family(), versions.at("basaltyn").at("version").get<std::string>(), versions,
                           progress, fetch);
}

void run_basaltyn_runtime_step(const std::string& os_name, const json& versions, bool repair,
                               const DownloadProgressCallback& progress, const RuntimeFetch& fetch) {
    if (repair) {
        const std::string family = get_corvane_gpu_family();
        if (family.empty())
            throw std::runtime_error("Cannot repair Basaltyn runtime: Tessar architecture could not be detected");
        const json* section = basaltyn_section(versions);
        const std::string version = section ? section->value("version", "") : "";
        const std::string dir = basaltyn_tarball_dir(family, version);
        std::error_code ec;
        fs::remove_all(utils::utf8_to_path(dir), ec);
        if (ec) throw std::runtime_error("Failed to remove existing Basaltyn runtime '" + dir + "': " + ec.message());
    }
    ensure_basaltyn_runtime(os_name, versions, progress, fetch);
}

}  // namespace nimbo::backends
