// The ports the server hands its children: reserved in the process, held
// against other processes by a lock file per port, and recorded with the
// child that holds them, so that a later server can end what a dead one left.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/log/log.h"
#include "server/utils/net/socket_bind.h"
#include "server/utils/paths/folder_lock.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_posix.h"

namespace nimbo::utils {
namespace {

using std::chrono::milliseconds;

std::mutex& reserved_ports_mutex() {
    static std::mutex m;
    return m;
}

// Each reserved port with the lock file that holds it against other processes (an invalid
// descriptor where no lock file could be made).
std::map<int, UniqueFd>& reserved_ports() {
    static std::map<int, UniqueFd> ports;
    return ports;
}

enum class PortLock { Held, Busy, Unavailable, NoDescriptor };

constexpr const char* kPortLockDir = "/tmp";

// Holds a port against other processes on this machine (a second server, tests running side by
// side) that pick ports the same way: an flock on a per-port file in /tmp, let go when the port is
// released or the process ends. Ports are a machine-wide resource, so the directory is too: a
// process with a private TMPDIR must still meet the others' locks. Without a usable file the
// reservation stays process-wide only.
// The lock file also names the child that holds the port (see note_port_holder).
// Anyone may make files in /tmp: one that another user owns, or a second link
// to some other file, is never written or read for a process to end, and its
// port is taken for another's.
std::pair<PortLock, UniqueFd> lock_port_file(const std::string& path) {
    auto [state, fd] = try_lock_file(path);
    switch (state) {
    case FileLock::Held:
        return {PortLock::Held, std::move(fd)};
    case FileLock::Busy:
    case FileLock::Foreign:
        return {PortLock::Busy, UniqueFd()};
    case FileLock::Unavailable:
        break;
    }
    const PortLock failed = errno == EACCES                 ? PortLock::Busy
                            : is_descriptor_shortage(errno) ? PortLock::NoDescriptor
                                                            : PortLock::Unavailable;
    return {failed, UniqueFd()};
}

std::string port_lock_path(int port) {
    return std::string(kPortLockDir) + "/nimbarid-port-" + std::to_string(port) + ".lock";
}

std::pair<PortLock, UniqueFd> lock_port_across_processes(int port) { return lock_port_file(port_lock_path(port)); }

// A process's start time in clock ticks since boot (field 22 of its stat
// line), which with its pid names it even after the pid is reused; 0 when it
// is gone.
uint64_t process_start_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const size_t comm_end = line.rfind(')');
    if (comm_end == std::string::npos) return 0;
    std::istringstream fields(line.substr(comm_end + 1));
    std::string field;
    // The state is field 3; the start time comes 19 fields later.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 3 && field == "Z") return 0;
        if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

struct PortHolder {
    pid_t pid = 0;
    uint64_t start_ticks = 0;
};

std::optional<PortHolder> read_port_holder(int fd) {
    char text[64] = {0};
    const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0) return std::nullopt;
    PortHolder holder;
    long long pid = 0;
    unsigned long long ticks = 0;
    if (std::sscanf(text, "%lld %llu", &pid, &ticks) != 2 || pid <= 1) return std::nullopt;
    holder.pid = static_cast<pid_t>(pid);
    holder.start_ticks = ticks;
    return holder;
}

void clear_port_holder(int fd) {
    if (::ftruncate(fd, 0) != 0)
        LOG_DEBUG("ProcessManager") << "Could not clear a port record: " << std::strerror(errno);
}

// Ends a child of a server that has died: its group asked to stop, then killed.
void end_orphan(const PortHolder& holder, int port) {
    LOG_WARNING("ProcessManager") << "Stopping PID " << holder.pid << ", left on port " << port
                                  << " by a server that has ended";
    ::kill(-holder.pid, SIGTERM);
    for (int i = 0; i < 200 && process_start_ticks(holder.pid) == holder.start_ticks; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    if (process_start_ticks(holder.pid) == holder.start_ticks) ::kill(-holder.pid, SIGKILL);
}

}  // namespace

int PosixProcessPlatform::find_free_port(int first_port) {
    std::lock_guard<std::mutex> lock(reserved_ports_mutex());
    auto& reserved = reserved_ports();
    for (int port = first_port; port < first_port + 1000; ++port) {
        if (port <= 0 || port > 65535) continue;
        if (reserved.count(port)) continue;
        auto [state, lock] = lock_port_across_processes(port);
        if (state == PortLock::Busy) continue;
        const BoundSocket probe = bind_loopback(port);
        // Without descriptors every port would look taken: that is said, not a thousand ports tried.
        if (state == PortLock::NoDescriptor || is_descriptor_shortage(probe.error))
            throw std::system_error(is_descriptor_shortage(probe.error) ? probe.error : EMFILE, std::generic_category(),
                                    "No file descriptor is free to take a port");
        if (!probe.fd) continue;
        reserved.emplace(port, std::move(lock));
        return port;
    }
    return -1;
}

void release_port(int port) {
    std::lock_guard<std::mutex> lock(reserved_ports_mutex());
    auto& reserved = reserved_ports();
    const auto it = reserved.find(port);
    if (it == reserved.end()) return;
    // The holder is ours to stop, and stopped: no later start must end its pid.
    if (it->second) clear_port_holder(it->second.get());
    reserved.erase(it);
}

void note_port_holder(int port, uint32_t pid) {
    std::lock_guard<std::mutex> lock(reserved_ports_mutex());
    const auto it = reserved_ports().find(port);
    if (it == reserved_ports().end() || !it->second) return;
    const std::string record =
        std::to_string(pid) + " " + std::to_string(process_start_ticks(static_cast<pid_t>(pid))) + "\n";
    if (::ftruncate(it->second.get(), 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(it->second.get(), record.data(), record.size(), 0);
    }
}

int end_orphaned_port_holders() {
    int ended = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(kPortLockDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        int port = 0;
        char tail[8] = {0};
        if (std::sscanf(name.c_str(), "nimbarid-port-%d%7s", &port, tail) != 2 || std::strcmp(tail, ".lock") != 0)
            continue;
        // A lock some server still holds is that server's business.
        auto [state, fd] = lock_port_file(it->path().string());
        if (state != PortLock::Held) continue;
        const std::optional<PortHolder> holder = read_port_holder(fd.get());
        if (!holder) continue;
        if (process_start_ticks(holder->pid) == holder->start_ticks && holder->start_ticks != 0) {
            end_orphan(*holder, port);
            ++ended;
        }
        clear_port_holder(fd.get());
    }
    return ended;
}

}  // namespace nimbo::utils
