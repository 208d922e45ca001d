#pragma once
// Where log records go: the console, a size-rotated log file and the log hub,
// all with the same line format, flushed after every record but a deferred one. configure_logging installs them at
// start-up; reconfigure_logging rebuilds them after a logging setting changed.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "server/utils/log/log.h"

#include "server/utils/lifetime/unique_fd.h"

namespace nimbo::log {

// How long a record of write_deferred (log.h) may wait for its flush.
inline constexpr std::chrono::milliseconds kDeferredFlush{100};

// Whether the record being delivered may wait for the next flush (a sink may
// hold it until then); valid only inside a sink's log().
bool current_record_deferred();

// The records of one write_batch (log.h), each line formatted once for every
// sink in the shared format.
struct FormattedBatch {
    struct Record {
        Severity severity;
        std::string_view line;     // with its newline, inside `text`
        std::string_view message;  // the line's message, made printable
    };
    std::string_view text;  // every record's line, in order
    std::span<const Record> records;
    std::chrono::system_clock::time_point time;
    std::string_view timestamp;  // what each line begins with, as the hub shows it
    std::string_view tag;        // the tag the lines show
    // Where the records were written (write_batch's own place for a batch).
    const char* function = nullptr;
    const char* file = nullptr;
    int line = 0;
};

// A reader of outside output (a child's pipes) that the log's flush timer
// reads for while it is awake, right before each of its flushes: the output
// is then read once per flush, by a thread that wakes for the flush anyway,
// and what it logs goes out with that flush. A record that goes out at once
// has what waits read first, on its own thread, so the output written before
// it is logged before it.
class FlushDrain {
public:
    // Reads what waits and logs it; calls never overlap. False hands the drain
    // back at the timer's round: nothing waited, or the reader must look
    // itself (an end, an error).
    virtual bool drain() = 0;
    // The timer reads for the drain no more (it returned false, or the timer
    // fell asleep or stopped). Called on the timer's thread; no drain() follows.
    virtual void handed_back() = 0;

protected:
    ~FlushDrain() = default;
};

// Hands the drain to the flush timer; false while the timer sleeps (or there
// is none), and the caller reads on itself.
bool hand_to_flush(FlushDrain& drain);
// Takes the drain back whether or not the timer holds it; once this returns,
// neither drain() nor handed_back() runs for it.
void take_from_flush(FlushDrain& drain);

// A sink that takes a whole batch in one call; the others get its records one
// by one. A batch's records may wait for the next flush.
class BatchSink {
public:
    virtual void log_batch(const FormattedBatch& batch) = 0;

protected:
    ~BatchSink() = default;
};

// A record of a batch as spdlog's sinks take it.
spdlog::details::log_msg batch_record_msg(const FormattedBatch& batch, const FormattedBatch::Record& record);

// While it lives, a record of a batch is the record being delivered on this
// thread (current_record_severity, current_record_line), for a sink that
// hands a batch's records to spdlog's interface one by one.
class RecordScope {
public:
    explicit RecordScope(const FormattedBatch::Record& record);
    ~RecordScope();
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;

private:
    Severity previous_;
    std::string_view previous_line_;
};

// A sink that writes lines in the shared format (make_line_formatter) until
// set_pattern or set_formatter gives it another: it takes the record's line
// formatted once for all sinks instead of formatting it again.
class LineSink : public spdlog::sinks::base_sink<std::mutex>, public BatchSink {
public:
    void log_batch(const FormattedBatch& batch) final;

protected:
    LineSink();
    // Takes lines in the shared format, each with its newline, as a batch's
    // records (the sink's mutex is held).
    virtual void sink_lines_(const FormattedBatch& batch) = 0;
    // The record's line, its newline included; `buf` holds it when this sink
    // formats it itself.
    std::string_view line_of(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& buf);
    void set_pattern_(const std::string& pattern) override;
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;

private:
    bool shared_format_ = true;  // guarded by mutex_
};

// The console sink: lines on standard output, flushed with every record that
// is not deferred.
spdlog::sink_ptr make_console_sink();

}  // namespace nimbo::log

namespace nimbo::utils {

struct LogFileOptions {
    std::string log_file = "auto";  // "auto", "disabled", "enabled" or a path
    uint64_t max_size_mb = 10;
    uint64_t max_files = 5;
};

enum class LogMode { Console = 0, NoConsole = 1 };

struct LogFileSettings {
    bool console = false;
    bool hub = true;
    bool file = false;
    std::optional<std::string> path;
    std::string log_file = "auto";
    uint64_t max_size_mb = 10;
    uint64_t max_files = 5;
};

// "nimbari-server.log" in the temporary directory.
std::string default_log_file_path();

LogFileSettings resolve_log_file_settings(LogMode mode, const LogFileOptions& options);

// Console (when wanted), file (when wanted and a path is set), hub. The level
// filter sits in front of every sink (nimbo::log::replace_sinks).
std::vector<spdlog::sink_ptr> build_log_sinks(const std::string& level, const LogFileSettings& settings);

// Throws std::invalid_argument for sizes or counts out of range, or a log path
// that is a directory; the sinks installed before stay installed.
void configure_logging(const std::string& level, LogMode mode, const LogFileOptions& options);
void reconfigure_logging(const std::string& level, const LogFileOptions& options);

// Appends formatted lines to a file; when the next line would reach the size
// limit the file moves to "<path>.1" (older copies shift up to max_files).
// Deferred records are held until the next flush or the next other record.
class RotatingFileSink final : public log::LineSink {
public:
    RotatingFileSink(const std::string& path, uint64_t max_size_mb, uint64_t max_files);
    ~RotatingFileSink() override;

    // Deletes copies numbered above max_files, up to 100.
    void remove_stale_rotations();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void sink_lines_(const log::FormattedBatch& batch) override;
    void flush_() override;

private:
    // Appends one line (without its newline), rotating first when it would
    // reach the size limit.
    void append_line(std::string_view text);
    // Deferred lines are kept up to this size before they are written.
    static constexpr size_t kMaxPendingBytes = 64 * 1024;

    void write_pending();
    std::string copy_path(uint64_t n) const;
    void rotate_locked();
    bool open_file(bool truncate);
    void close_file();
    void refresh_size();

    std::string path_;
    uint64_t max_bytes_;
    uint64_t max_files_;
    uint64_t current_size_ = 0;
    UniqueFd fd_;
    // The file's folder is one anyone may write to (sticky, like /tmp): the
    // file is opened only as a file of this user's, never through a link.
    bool shared_folder_ = false;
    std::string pending_;  // lines not written yet
};

}  // namespace nimbo::utils
