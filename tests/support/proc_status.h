#pragma once
// What the kernel tells of a process in /proc/<pid>/status and /proc/<pid>/stat.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

// The CPU time process `pid` has taken so far, user and system, of all its
// threads, in seconds: a figure other work on the machine leaves alone; 0
// when the process is gone.
inline double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    // After the command name: the state (field 3), ..., utime (14) and stime (15).
    std::istringstream after_name(stat.substr(name_end + 2));
    std::vector<std::string> fields;
    for (std::string field; after_name >> field;) fields.push_back(field);
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
