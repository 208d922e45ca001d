#pragma once
// The progress record of one download, shared by the model fetch, the
// container image pulls and the download routes.

#include <cstdint>
#include <functional>
#include <string>

namespace nimbo::models {

// One progress report; fields a reporter does not know keep their zero value.
// The names are also the keys of a download job's progress JSON.
struct DownloadProgress {
    std::string file{};      // the file (or image reference) being fetched
    int32_t file_index = 0;  // 1-based
    int32_t total_files = 0;
    uint64_t bytes_downloaded = 0;  // by the file's current transfer
    uint64_t bytes_total = 0;       // expected by the file's current transfer
    uint64_t total_download_size = 0;
    uint64_t bytes_previously_downloaded = 0;  // of this file, on disk when its transfer started
    int32_t percent = 0;                       // 0 to 100
    bool complete = false;                     // the whole operation has finished
    std::string error{};
};

// False asks the producer to stop; may be empty.
using DownloadProgressCallback = std::function<bool(const DownloadProgress&)>;

}  // namespace nimbo::models
