/*
 * Filters log records by severity and hands those that pass to a set of spdlog sinks that can be
 * swapped at run time. write checks the shared level, copies the current logger pointer under the
 * mutex, then delivers the record outside the lock. The exact severity travels beside the message
 * in a thread-local, because spdlog's levels have no Notice; the line formatter reads it back on
 * the same thread. printable stands apart from that path and turns text into a form without raw
 * control bytes.
 */
#include "server/utils/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "server/utils/text.h"
#include "server/utils/utf8.h"

namespace nimbo::log {
namespace {

// Set by write around each delivery, so it is meaningful only on the delivering thread while the
// sinks run.
thread_local Severity t_record_severity = Severity::Info;

spdlog::level::level_enum to_spdlog(Severity severity) {
    switch (severity) {
    case Severity::Trace:
        return spdlog::level::trace;
    case Severity::Debug:
        return spdlog::level::debug;
    case Severity::Info:
    // Notice shares spdlog's info level, so a sink that filters by level cannot tell the two
    // apart.
    case Severity::Notice:
        return spdlog::level::info;
    case Severity::Warning:
        return spdlog::level::warn;
    case Severity::Error:
        return spdlog::level::err;
    case Severity::Fatal:
        return spdlog::level::critical;
    }
    return spdlog::level::info;
}

class SeverityFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = severity_name(t_record_severity);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SeverityFlag>(); }
};

// spdlog's logger keeps the sink fan-out; this exposes it for records built here.
class RecordLogger final : public spdlog::logger {
public:
    using spdlog::logger::logger;
    void deliver(const spdlog::details::log_msg& msg) { sink_it_(msg); }
};

struct State {
    std::atomic<int> level{static_cast<int>(Severity::Info)};
    std::mutex mutex;
    std::shared_ptr<RecordLogger> logger;
};

std::shared_ptr<RecordLogger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<RecordLogger>("nimbo", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::trace);
    // Delivery ends with a flush of the sinks for every record, since trace is the lowest level.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

State& state() {
    // Allocated once and not deleted, so records written during static destruction still find a
    // live logger and mutex.
    static State* s = [] {
        auto* st = new State();
        auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        console->set_formatter(make_line_formatter());
        st->logger = make_logger({console});
        return st;
    }();
    return *s;
}

}  // namespace

const char* severity_name(Severity severity) {
    switch (severity) {
    case Severity::Trace:
        return "Trace";
    case Severity::Debug:
        return "Debug";
    case Severity::Info:
        return "Info";
    case Severity::Notice:
        return "Notice";
    case Severity::Warning:
        return "Warn";
    case Severity::Error:
        return "Error";
    case Severity::Fatal:
        return "Fatal";
    }
    return "Info";
}

Severity parse_severity(std::string_view text) {
    const std::string lower = utils::to_lower(text);
    if (lower == "trace") return Severity::Trace;
    if (lower == "debug") return Severity::Debug;
    if (lower == "info") return Severity::Info;
    if (lower == "notice") return Severity::Notice;
    if (lower == "warning") return Severity::Warning;
    if (lower == "error") return Severity::Error;
    if (lower == "fatal") return Severity::Fatal;
    return Severity::Info;
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be registered before set_pattern, which compiles the pattern and looks up
    // custom flags as it does so. A Notice record tagged "http" then reads "[Notice] (http)
    // message" after its time.
    formatter->add_flag<SeverityFlag>('*');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S.%e [%*] (%n) %v");
    return formatter;
}

Severity current_record_severity() { return t_record_severity; }

void replace_sinks(std::vector<spdlog::sink_ptr> sinks, Severity new_level) {
    auto logger = make_logger(std::move(sinks));
    auto& st = state();
    // Declared outside the locked block so that, if this is the last reference, the sinks are
    // destroyed after the mutex is released.
    std::shared_ptr<RecordLogger> old;
    {
        std::lock_guard lock(st.mutex);
        old = std::move(st.logger);
        st.logger = std::move(logger);
        // Stored under the lock so concurrent replacements leave a logger and level from the same
        // call. Readers take no lock, so a record in progress may pass the old level and reach the
        // new sinks.
        st.level.store(static_cast<int>(new_level));
    }
    // The old sinks close when the last record in flight releases them.
}

Severity level() { return static_cast<Severity>(state().level.load(std::memory_order_relaxed)); }

bool should_log(Severity severity) {
    // Relies on the enumerators rising in value with severity.
    return static_cast<int>(severity) >= state().level.load(std::memory_order_relaxed);
}

// The result is a view of the tag or the function name and owns nothing, so it must not outlive
// them.
std::string_view tag_or_function(std::string_view tag, const char* function) {
    if (!tag.empty()) return tag;
    if (function && *function) return function;
    return "log";
}

void write(Severity severity, std::string_view tag, const char* function, const char* file, int line,
           std::string_view message) {
    auto& st = state();
    if (!should_log(severity)) return;
    std::shared_ptr<RecordLogger> logger;
    {
        std::lock_guard lock(st.mutex);
        logger = st.logger;
    }
    // The tag takes the place of the logger name, which is what %n prints.
    spdlog::details::log_msg msg(spdlog::source_loc{file, line, function}, tag_or_function(tag, function),
                                 to_spdlog(severity), message);
    // Saved and restored so that a sink that itself logs during delivery leaves the outer record's
    // severity intact.
    Severity previous = t_record_severity;
    t_record_severity = severity;
    try {
        logger->deliver(msg);
    } catch (...) {
        // Logging never takes down the thread that logged.
    }
    t_record_severity = previous;
}

namespace {

void append_escaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    // The high four bits give the first digit and the low four the second: 0x0A becomes "\x0a".
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A length of 0 marks a byte to escape: an ASCII control, DEL, or one that starts no
        // sequence the helper accepts.
        const size_t length = c >= 0x80 ? utils::utf8_sequence_length(text, i) : 0;
        // U+0080 to U+009F, the C1 controls, are two bytes starting 0xC2.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (length == 0 || c1) {
            // At least one byte is consumed even at length 0, so the loop always advances. The C1
            // control 0xC2 0x85 becomes "\xc2\x85", while 0xC2 0xA9 is copied unchanged.
            for (size_t k = 0; k < std::max<size_t>(length, 1); ++k)
                append_escaped(out, static_cast<unsigned char>(text[i + k]));
            i += std::max<size_t>(length, 1);
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace nimbo::log
