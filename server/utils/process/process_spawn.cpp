#include "server/utils/process/process_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>

#include "server/utils/lifetime/worker_thread.h"

extern char** environ;

namespace nimbo::utils {
namespace {

// Signals a child starts with at their default disposition, whatever the server set.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXFSZ};

// Children end with the server however it ends, a crash or a kill -9
// included: each is started with a parent-death signal. The kernel sends that
// signal when the thread that forked the child ends, not the process, so every
// child is forked by this one thread, which lives until the process exits.
class SpawnThread {
public:
    static SpawnThread& instance() {
        // Ends at exit; a start asked for after that is refused, never left waiting.
        static SpawnThread thread;
        return thread;
    }

    SpawnResult run(const std::function<SpawnResult()>& fork_child) {
        Job job{&fork_child};
        std::unique_lock<std::mutex> lock(mutex_);
        if (ended_) return {.error = ESHUTDOWN};
        jobs_.push_back(&job);
        wake_.notify_all();
        done_.wait(lock, [&job] { return job.finished; });
        return job.result;
    }

private:
    struct Job {
        const std::function<SpawnResult()>* fork_child;
        SpawnResult result{};
        bool finished = false;
    };

    SpawnThread() : thread_([this](std::stop_token stop) { loop(stop); }) {}

    // Forks every job asked for before the stop, then ends.
    void loop(const std::stop_token& stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) {
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            job->result = (*job->fork_child)();
            lock.lock();
            job->finished = true;
            done_.notify_all();
        }
        ended_ = true;
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;  // guarded by mutex_
    bool ended_ = false;     // guarded by mutex_
    WorkerThread thread_;
};

// The keys clients authenticate with stay with the server: a child that
// inherited them could hand them to anything it runs or answers.
std::vector<std::string> withhold_server_keys(std::vector<std::string> entries) {
    std::erase_if(entries, [](const std::string& entry) {
        return entry.starts_with("NIMBARI_API_KEY=") || entry.starts_with("NIMBARI_ADMIN_API_KEY=");
    });
    return entries;
}

// The file an exec of `name` runs, searched on PATH as execvp searches it
// when the name has no slash; empty when there is none.
std::string program_on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = ::getenv("PATH");
    const std::string dirs = path ? path : "/bin:/usr/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end == start ? "." : dirs.substr(start, end - start);
        start = end + 1;
        const std::string candidate = dir + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Marks every descriptor from 3 up close-on-exec; the child's own error pipe
// stays usable until the exec closes it.
void mark_inherited_close_on_exec(int open_max) {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd < open_max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::optional<Pipe> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

SpawnResult SpawnSetup::start(const std::string& executable, const std::vector<std::string>& args,
                              const std::string& working_dir, const EnvironmentOverrides& env) {
    // Everything the child needs is made here: between fork and exec it
    // may only make system calls.
    const std::string program = program_on_path(executable);
    if (program.empty()) return {-1, ENOENT};
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> inherited;
    for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
    std::vector<std::string> entries = withhold_server_keys(merge_environment(std::move(inherited), env));
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    rlimit files{};
    const int open_max =
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur) : 65536;
    const ChildImage image{program.c_str(), argv.data(), envp.data(),
                           working_dir.empty() ? nullptr : working_dir.c_str(), open_max};
    return SpawnThread::instance().run([this, &image] { return fork_child(image); });
}

SpawnResult SpawnSetup::fork_child(const ChildImage& image) const {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        const int error = prepare_child(image, parent);
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        return {-1, error};
    }
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n <= 0) return {pid, 0};  // the exec closed the pipe: the child runs the program
    ::waitpid(pid, nullptr, 0);
    return {-1, error};
}

int SpawnSetup::prepare_child(const ChildImage& image, pid_t parent) const {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    // The server may have ended before the signal was armed.
    if (::getppid() != parent) return ESRCH;
    if (::setpgid(0, 0) != 0) return errno;
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int sig : kDefaultedSignals) ::signal(sig, SIG_DFL);
    for (const Action& action : actions_) {
        int fd = action.fd;
        if (action.null_device && (fd = ::open("/dev/null", action.flags)) < 0) return errno;
        if (fd == action.target) {
            ::fcntl(fd, F_SETFD, 0);
        } else if (::dup2(fd, action.target) < 0) {
            return errno;
        }
        if (action.null_device && fd != action.target) ::close(fd);
    }
    mark_inherited_close_on_exec(image.open_max);
    if (image.working_dir && ::chdir(image.working_dir) != 0) return errno;
    ::execve(image.program, image.argv, image.envp);
    return errno;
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
