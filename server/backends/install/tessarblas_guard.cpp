#include "server/backends/install/tessarblas_guard.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "server/backends/install/archive_helpers.h"
#include "server/backends/install/install_swap.h"
#include "server/service_errors.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "BackendUtils";
constexpr const char* kDepthFile = "tessarblas_path_depth.txt";
constexpr const char* kFilamerPrefix = "FilamerLibrary";

std::mutex g_depth_mutex;
std::map<std::string, uint64_t> g_depth_cache;  // guarded by g_depth_mutex

std::string cache_key(const std::string& family, const std::string& version, bool wheel) {
    return family + "|" + version + "|" + (wheel ? "wheel" : "tarball");
}

// The recorded depth; nothing for a missing, unreadable, non-numeric or zero record.
std::optional<uint64_t> read_depth_file(const std::string& install_dir) {
    std::ifstream in(utils::utf8_to_path(to_long_path(install_dir)) / kDepthFile);
    uint64_t depth = 0;
    if (!in || !(in >> depth) || depth == 0) return std::nullopt;
    return depth;
}

bool means_absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long;
}

}  // namespace

bool is_tessarblas_filamer_file(const fs::path& path) {
    const std::string name = utils::path_to_utf8(path.filename());
    if (name.size() < std::string(kFilamerPrefix).size() || !name.starts_with(kFilamerPrefix)) return false;
    for (const fs::path& element : path.parent_path()) {
        if (element == "tessarblas") return true;
    }
    return false;
}

std::optional<uint64_t> scan_tessarblas_filamer_depth(const std::string& install_dir, std::error_code& error) {
    error.clear();
    const fs::path dir = utils::utf8_to_path(to_long_path(install_dir));
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (ec && !means_absent(ec)) {
        error = ec;
        LOG_WARNING(kTag) << "Could not stat " << install_dir << " (" << ec.message()
                          << "); Tessar path lengths could not be verified";
        return std::nullopt;
    }
    if (ec || !fs::is_directory(status)) return 0;
    const size_t base = utils::path_to_utf8(dir).size();
    uint64_t deepest = 0;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!is_tessarblas_filamer_file(it->path())) continue;
        const size_t length = utils::path_to_utf8(it->path()).size();
        deepest = std::max<uint64_t>(deepest, length > base ? length - base : 0);
    }
    if (ec) {
        error = ec;
        LOG_WARNING(kTag) << "Could not fully scan " << install_dir << " (" << ec.message()
                          << "); Tessar path lengths could not be verified";
        return std::nullopt;
    }
    return deepest;
}

std::optional<uint64_t> measure_tessarblas_max_path(const std::string& family, const std::string& version, bool wheel,
                                                    std::error_code* error) {
    if (error) error->clear();
    const std::string key = cache_key(family, version, wheel);
    {
        std::lock_guard<std::mutex> lock(g_depth_mutex);
        if (const auto it = g_depth_cache.find(key); it != g_depth_cache.end()) return it->second;
    }
    const std::string dir = basaltyn_runtime_root(family, version, wheel);
    std::error_code scan_error;
    const std::optional<uint64_t> depth = scan_tessarblas_filamer_depth(dir, scan_error);
    if (!depth) {
        if (error) *error = scan_error;
        return std::nullopt;
    }
    std::error_code ec;
    if (*depth == 0 && fs::is_directory(utils::utf8_to_path(dir), ec))
        LOG_WARNING(kTag) << "Tessar is installed for " << family << "/" << version
                          << " but no TessarBLAS Filamer files were found inside it; its path lengths "
                          << "were not verified";
    std::lock_guard<std::mutex> lock(g_depth_mutex);
    g_depth_cache[key] = *depth;
    return depth;
}

void write_tessarblas_depth(const std::string& install_dir, uint64_t depth) {
    const fs::path dir = utils::utf8_to_path(to_long_path(install_dir));
    const fs::path temporary = dir / (std::string(kDepthFile) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << depth;
        out.close();
        if (!out) return;
    }
    std::error_code ec;
    if (!utils::replace_file(temporary, dir / kDepthFile, ec)) {
        LOG_WARNING(kTag) << "Could not record the TessarBLAS path depth (" << ec.message()
                          << "); it will be measured again on the next load";
        fs::remove(temporary, ec);
    }
}

void refresh_tessarblas_depth(const std::string& family, const std::string& version, bool wheel) {
    {
        std::lock_guard<std::mutex> lock(g_depth_mutex);
        g_depth_cache.erase(cache_key(family, version, wheel));
    }
    const std::optional<uint64_t> depth = measure_tessarblas_max_path(family, version, wheel);
    if (depth && *depth > 0) write_tessarblas_depth(basaltyn_runtime_root(family, version, wheel), *depth);
}

std::string normalized_cache_dir(const std::string& dir) {
    return normalized_absolute_path(dir.empty() ? utils::get_cache_dir() : dir);
}

std::string tessarblas_path_too_long_message(const std::string& cache_dir, uint64_t length, uint64_t allowed,
                                             bool wheel) {
    return "Tessar cannot run from this cache directory: \"" + cache_dir + "\" is " + std::to_string(length) +
           " characters, but this Tessar install needs it to be " + std::to_string(allowed) + " or fewer." +
           (wheel ? " Run 'nimbari config set tessar_install_method=tarball' to use the Tessar layout that fits "
                    "here, then reinstall the Tessar backend."
                  : " Point NIMBARI_CACHE_DIR at a shorter path and restart Nimbari Server. Downloaded models live "
                    "in the Hugging Face cache and are not affected, but backends will be re-downloaded.");
}

void ensure_tessarblas_paths_fit(const std::string& family, const std::string& version, bool wheel) {
    const std::string dir = basaltyn_runtime_root(family, version, wheel);
    std::optional<uint64_t> depth = read_depth_file(dir);
    if (!depth) {
        std::error_code error;
        depth = measure_tessarblas_max_path(family, version, wheel, &error);
        if (!depth)
            throw ConfigurationException("Tessar's install directory \"" + dir +
                                         "\" could not be read, so its TessarBLAS path lengths could not be "
                                         "verified: " +
                                         error.message());
        if (*depth == 0) return;
        write_tessarblas_depth(dir, *depth);
    }
    const uint64_t total = dir.size() + *depth;
    if (total <= kMaxTessarPathLength) return;
    const std::string cache = normalized_cache_dir("");
    const uint64_t cache_length = cache.size();
    const uint64_t rest = total > cache_length ? total - cache_length : total;
    const uint64_t allowed = rest < kMaxTessarPathLength ? kMaxTessarPathLength - rest : 0;
    throw ConfigurationException(tessarblas_path_too_long_message(cache, cache_length, allowed, wheel));
}

}  // namespace nimbo::backends
