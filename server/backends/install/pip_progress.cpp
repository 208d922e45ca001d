#include "server/backends/install/pip_progress.h"

#include <algorithm>

#include "server/backends/install/tool_output.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_manager.h"
#include "server/utils/text/text.h"

namespace nimbo::backends {

namespace {

constexpr int kPythonProbeTimeoutSeconds = 30;
constexpr int32_t kTotalFiles = 2;
constexpr int32_t kInstallingPercentWithoutDownloads = 95;

int32_t percent_of(uint64_t done, uint64_t total, int32_t without_total) {
    return total == 0 ? without_total : static_cast<int32_t>(done * 100 / total);
}

}  // namespace

std::string find_python_with_venv() {
    for (const char* candidate : {"python", "python3"}) {
        const std::string path = utils::find_executable_in_path(candidate);
        if (path.empty() || utils::to_lower(path).find("windowsapps") != std::string::npos) continue;
        const int code =
            utils::ProcessManager::run_command(path, {"-c", "import venv, ensurepip"}, {},
                                               {.timeout_seconds = kPythonProbeTimeoutSeconds, .merge_stderr = true});
        if (code == 0) return path;
    }
    return "";
}

bool PipOutputHandler::operator()(const std::string& line) const {
    LOG_INFO("BackendUtils") << "(pip) " << line;
    if (!progress_) return true;
    std::string file;
    uint64_t size = 0;
    if (parse_pip_download_line(line, file, size)) {
        counters_.bytes_seen += size;
        counters_.files_seen += 1;
        models::DownloadProgress record{.file = file,
                                        .file_index = counters_.files_seen,
                                        .total_files = kTotalFiles,
                                        .bytes_downloaded = counters_.bytes_done,
                                        .bytes_total = counters_.bytes_seen,
                                        .percent = percent_of(counters_.bytes_done, counters_.bytes_seen, 0)};
        const bool go_on = progress_(record);
        counters_.bytes_done += size;
        if (!go_on) {
            counters_.stopped = true;
            return false;
        }
        record.bytes_downloaded = counters_.bytes_done;
        record.percent = percent_of(counters_.bytes_done, counters_.bytes_seen, 0);
        (void)progress_(record);
        return true;
    }
    if (line.find("Installing collected packages") != std::string::npos ||
        line.find("Processing ") != std::string::npos) {
        const bool go_on = progress_(models::DownloadProgress{
            .file = "Tessar runtime (installing)",
            .file_index = std::max<int32_t>(counters_.files_seen, 1),
            .total_files = kTotalFiles,
            .bytes_downloaded = counters_.bytes_done,
            .bytes_total = counters_.bytes_seen,
            .percent = percent_of(counters_.bytes_done, counters_.bytes_seen, kInstallingPercentWithoutDownloads)});
        if (!go_on) counters_.stopped = true;
        return go_on;
    }
    return true;
}

}  // namespace nimbo::backends
