#pragma once
// Collects log records (severity and message) for the duration of a test.

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "server/utils/log/log.h"
#include "server/utils/log/log_sinks.h"

namespace nimbo::testing {

struct CapturedRecord {
    nimbo::log::Severity severity;
    std::string message;
    std::string tag;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedRecord> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({nimbo::log::current_record_severity(), std::string(msg.payload.data(), msg.payload.size()),
                            std::string(msg.logger_name.data(), msg.logger_name.size())});
    }
    void flush_() override {}

private:
    std::vector<CapturedRecord> records_;
};

// A sink in the shared line format that keeps every line it takes (without
// its newline) and counts the calls that brought them: one per record, one
// per batch.
class LineCaptureSink final : public nimbo::log::LineSink {
public:
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t deliveries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return deliveries_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        take(line_of(msg, buf));
        ++deliveries_;
    }
    void sink_lines_(const nimbo::log::FormattedBatch& batch) override {
        for (const auto& record : batch.records) take(record.line);
        ++deliveries_;
    }
    void flush_() override {}

private:
    void take(std::string_view line) {
        if (line.ends_with('\n')) line.remove_suffix(1);
        lines_.emplace_back(line);
    }

    std::vector<std::string> lines_;
    size_t deliveries_ = 0;
};

// Installs a capture sink at trace level; the console sink comes back after.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) {
        nimbo::log::replace_sinks({sink_}, nimbo::log::Severity::Trace);
    }
    ~LogCapture() { nimbo::log::replace_sinks({}, nimbo::log::Severity::Info); }

    std::vector<CapturedRecord> records() { return sink_->records(); }
    bool contains(const std::string& text) {
        for (const auto& r : records())
            if (r.message.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.message);
        return out;
    }
    // Every message, one a line.
    std::string text() {
        std::string out;
        for (const auto& r : records()) out += r.message + "\n";
        return out;
    }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace nimbo::testing
