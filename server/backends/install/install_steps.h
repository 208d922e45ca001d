#pragma once
// The steps a backend install runs after its release download (so far only
// the GPU platform runtime, "Basaltyn runtime"), and the progress records of
// the whole install: the download's files come first, each step is one more
// file of the same total, and the last step (or a closing record) completes it.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/recipes/backend_ops.h"

namespace nimbo::backends {

struct InstallStep {
    std::string name;
    std::function<void(const DownloadProgressCallback&)> action;
};

// Numbers the records of one install. Not thread-safe: one install's thread uses it.
class InstallProgress {
public:
    InstallProgress(const DownloadProgressCallback& progress, const std::vector<InstallStep>& steps)
        : progress_(progress), steps_(steps) {}

    // What the release download reports to: the callback itself without steps,
    // else a wrapper that counts the steps into every record's total.
    DownloadProgressCallback download_callback();
    // Runs each step with its own wrapper and sends the closing records.
    void run_steps();

private:
    models::DownloadProgress remap(const models::DownloadProgress& record, int32_t index, int32_t total,
                                   bool completion_allowed);
    bool send(const models::DownloadProgress& record) const { return progress_ ? progress_(record) : true; }

    const DownloadProgressCallback& progress_;
    const std::vector<InstallStep>& steps_;
    int32_t base_ = 1;                   // files of the release download
    std::map<int32_t, uint64_t> sizes_;  // the last bytes_total of each file index
    bool final_sent_ = false;
};

}  // namespace nimbo::backends
