#pragma once
// The wheel install of the GPU platform runtime needs a Python that can make
// virtual environments, and follows its two long children (venv creation and
// pip install) only through their output. This finds that Python and turns
// pip's lines into progress records for the install's callback; a false
// answer of the callback is the user's stop, kept in the install's counters
// so the install ends instead of falling back.

#include <cstdint>
#include <string>

#include "server/recipes/backend_ops.h"

namespace nimbo::backends {

// The first of "python", "python3" on PATH that imports venv and ensurepip
// (30 s each); empty when none does.
std::string find_python_with_venv();

// Shared by every line of one wheel install, across its children.
struct PipProgressCounters {
    int32_t files_seen = 0;
    uint64_t bytes_seen = 0;
    uint64_t bytes_done = 0;
    // The progress callback answered false: the user stopped the install.
    bool stopped = false;
};

// The line callback of the install's children: logs each line as "(pip) ...",
// and with a progress callback reports every "Downloading" line twice (as it
// starts and as done) and every "Installing collected packages" or
// "Processing " line as "Tessar runtime (installing)"; false stops the child.
class PipOutputHandler {
public:
    PipOutputHandler(const DownloadProgressCallback& progress, PipProgressCounters& counters)
        : progress_(progress), counters_(counters) {}
    bool operator()(const std::string& line) const;

private:
    const DownloadProgressCallback& progress_;
    PipProgressCounters& counters_;
};

}  // namespace nimbo::backends
