#include "server/utils/files/archive_posix.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"

namespace nimbo::utils {

namespace {

constexpr int kToolTimeoutSeconds = 300;
constexpr int kProbeTimeoutSeconds = 5;

bool tool_runs(const std::string& executable) {
    try {
        return ProcessManager::run_command(executable, {"--version"}, [](const std::string&) { return true; },
                                           {.timeout_seconds = kProbeTimeoutSeconds, .merge_stderr = true}) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

int run_collecting(const std::string& executable, const std::vector<std::string>& args, bool merge_stderr,
                   std::string& output) {
    return ProcessManager::run_command(executable, args,
                                       [&output](const std::string& line) {
                                           output += line;
                                           output += "\n";
                                           return true;
                                       },
                                       {.timeout_seconds = kToolTimeoutSeconds, .merge_stderr = merge_stderr});
}

std::string failure_text(int code, const std::string& output) {
    std::string text = "Extraction failed with code: " + std::to_string(code);
    if (!output.empty()) text += " - " + output;
    return text;
}

}  // namespace

std::string PosixArchivePlatform::tar_executable() { return "tar"; }

bool PosixArchivePlatform::tar_available() { return tool_runs(tar_executable()); }

std::string PosixArchivePlatform::zip_executable() { return "bsdtar"; }

bool PosixArchivePlatform::zip_available() { return tool_runs(zip_executable()); }

bool PosixArchivePlatform::extract_zip(const std::string& archive, const std::string& destination,
                                       const std::string& tag) {
    std::filesystem::create_directories(utf8_to_path(destination));
    if (!zip_available()) {
        LOG_ERROR(tag) << "Error: 'bsdtar' command not found (package libarchive-tools).";
        return false;
    }
    LOG_DEBUG(tag) << "Extracting ZIP with native tar to " << destination;
    std::string output;
    int code =
        run_collecting(zip_executable(),
                       {"-xf", archive, "-C", destination, "--no-same-owner", "--no-same-permissions"}, true, output);
    if (code != 0) {
        LOG_ERROR(tag) << failure_text(code, output);
        return false;
    }
    return true;
}

bool PosixArchivePlatform::extract_tarball(const std::string& archive, const std::string& destination,
                                           const std::string& tag) {
    std::filesystem::create_directories(utf8_to_path(destination));
    LOG_DEBUG(tag) << "Extracting tarball to " << destination;
    if (!tar_available()) {
        LOG_ERROR(tag) << "Error: 'tar' command not found.";
        return false;
    }
    std::string listing;
    int code = run_collecting(tar_executable(), {"-tf", archive}, false, listing);
    if (code != 0) {
        LOG_ERROR(tag) << "Could not list tarball contents, code: " << code;
        return false;
    }
    const int strip = has_single_top_folder(listing) ? 1 : 0;
    LOG_DEBUG(tag) << "Tarball strip-components: " << strip;

    std::string output;
    code = run_collecting(tar_executable(),
                          {"-xf", archive, "-C", destination, "--strip-components=" + std::to_string(strip),
                           "--no-same-owner", "--no-same-permissions"},
                          true, output);
    if (code != 0) {
        LOG_ERROR(tag) << failure_text(code, output);
        return false;
    }
    return true;
}

std::unique_ptr<ArchivePlatform> make_archive_platform() { return std::make_unique<PosixArchivePlatform>(); }

bool has_single_top_folder(const std::string& listing) {
    std::optional<std::string> top;
    bool agree = true;
    bool inside_seen = false;
    size_t start = 0;
    while (start <= listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const bool is_dir = line.back() == '/';
        if (is_dir) line.pop_back();
        const size_t slash = line.find('/');
        if (slash != std::string::npos) {
            std::string first = line.substr(0, slash);
            if (!top) {
                top = first;
            } else if (first != *top) {
                agree = false;
            }
            inside_seen = true;
        } else if (!is_dir) {
            agree = false;  // a file at the top level
        } else if (!top) {
            top = line;
        } else if (line != *top) {
            agree = false;
        }
    }
    return agree && top && !top->empty() && inside_seen;
}

}  // namespace nimbo::utils
