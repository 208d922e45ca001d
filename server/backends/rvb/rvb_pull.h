#pragma once
// Pulling a model into the rvb tool's own store: the tool's pull command, its
// "[RVB]" console lines turned into download progress, and cancellation
// through the progress callback or a stop check, which also ends a tool that
// prints nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nimbo/download_progress.h"

namespace nimbo::backends::rvb {

using models::DownloadProgress;
using models::DownloadProgressCallback;

// The time limit of every pull, the catalog's and a load's.
inline constexpr int kRvbPullTimeoutSeconds = 3600;

// "pull", the checkpoint, "--force" unless do_not_upgrade, then the
// registry's flags ("--modelscope", "1" for ModelScope). Throws "rvb cannot
// pull from '<text>': no such registry" / "...: unknown registry", "rvb has
// no pull flag for protocol '<p>'", and refuses a name beginning with "-".
std::vector<std::string> rvb_pull_args(const std::string& checkpoint, bool do_not_upgrade, const std::string& registry);

// Bytes of a size text ("12.3 MB", "1.2 GB", "512 KB"); 0 without one of those
// units; nothing when no number stands before the unit.
std::optional<uint64_t> parse_rvb_size(const std::string& text);

// The state of one pull's output: each "[RVB]" line it recognises becomes a
// report to the callback.
class RvbPullProgress {
public:
    explicit RvbPullProgress(DownloadProgressCallback progress) : progress_(std::move(progress)) {}

    // Logs the line and reports what it says; false (and cancelled) once the
    // callback said stop.
    bool on_line(const std::string& line);
    // The report of one line; nothing for a line that reports nothing.
    std::optional<DownloadProgress> read_line(const std::string& line);

    bool cancelled() const { return cancelled_; }
    int32_t total_files() const { return total_; }

private:
    DownloadProgressCallback progress_;
    int32_t index_ = 0;
    int32_t total_ = 0;
    std::string file_;
    bool cancelled_ = false;
};

// Runs the pull with `args` on `executable` for at most an hour; `stop` (may
// be empty) is asked while it runs. Throws "Download cancelled" after a stop
// or a callback's no, "RVB pull failed with exit code: N" otherwise; reports
// the final complete record on success.
void run_rvb_pull(const std::string& executable, const std::vector<std::string>& args,
                  const DownloadProgressCallback& progress, const std::function<bool()>& stop);

// The catalog's pull: refuses unless the backend's state is "installed"
// (rvb_not_ready_message), then runs the installed tool's pull.
void rvb_download(const std::string& checkpoint, bool do_not_upgrade, const DownloadProgressCallback& progress,
                  const std::string& registry, const std::function<bool()>& stop = {});

}  // namespace nimbo::backends::rvb
