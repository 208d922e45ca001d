#pragma once
// POSIX child processes: fork and exec with an argument vector, one process
// group per child, a parent-death signal so that no child outlives the
// server, every inherited descriptor above stderr closed in the child.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/lifetime/worker_thread.h"
#include "server/utils/log/log_sinks.h"
#include "server/utils/process/process_platform.h"

namespace nimbo::utils {

// What a child's line is, found in one pass over its bytes, as every line a
// child writes is looked at.
struct ProcessLineFacts {
    bool noise = false;                            // is_process_noise
    log::Severity severity = log::Severity::Info;  // process_line_severity
    bool plain = false;                            // printable ASCII only (log::BatchRecord::plain)
};
ProcessLineFacts read_process_line(std::string_view line);

// The state behind a ProcessHandle: the child (its pid is also its process
// group id), its exit status once reaped, and the owned output reader.
class ChildProcess : private log::FlushDrain {
public:
    explicit ChildProcess(pid_t pid);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit code when the child has ended (it is not reaped), else nothing.
    std::optional<int> peek_exit();
    // True while the output reader watches for the child's end and has not
    // seen it: the child runs, and no system call asked. False says nothing.
    bool surely_running() const { return exit_watch_.load(std::memory_order_acquire) == ExitWatch::Watching; }
    // Waits for the end without reaping; a negative limit waits for ever.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    void signal_group(int sig);
    // Reaps the ended child (blocking) and joins the reader; returns the code.
    int reap_and_close();
    bool closed();
    std::optional<int> final_code();

    // Reads both pipes on one thread of its own, keeping their last lines and,
    // with log_lines, logging them line by line.
    void start_readers(UniqueFd out, UniqueFd err, bool log_lines);
    // The child's last output lines, oldest first (health-poll noise left out).
    std::vector<std::string> recent_lines() const;
    // Lets the reader drain what is waiting, then joins it.
    void finish_readers();

    std::mutex control;  // orders stop/kill/reap on one child

private:
    enum class ExitWatch { Unwatched, Watching, Exited };

    // One pipe: its complete lines go, the start of its next one stays.
    struct Output {
        UniqueFd fd;
        std::string pending;  // at most one byte past a line's bound
        size_t dropped = 0;   // the bytes of the pending line beyond that
        bool ready = true;    // read until it runs dry, then polled
    };

    void read_loop();
    // Takes the complete lines of a read of `n` bytes from the pipe, the
    // pipe's pending text before them.
    void take_read(Output& output, const char* data, size_t n);
    // Reads what the pipe holds now, as much as fits it, into lines.
    void take_waiting(Output& output);
    // The log's flush timer reads the pipes that are not dry for the reader.
    bool drain() override;
    void handed_back() override;
    // Adds the line to lines_ unless it is noise; one of `total` bytes past
    // the bound, of which `line` holds the start, as its excerpt.
    void add_line(std::string_view line, size_t total);
    void add_line(std::string_view line) { add_line(line, line.size()); }
    // Adds the pending line of the pipe, which must stay until the lines are taken.
    void add_pending_line(const Output& output);
    // Adds the lines of `text` ended by a line feed; returns where the rest begins.
    size_t add_complete_lines(std::string_view text);
    // Keeps the last of lines_ and logs them as one batch when asked to.
    void take_lines();
    void keep_in_tail_locked(std::string_view line);
    // The reader's look at the child's end: the descriptor of the process
    // while the reader has not seen it end, else -1.
    int exit_fd_to_watch() const;
    void saw_exit();

    pid_t pid_;
    std::mutex state_mutex_;
    bool closed_ = false;
    std::optional<int> code_;
    UniqueFd wake_fd_;
    // Readable once the child has ended; polled by the reader with the pipes.
    UniqueFd exit_fd_;
    std::atomic<ExitWatch> exit_watch_{ExitWatch::Unwatched};
    // Owned by the reader, or by the log's flush timer while handed to it.
    Output outputs_[2];
    std::vector<char> read_buffer_;
    // The lines being taken, into the read buffer or a pending text. A
    // record written while they are logged reads other children's pipes only.
    std::vector<log::BatchRecord> lines_;
    // The excerpts that lines_ holds of lines past the bound.
    std::deque<std::string> cut_lines_;
    // An eventfd the flush timer signals when it hands the pipes back.
    UniqueFd handed_back_fd_;
    WorkerThread reader_;
    bool log_lines_ = true;
    mutable std::mutex tail_mutex_;
    // In order from tail_oldest_, a ring once full; guarded by tail_mutex_.
    std::vector<std::string> tail_;
    size_t tail_oldest_ = 0;
};

class PosixProcessPlatform final : public ProcessPlatform {
public:
    ProcessHandle spawn(const std::string& executable, const std::vector<std::string>& args,
                        const SpawnOptions& options) override;
    void stop(const ProcessHandle& process) override;
    bool is_running(const ProcessHandle& process) override;
    std::vector<std::string> recent_output(const ProcessHandle& process) override;
    int exit_code(const ProcessHandle& process) override;
    int wait_for_exit(const ProcessHandle& process, int seconds) override;
    void kill(const ProcessHandle& process) override;
    int reap(const ProcessHandle& process) override;
    void terminate(const ProcessHandle& process) override;
    int run_command(const std::string& executable, const std::vector<std::string>& args, const LineCallback& on_line,
                    const CommandOptions& options) override;
    int find_free_port(int first_port) override;
    int run_shell(const std::string& command, std::string& output, int timeout_seconds) override;
};

}  // namespace nimbo::utils
