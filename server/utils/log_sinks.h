#pragma once
// Where log records go: the console, a size-rotated log file and the log hub,
// all with the same line format. configure_logging installs them at start-up;
// reconfigure_logging rebuilds them after a logging setting changed.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "server/utils/unique_fd.h"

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
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(const std::string& path, uint64_t max_size_mb, uint64_t max_files);
    ~RotatingFileSink() override;

    void rotate();
    // Deletes copies numbered above max_files, up to 100.
    void remove_stale_rotations();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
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
};

}  // namespace nimbo::utils
