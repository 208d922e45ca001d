/*
 * Turns logging settings into spdlog sinks and installs them, and implements the file and hub
 * sinks. configure_logging and reconfigure_logging hold one mutex while they resolve the options,
 * build new sinks and hand these to replace_sinks last, so bad options throw while the earlier
 * sinks are still in place. The hub sink passes lines on as they come and reuses the shared line
 * until it gets a formatter of its own. The file sink gathers lines in pending_ and counts them in
 * current_size_ before they reach the disk, so pending_ has to be written out before a rotation.
 */
#include "server/utils/log/log_sinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <spdlog/pattern_formatter.h>

#include "server/fast_paths.h"
#include "server/utils/log/log.h"
#include "server/utils/log/log_hub.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;

namespace nimbo::utils {
namespace {

constexpr uint64_t kMaxRotationNumber = 100;

// Formats under its own lock, then publishes outside it, so a subscriber that
// logs does not come back into a held lock. In the shared format the line
// begins with the record's time as the hub shows it.
class HubPublishingSink final : public spdlog::sinks::sink, public log::BatchSink {
public:
    HubPublishingSink() : formatter_(log::make_line_formatter()) {}

    void log_batch(const log::FormattedBatch& batch) override {
        if (!shared_format_.load(std::memory_order_relaxed)) {
            for (const log::FormattedBatch::Record& record : batch.records) {
                // Makes this record's line and severity the current ones on this thread, which
                // log() reads below; it must live until log() returns.
                const log::RecordScope scope(record);
                log(log::batch_record_msg(batch, record));
            }
            return;
        }
        // The hub keeps a line without its newline.
        const auto hub_record = [](const log::FormattedBatch::Record& record) {
            return LogBatchRecord{record.severity, record.line.substr(0, record.line.size() - 1)};
        };
        if (kFastPaths && batch.records.size() == 1) {
            // A record alone, as each request writes them, needs no room for a block.
            const LogBatchRecord record = hub_record(batch.records[0]);
            return LogHub::instance().publish_batch(batch.timestamp, batch.tag, {&record, 1});
        }
        // A child's block fits on the stack.
        constexpr size_t kOnStack = 32;
        std::array<LogBatchRecord, kOnStack> on_stack;
        std::vector<LogBatchRecord> on_heap(batch.records.size() > kOnStack ? batch.records.size() : 0);
        // 32 records leave on_heap empty and use the array, 33 go to the vector. The entries only
        // view the batch's text, which is enough because the hub copies the lines before
        // publish_batch returns.
        const std::span<LogBatchRecord> records =
            on_heap.empty() ? std::span(on_stack).first(batch.records.size()) : std::span(on_heap);
        for (size_t i = 0; i < records.size(); ++i) records[i] = hub_record(batch.records[i]);
        LogHub::instance().publish_batch(batch.timestamp, batch.tag, records);
    }

    void log(const spdlog::details::log_msg& msg) override {
        // A relaxed read is enough: the shared path does not touch formatter_, and the other path
        // reads it under mutex_. A record with no current line is formatted here even in the
        // shared format.
        if (shared_format_.load(std::memory_order_relaxed) && !log::current_record_line().empty())
            return publish_shared(msg);
        std::string line;
        {
            std::lock_guard lock(mutex_);
            spdlog::memory_buf_t buf;
            formatter_->format(msg, buf);
            line.assign(buf.data(), buf.size());
        }
        if (!line.empty() && line.back() == '\n') line.pop_back();
        LogRecordMeta meta;
        meta.severity = log::current_record_severity();
        meta.tag = std::string(msg.logger_name.data(), msg.logger_name.size());
        if (msg.source.funcname) meta.function = msg.source.funcname;
        meta.time = msg.time;
        LogHub::instance().publish(meta, std::move(line));
    }
    // The record's line in the shared format, which begins with its time as
    // the hub shows it, stored without a copy of its own.
    void publish_shared(const spdlog::details::log_msg& msg) {
        std::string_view line = log::current_record_line();
        if (line.ends_with('\n')) line.remove_suffix(1);
        const LogBatchRecord record{log::current_record_severity(), line};
        const std::string_view tag = log::tag_or_function({msg.logger_name.data(), msg.logger_name.size()},
                                                          msg.source.funcname ? msg.source.funcname : "");
        // The time is what stands before the first " [". The space between date and clock is
        // followed by a digit, so the search passes over it.
        LogHub::instance().publish_batch(line.substr(0, line.find(" [")), tag, {&record, 1});
    }
    // Records go to the hub as they arrive, so nothing is held back here.
    void flush() override {}
    void set_pattern(const std::string& pattern) override {
        std::lock_guard lock(mutex_);
        formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
        shared_format_ = false;
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(mutex_);
        formatter_ = std::move(formatter);
        shared_format_ = false;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<spdlog::formatter> formatter_;  // guarded by mutex_
    // Cleared under mutex_ and read without it: once false, formatter_ is the sink's own.
    std::atomic<bool> shared_format_{true};
};

// The mutex is held for a whole configuration, so two threads cannot mix their settings and sinks.
struct LoggingState {
    std::mutex mutex;
    LogMode mode = LogMode::Console;
    LogFileSettings settings;
};

LoggingState& logging_state() {
    static LoggingState* s = new LoggingState();
    return *s;
}

// Links are followed: a log path that links to a file is treated as that file
// (rename and remove then act on the link itself).
bool is_regular(const fs::path& p) {
    // The error_code overload keeps a failed lookup from throwing; it then counts as not regular.
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

// True with is_regular false means a directory, device or the like holds the name, which rotation
// leaves alone. A link whose target is missing counts as absent.
bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// The caller holds the state's mutex. build_log_sinks opens the log file and may throw, so the
// settings are stored and the sinks replaced only after it.
void apply_logging(const std::string& level, LogMode mode, const LogFileOptions& options) {
    auto& st = logging_state();
    LogFileSettings settings = resolve_log_file_settings(mode, options);
    auto sinks = build_log_sinks(level, settings);
    st.settings = settings;
    log::replace_sinks(std::move(sinks), log::parse_severity(level));
}

}  // namespace

std::string default_log_file_path() { return path_to_utf8(utf8_to_path(get_temp_dir()) / "nimbari-server.log"); }

LogFileSettings resolve_log_file_settings(LogMode mode, const LogFileOptions& options) {
    LogFileSettings s;
    s.log_file = options.log_file;
    s.max_size_mb = options.max_size_mb;
    s.max_files = options.max_files;
    const std::string& f = options.log_file;
    if (mode == LogMode::Console) {
        s.console = true;
        // With a console, a file must be asked for: "auto" or an empty value gives none, "enabled"
        // gives the default path. Without one, "auto" and empty give the default path too, and
        // only "disabled" turns the file off.
        s.file = !(f == "disabled" || f == "auto" || f.empty());
    } else {
        s.file = f != "disabled";
    }
    if (s.file) {
        bool is_path = !(f == "enabled" || f == "disabled" || f == "auto" || f.empty());
        s.path = is_path ? f : default_log_file_path();
    }
    return s;
}

std::vector<spdlog::sink_ptr> build_log_sinks(const std::string& /*level*/, const LogFileSettings& settings) {
    std::vector<spdlog::sink_ptr> sinks;
    if (settings.console) {
        sinks.push_back(log::make_console_sink());
    }
    if (settings.file && settings.path)
        sinks.push_back(std::make_shared<RotatingFileSink>(*settings.path, settings.max_size_mb, settings.max_files));
    if (settings.hub) sinks.push_back(std::make_shared<HubPublishingSink>());
    return sinks;
}

void configure_logging(const std::string& level, LogMode mode, const LogFileOptions& options) {
    auto& st = logging_state();
    std::lock_guard lock(st.mutex);
    st.mode = mode;
    apply_logging(level, mode, options);
}

void reconfigure_logging(const std::string& level, const LogFileOptions& options) {
    auto& st = logging_state();
    std::lock_guard lock(st.mutex);
    // Keeps the mode of the last configure_logging, or Console if there was none.
    apply_logging(level, st.mode, options);
}

RotatingFileSink::RotatingFileSink(const std::string& path, uint64_t max_size_mb, uint64_t max_files)
    : path_(path), max_bytes_(max_size_mb * 1048576ULL), max_files_(max_files) {
    if (max_size_mb < 1 || max_size_mb > 2048)
        throw std::invalid_argument("'log_max_file_size_mb' must be between 1 and 2048");
    if (max_files > kMaxRotationNumber) throw std::invalid_argument("'log_max_files' must be between 0 and 100");

    fs::path p = utf8_to_path(path_);
    std::error_code ec;
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    struct stat folder {};
    const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
    // Tested after the folder is created, since stat fails on a missing one and the flag would
    // stay false. Both bits are needed: sticky and writable by others.
    shared_folder_ = ::stat(parent.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    auto st = fs::status(p, ec);
    if (fs::exists(st)) {
        if (fs::is_directory(st)) throw std::invalid_argument("Log file path cannot be a directory: " + path_);
        auto size = fs::file_size(p, ec);
        current_size_ = ec ? 0 : size;
    }
    remove_stale_rotations();
    // A file left at or over the limit by an earlier run is moved away before the first line; a
    // smaller one is continued at its end.
    if (current_size_ >= max_bytes_)
        rotate_locked();
    else
        open_file(false);
}

RotatingFileSink::~RotatingFileSink() {
    // Deferred lines may still be waiting, and they can be written only while the file is open.
    write_pending();
    close_file();
}

std::string RotatingFileSink::copy_path(uint64_t n) const { return path_ + "." + std::to_string(n); }

bool RotatingFileSink::open_file(bool truncate) {
    close_file();
    // In a folder anyone may write to, another user could put a link or a file of their own at the name:
    // such a file is checked before it is cut. Writes append, even if another writer shares the file.
    const bool cut_at_open = truncate && !shared_folder_;
    fd_.reset(::open(
        utf8_to_path(path_).c_str(),
        O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | (cut_at_open ? O_TRUNC : 0) | (shared_folder_ ? O_NOFOLLOW : 0),
        0644));
    if (!fd_ || !shared_folder_) return fd_.valid();
    struct stat st {};
    // The checks look at the open descriptor, not the name, so the file checked is the file
    // written. The cut comes last in the chain, so a file that fails a check keeps its content.
    if (::fstat(fd_.get(), &st) != 0 || !is_own_sole_file(st) || (truncate && ::ftruncate(fd_.get(), 0) != 0))
        fd_.reset();
    return fd_.valid();
}

void RotatingFileSink::close_file() { fd_.reset(); }

// Takes the size from the disk after a reopen, as the file may have been continued rather than
// cut. If it cannot be read, counting starts at 0.
void RotatingFileSink::refresh_size() {
    fs::path p = utf8_to_path(path_);
    std::error_code ec;
    current_size_ = 0;
    if (fs::is_regular_file(fs::status(p, ec))) {
        auto size = fs::file_size(p, ec);
        if (!ec) current_size_ = size;
    }
}

void RotatingFileSink::remove_stale_rotations() {
    // With max_files_ at 5 this tries .6 to .100. The constructor allows no more than 100 copies,
    // so those kept under a higher setting are in reach.
    for (uint64_t n = max_files_ + 1; n <= kMaxRotationNumber; ++n) {
        fs::path copy = utf8_to_path(copy_path(n));
        std::error_code ec;
        if (is_regular(copy)) fs::remove(copy, ec);
    }
}

// Runs in the constructor or with the sink's mutex held, with pending_ already written. If it
// returns without an open file, append_line drops lines.
void RotatingFileSink::rotate_locked() {
    close_file();
    const fs::path file = utf8_to_path(path_);
    std::error_code ec;
    if (exists_at(file) && !is_regular(file)) return;  // something else took the name
    remove_stale_rotations();

    if (max_files_ == 0) {
        open_file(true);
        refresh_size();
        return;
    }

    // Stays true only if something other than a regular file holds each copy name; the file is
    // then cut in place, as it has nowhere to go.
    bool all_blocked = true;
    for (uint64_t n = 1; n <= max_files_; ++n) {
        fs::path copy = utf8_to_path(copy_path(n));
        if (!exists_at(copy) || is_regular(copy)) all_blocked = false;
    }

    // Goes from the highest number down, so that each copy moves to a name already freed. With
    // three copies, .3 is deleted, .2 becomes .3 and .1 becomes .2.
    for (uint64_t k = max_files_ - 1; k >= 1; --k) {
        fs::path from = utf8_to_path(copy_path(k));
        fs::path to = utf8_to_path(copy_path(k + 1));
        if (!is_regular(from)) continue;
        if (exists_at(to)) {
            if (!is_regular(to)) continue;
            fs::remove(to, ec);
        }
        fs::rename(from, to, ec);
    }

    if (is_regular(file)) {
        // Normally .1 is free by now. If .1 is a directory, the file goes to .2 instead, and a
        // copy that cannot be removed is passed over in the same way.
        for (uint64_t j = 1; j <= max_files_; ++j) {
            fs::path copy = utf8_to_path(copy_path(j));
            if (exists_at(copy)) {
                if (!is_regular(copy)) continue;
                fs::remove(copy, ec);
                if (exists_at(copy)) continue;
            }
            fs::rename(file, copy, ec);
            if (!ec) {
                open_file(true);
                break;
            }
        }
    }
    if (all_blocked) open_file(true);
    // Still closed when the file had vanished or could not be renamed: it is created anew, or
    // continued without losing its lines.
    if (!fd_) open_file(false);
    refresh_size();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    std::string_view text = line_of(msg, buf);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    append_line(text);
    // Deferred lines wait for the next flush; any other record goes out at
    // once, with the lines before it in the same write.
    if (!log::current_record_deferred() || pending_.size() >= kMaxPendingBytes) write_pending();
}

void RotatingFileSink::sink_lines_(const log::FormattedBatch& batch) {
    for (const log::FormattedBatch::Record& record : batch.records) {
        // append_line adds the newline itself, so the one in the batch's line is taken off.
        append_line(record.line.substr(0, record.line.size() - 1));
        if (pending_.size() >= kMaxPendingBytes) write_pending();
    }
}

void RotatingFileSink::append_line(std::string_view text) {
    const uint64_t length = text.size();
    if (!fd_) return;
    // The 1 is the newline. With a limit of 1048576 and 1048500 bytes counted, a line of 74 still
    // fits (1048575) and one of 75 rotates first. An empty file takes a line of whatever length,
    // since rotating would not make more room.
    if (current_size_ != 0 && current_size_ + length + 1 >= max_bytes_) {
        // These lines are counted in the old file's size, so they must go there; rotating first
        // would put them in the new one.
        write_pending();
        rotate_locked();
    }
    // Checked again because the rotation may have failed to reopen the file.
    if (!fd_) return;
    pending_.append(text);
    pending_ += '\n';
    current_size_ += length + 1;
}

void RotatingFileSink::flush_() { write_pending(); }

void RotatingFileSink::write_pending() {
    size_t done = 0;
    // A write may take only part of the data, so it goes on from done, and an interrupted call is
    // repeated. On another error the rest is dropped with the clear below, so pending_ does not
    // grow while the disk is full.
    while (fd_ && done < pending_.size()) {
        ssize_t n = ::write(fd_.get(), pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    pending_.clear();
}

}  // namespace nimbo::utils
