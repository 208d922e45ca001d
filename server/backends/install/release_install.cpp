/*
 * Installs one release of a backend in a fixed order: decide whether anything is needed, resolve
 * the asset name, fetch the archive whole or in parts, extract it beside the install directory,
 * then swap it in. One short-lived object runs these steps and passes paths, asset name and
 * endpoint along in its fields, so a step relies on the ones before it. Failures travel as
 * exceptions, and two scope guards remove the staging tree and the download on the way out. The
 * hash for a file is settled before that file is requested.
 */
#include "server/backends/install/release_install.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/install/archive_helpers.h"
#include "server/backends/install/install_swap.h"
#include "server/backends/install/release_sources.h"
#include "server/backends/install/release_urls.h"
#include "server/recipes/artifact_services.h"
#include "server/system_info/backend_locations.h"
#include "server/utils/http/http_client.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace fs = std::filesystem;

namespace {

// Part names carry two-digit numbers, so 99 is the highest count that keeps them at one width.
constexpr int kMaxParts = 99;
constexpr size_t kMaxPartCountBytes = 64;

// Pads to two digits: 7 gives "07", 12 stays "12".
std::string two_digits(int n) {
    std::string digits = std::to_string(n);
    if (n < 10) digits.insert(digits.begin(), '0');
    return digits;
}

// Splits off a known archive extension by length, 7 characters for ".tar.gz" and 4 for a zip name.
// A pair of empty strings means the asset cannot come in parts; the callers test the base name for
// that.
std::pair<std::string, std::string> split_form(const std::string& asset) {
    if (asset.ends_with(".tar.gz")) return {asset.substr(0, asset.size() - 7), ".tar.gz"};
    if (is_zip_archive_name(asset)) return {asset.substr(0, asset.size() - 4), ".zip"};
    return {"", ""};
}

// Turns path separators and colons into underscores, so the asset name stays one component of the
// download path instead of naming a subdirectory or a drive.
std::string sanitised(std::string name) {
    for (char& c : name) {
        if (c == '/' || c == ':' || c == '\\') c = '_';
    }
    return name;
}

// The part count of a ".partcount" body: leading blanks, a sign and digits.
int parse_part_count(const std::string& body, const std::string& url) {
    // A blank or empty body leaves first equal to last, which from_chars reports as
    // invalid_argument, so it ends in the "no number" error.
    const size_t start = body.find_first_not_of(" \t\r\n\f\v");
    const char* first = body.data() + (start == std::string::npos ? body.size() : start);
    const char* last = body.data() + body.size();
    // from_chars accepts a minus sign but not a plus, so the plus is skipped by hand. A negative
    // number still parses and is refused by the range check.
    if (first != last && *first == '+') ++first;
    int count = 0;
    // Parsing stops at the first character that is no digit, so "3\n" gives 3.
    const auto [end, error] = std::from_chars(first, last, count);
    if (error == std::errc::invalid_argument) throw std::runtime_error("Malformed partcount at " + url + ": no number");
    if (error == std::errc::result_out_of_range)
        throw std::runtime_error("Malformed partcount at " + url + ": number out of range");
    if (count < 1 || count > kMaxParts)
        throw std::runtime_error("partcount out of range (1..99) at " + url + ": got " + std::to_string(count));
    return count;
}

// One release install; each method is one step of the install.
class ReleaseInstall {
public:
    // Keeps references to all three arguments, so they must outlive the object.
    ReleaseInstall(const BackendInstallParams& params, const ReleaseInstallRequest& request,
                   const DownloadProgressCallback& progress)
        : params_(params), request_(request), progress_(progress), tag_(install_log_tag(params)) {}

    void run() {
        // This call also sets install_dir_, which the staging and swap steps need. A custom binary
        // returns before that, but then run() ends here as well.
        if (const std::string found = usable_executable(); !found.empty()) {
            LOG_DEBUG(tag_) << "Found executable at: " << found;
            report(request_.asset, 1, 1, 0);
            return;
        }
        LOG_INFO(tag_) << "Installing " << params_.executable << " (version: " << request_.version << ")";
        // Resolved before any directory is touched: a pattern that matches nothing throws while
        // the disk is still as it was. The later steps use asset_, not the pattern in the request.
        asset_ = resolve_asset_wildcard({.source = request_.source,
                                         .repository = request_.repository,
                                         .version = request_.version,
                                         .pattern = request_.asset},
                                        params_);
        prepare_staging();
        // Covers every exit up to the swap, including an archive that fails to extract or lacks
        // the executable.
        utils::ScopeExit drop_staging([this] { remove_tree_quietly(staging_); });
        download_ = backend_downloads_dir() / utils::utf8_to_path(download_name());
        LOG_DEBUG(tag_) << "Downloading to: " << utils::path_to_utf8(download_);
        // Not dismissed later, so the archive is deleted after a successful install too. Guards
        // run in reverse order, the download first and then the staging tree.
        utils::ScopeExit drop_download([this] { remove_tree_quietly(download_); });
        // Must be set before the first url_of() call, which the split probe makes.
        endpoint_ = modelscope_endpoint_from_env();
        if (is_modelscope(request_.source))
            LOG_INFO(tag_) << "Downloading " << request_.repository << "@" << request_.version
                           << " from the ModelScope mirror";
        const std::optional<std::vector<std::string>> parts = probe_split_parts();
        if (parts)
            download_parts(*parts);
        else
            download_single();
        const uint64_t size = checked_archive_size();
        extract();
        const std::string executable = swap();
        // The swap has succeeded, so the staging cleanup is called off.
        drop_staging.dismiss();
        LOG_DEBUG(tag_) << "Executable verified at: " << executable;
        // The closing record names the whole asset. Three parts give file 3 of 3 with zero byte
        // counts; a single file gives 1 of 1 with its size.
        report(asset_, parts ? static_cast<int>(parts->size()) : 1, parts ? static_cast<int>(parts->size()) : 1,
               parts ? 0 : size);
        LOG_DEBUG(tag_) << "Installation complete!";
    }

private:
    // Steps 1 to 5 of the decision: a path when nothing needs installing.
    std::string usable_executable() const {
        // A custom binary wins over every version check, so neither the install directory nor its
        // record is looked at.
        if (std::string custom = resolve_custom_backend_binary(params_.recipe, request_.key, params_.executable);
            !custom.empty())
            return custom;
        install_dir_ = backend_install_dir(params_.recipe, request_.key);
        const std::string found = find_executable_in_tree(install_dir_, params_.executable);
        if (found.empty()) return "";
        std::error_code ec;
        // An error while looking for the record counts as no record, because the error code
        // overload returns false.
        if (fs::exists(utils::utf8_to_path(version_record_path(install_dir_)), ec)) {
            const std::string installed = read_version_record_line(install_dir_);
            // Versions are compared as plain text, without an order: any difference reinstalls,
            // also when the requested version is the older one.
            if (installed == request_.version) return found;
            LOG_INFO(tag_) << "Upgrading " << params_.executable << " from " << installed << " to " << request_.version;
            return "";
        }
        // Without a record the installed version is unknown. That is good enough only when the
        // request names no version either.
        if (request_.version.empty()) return found;
        LOG_INFO(tag_) << "Installed executable is missing version.txt; reinstalling " << params_.executable
                       << " version " << request_.version;
        return "";
    }

    // Clears the ".staging" and ".old" siblings of the install directory, then creates an empty
    // staging directory. Requires install_dir_ from usable_executable().
    void prepare_staging() {
        staging_ = utils::utf8_to_path(install_dir_ + ".staging");
        remove_tree_quietly(staging_);
        remove_tree_quietly(utils::utf8_to_path(install_dir_ + ".old"));
        std::error_code ec;
        // The quiet removal reports nothing, so its result is checked here. Leftover files would
        // otherwise mix with the new archive and be swapped in with it.
        if (fs::exists(staging_, ec))
            throw std::runtime_error("Could not clear stale staging directory: " + utils::path_to_utf8(staging_));
        fs::create_directories(staging_);
    }

    // Joins recipe, key, version and asset, for example "r_cpu_b8664_a.zip" for recipe "r" and key
    // "cpu". An empty key drops out with its underscore. The asset comes last so that its
    // extension ends the name.
    std::string download_name() const {
        const std::string key = request_.key.empty() ? "" : request_.key + "_";
        return params_.recipe + "_" + key + request_.version + "_" + sanitised(asset_);
    }

    std::string url_of(const std::string& file) const {
        return backend_release_download_url(request_.source, endpoint_, request_.repository, request_.version, file);
    }

    // Names a file in messages as "repository@version/file".
    std::string identifier(const std::string& file) const {
        return request_.repository + "@" + request_.version + "/" + file;
    }

    // The pin, else (from the release host) the digest its API publishes; the
    // refusals of the mirror and of an unverifiable file.
    std::string expected_hash(const std::string& file) {
        // On the mirror this throws when there is no usable pin, so the published digests below
        // are reached for the release host only.
        const std::string pinned =
            require_mirror_hash(request_.source,
                                lookup_expected_asset_hash(request_.source, params_, request_.key, request_.version,
                                                           request_.repository, file),
                                identifier(file));
        // A pin ends the search here, which spares the request to the release API.
        if (!pinned.empty()) return pinned;
        const std::string published = published_digest(file);
        // Without a pin the download would be refused as unverified; the host is the real failure.
        if (published.empty() && !unreachable_release_host_.empty() && !unverified_backend_downloads_allowed())
            throw std::runtime_error(unreachable_release_host_ + ". Without it, " + identifier(file) +
                                     ", which backend_versions.json pins no SHA-256 for, cannot be verified");
        // The pin is known to be empty by now, so only the published digest is passed. An empty
        // result means that unverified downloads are allowed.
        return require_verifiable_hash("", published, identifier(file), tag_);
    }

    std::string published_digest(const std::string& file) {
        // Read at most once per install, however many parts ask. A failed read stores an empty
        // object, so later files get an empty digest without another request.
        if (!release_) {
            try {
                release_ = fetch_release_document(request_.repository, request_.version, file);
            } catch (const utils::HttpClientCancellationException&) {
                // Caught ahead of the general handler, so that a cancel ends the install instead
                // of passing for a missing digest.
                throw;
            } catch (const utils::HttpTransferError& e) {
                LOG_WARNING(tag_) << e.what();
                // Kept for expected_hash(), which reports it as the cause when the file turns out
                // to have no hash. Other failures are only logged.
                unreachable_release_host_ = e.what();
                release_ = nlohmann::json::object();
            } catch (const std::exception& e) {
                LOG_WARNING(tag_) << "Could not read the published digests of " << request_.repository << "@"
                                  << request_.version << ": " << e.what();
                release_ = nlohmann::json::object();
            }
        }
        return published_asset_digest(*release_, file);
    }

    // Finds out whether the asset is published in parts. An empty optional means one file: the
    // backend does not support parts, the extension is not splittable, or the count file answers
    // 404.
    std::optional<std::vector<std::string>> probe_split_parts() {
        const std::string base = split_base_name(asset_);
        if (!params_.supports_split_archive || base.empty()) return std::nullopt;
        const std::string url = url_of(base + ".partcount");
        // Two digits and a line end; a host's endless answer is not read past a few.
        const utils::HttpResponse response = utils::HttpClient::get(url, {.max_body_bytes = kMaxPartCountBytes});
        if (response.status_code == 404) return std::nullopt;
        // Anything but 200 or 404 leaves the layout unknown, so the install stops rather than
        // trying the single file.
        if (response.status_code != 200)
            throw std::runtime_error("Unexpected HTTP " + std::to_string(response.status_code) + " when probing " +
                                     url);
        return split_part_names(asset_, parse_part_count(response.body, url));
    }

    utils::DownloadOptions download_options(const std::string& file, int index, int total, std::string hash) const {
        // Each download starts from the beginning; a partial file from an earlier run is not
        // continued.
        utils::DownloadOptions options{.resume = false, .expected_hash = std::move(hash)};
        options.progress = file_download_progress(progress_, file, index, total);
        // A retry's back-off reports no progress: the caller's cancel must reach it directly.
        options.cancel = request_.cancel;
        return options;
    }

    void download_single() {
        const std::string url = url_of(asset_);
        LOG_DEBUG(tag_) << "Downloading from: " << url;
        // Asked for before the transfer, so a file that may not be installed is refused without
        // downloading it.
        const std::string hash = expected_hash(asset_);
        const utils::DownloadResult result =
            utils::HttpClient::download_file(url, utils::path_to_utf8(download_), download_options(asset_, 1, 1, hash));
        if (!result.succeeded())
            throw std::runtime_error("Failed to download " + params_.executable + " from: " + url + " - " +
                                     result.error);
    }

    // Fetches the parts one after another and appends each to the archive at download_. The order
    // of the names is the order of the bytes, so it must not change. Hashes belong to the parts;
    // the joined archive has none of its own.
    void download_parts(const std::vector<std::string>& parts) {
        LOG_INFO(tag_) << "Downloading " << parts.size() << " split parts from " << request_.repository << "@"
                       << request_.version;
        std::ofstream joined(download_, std::ios::binary | std::ios::trunc);
        const int count = static_cast<int>(parts.size());
        for (int k = 1; k <= count; ++k) {
            const std::string& part = parts[k - 1];
            const std::string url = url_of(part);
            fs::path part_file = download_;
            // The temporary suffix counts from zero while k counts from one: the asset's "part01"
            // is stored with ".part0" at the end.
            part_file += ".part" + std::to_string(k - 1);
            LOG_DEBUG(tag_) << "Downloading part " << k << "/" << count << ": " << part;
            const std::string hash = expected_hash(part);
            const utils::DownloadResult result = utils::HttpClient::download_file(
                url, utils::path_to_utf8(part_file), download_options(part, k, count, hash));
            if (!result.succeeded()) {
                joined.close();
                // The guard in run() removes download_ only, so this part file has to be deleted
                // here.
                remove_tree_quietly(part_file);
                throw std::runtime_error("Failed to download " + part + " from: " + url + " - " + result.error);
            }
            std::ifstream in(part_file, std::ios::binary);
            joined << in.rdbuf();
            // Closed before the removal, since Windows refuses to delete a file that is still
            // open.
            in.close();
            // Each part goes as soon as it is appended, so at most one part lies on disk beside
            // the growing archive.
            fs::remove(part_file);
        }
        // Closing flushes the last buffered bytes, which the size check and the extraction read
        // next.
        joined.close();
    }

    uint64_t checked_archive_size() const {
        LOG_DEBUG(tag_) << "Download complete!";
        std::error_code ec;
        if (!fs::exists(download_, ec))
            throw std::runtime_error("Downloaded archive does not exist: " + utils::path_to_utf8(download_));
        const uint64_t size = fs::file_size(download_);
        // Whole units of 1048576 bytes, rounded down: an archive below that size is logged as 0
        // MB.
        LOG_DEBUG(tag_) << "Downloaded archive file size: " << size / 1048576 << " MB";
        return size;
    }

    void extract() {
        const std::string archive = utils::path_to_utf8(download_);
        const std::string staging = utils::path_to_utf8(staging_);
        // The archive keeps the asset's own name so its kind is seen by name.
        if (!extract_release_archive(archive, staging, tag_))
            throw std::runtime_error("Failed to extract archive: " + archive);
        // Runs before the isolation step, which already works on the extracted entries.
        refuse_unsafe_entries(staging, asset_);
        if (!request_.extract.empty()) {
            isolate_archive_subdir(staging, request_.extract);
            // Isolating the subdirectory changes the tree, so the result is checked once more.
            refuse_unsafe_entries(staging, asset_);
        }
        // Written into staging after the isolation, so the record sits at the root of the tree and
        // arrives with it in the swap. The next run compares it with the requested version.
        if (!write_version_record(staging, request_.version))
            throw std::runtime_error("Failed to write version file: " + version_record_path(staging));
    }

    std::string swap() {
        // An empty answer means the executable was not found. The exception below then leaves the
        // staging guard armed.
        const std::string executable =
            swap_staged_install(utils::path_to_utf8(staging_), install_dir_, params_.executable);
        if (executable.empty()) {
            LOG_ERROR(tag_) << "Extraction completed but executable not found";
            throw std::runtime_error("Extraction failed: executable not found");
        }
        return executable;
    }

    // Sends one finished record at 100 percent. The callback's answer is ignored, as there is no
    // transfer left to stop.
    void report(const std::string& file, int index, int total, uint64_t size) const {
        if (!progress_) return;
        progress_(models::DownloadProgress{.file = file,
                                           .file_index = index,
                                           .total_files = total,
                                           .bytes_downloaded = size,
                                           .bytes_total = size,
                                           .total_download_size = size,
                                           .percent = 100,
                                           .complete = true});
    }

    const BackendInstallParams& params_;
    const ReleaseInstallRequest& request_;
    const DownloadProgressCallback& progress_;
    const std::string tag_;
    // Mutable because the const usable_executable() fills it in while deciding.
    mutable std::string install_dir_;
    std::string asset_;
    fs::path staging_;
    fs::path download_;
    std::string endpoint_;
    // Empty means not asked yet; an empty object means asked and failed.
    std::optional<nlohmann::json> release_;  // the release's API document, read once when a digest is needed
    std::string unreachable_release_host_;   // why the release host could not be reached, once it could not
};

}  // namespace

std::string split_base_name(const std::string& asset) { return split_form(asset).first; }

// Three parts of "x.tar.gz" begin with "x.part01-of-03.tar.gz". A count below one gives an empty
// list.
std::vector<std::string> split_part_names(const std::string& asset, int count) {
    const auto [base, extension] = split_form(asset);
    std::vector<std::string> names;
    if (base.empty()) return names;
    for (int n = 1; n <= count; ++n)
        names.push_back(base + ".part" + two_digits(n) + "-of-" + two_digits(count) + extension);
    return names;
}

utils::DownloadProgressFn file_download_progress(const DownloadProgressCallback& progress, const std::string& file,
                                                 int index, int total) {
    if (!progress) return {};
    // The callback is captured by reference but the file name by copy, so the name may go away
    // before the download ends. Negative byte counts are reported as 0, and percent is rounded
    // down: 50 of 200 gives 25, 1 of 3 gives 33.
    return [&progress, file, index, total](int64_t done, int64_t all) {
        return progress(models::DownloadProgress{.file = file,
                                                 .file_index = index,
                                                 .total_files = total,
                                                 .bytes_downloaded = static_cast<uint64_t>(std::max<int64_t>(done, 0)),
                                                 .bytes_total = static_cast<uint64_t>(std::max<int64_t>(all, 0)),
                                                 .percent = all > 0 ? static_cast<int32_t>(done * 100 / all) : 0});
    };
}

void install_from_github(const BackendInstallParams& params, const ReleaseInstallRequest& request,
                         const DownloadProgressCallback& progress) {
    // The temporary lives until run() returns, so the references it holds stay valid throughout.
    ReleaseInstall(params, request, progress).run();
}

}  // namespace nimbo::backends
