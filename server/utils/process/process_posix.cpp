#include "server/utils/process/process_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "server/fast_paths.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/log/log.h"
#include "server/utils/log/log_sinks.h"
#include "server/utils/process/process_spawn.h"
#include "server/utils/text/text.h"

namespace nimbo::utils {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t kReadChunk = 4095;
// How long a child's output reader waits after a read before it reads again,
// and the pipe size that lets the child write on meanwhile.
constexpr milliseconds kReadLinger{50};
constexpr size_t kPipeBytes = 256 * 1024;
// The output a child's error report may quote: its last lines, each cut short.
constexpr size_t kTailLines = 40;
constexpr size_t kTailLineBytes = 400;
// The room for one read's lines that is kept for the next read; a burst of
// short lines gives back what it took beyond that.
constexpr size_t kLineRoomKept = 1024;
// The most of one line that is kept and logged: a child that never ends a
// line costs no more memory, one line of megabytes no more log.
constexpr size_t kMostLineBytes = 64 * 1024;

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

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What a text stream carries of a read: its bytes up to the first NUL.
std::string_view text_of_read(const char* data, size_t n) { return {data, strnlen(data, n)}; }

void append_chunk(std::string& pending, const char* data, size_t n) { pending.append(text_of_read(data, n)); }

// Reads what is waiting on a non-blocking descriptor into pending.
void drain_waiting(int fd, std::string& pending) {
    char buf[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        append_chunk(pending, buf, static_cast<size_t>(n));
    }
}

// The output pipe of one run_command, cut into lines for the callback.
class CommandOutput {
public:
    enum class Step { More, Ended, Stopped };

    CommandOutput(UniqueFd fd, const LineCallback& on_line) : fd_(std::move(fd)), on_line_(on_line) {}

    // Waits up to 10 ms for output and delivers its complete lines: Ended once
    // the output is over or the child has ended, Stopped when the callback
    // said stop.
    Step step(ChildProcess& child) {
        pollfd p{fd_.get(), POLLIN, 0};
        const int pr = poll(&p, 1, 10);
        if (pr < 0) return errno == EINTR ? Step::More : Step::Ended;
        if (pr == 0) return child.peek_exit() ? take_rest() : Step::More;
        // Hang-up or error without data: the write side is closed everywhere.
        if (!(p.revents & POLLIN)) return Step::Ended;
        char buf[kReadChunk];
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0) return errno == EINTR || errno == EAGAIN ? Step::More : Step::Ended;
        if (n == 0) return Step::Ended;
        append_chunk(pending_, buf, static_cast<size_t>(n));
        return deliver_lines() ? Step::More : Step::Stopped;
    }

    // The unterminated last line, without one trailing carriage return.
    void deliver_tail() {
        if (!on_line_ || pending_.empty()) return;
        if (pending_.back() == '\r') pending_.pop_back();
        if (!pending_.empty()) on_line_(pending_);
    }

    void close() { fd_.reset(); }

private:
    // The child ended: take what is already waiting without blocking on
    // descendants that may still hold the pipe.
    Step take_rest() {
        set_nonblocking(fd_.get());
        drain_waiting(fd_.get(), pending_);
        return deliver_lines() ? Step::Ended : Step::Stopped;
    }

    // Cuts complete lines off the pending text; false when the callback says stop.
    bool deliver_lines() {
        size_t pos;
        while ((pos = pending_.find_first_of("\r\n")) != std::string::npos) {
            std::string line = pending_.substr(0, pos);
            const bool crlf = pending_[pos] == '\r' && pos + 1 < pending_.size() && pending_[pos + 1] == '\n';
            pending_.erase(0, pos + (crlf ? 2 : 1));
            if (line.empty()) continue;
            if (on_line_ && !on_line_(line)) return false;
        }
        return true;
    }

    UniqueFd fd_;
    const LineCallback& on_line_;
    std::string pending_;
};

// Starts a run_command child with its standard output (and error, when
// merged) on a new pipe; throws when either cannot be made.
std::pair<UniqueFd, pid_t> start_command(const std::string& executable, const std::vector<std::string>& args,
                                         const CommandOptions& options) {
    auto pipe = make_pipe();
    if (!pipe) throw std::runtime_error(std::string("Failed to create stdout pipe: ") + std::strerror(errno));
    SpawnSetup setup;
    setup.dup_to(pipe->write.get(), 1);
    if (options.merge_stderr) {
        setup.dup_to(pipe->write.get(), 2);
    } else if (options.discard_stderr) {
        setup.open_null(2, O_WRONLY);
    }
    const SpawnResult started = setup.start(executable, args, options.working_dir, options.env);
    if (started.error != 0) throw std::runtime_error("Failed to start process: error " + std::to_string(started.error));
    return {std::move(pipe->read), started.pid};
}

// Feeds the callback until the output ends; false when the run failed (the
// time ran out, the stop check or the callback said stop), after killing the
// child's group.
bool read_command_output(ChildProcess& child, CommandOutput& output, const CommandOptions& options) {
    const auto start = steady_clock::now();
    const int timeout_seconds = options.timeout_seconds;
    auto stop_asked = [&options] {
        try {
            return options.stop && options.stop();
        } catch (...) {
            return true;  // a check that fails cannot say the run may go on
        }
    };
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - start).count();
        const bool over = (timeout_seconds > 0 && elapsed > timeout_seconds) || stop_asked();
        const CommandOutput::Step step = over ? CommandOutput::Step::Stopped : output.step(child);
        if (step == CommandOutput::Step::More) continue;
        if (step == CommandOutput::Step::Ended) return true;
        child.signal_group(SIGKILL);
        return false;
    }
}

// Reaps a child whose output has closed; -1 when the run failed or the child
// lingers past the grace period.
int finish_command(ChildProcess& child, bool failed) {
    // Closed its output but lingers: end it rather than leave it unreaped.
    if (!child.wait_exit(milliseconds(5000))) failed = true;
    // What it left running in its group ends with it, as with a reap.
    child.signal_group(SIGKILL);
    const int code = child.reap_and_close();
    return failed ? -1 : code;
}

}  // namespace

// ---------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {}

ChildProcess::~ChildProcess() { finish_readers(); }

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
            saw_exit();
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
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) {
                saw_exit();
                return decode_siginfo(info);
            }
            if (errno == EINTR) continue;
            return peek_exit();
        }
    }
    const auto deadline = steady_clock::now() + limit;
    // Woken by the exit itself where the kernel gives a descriptor of the process (an unreaped child keeps its
    // pid); else a look every 10 ms.
    const UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
        if (auto code = peek_exit()) return code;
        const auto now = steady_clock::now();
        if (now >= deadline) return std::nullopt;
        if (!exit_fd) {
            std::this_thread::sleep_for(milliseconds(10));
            continue;
        }
        pollfd exited{.fd = exit_fd.get(), .events = POLLIN, .revents = 0};
        const auto left = std::chrono::ceil<milliseconds>(deadline - now).count();
        ::poll(&exited, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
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
        saw_exit();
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

void ChildProcess::start_readers(UniqueFd out, UniqueFd err, bool log_lines) {
    log_lines_ = log_lines;
    outputs_[0].fd = std::move(out);
    outputs_[1].fd = std::move(err);
    wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (log_lines) handed_back_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The reader waits on the pipes anyway; waiting on the child's end too
    // spares every "is it running" a waitid.
    exit_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (exit_fd_) exit_watch_ = ExitWatch::Watching;
    reader_ = WorkerThread([this] { read_loop(); });
}

void ChildProcess::finish_readers() {
    if (!reader_.joinable()) return;
    if (wake_fd_) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
    }
    reader_.join();
}

// A child such as llama-server writes each of its lines on its own, about
// eight per request: reading them as they come costs a wake-up each. After a
// read the reader hands its pipes to the log's flush timer, which is awake
// while lines are logged and reads them right before each flush, until a
// flush finds nothing; while the timer sleeps, the reader lingers after a
// read instead, so what the child writes meanwhile is read and logged in one
// go. The first line of a quiet spell is still read at once, and a child that
// ends, or a line on the pipe that was dry, wakes the reader at once. One
// reader serves both pipes (llama-server writes on one), so the other costs
// no thread.
int ChildProcess::exit_fd_to_watch() const {
    return exit_watch_.load(std::memory_order_acquire) == ExitWatch::Watching ? exit_fd_.get() : -1;
}

void ChildProcess::saw_exit() {
    ExitWatch watching = ExitWatch::Watching;
    exit_watch_.compare_exchange_strong(watching, ExitWatch::Exited, std::memory_order_acq_rel);
}

std::vector<std::string> ChildProcess::recent_lines() const {
    std::lock_guard<std::mutex> lock(tail_mutex_);
    std::vector<std::string> lines;
    lines.reserve(tail_.size());
    for (size_t i = 0; i < tail_.size(); ++i) lines.push_back(tail_[(tail_oldest_ + i) % tail_.size()]);
    return lines;
}

void ChildProcess::add_line(std::string_view line, size_t total) {
    if (total > kMostLineBytes) line = cut_lines_.emplace_back(log::excerpt(line, total, kMostLineBytes));
    const ProcessLineFacts facts = read_process_line(line);
    if (!facts.noise) lines_.push_back({.severity = facts.severity, .message = line, .plain = facts.plain});
}

void ChildProcess::add_pending_line(const Output& output) {
    add_line(output.pending, output.pending.size() + output.dropped);
}

namespace {

// Appends a read's start of a line to the pipe's pending text, keeping one
// byte past the bound (so the line shows as cut) and counting the rest.
void keep_pending(std::string& pending, size_t& dropped, std::string_view text) {
    const size_t room = kMostLineBytes + 1 - std::min(pending.size(), kMostLineBytes + 1);
    pending.append(text.substr(0, room));
    dropped += text.size() - std::min(room, text.size());
}

}  // namespace

size_t ChildProcess::add_complete_lines(std::string_view text) {
    size_t start = 0;
    while (const void* end = std::memchr(text.data() + start, '\n', text.size() - start)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(end) - text.data());
        add_line(text.substr(start, at - start));
        start = at + 1;
    }
    return start;
}

void ChildProcess::take_lines() {
    if (lines_.empty()) {
        cut_lines_.clear();
        return;
    }
    {
        // Only the last lines stay.
        std::lock_guard<std::mutex> lock(tail_mutex_);
        for (size_t i = lines_.size() - std::min(lines_.size(), kTailLines); i < lines_.size(); ++i)
            keep_in_tail_locked(lines_[i].message);
    }
    // A block's lines go out together.
    if (log_lines_) log::write_batch("Process", __func__, lines_);
    if (lines_.capacity() > kLineRoomKept) std::vector<log::BatchRecord>().swap(lines_);
    cut_lines_.clear();
}

void ChildProcess::keep_in_tail_locked(std::string_view line) {
    line = line.substr(0, kTailLineBytes);
    if (tail_.size() < kTailLines) {
        tail_.emplace_back(line);
        return;
    }
    // The oldest line's storage takes the newest.
    tail_[tail_oldest_].clear();
    tail_[tail_oldest_].append(line);
    tail_oldest_ = (tail_oldest_ + 1) % kTailLines;
}

void ChildProcess::take_read(Output& output, const char* data, size_t n) {
    const std::string_view read = text_of_read(data, n);
    const void* first_end = std::memchr(read.data(), '\n', read.size());
    if (!first_end) {
        keep_pending(output.pending, output.dropped, read);
        return;
    }
    // The line the pending text begins, then the read's own lines, straight from the read buffer.
    const size_t first = static_cast<size_t>(static_cast<const char*>(first_end) - read.data());
    lines_.clear();
    if (output.pending.empty()) {
        add_line(read.substr(0, first));
    } else {
        keep_pending(output.pending, output.dropped, read.substr(0, first));
        add_pending_line(output);
    }
    const size_t rest = first + 1 + add_complete_lines(read.substr(first + 1));
    take_lines();
    output.pending.clear();
    output.dropped = 0;
    keep_pending(output.pending, output.dropped, read.substr(rest));
}

void ChildProcess::take_waiting(Output& output) {
    // Descendants that still write would keep a read until dry going for ever.
    for (size_t taken = 0; taken < kPipeBytes;) {
        const ssize_t n = ::read(output.fd.get(), read_buffer_.data(), read_buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        take_read(output, read_buffer_.data(), static_cast<size_t>(n));
        taken += static_cast<size_t>(n);
    }
}

bool ChildProcess::drain() {
    bool got = false;
    for (Output& output : outputs_) {
        if (!output.fd || !output.ready) continue;
        for (;;) {
            const ssize_t n = ::read(output.fd.get(), read_buffer_.data(), read_buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            // Dry, ended or failed: the reader looks itself.
            if (n <= 0) return false;
            take_read(output, read_buffer_.data(), static_cast<size_t>(n));
            got = true;
            if (static_cast<size_t>(n) < read_buffer_.size()) break;
        }
    }
    return got;
}

void ChildProcess::handed_back() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(handed_back_fd_.get(), &one, sizeof one);
}

void ChildProcess::read_loop() {
    utils::ScopeExit unwatched([this] {
        log::take_from_flush(*this);
        // The reader gone: nobody sees the end any more.
        ExitWatch watching = ExitWatch::Watching;
        exit_watch_.compare_exchange_strong(watching, ExitWatch::Unwatched, std::memory_order_acq_rel);
    });
    auto close_output = [this](Output& output) {
        if (!output.pending.empty()) {
            lines_.clear();
            add_pending_line(output);
            take_lines();
        }
        output.pending.clear();
        output.dropped = 0;
        output.fd.reset();
    };
    for (Output& output : outputs_) {
        if (!output.fd) continue;
        // The pipe holds what the child writes during a linger without blocking it.
        ::fcntl(output.fd.get(), F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
        // Read first, polled only once the pipe ran dry: after a linger there is
        // usually more, and a busy child costs a read and a linger per block.
        set_nonblocking(output.fd.get());
    }
    read_buffer_.resize(kPipeBytes);
    for (;;) {
        bool got = false;
        bool ready = false;
        for (Output& output : outputs_) {
            if (!output.fd || !output.ready) continue;
            const ssize_t n = ::read(output.fd.get(), read_buffer_.data(), read_buffer_.size());
            if (n > 0) {
                take_read(output, read_buffer_.data(), static_cast<size_t>(n));
                got = true;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                output.ready = false;
            } else if (n == 0 || errno != EINTR) {
                close_output(output);
            }
            ready = ready || (output.fd && output.ready);
        }
        if (!outputs_[0].fd && !outputs_[1].fd) break;
        if (ready && !got) continue;
        // A pipe run dry is polled; after a read the wait is a linger, or, with
        // the pipes handed to the flush timer, a wait for their return. Only
        // the first line on a dry pipe, the wake or the child's end cut either short.
        const auto dry = [](const Output& output) { return output.fd && !output.ready ? output.fd.get() : -1; };
        pollfd fds[5] = {{dry(outputs_[0]), POLLIN, 0},
                         {dry(outputs_[1]), POLLIN, 0},
                         {wake_fd_.get(), POLLIN, 0},
                         {exit_fd_to_watch(), POLLIN, 0},
                         {-1, POLLIN, 0}};
        const bool handed = got && handed_back_fd_ && log::hand_to_flush(*this);
        if (handed) fds[4].fd = handed_back_fd_.get();
        const int polled = ::poll(fds, 5, got && !handed ? static_cast<int>(kReadLinger.count()) : -1);
        if (handed) {
            // Whatever woke the reader, the pipes are its own again.
            log::take_from_flush(*this);
            if (fds[4].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(fds[4].fd, &count, sizeof count);
            }
        }
        if (polled < 0) {
            if (got || errno == EINTR) continue;
            break;
        }
        if (fds[3].revents & POLLIN) saw_exit();
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) outputs_[i].ready = true;
        if (got || outputs_[0].ready || outputs_[1].ready) continue;
        if (fds[2].revents & POLLIN) {
            // The child is gone: keep what it wrote, not what its leftovers may write later.
            for (Output& output : outputs_)
                if (output.fd) take_waiting(output);
            break;
        }
    }
    for (Output& output : outputs_) close_output(output);
}

// ---------------------------------------------------------------------------
// PosixProcessPlatform

ProcessHandle PosixProcessPlatform::spawn(const std::string& executable, const std::vector<std::string>& args,
                                          const SpawnOptions& options) {
    SpawnSetup setup;
    const bool std_usable = fd_usable(0) && fd_usable(1) && fd_usable(2);
    // Filtered output is read by the server: logged when shown, its last lines kept either way.
    const bool filtered = options.filter_output || (options.show_output && !std_usable);
    std::optional<Pipe> out;
    std::optional<Pipe> err;

    if (!options.show_output && !filtered) {
        setup.open_null(1, O_WRONLY);
        setup.dup_to(1, 2);
    } else if (!filtered) {
        LOG_DEBUG("ProcessManager") << "Starting process with inherited output: "
                                    << format_command_line(executable, args);
    } else {
        if (!std_usable) {
            LOG_WARNING("ProcessManager") << "Parent std handles are unavailable; enabling filtered output capture";
        }
        if (!(out = make_pipe()))
            throw std::runtime_error(std::string("Failed to create stdout pipe: ") + std::strerror(errno));
        if (!(err = make_pipe()))
            throw std::runtime_error(std::string("Failed to create stderr pipe: ") + std::strerror(errno));
        if (!fd_usable(0)) setup.open_null(0, O_RDONLY);
        setup.dup_to(out->write.get(), 1);
        setup.dup_to(err->write.get(), 2);
        LOG_DEBUG("ProcessManager") << "Starting process with filtered output: "
                                    << format_command_line(executable, args);
    }

    const SpawnResult started = setup.start(executable, args, options.working_dir, options.env);
    if (started.error != 0) {
        std::string message = "Failed to start process '" + executable + "': " + std::strerror(started.error) +
                              " (Error code: " + std::to_string(started.error) + ")";
        LOG_ERROR("ProcessManager") << message;
        throw std::runtime_error(message);
    }

    auto child = std::make_shared<ChildProcess>(started.pid);
    if (filtered) {
        // The child holds the write ends now; ours would keep the readers from ever seeing the end.
        out->write.reset();
        err->write.reset();
        try {
            child->start_readers(std::move(out->read), std::move(err->read), options.show_output);
        } catch (const std::exception& e) {
            // Nobody would read, stop or reap a child whose handle is never returned.
            child->signal_group(SIGKILL);
            child->reap_and_close();
            std::string message =
                "Failed to start process '" + executable + "': its output reader did not start: " + e.what();
            LOG_ERROR("ProcessManager") << message;
            throw std::runtime_error(message);
        }
    }
    if (options.show_output) LOG_INFO("ProcessManager") << "Process started successfully, PID: " << started.pid;
    return ProcessHandle{child, static_cast<uint32_t>(started.pid)};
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

std::vector<std::string> PosixProcessPlatform::recent_output(const ProcessHandle& process) {
    return process.handle ? process.handle->recent_lines() : std::vector<std::string>();
}

bool PosixProcessPlatform::is_running(const ProcessHandle& process) {
    if (!process.handle || process.handle->closed()) return false;
    return process.handle->surely_running() || !process.handle->peek_exit().has_value();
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
    // What it left running in its group (a daemon, a grandchild on its port or pipes) ends with it.
    child.signal_group(SIGKILL);
    return child.reap_and_close();
}

void PosixProcessPlatform::terminate(const ProcessHandle& process) {
    if (process.handle) process.handle->signal_group(SIGKILL);
}

int PosixProcessPlatform::run_command(const std::string& executable, const std::vector<std::string>& args,
                                      const LineCallback& on_line, const CommandOptions& options) {
    auto [read_end, pid] = start_command(executable, args, options);
    ChildProcess child(pid);
    CommandOutput output(std::move(read_end), on_line);
    // A callback that throws must not leave the child or the pipe behind.
    ScopeExit end_child([&] {
        output.close();
        child.signal_group(SIGKILL);
        child.reap_and_close();
    });
    const bool ok = read_command_output(child, output, options);
    if (ok) output.deliver_tail();
    end_child.dismiss();
    output.close();
    return finish_command(child, !ok);
}

int PosixProcessPlatform::run_shell(const std::string& command, std::string& output, int timeout_seconds) {
    output.clear();
    auto pipe = make_pipe();
    if (!pipe) return -1;
    SpawnSetup setup;
    setup.open_null(0, O_RDONLY);
    setup.dup_to(pipe->write.get(), 1);
    setup.dup_to(pipe->write.get(), 2);
    const SpawnResult started = setup.start("/bin/sh", {"-c", command}, "", {});
    pipe->write.reset();
    if (started.error != 0) return -1;

    ChildProcess child(started.pid);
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
        const int wait_ms = remaining_ms();
        if (limited && wait_ms == 0) {
            timed_out = true;
            break;
        }
        pollfd p{pipe->read.get(), POLLIN, 0};
        const int pr = poll(&p, 1, wait_ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) break;
        if (pr == 0) continue;
        const ssize_t n = ::read(pipe->read.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    pipe->read.reset();

    if (!timed_out && !child.wait_exit(milliseconds(remaining_ms()))) timed_out = true;
    if (timed_out) child.signal_group(SIGKILL);
    const int code = child.reap_and_close();
    return timed_out ? -1 : code;
}

// ---------------------------------------------------------------------------
// Shared helpers

std::unique_ptr<ProcessPlatform> make_process_platform() { return std::make_unique<PosixProcessPlatform>(); }

std::string error_lines_summary(const std::vector<std::string>& lines, WithoutErrorLines without) {
    constexpr size_t kShown = 5;
    static constexpr std::string_view kSigns[] = {"error",  "fail",   "fatal",   "abort",     "exception",
                                                  "unable", "cannot", "invalid", "not found", "no such"};
    std::vector<std::string> picked;
    for (const std::string& line : lines) {
        const std::string lower = to_lower(line);
        for (const std::string_view sign : kSigns) {
            if (lower.find(sign) == std::string::npos) continue;
            picked.push_back(trim(line));
            break;
        }
    }
    if (picked.empty() && without == WithoutErrorLines::LastLines)
        for (const std::string& line : lines)
            if (!trim(line).empty()) picked.push_back(trim(line));
    // The first error is often the cause, the last ones what became of it.
    if (picked.size() > kShown) picked.erase(picked.begin() + 1, picked.end() - (kShown - 1));
    std::string summary;
    for (const std::string& line : picked) summary += (summary.empty() ? "" : " | ") + log::printable(line);
    return summary;
}

namespace {

// A note a child repeats without saying anything, and the place of its first
// byte that folds to 'e': a pass that stops at each such byte to compare
// "error" there finds every note at that byte too.
struct NoiseNote {
    std::string_view text;
    size_t e;
    char at_e;
};

constexpr NoiseNote noise_note(std::string_view text) {
    const size_t e = text.find_first_of("eE");
    return {text, e, text[e]};
}

constexpr NoiseNote kNoiseNotes[] = {noise_note("GET /health"), noise_note("GET /v1/health"),
                                     noise_note("srv  update_slots: all slots are idle"),
                                     noise_note("Enter 'exit' to stop the server")};
static_assert(std::all_of(std::begin(kNoiseNotes), std::end(kNoiseNotes),
                          [](const NoiseNote& note) { return note.e + 1 < note.text.size(); }));

// The bytes that follow the 'e' of "error" or of a note: after most bytes
// that fold to 'e' nothing is compared.
constexpr std::array<bool, 256> kAfterE = [] {
    std::array<bool, 256> after{};
    after['r'] = after['R'] = true;
    for (const NoiseNote& note : kNoiseNotes) after[static_cast<unsigned char>(note.text[note.e + 1])] = true;
    return after;
}();

// What a pass over a line has found so far.
struct LineScan {
    std::string_view line;
    bool error = false;
    bool noise = false;

    // At `e`, a byte a look at many bytes at once marked as folding to 'e'
    // (a look eight at a time may mark one that does not).
    void look_at(size_t e) {
        if (e + 1 >= line.size() || !kAfterE[static_cast<unsigned char>(line[e + 1])] || (line[e] | 0x20) != 'e')
            return;
        constexpr std::string_view kError = "error";
        bool at_error = e + kError.size() <= line.size();
        for (size_t k = 1; at_error && k < kError.size(); ++k) at_error = (line[e + k] | 0x20) == kError[k];
        error = error || at_error;
        for (const NoiseNote& note : kNoiseNotes) {
            if (line[e] != note.at_e || e < note.e || e - note.e + note.text.size() > line.size()) continue;
            const size_t start = e - note.e;
            if (line[start] == note.text[0] && line.compare(start, note.text.size(), note.text) == 0) noise = true;
        }
    }
};

// Eight bytes at a time: the bytes of `word` at `at` that fold to 'e', and
// whether all are printable ASCII.
bool look_at_word(LineScan& scan, uint64_t word, size_t at) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    for (uint64_t es = bytes_below((word | 0x20 * kOnes) ^ ('e' * kOnes), 1); es != 0; es &= es - 1)
        scan.look_at(at + static_cast<size_t>(std::countr_zero(es)) / 8);
    return bytes_not_printable(word) == 0;
}

// The same for a line shorter than a few words, or without SSE2.
bool look_at_words(LineScan& scan) {
    constexpr uint64_t kSpaces = ' ' * 0x0101010101010101;
    const std::string_view line = scan.line;
    bool plain = true;
    size_t at = 0;
    for (; at + sizeof(uint64_t) <= line.size(); at += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, line.data() + at, sizeof word);
        plain = look_at_word(scan, word, at) && plain;
    }
    if (const size_t rest = line.size() - at; rest != 0) {
        // The last bytes, spaces after them: neither folds to 'e' nor needs escaping.
        uint64_t word;
        if (line.size() >= sizeof word) {
            std::memcpy(&word, line.data() + line.size() - sizeof word, sizeof word);
            word = word >> (8 * (sizeof word - rest)) | kSpaces << (8 * rest);
        } else {
            word = kSpaces;
            std::memcpy(&word, line.data() + at, rest);
        }
        plain = look_at_word(scan, word, at) && plain;
    }
    return plain;
}

#if NIMBO_SSE2
// Sixteen bytes at a time, for a line of sixteen or more: the last sixteen
// overlap those before, whose marks are dropped.
bool look_at_blocks(LineScan& scan) {
    const std::string_view line = scan.line;
    __m128i not_printable = _mm_setzero_si128();
    const auto look_at_block = [&](size_t at, unsigned seen) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + at));
        not_printable = _mm_or_si128(not_printable, bytes_not_printable(bytes));
        const __m128i es = _mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('e'));
        for (unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(es)) & (~0u << seen); marks != 0;
             marks &= marks - 1)
            scan.look_at(at + static_cast<size_t>(std::countr_zero(marks)));
    };
    constexpr size_t kBlock = sizeof(__m128i);
    size_t at = 0;
    for (; at + kBlock <= line.size(); at += kBlock) look_at_block(at, 0);
    if (at != line.size()) look_at_block(line.size() - kBlock, static_cast<unsigned>(at + kBlock - line.size()));
    return _mm_movemask_epi8(not_printable) == 0;
}
#endif

}  // namespace

ProcessLineFacts read_process_line(std::string_view line) {
    // Every child line is looked at, so many bytes at a time go by until one
    // folds to 'e' or is not printable ASCII.
    LineScan scan{.line = line};
    bool plain = false;
#if NIMBO_SSE2
    if (line.size() >= sizeof(__m128i)) {
        plain = look_at_blocks(scan);
    } else {
        plain = look_at_words(scan);
    }
#else
    plain = look_at_words(scan);
#endif
    return {.noise = scan.noise, .severity = scan.error ? log::Severity::Error : log::Severity::Info, .plain = plain};
}

bool is_process_noise(std::string_view line) { return read_process_line(line).noise; }

log::Severity process_line_severity(std::string_view line) { return read_process_line(line).severity; }

bool log_process_line(std::string_view line) {
    const ProcessLineFacts facts = read_process_line(line);
    if (facts.noise) return false;
    if (facts.severity == log::Severity::Error) {
        LOG_ERROR("Process") << line;
    } else {
        if (!log::should_log(log::Severity::Info)) return false;
        log::write_unflushed(log::Severity::Info, "Process", __func__, __FILE__, __LINE__, line);
        return true;
    }
    return false;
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
    bool hide_next = false;
    for (const auto& a : args) {
        const size_t eq = a.find('=');
        if (hide_next) {
            line += " " + quote("***");
        } else if (eq != std::string::npos && is_secret_flag(a.substr(0, eq))) {
            line += " " + quote(a.substr(0, eq) + "=***");
        } else {
            line += " " + quote(a);
        }
        hide_next = !hide_next && eq == std::string::npos && is_secret_flag(a);
    }
    return line;
}

bool is_secret_flag(std::string_view flag) {
    if (flag.size() < 2 || flag[0] != '-') return false;
    const auto ends = [&](std::string_view suffix) {
        return flag.size() >= suffix.size() && equals_lower(flag.substr(flag.size() - suffix.size()), suffix);
    };
    // -hft is llama-server's short form of --hf-token.
    return ends("key") || ends("token") || equals_lower(flag, "-hft");
}

}  // namespace nimbo::utils
