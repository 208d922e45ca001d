#pragma once
// The logging front end: every component logs through these macros with a
// severity and a tag naming the component, e.g.
//   LOG_INFO("Server") << "Listening on " << port;
// Records go to the spdlog sinks installed with replace_sinks(); until then a
// console sink on standard output receives them.

#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

namespace nimbo::log {

enum class Severity : int { Trace = 0, Debug, Info, Notice, Warning, Error, Fatal };

// "Trace", "Debug", "Info", "Notice", "Warn", "Error", "Fatal".
const char* severity_name(Severity severity);

// Lower-cases the text and matches trace, debug, info, notice, warning, error
// and fatal; any other text (including "none") selects info.
Severity parse_severity(std::string_view text);

// The line format shared by every sink:
// "%Y-%m-%d %H:%M:%S.#ms [#severity] (#tag_func) #message" plus a newline.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// Severity of the record being delivered; valid only inside a sink's log().
Severity current_record_severity();

// The record being delivered in the shared line format, its newline included:
// formatted once for every sink before any takes it. Empty outside a sink's
// log().
std::string_view current_record_line();

// Replaces every installed sink and the severity filter at once.
void replace_sinks(std::vector<spdlog::sink_ptr> sinks, Severity level);

// Current filter level.
Severity level();
bool should_log(Severity severity);

// Delivers one record, its message passed through printable() so that it
// stays one line whatever it holds. tag may be empty: the function name stands in for it,
// and "log" when there is neither.
void write(Severity severity, std::string_view tag, const char* function, const char* file, int line,
           std::string_view message);
// Delivers one record without flushing the sinks, for records as frequent as
// a child's output lines: they reach the console and the file with the next
// flushed record, or at the latest kDeferredFlush (log_sinks.h) later, and at exit.
void write_deferred(Severity severity, std::string_view tag, const char* function, const char* file, int line,
                    std::string_view message);
// The same for a writer of records in batches, which flushes each batch
// itself (flush()), so no timer wakes for them.
void write_unflushed(Severity severity, std::string_view tag, const char* function, const char* file, int line,
                     std::string_view message);
// Flushes every sink now.
void flush();

// One record of a batch (write_batch).
struct BatchRecord {
    Severity severity = Severity::Info;
    std::string_view message;
    // The writer saw the message hold printable ASCII only (no byte below a
    // space, DEL or above), so it is written without another look.
    bool plain = false;
};

// Delivers records as frequent as a child's output lines, in order, as one
// batch: the records share the time of the call and each line is formatted
// once for all sinks, which take the batch in one go (the hub at once under
// one lock; the console and the file in one write at the next flush, as for
// write_deferred, or at once when the batch holds an error). Records below
// the level are skipped, and nothing is formatted for them.
void write_batch(std::string_view tag, const char* function, std::span<const BatchRecord> records);

// The tag a record is shown with.
std::string_view tag_or_function(std::string_view tag, const char* function);

// Outside input made safe for a log record: control characters (C0, DEL and
// C1) and bytes outside well-formed UTF-8 become \xNN, so a request can
// neither forge log lines nor send terminal escapes. Other text is kept.
// Every record's message goes through it on delivery; it is idempotent.
std::string printable(std::string_view text);

// The most bytes of one value from outside (a tool name, a request id, a path
// a client sent) that a record quotes.
inline constexpr std::size_t kMaxQuotedValue = 256;
// The most bytes of a failure's text that may hold such values (a model's
// name in "Model not found: ...") that a record quotes.
inline constexpr std::size_t kMaxQuotedMessage = 4096;

// The severity of a record about an answer of this HTTP status: a client's
// mistake (below 500) is information, for no operator acts on it, and so is
// 501, a request for what the server or model does not offer; any other
// failure of the server or of a backend (500 and above) is an error.
Severity severity_for_status(int status);

// A value from outside as a record quotes it: whole up to `limit` bytes, else
// its first bytes up to a character boundary and "... (<size> bytes)", so that
// a client's megabyte names cost the log ring and its readers little.
std::string excerpt(std::string_view text, std::size_t limit = kMaxQuotedValue);
// The same of a text of `total` bytes of which only `start` was kept.
std::string excerpt(std::string_view start, std::size_t total, std::size_t limit);

class Line {
public:
    Line(Severity severity, std::string_view tag, const char* function, const char* file, int line,
         bool deferred = false)
        : severity_(severity), tag_(tag), function_(function), file_(file), line_(line), deferred_(deferred) {
        if (should_log(severity)) stream_.emplace();
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() {
        if (stream_) (deferred_ ? write_deferred : write)(severity_, tag_, function_, file_, line_, stream_->str());
    }
    template <typename T>
    Line& operator<<(const T& value) {
        if (stream_) *stream_ << value;
        return *this;
    }

private:
    Severity severity_;
    std::string_view tag_;
    const char* function_;
    const char* file_;
    int line_;
    bool deferred_;
    std::optional<std::ostringstream> stream_;
};

// Ends a streamed record as a statement: `&` binds looser than `<<`.
struct Voidify {
    void operator&(const Line&) const {}
};

}  // namespace nimbo::log

// A record below the filter level is skipped whole: its arguments (a dump of
// a request's tools, say) are not even computed.
#define NIMBO_LOG(sev, tag)                                \
    !::nimbo::log::should_log(::nimbo::log::Severity::sev) \
        ? (void)0                                          \
        : ::nimbo::log::Voidify() &                        \
              ::nimbo::log::Line(::nimbo::log::Severity::sev, (tag), __func__, __FILE__, __LINE__)
#define LOG_TRACE(tag) NIMBO_LOG(Trace, tag)
#define LOG_DEBUG(tag) NIMBO_LOG(Debug, tag)
#define LOG_INFO(tag) NIMBO_LOG(Info, tag)
#define LOG_NOTICE(tag) NIMBO_LOG(Notice, tag)
#define LOG_WARNING(tag) NIMBO_LOG(Warning, tag)
#define LOG_ERROR(tag) NIMBO_LOG(Error, tag)
#define LOG_FATAL(tag) NIMBO_LOG(Fatal, tag)
// A record whose severity is decided as it is written (severity_for_status).
#define LOG_AT(severity, tag)           \
    !::nimbo::log::should_log(severity) \
        ? (void)0                       \
        : ::nimbo::log::Voidify() & ::nimbo::log::Line((severity), (tag), __func__, __FILE__, __LINE__)
// An info record that may wait for the next flush (write_deferred), for one
// written per request.
#define LOG_INFO_DEFERRED(tag)                              \
    !::nimbo::log::should_log(::nimbo::log::Severity::Info) \
        ? (void)0                                           \
        : ::nimbo::log::Voidify() &                         \
              ::nimbo::log::Line(::nimbo::log::Severity::Info, (tag), __func__, __FILE__, __LINE__, true)
// The same for a record whose message is one text already, which goes to the
// sinks as it is, without a stream; the text is not computed below Info.
#define LOG_INFO_DEFERRED_TEXT(tag, text)                                                                          \
    (::nimbo::log::should_log(::nimbo::log::Severity::Info)                                                        \
         ? ::nimbo::log::write_deferred(::nimbo::log::Severity::Info, (tag), __func__, __FILE__, __LINE__, (text)) \
         : (void)0)
