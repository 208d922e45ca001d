#pragma once
// What the kernel tells of a process in /proc/<pid>/status.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace nimbo::testing {

// The number of the field `name` ("Threads", "VmRSS" in KiB, "VmHWM") of
// process `pid`; 0 when the process or the field is gone.
inline size_t status_field(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
            return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
}

// The kernel change watches (inotify) process `pid` holds, over all its inotify descriptors.
inline size_t inotify_watches(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    size_t watches = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end; it.increment(error)) {
        std::error_code link_error;
        if (std::filesystem::read_symlink(it->path(), link_error).string() != "anon_inode:inotify") continue;
        std::ifstream info(proc + "/fdinfo/" + it->path().filename().string());
        for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
    }
    return watches;
}

}  // namespace nimbo::testing
