#pragma once
// What the kernel tells of a process in /proc/<pid>/status.

#include <sys/types.h>

#include <cstddef>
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

}  // namespace nimbo::testing
