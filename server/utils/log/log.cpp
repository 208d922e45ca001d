#include "server/utils/log/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "server/fast_paths.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/lifetime/worker_thread.h"
#include "server/utils/log/console_out.h"
#include "server/utils/log/log_sinks.h"
#include "server/utils/text/text.h"
#include "server/utils/text/utf8.h"

namespace nimbo::log {
namespace {

// The filter level, read by every record before anything else.
constinit std::atomic<int> g_level{static_cast<int>(Severity::Info)};

// The record being handed to a sink. Library-callback hand-offs of a log record, no request's state:
// spdlog's sink interface passes the message alone, and records of other threads are written at once.
thread_local Severity t_record_severity = Severity::Info;
thread_local bool t_record_deferred = false;
// The line of the record being handed to a sink through spdlog's interface.
thread_local std::string_view t_record_line;

spdlog::level::level_enum to_spdlog(Severity severity) {
    switch (severity) {
    case Severity::Trace:
        return spdlog::level::trace;
    case Severity::Debug:
        return spdlog::level::debug;
    case Severity::Info:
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

// spdlog's logger keeps the sinks and their flush; the records go to them
// from here (deliver_batch).
class RecordLogger final : public spdlog::logger {
public:
    template <typename It>
    RecordLogger(std::string name, It begin, It end) : spdlog::logger(std::move(name), begin, end) {
        for (const spdlog::sink_ptr& sink : sinks_) batch_sinks_.push_back(dynamic_cast<BatchSink*>(sink.get()));
    }
    // Each sink's batch interface, or null for a sink without one, in sink order.
    const std::vector<BatchSink*>& batch_sinks() const { return batch_sinks_; }

private:
    std::vector<BatchSink*> batch_sinks_;
};

// spdlog's own console sink flushes every line; this one only when asked,
// and then writes what it holds in one go: whole lines, never stdio's blocks.
class ConsoleSink final : public LineSink {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        const std::string_view line = line_of(msg, buf);
        held_.append(line.data(), line.size());
        if (held_.size() >= kMostHeld) write_held();
    }
    void sink_lines_(const FormattedBatch& batch) override {
        held_.append(batch.text);
        if (held_.size() >= kMostHeld) write_held();
    }
    void flush_() override { write_held(); }

private:
    static constexpr size_t kMostHeld = 64 * 1024;

    void write_held() {
        if (held_.empty()) return;
        write_console(held_);
        held_.clear();
        if (held_.capacity() > 2 * kMostHeld) held_.shrink_to_fit();
    }

    std::string held_;  // guarded by the sink's mutex
};

// Deferred records waiting for the timer's flush. A record takes no lock and,
// while the timer is awake, makes no system call: the timer sleeps in poll on
// an event descriptor, which only the first record of a quiet spell and the
// stop write to (a condition variable's wait costs two futex calls a round).
struct DeferredFlush {
    std::atomic<bool> pending{false};  // a record waits for the flush
    std::atomic<bool> awake{false};    // the timer looks every kDeferredFlush unasked
    std::atomic<bool> started{false};  // set under mutex
    std::atomic<bool> ended{false};    // set under mutex, at exit
    std::mutex mutex;
    utils::UniqueFd wake;             // guarded by mutex until started; an eventfd
    utils::WorkerThread timer;        // guarded by mutex
    std::mutex drains_mutex;          // held while the timer reads for the drains
    bool draining = false;            // guarded by drains_mutex: the timer takes drains
    std::vector<FlushDrain*> drains;  // guarded by drains_mutex
};

struct State {
    std::mutex mutex;
    std::shared_ptr<RecordLogger> logger;
    DeferredFlush deferred;
};

std::shared_ptr<RecordLogger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<RecordLogger>("nimbo", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

State& state() {
    static State* s = [] {
        auto* st = new State();
        st->logger = make_logger({make_console_sink()});
        return st;
    }();
    return *s;
}

std::shared_ptr<RecordLogger> current_logger() {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    return st.logger;
}

void flush_logger(RecordLogger& logger) {
    try {
        logger.flush();
    } catch (...) {
        // A failing sink must not end the flushing or writing thread.
    }
}

void flush_now() { flush_logger(*current_logger()); }

void signal_event(const utils::UniqueFd& fd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd.get(), &one, sizeof one);
}

// Waits until the event descriptor is signalled or `timeout_ms` passed (-1:
// no limit), and takes the signal.
void wait_event(const utils::UniqueFd& fd, int timeout_ms) {
    pollfd event{fd.get(), POLLIN, 0};
    if (::poll(&event, 1, timeout_ms) <= 0 || !(event.revents & POLLIN)) return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd.get(), &count, sizeof count);
}

// Set while this thread reads for the drains, which may log.
// Per-thread guard, no request's state: only a record of the thread that reads for the drains is its own.
thread_local bool t_draining = false;

// Each drain held reads what waits before the flush; one that found nothing
// goes back to its reader.
void run_drains(DeferredFlush& deferred) {
    std::lock_guard lock(deferred.drains_mutex);
    t_draining = true;
    const utils::ScopeExit done([] { t_draining = false; });
    std::erase_if(deferred.drains, [](FlushDrain* drain) {
        bool kept = false;
        try {
            kept = drain->drain();
        } catch (...) {
            // Logging never takes down the flushing thread.
        }
        if (!kept) drain->handed_back();
        return !kept;
    });
}

// Before a record that goes out at once, what the drains hold is read, so
// that output written before the record is logged before it, as when its
// reader read it at once. Skipped while the timer reads them itself, or when
// a drain's own logging comes back here; the timer's next round decides which
// drain found nothing.
void drain_before_record(DeferredFlush& deferred) {
    if (t_draining) return;
    std::unique_lock lock(deferred.drains_mutex, std::try_to_lock);
    if (!lock.owns_lock() || deferred.drains.empty()) return;
    t_draining = true;
    const utils::ScopeExit done([] { t_draining = false; });
    for (FlushDrain* drain : deferred.drains) {
        try {
            drain->drain();
        } catch (...) {
            // Logging never takes down the thread that logged.
        }
    }
}

// The timer takes drains while awake; falling asleep or stopping, it hands
// back those it holds.
void set_draining(DeferredFlush& deferred, bool draining) {
    std::lock_guard lock(deferred.drains_mutex);
    deferred.draining = draining;
    if (draining) return;
    for (FlushDrain* drain : deferred.drains) drain->handed_back();
    deferred.drains.clear();
}

// The timer's thread: asleep until a deferred record arrives, then flushes
// kDeferredFlush later, or at once when stopped. It stays awake while records
// keep coming, flushing every kDeferredFlush, so a busy server's records wake
// nobody; a quiet second puts it to sleep again.
void run_deferred_flush(DeferredFlush& deferred, const std::stop_token& stop) {
    constexpr int kQuietRounds = 10;
    const std::stop_callback on_stop(stop, [&deferred] { signal_event(deferred.wake); });
    const int round_ms = static_cast<int>(kDeferredFlush.count());
    while (!stop.stop_requested()) {
        // A record that came as the timer fell asleep is not waited for.
        if (!deferred.pending.load()) wait_event(deferred.wake, -1);
        if (stop.stop_requested()) break;
        deferred.awake.store(true);
        set_draining(deferred, true);
        for (int quiet = 0; quiet < kQuietRounds;) {
            wait_event(deferred.wake, round_ms);
            const bool stopping = stop.stop_requested();
            run_drains(deferred);
            if (deferred.pending.exchange(false)) {
                quiet = 0;
                flush_now();
            } else {
                ++quiet;
            }
            if (stopping) break;
        }
        set_draining(deferred, false);
        // Either a later record sees the timer asleep and signals it, or the
        // timer sees that record pending (both are sequentially consistent).
        deferred.awake.store(false);
    }
}

// At exit: the timer is stopped and joined, and what waited is flushed. The
// state itself lives on for records written later, which flush at once.
void end_deferred_flush() {
    DeferredFlush& deferred = state().deferred;
    utils::WorkerThread timer;
    {
        std::lock_guard lock(deferred.mutex);
        deferred.ended.store(true);
        timer = std::move(deferred.timer);
    }
    timer.request_stop();
    timer.join();
    flush_now();
}

void start_deferred_flush(DeferredFlush& deferred) {
    std::lock_guard lock(deferred.mutex);
    if (deferred.started.load() || deferred.ended.load()) return;
    deferred.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!deferred.wake) {
        // Without a timer every record is flushed at once, as after exit.
        deferred.ended.store(true);
        return;
    }
    std::atexit(end_deferred_flush);
    deferred.timer = utils::WorkerThread([&deferred](std::stop_token stop) { run_deferred_flush(deferred, stop); });
    deferred.started.store(true);
}

void note_deferred(DeferredFlush& deferred) {
    if (deferred.ended.load()) return flush_now();
    // While a record waits, the timer is known to flush it: the common case.
    if (deferred.pending.load(std::memory_order_relaxed) || deferred.pending.exchange(true)) return;
    if (!deferred.started.load()) start_deferred_flush(deferred);
    if (!deferred.awake.load()) signal_event(deferred.wake);
    // A record that raced the exit's stop is flushed here.
    if (deferred.ended.load()) flush_now();
}

// Printable ASCII, the usual record, is passed on without a copy. Every line
// is looked at: sixteen bytes at a time (the last sixteen overlapping those
// before), else eight, for one below a space, DEL, or one with its high bit set.
bool needs_escape(std::string_view text) {
#if NIMBO_SSE2
    constexpr size_t kBlock = sizeof(__m128i);
    if (text.size() >= kBlock) {
        const auto not_printable = [&text](size_t at) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
            return _mm_movemask_epi8(utils::bytes_not_printable(bytes)) != 0;
        };
        for (size_t at = 0; at + kBlock < text.size(); at += kBlock)
            if (not_printable(at)) return true;
        return not_printable(text.size() - kBlock);
    }
#endif
    size_t at = 0;
    for (; at + sizeof(uint64_t) <= text.size(); at += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        if (utils::bytes_not_printable(word) != 0) return true;
    }
    return std::any_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c >= 0x7F;
    });
}

// The shared format's time, "%Y-%m-%d %H:%M:%S.mmm" in local time, into
// `out`; the date and seconds part is kept for the next call in the same second.
std::string_view format_record_time(std::chrono::system_clock::time_point time, char (&out)[32]) {
    using namespace std::chrono;
    // Per-thread cache, no request's state: every thread formats its records' times at once, without a lock.
    thread_local std::time_t cached_second = -1;
    thread_local char cached[24];
    thread_local size_t cached_size = 0;
    const auto whole = floor<seconds>(time);
    const auto ms = duration_cast<milliseconds>(time - whole).count();
    const std::time_t second = system_clock::to_time_t(whole);
    if (second != cached_second) {
        std::tm local{};
        ::localtime_r(&second, &local);
        cached_size = std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &local);
        cached_second = second;
    }
    std::memcpy(out, cached, cached_size);
    out[cached_size] = '.';
    out[cached_size + 1] = static_cast<char>('0' + ms / 100);
    out[cached_size + 2] = static_cast<char>('0' + ms / 10 % 10);
    out[cached_size + 3] = static_cast<char>('0' + ms % 10);
    return {out, cached_size + 4};
}

// What a line in the shared format begins with: "time [Severity] (tag) ".
struct RecordHead {
    std::string_view timestamp;
    std::string_view severity;
    std::string_view tag;
};

// The buffer grows once for the whole text and takes it in one pass: a
// record's seven appends each checked and grew the buffer on their own.
template <typename Buffer, size_t N>
void append_parts(Buffer& out, const std::array<std::string_view, N>& parts) {
    size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    const size_t at = out.size();
    out.resize(at + size);
    char* to = out.data() + at;
    for (const std::string_view part : parts) to = std::copy_n(part.data(), part.size(), to);
}

template <typename Buffer>
void append_record_head(Buffer& out, const RecordHead& head) {
    append_parts(out, std::array<std::string_view, 6>{head.timestamp, " [", head.severity, "] (", head.tag, ") "});
}

// Appends the record's line in the shared format, its message made
// printable; returns where the message begins.
template <typename Buffer>
size_t append_line(Buffer& out, const RecordHead& head, std::string_view message) {
    // Every record is one line: control characters and broken UTF-8 from any
    // source (a request value, a child's output, an exception's text) are
    // escaped here, so no caller has to remember to.
    std::string escaped;
    if (needs_escape(message)) message = escaped = printable(message);
    append_parts(out, std::array<std::string_view, 8>{head.timestamp, " [", head.severity, "] (", head.tag, ") ",
                                                      message, "\n"});
    return out.size() - message.size() - 1;
}

// A batch's lines and records, each batch its own: a record written at once
// while it is delivered may write another batch on the same thread. A
// child's usual block fits on the stack.
struct BatchScratch {
    static constexpr size_t kOnStack = 32;
    // Each severity's "time [Severity] (tag) ", made once for the batch:
    // where in `heads` it begins and its size, 0 while it is not made.
    fmt::basic_memory_buffer<char, 256> heads;
    std::array<std::pair<size_t, size_t>, static_cast<size_t>(Severity::Fatal) + 1> head_of{};
    fmt::basic_memory_buffer<char, 4096> text;
    // The messages that needed escaping, made printable; reserved for every
    // record before the first, so that views of them stay.
    std::vector<std::string> escaped;
    std::array<FormattedBatch::Record, kOnStack> on_stack;
    std::vector<FormattedBatch::Record> on_heap;
    std::span<FormattedBatch::Record> records;
};

// Formats the records at or above the level into the scratch's text; false
// when none is. The records' lines are sized first, then written in one go.
bool format_batch(BatchScratch& scratch, std::string_view timestamp, std::string_view tag,
                  std::span<const BatchRecord> records) {
    if (records.size() > BatchScratch::kOnStack) scratch.on_heap.resize(records.size());
    const std::span<FormattedBatch::Record> formatted =
        scratch.on_heap.empty() ? std::span(scratch.on_stack) : std::span(scratch.on_heap);
    const Severity lowest = level();
    size_t count = 0;
    size_t bytes = 0;
    for (const BatchRecord& record : records) {
        if (record.severity < lowest) continue;
        auto& [head_at, head_size] = scratch.head_of[static_cast<size_t>(record.severity)];
        if (head_size == 0) {
            head_at = scratch.heads.size();
            append_record_head(scratch.heads,
                               {.timestamp = timestamp, .severity = severity_name(record.severity), .tag = tag});
            head_size = scratch.heads.size() - head_at;
        }
        std::string_view message = record.message;
        if (!record.plain && needs_escape(message)) {
            if (scratch.escaped.empty()) scratch.escaped.reserve(records.size());
            message = scratch.escaped.emplace_back(printable(message));
        }
        formatted[count++] = {.severity = record.severity, .line = {}, .message = message};
        bytes += head_size + message.size() + 1;
    }
    if (count == 0) return false;
    scratch.text.resize(bytes);
    char* out = scratch.text.data();
    for (FormattedBatch::Record& record : formatted.first(count)) {
        const auto [head_at, head_size] = scratch.head_of[static_cast<size_t>(record.severity)];
        char* const line = out;
        out = std::copy_n(scratch.heads.data() + head_at, head_size, out);
        char* const message = out;
        out = std::copy_n(record.message.data(), record.message.size(), out);
        *out++ = '\n';
        record.line = {line, static_cast<size_t>(out - line)};
        record.message = {message, record.message.size()};
    }
    scratch.records = formatted.first(count);
    return true;
}

// A sink that is no BatchSink, or that filters by level itself, gets the
// batch's records one by one.
void deliver_records(spdlog::sinks::sink& sink, const FormattedBatch& batch) {
    for (const FormattedBatch::Record& record : batch.records) {
        const spdlog::details::log_msg msg = batch_record_msg(batch, record);
        if (!sink.should_log(msg.level)) continue;
        const RecordScope scope(record);
        sink.log(msg);
    }
}

// Hands the batch to every sink; a deferred one's records may wait for the next flush.
void deliver_batch(RecordLogger& logger, const FormattedBatch& batch, bool deferred) {
    const bool previous_deferred = t_record_deferred;
    const std::string_view previous_line = t_record_line;
    t_record_deferred = deferred;
    t_record_line = {};
    const std::vector<spdlog::sink_ptr>& sinks = logger.sinks();
    for (size_t i = 0; i < sinks.size(); ++i) {
        const spdlog::sink_ptr& sink = sinks[i];
        try {
            BatchSink* batch_sink = logger.batch_sinks()[i];
            if (batch_sink && sink->level() == spdlog::level::trace) {
                batch_sink->log_batch(batch);
            } else {
                deliver_records(*sink, batch);
            }
        } catch (...) {
            // Logging never takes down the thread that logged.
        }
    }
    t_record_deferred = previous_deferred;
    t_record_line = previous_line;
}

// When the sinks write a record.
enum class Delivery {
    Now,
    Deferred,   // at the next flush, which the timer makes
    Unflushed,  // at the next flush, which the caller makes
};

// A record alone goes to the sinks as a batch of one, its line formatted on
// the stack.
void deliver(Severity severity, std::string_view tag, const char* function, const char* file, int line,
             std::string_view message, Delivery delivery) {
    if (!should_log(severity)) return;
    auto& st = state();
    if (delivery == Delivery::Now) drain_before_record(st.deferred);
    const std::shared_ptr<RecordLogger> logger = current_logger();
    const auto now = std::chrono::system_clock::now();
    char time_text[32];
    const std::string_view timestamp = format_record_time(now, time_text);
    tag = tag_or_function(tag, function);
    fmt::basic_memory_buffer<char, 512> text;
    const size_t at =
        append_line(text, {.timestamp = timestamp, .severity = severity_name(severity), .tag = tag}, message);
    const std::string_view line_text(text.data(), text.size());
    const FormattedBatch::Record record{
        .severity = severity, .line = line_text, .message = line_text.substr(at, line_text.size() - 1 - at)};
    deliver_batch(*logger,
                  {.text = line_text,
                   .records = {&record, 1},
                   .time = now,
                   .timestamp = timestamp,
                   .tag = tag,
                   .function = function,
                   .file = file,
                   .line = line},
                  delivery != Delivery::Now);
    if (delivery == Delivery::Now) return flush_logger(*logger);
    if (delivery == Delivery::Deferred) note_deferred(st.deferred);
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
    formatter->add_flag<SeverityFlag>('*');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S.%e [%*] (%n) %v");
    return formatter;
}

Severity current_record_severity() { return t_record_severity; }

std::string_view current_record_line() { return t_record_line; }

bool current_record_deferred() { return t_record_deferred; }

spdlog::details::log_msg batch_record_msg(const FormattedBatch& batch, const FormattedBatch::Record& record) {
    return spdlog::details::log_msg(batch.time, spdlog::source_loc{batch.file, batch.line, batch.function}, batch.tag,
                                    to_spdlog(record.severity), record.message);
}

RecordScope::RecordScope(const FormattedBatch::Record& record)
    : previous_(t_record_severity), previous_line_(t_record_line) {
    t_record_severity = record.severity;
    t_record_line = record.line;
}

RecordScope::~RecordScope() {
    t_record_severity = previous_;
    t_record_line = previous_line_;
}

LineSink::LineSink() { formatter_ = make_line_formatter(); }

void LineSink::log_batch(const FormattedBatch& batch) {
    std::lock_guard lock(mutex_);
    if (shared_format_) return sink_lines_(batch);
    for (const FormattedBatch::Record& record : batch.records) {
        const RecordScope scope(record);
        sink_it_(batch_record_msg(batch, record));
    }
}

std::string_view LineSink::line_of(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& buf) {
    if (shared_format_) {
        const std::string_view line = current_record_line();
        if (!line.empty()) return line;
    }
    formatter_->format(msg, buf);
    return {buf.data(), buf.size()};
}

void LineSink::set_pattern_(const std::string& pattern) {
    shared_format_ = false;
    base_sink::set_pattern_(pattern);
}

void LineSink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
    shared_format_ = false;
    base_sink::set_formatter_(std::move(formatter));
}

spdlog::sink_ptr make_console_sink() { return std::make_shared<ConsoleSink>(); }

void replace_sinks(std::vector<spdlog::sink_ptr> sinks, Severity new_level) {
    auto logger = make_logger(std::move(sinks));
    auto& st = state();
    std::shared_ptr<RecordLogger> old;
    {
        std::lock_guard lock(st.mutex);
        old = std::move(st.logger);
        st.logger = std::move(logger);
        g_level.store(static_cast<int>(new_level));
    }
    // The old sinks close when the last record in flight releases them.
}

Severity level() { return static_cast<Severity>(g_level.load(std::memory_order_relaxed)); }

bool should_log(Severity severity) { return static_cast<int>(severity) >= g_level.load(std::memory_order_relaxed); }

std::string_view tag_or_function(std::string_view tag, const char* function) {
    if (!tag.empty()) return tag;
    if (function && *function) return function;
    return "log";
}

void write(Severity severity, std::string_view tag, const char* function, const char* file, int line,
           std::string_view message) {
    deliver(severity, tag, function, file, line, message, Delivery::Now);
}

void write_deferred(Severity severity, std::string_view tag, const char* function, const char* file, int line,
                    std::string_view message) {
    deliver(severity, tag, function, file, line, message, Delivery::Deferred);
}

void write_unflushed(Severity severity, std::string_view tag, const char* function, const char* file, int line,
                     std::string_view message) {
    deliver(severity, tag, function, file, line, message, Delivery::Unflushed);
}

void flush() { flush_now(); }

bool hand_to_flush(FlushDrain& drain) {
    DeferredFlush& deferred = state().deferred;
    std::lock_guard lock(deferred.drains_mutex);
    if (!deferred.draining) return false;
    deferred.drains.push_back(&drain);
    return true;
}

void take_from_flush(FlushDrain& drain) {
    DeferredFlush& deferred = state().deferred;
    std::lock_guard lock(deferred.drains_mutex);
    std::erase(deferred.drains, &drain);
}

void write_batch(std::string_view tag, const char* function, std::span<const BatchRecord> records) {
    BatchScratch scratch;
    const auto now = std::chrono::system_clock::now();
    char time_text[32];
    const std::string_view timestamp = format_record_time(now, time_text);
    tag = tag_or_function(tag, function);
    if (!format_batch(scratch, timestamp, tag, records)) return;
    const std::shared_ptr<RecordLogger> logger = current_logger();
    deliver_batch(*logger,
                  {.text = {scratch.text.data(), scratch.text.size()},
                   .records = scratch.records,
                   .time = now,
                   .timestamp = timestamp,
                   .tag = tag,
                   .function = function,
                   .file = __FILE__,
                   .line = __LINE__},
                  true);
    // The console and the file take the batch with the next flush, which the
    // timer makes within kDeferredFlush (it is awake anyway while requests
    // log), sparing a write per batch; an error goes out at once.
    const bool urgent = std::any_of(records.begin(), records.end(),
                                    [](const BatchRecord& record) { return record.severity >= Severity::Error; });
    if (!urgent) return note_deferred(state().deferred);
    flush_logger(*logger);
}

namespace {

void append_escaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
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
        const size_t length = c >= 0x80 ? utils::utf8_sequence_length(text, i) : 0;
        // U+0080 to U+009F, the C1 controls, are two bytes starting 0xC2.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (length == 0 || c1) {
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

Severity severity_for_status(int status) { return status >= 500 && status != 501 ? Severity::Error : Severity::Info; }

std::string excerpt(std::string_view text, std::size_t limit) { return excerpt(text, text.size(), limit); }

std::string excerpt(std::string_view start, std::size_t total, std::size_t limit) {
    if (total <= limit && start.size() == total) return std::string(start);
    std::size_t cut = std::min(limit, start.size());
    // Back to the start of the character the limit falls in (a UTF-8
    // character has at most three continuation bytes).
    for (int step = 0;
         step < 3 && cut > 0 && cut < start.size() && (static_cast<unsigned char>(start[cut]) & 0xC0) == 0x80; ++step)
        --cut;
    return std::string(start.substr(0, cut)) + "... (" + std::to_string(total) + " bytes)";
}

}  // namespace nimbo::log
