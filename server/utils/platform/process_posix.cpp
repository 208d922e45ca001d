#include "server/utils/platform/process_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "server/utils/log.h"

extern char** environ;

namespace nimbo::utils {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t kReadChunk = 4095;

int decode_siginfo(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;  // killed or dumped
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool fd_usable(int fd) { return fcntl(fd, F_GETFD) != -1; }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Appends a chunk up to its first NUL byte, as a text stream would carry it.
void append_chunk(std::string& pending, const char* data, size_t n) { pending.append(data, strnlen(data, n)); }

// posix_spawn set-up shared by every way of starting a child.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // Own process group, so that stopping reaches the child's own children.
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr, &empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXFSZ}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions, fd, target); }
    void open_null(int target, int flags) { posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0); }

    // Starts the child; returns 0 or the errno of the failure.
    int start(const std::string& executable, const std::vector<std::string>& args, const std::string& working_dir,
              const EnvironmentOverrides& env, pid_t& pid) {
        // Whatever descriptor some library left inheritable stays with the server.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(executable.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        std::vector<std::string> env_entries;
        std::vector<char*> envp;
        char** env_block = environ;
        if (!env.empty()) {
            std::vector<std::string> inherited;
            for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
            env_entries = merge_environment(std::move(inherited), env);
            for (auto& e : env_entries) envp.push_back(e.data());
            envp.push_back(nullptr);
            env_block = envp.data();
        }
        return posix_spawnp(&pid, executable.c_str(), &actions, &attr, argv.data(), env_block);
    }

private:
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

bool make_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

std::mutex& reserved_ports_mutex() {
    static std::mutex m;
    return m;
}

std::set<int>& reserved_ports() {
    static std::set<int> ports;
    return ports;
}

}  // namespace

// ---------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {}

ChildProcess::~ChildProcess() {
    finish_readers();
    close_fd(wake_fd_);
}

std::optional<int> ChildProcess::peek_exit() {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (code_) return code_;
        if (closed_) return -1;
    }
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == 0) return std::nullopt;
            return decode_siginfo(info);
        }
        if (errno == EINTR) continue;
        // Reaped meanwhile by another caller, or not ours to wait for.
        std::lock_guard<std::mutex> lock(state_mutex_);
        return code_ ? code_ : std::optional<int>(-1);
    }
}

std::optional<int> ChildProcess::wait_exit(milliseconds limit) {
    if (limit.count() < 0) {
        for (;;) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return decode_siginfo(info);
            if (errno == EINTR) continue;
            return peek_exit();
        }
    }
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        if (auto code = peek_exit()) return code;
        if (steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

void ChildProcess::signal_group(int sig) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (closed_) return;  // the pid may belong to someone else by now
    if (::kill(-pid_, sig) != 0 && errno == ESRCH) ::kill(pid_, sig);
}

int ChildProcess::reap_and_close() {
    int code = -1;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (closed_) return code_.value_or(-1);
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        code = r == pid_ ? decode_status(status) : -1;
        code_ = code;
        closed_ = true;
    }
    finish_readers();
    return code;
}

bool ChildProcess::closed() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return closed_;
}

std::optional<int> ChildProcess::final_code() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return code_;
}

void ChildProcess::start_readers(int out_fd, int err_fd) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    readers_.emplace_back([this, out_fd] { read_loop(out_fd); });
    readers_.emplace_back([this, err_fd] { read_loop(err_fd); });
}

void ChildProcess::finish_readers() {
    if (readers_.empty()) return;
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
    for (auto& t : readers_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    readers_.clear();
}

void ChildProcess::read_loop(int fd) {
    std::string pending;
    char buf[kReadChunk];
    auto take = [&](ssize_t n) {
        append_chunk(pending, buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = pending.find('\n')) != std::string::npos) {
            log_process_line(pending.substr(0, pos));
            pending.erase(0, pos + 1);
        }
    };
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int pr = poll(fds, 2, -1);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            take(n);
            continue;
        }
        if (fds[1].revents & POLLIN) {
            // The child is gone: keep what it wrote, not what its leftovers may write later.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                take(n);
            }
            break;
        }
    }
    if (!pending.empty()) log_process_line(pending);
    ::close(fd);
}

// ---------------------------------------------------------------------------
// PosixProcessPlatform

ProcessHandle PosixProcessPlatform::spawn(const std::string& executable, const std::vector<std::string>& args,
                                          const std::string& working_dir, bool show_output, bool filter_output,
                                          const EnvironmentOverrides& env) {
    SpawnSetup setup;
    const bool std_usable = fd_usable(0) && fd_usable(1) && fd_usable(2);
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    const bool filtered = show_output && (filter_output || !std_usable);

    if (!show_output) {
        setup.open_null(1, O_WRONLY);
        setup.dup_to(1, 2);
    } else if (!filtered) {
        LOG_DEBUG("ProcessManager") << "Starting process with inherited output: "
                                    << format_command_line(executable, args);
    } else {
        if (!std_usable) {
            LOG_WARNING("ProcessManager") << "Parent std handles are unavailable; enabling filtered output capture";
        }
        if (!make_pipe(out_pipe)) throw std::runtime_error("Failed to create stdout pipe");
        if (!make_pipe(err_pipe)) {
            close_fd(out_pipe[0]);
            close_fd(out_pipe[1]);
            throw std::runtime_error("Failed to create stderr pipe");
        }
        if (!fd_usable(0)) setup.open_null(0, O_RDONLY);
        setup.dup_to(out_pipe[1], 1);
        setup.dup_to(err_pipe[1], 2);
        LOG_DEBUG("ProcessManager") << "Starting process with filtered output: "
                                    << format_command_line(executable, args);
    }

    pid_t pid = -1;
    const int err = setup.start(executable, args, working_dir, env, pid);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (err != 0) {
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        std::string message = "Failed to start process '" + executable + "': " + std::strerror(err) +
                              " (Error code: " + std::to_string(err) + ")";
        LOG_ERROR("ProcessManager") << message;
        throw std::runtime_error(message);
    }

    auto child = std::make_shared<ChildProcess>(pid);
    if (filtered) child->start_readers(out_pipe[0], err_pipe[0]);
    if (show_output) LOG_INFO("ProcessManager") << "Process started successfully, PID: " << pid;
    return ProcessHandle{child, static_cast<uint32_t>(pid)};
}

void PosixProcessPlatform::stop(const ProcessHandle& process) {
    if (!process.handle) return;
    ChildProcess& child = *process.handle;
    std::lock_guard<std::mutex> lock(child.control);
    if (child.closed()) return;
    if (!child.peek_exit()) {
        child.signal_group(SIGTERM);
        child.wait_exit(milliseconds(5000));
    }
    // Whatever of the group outlived the grace period (or the leader) ends now.
    child.signal_group(SIGKILL);
    child.reap_and_close();
}

bool PosixProcessPlatform::is_running(const ProcessHandle& process) {
    if (!process.handle || process.handle->closed()) return false;
    return !process.handle->peek_exit().has_value();
}

int PosixProcessPlatform::exit_code(const ProcessHandle& process) {
    if (!process.handle) return -1;
    if (process.handle->closed()) return process.handle->final_code().value_or(-1);
    return process.handle->peek_exit().value_or(-1);
}

int PosixProcessPlatform::wait_for_exit(const ProcessHandle& process, int seconds) {
    if (!process.handle) return -1;
    if (process.handle->closed()) return process.handle->final_code().value_or(-1);
    auto limit = seconds < 0 ? milliseconds(-1) : milliseconds(static_cast<int64_t>(seconds) * 1000);
    return process.handle->wait_exit(limit).value_or(-1);
}

void PosixProcessPlatform::kill(const ProcessHandle& process) {
    if (!process.handle) return;
    ChildProcess& child = *process.handle;
    std::lock_guard<std::mutex> lock(child.control);
    if (child.closed()) return;
    child.signal_group(SIGKILL);
    child.reap_and_close();
}

int PosixProcessPlatform::reap(const ProcessHandle& process) {
    if (!process.handle) return -1;
    ChildProcess& child = *process.handle;
    std::lock_guard<std::mutex> lock(child.control);
    if (child.closed()) return -1;
    if (!child.peek_exit()) return -1;
    return child.reap_and_close();
}

void PosixProcessPlatform::terminate(const ProcessHandle& process) {
    if (process.handle) process.handle->signal_group(SIGKILL);
}

int PosixProcessPlatform::run_command(const std::string& executable, const std::vector<std::string>& args,
                                      const LineCallback& on_line, const std::string& working_dir, int timeout_seconds,
                                      bool merge_stderr, const EnvironmentOverrides& env) {
    int fds[2];
    if (!make_pipe(fds)) throw std::runtime_error("Failed to create stdout pipe");
    int read_fd = fds[0];
    int write_fd = fds[1];

    SpawnSetup setup;
    setup.dup_to(write_fd, 1);
    if (merge_stderr) setup.dup_to(write_fd, 2);
    pid_t pid = -1;
    const int err = setup.start(executable, args, working_dir, env, pid);
    close_fd(write_fd);
    if (err != 0) {
        close_fd(read_fd);
        throw std::runtime_error("Failed to start process: error " + std::to_string(err));
    }

    ChildProcess child(pid);
    // A callback that throws must not leave the child or the pipe behind.
    struct Cleanup {
        ChildProcess& child;
        int& fd;
        bool armed = true;
        ~Cleanup() {
            if (!armed) return;
            close_fd(fd);
            child.signal_group(SIGKILL);
            child.reap_and_close();
        }
    } cleanup{child, read_fd};

    std::string pending;
    bool failed = false;
    // Cuts complete lines off the pending text; false when the callback says stop.
    auto deliver = [&]() -> bool {
        size_t pos;
        while ((pos = pending.find_first_of("\r\n")) != std::string::npos) {
            std::string line = pending.substr(0, pos);
            size_t brk = (pending[pos] == '\r' && pos + 1 < pending.size() && pending[pos + 1] == '\n') ? 2 : 1;
            pending.erase(0, pos + brk);
            if (line.empty()) continue;
            if (on_line && !on_line(line)) return false;
        }
        return true;
    };

    char buf[kReadChunk];
    const auto start = steady_clock::now();
    for (;;) {
        if (timeout_seconds > 0 &&
            std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - start).count() > timeout_seconds) {
            child.signal_group(SIGKILL);
            failed = true;
            break;
        }
        pollfd p{read_fd, POLLIN, 0};
        int pr = poll(&p, 1, 10);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) {
            if (!child.peek_exit()) continue;
            // The child ended; take what is already waiting without blocking on
            // descendants that may still hold the pipe.
            fcntl(read_fd, F_SETFL, fcntl(read_fd, F_GETFL) | O_NONBLOCK);
            for (;;) {
                ssize_t n = ::read(read_fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                append_chunk(pending, buf, static_cast<size_t>(n));
            }
            if (!deliver()) {
                child.signal_group(SIGKILL);
                failed = true;
            }
            break;
        }
        if (p.revents & POLLIN) {
            ssize_t n = ::read(read_fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            if (n == 0) break;
            append_chunk(pending, buf, static_cast<size_t>(n));
            if (!deliver()) {
                child.signal_group(SIGKILL);
                failed = true;
                break;
            }
            continue;
        }
        break;  // hang-up or error without data: the write side is closed everywhere
    }

    if (!failed && on_line && !pending.empty()) {
        if (pending.back() == '\r') pending.pop_back();
        if (!pending.empty()) on_line(pending);
    }

    cleanup.armed = false;
    close_fd(read_fd);
    if (!child.wait_exit(milliseconds(5000))) {
        // Closed its output but lingers: end it rather than leave it unreaped.
        child.signal_group(SIGKILL);
        failed = true;
    }
    const int code = child.reap_and_close();
    return failed ? -1 : code;
}

int PosixProcessPlatform::find_free_port(int first_port) {
    std::lock_guard<std::mutex> lock(reserved_ports_mutex());
    auto& reserved = reserved_ports();
    for (int port = first_port; port < first_port + 1000; ++port) {
        if (port <= 0 || port > 65535) continue;
        if (reserved.count(port)) continue;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) continue;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(s);
        if (bound) {
            reserved.insert(port);
            return port;
        }
    }
    return -1;
}

int PosixProcessPlatform::run_shell(const std::string& command, std::string& output, int timeout_seconds) {
    output.clear();
    int fds[2];
    if (!make_pipe(fds)) return -1;
    int read_fd = fds[0];
    int write_fd = fds[1];

    SpawnSetup setup;
    setup.open_null(0, O_RDONLY);
    setup.dup_to(write_fd, 1);
    setup.dup_to(write_fd, 2);
    pid_t pid = -1;
    const int err = setup.start("/bin/sh", {"-c", command}, "", {}, pid);
    close_fd(write_fd);
    if (err != 0) {
        close_fd(read_fd);
        return -1;
    }

    ChildProcess child(pid);
    const bool limited = timeout_seconds > 0;
    const auto deadline = steady_clock::now() + std::chrono::seconds(timeout_seconds);
    auto remaining_ms = [&]() -> int {
        if (!limited) return -1;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    };

    bool timed_out = false;
    char buf[4096];
    for (;;) {
        int wait_ms = remaining_ms();
        if (limited && wait_ms == 0) {
            timed_out = true;
            break;
        }
        pollfd p{read_fd, POLLIN, 0};
        int pr = poll(&p, 1, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) continue;
        ssize_t n = ::read(read_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    close_fd(read_fd);

    if (!timed_out) {
        int wait_ms = remaining_ms();
        if (!child.wait_exit(milliseconds(wait_ms))) timed_out = true;
    }
    if (timed_out) {
        child.signal_group(SIGKILL);
        child.reap_and_close();
        return -1;
    }
    return child.reap_and_close();
}

// ---------------------------------------------------------------------------
// Shared helpers

std::unique_ptr<ProcessPlatform> make_process_platform() { return std::make_unique<PosixProcessPlatform>(); }

void release_port(int port) {
    std::lock_guard<std::mutex> lock(reserved_ports_mutex());
    reserved_ports().erase(port);
}

void log_process_line(const std::string& line) {
    static constexpr const char* kNoise[] = {"GET /health", "GET /v1/health", "srv  update_slots: all slots are idle",
                                             "Enter 'exit' to stop the server"};
    for (const char* noise : kNoise) {
        if (line.find(noise) != std::string::npos) return;
    }
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("error") != std::string::npos) {
        LOG_ERROR("Process") << line;
    } else {
        LOG_INFO("Process") << line;
    }
}

std::string format_command_line(const std::string& executable, const std::vector<std::string>& args) {
    auto quote = [](const std::string& item) {
        std::string out = "\"";
        for (size_t i = 0; i < item.size(); ++i) {
            char c = item[i];
            if (c == '"') {
                out += "\\\"";
            } else if (c == '\\' && i + 1 < item.size() && item[i + 1] == '"') {
                out += "\\\\";
            } else {
                out += c;
            }
        }
        return out + "\"";
    };
    std::string line = quote(executable);
    for (const auto& a : args) line += " " + quote(a);
    return line;
}

std::vector<std::string> merge_environment(std::vector<std::string> entries, const EnvironmentOverrides& env) {
    for (const auto& [name, value] : env) {
        std::string text = name + "=" + value;
        bool replaced = false;
        for (auto& entry : entries) {
            // Names are case-sensitive here, as the C library treats them.
            const size_t eq = entry.find('=');
            if (eq == name.size() && entry.compare(0, eq, name) == 0) {
                entry = text;
                replaced = true;
                break;
            }
        }
        if (!replaced) entries.push_back(std::move(text));
    }
    return entries;
}

}  // namespace nimbo::utils
