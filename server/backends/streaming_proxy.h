#pragma once
// Relays a backend child's streamed reply to the server's client as it
// arrives (event streams and raw byte streams), with keep-alive comments
// while the child is silent, and measures the inference on the way: token
// counts and timings of one inference, and how they are read from a reply.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/http/http_client.h"

namespace httplib {
class DataSink;
}  // namespace httplib

namespace nimbo {

class ClientProbe;
class SinkTee;
struct ConvertedStream;

// Thrown by forward_sse_stream when the child sent no event (tokens or its
// end) for the stall limit, whatever comments it sent meanwhile, or nothing
// at all; nothing more was written to the client. The message names the limit.
class BackendStreamStalled : public std::runtime_error {
public:
    BackendStreamStalled(std::chrono::seconds limit, std::chrono::steady_clock::time_point last_event)
        : std::runtime_error("backend sent no tokens for " + std::to_string(limit.count()) +
                             " s during a streaming request"),
          last_event_(last_event) {}
    // The arrival of the stream's last event (SseOptions::on_event), else the relay's start.
    std::chrono::steady_clock::time_point last_event() const { return last_event_; }

private:
    std::chrono::steady_clock::time_point last_event_;
};

// Thrown by the relays when the child connection was lost: before "[DONE]" of
// an event stream (whatever libcurl said), or during a byte stream with a
// code is_lost_connection_code names; nothing more was written.
class BackendConnectionLost : public std::runtime_error {
public:
    explicit BackendConnectionLost(const std::string& message) : std::runtime_error(message) {}
};

// Thrown by the relays when the child's error body names a compute error or a
// GPU hang (looks_like_compute_error); nothing more was written.
class BackendComputeError : public std::runtime_error {
public:
    explicit BackendComputeError(const std::string& message) : std::runtime_error(message) {}
};

// Thrown by the relays when their transfer was cancelled while the caller's
// `ended` flag was set (its server ended its requests: the server stops);
// nothing more was written, so that the caller ends the stream with its error.
class BackendStreamEnded : public std::runtime_error {
public:
    BackendStreamEnded() : std::runtime_error("the stream was ended: the server is shutting down") {}
};

class StreamingProxy {
public:
    struct TelemetryData {
        std::int32_t input_tokens = 0;
        std::int32_t output_tokens = 0;
        std::int32_t prompt_tokens = -1;   // as a usage block reported it; -1 when none did
        std::int32_t cached_tokens = -1;   // -1 when unknown
        double time_to_first_token = 0.0;  // seconds; 0 or less: not measured
        double tokens_per_second = 0.0;    // 0 or less: not measured
        std::string error;                 // what failed in a streamed inference; empty when nothing did
        std::string model;                 // the request body's "model"

        // Logs the summary (an info line and a debug block) when any token was counted.
        void print() const;
    };

    using TelemetryCallback = std::function<void(const TelemetryData&)>;
    // Called on the relay's thread for every chunk of a 200 reply, with the
    // chunk's arrival, so that the callee need not read the clock again.
    using ChunkCallback = std::function<void(std::chrono::steady_clock::time_point)>;

    struct SseOptions {
        TelemetryCallback on_telemetry{};  // the final record; may be empty
        // Idle limit of the transfer in seconds, as utils::StreamOptions::idle_timeout_s;
        // it also bounds the time between two events of the child, comment lines
        // (a child's keep-alives) not counting.
        int stall_timeout_seconds = 0;
        ChunkCallback on_chunk{};
        // Called after a chunk that held a line of an event of the child (what
        // the stall limit counts), with the chunk's arrival; comments do not call it.
        ChunkCallback on_event{};
        // Silence after which ": ping" is written; 0 or less: no keep-alives.
        int keepalive_interval_ms = 1000;
        utils::HttpRequestCancel cancel{};
        // The connection of the client the stream goes to (CallRecord::client); may be null.
        ClientProbe* client = nullptr;
        // CallRecord::writes_reach_client: when false, a write that went
        // through does not spare the look at `cancel`'s connection check.
        bool writes_reach_client = false;
        utils::HttpHeaders headers{};  // sent to the child besides the JSON content type
        // The stream's API ends it with "data: [DONE]" (chat and text
        // completions); false for one that ends with an event of its own (the
        // Responses API's), to which no marker is added.
        bool done_marker = true;
        // Whose stand-ins the body may carry (utils::PostOptions::long_strings).
        const utils::LongStrings* long_strings = nullptr;
        // The stream's tee (CallRecord::tee); taken only when it is the sink. May be null.
        const SinkTee* tee = nullptr;
        // Set once the caller ends the stream itself through `cancel`: the
        // cancelled transfer then throws BackendStreamEnded. May be null.
        const std::atomic<bool>* ended = nullptr;
        // CallRecord::converted: where the look at the client probes. May be null.
        const ConvertedStream* converted = nullptr;
    };

    struct ByteStreamOptions {
        int stall_timeout_seconds = 0;  // as SseOptions
        ChunkCallback on_chunk{};
        utils::HttpRequestCancel cancel{};
        bool writes_reach_client = false;                  // as SseOptions
        utils::HttpHeaders headers{};                      // as SseOptions
        const utils::LongStrings* long_strings = nullptr;  // as SseOptions
        const std::atomic<bool>* ended = nullptr;          // as SseOptions
    };

    // Posts body (JSON text) to url and relays the event stream to sink
    // unchanged, adding "data: [DONE]" when the child left it out of a stream
    // whose API ends with it (SseOptions::done_marker). A non-200
    // reply, an empty stream or another transport failure after the first
    // event ends the stream with one "data: " error event and no "[DONE]". Throws,
    // writing nothing more, BackendConnectionLost when the child connection is
    // lost before "[DONE]", BackendComputeError when an error body names a
    // compute error or GPU hang, BackendStreamStalled when the child sent
    // no event for the stall limit, and BackendStreamEnded when the caller
    // ended it (SseOptions::ended).
    static void forward_sse_stream(const std::string& url, const std::string& body, httplib::DataSink& sink,
                                   const SseOptions& options);

    // The same for a raw byte stream, without keep-alives or telemetry; a
    // non-200 reply is answered with one bare error JSON.
    static void forward_byte_stream(const std::string& url, const std::string& body, httplib::DataSink& sink,
                                    const ByteStreamOptions& options);
};

// The look at a streamed answer's client, asked once per wake-up of the
// transfer that feeds it (a relay's, a cloud provider's): the call's cancel
// flag at every look, the cancel's connection check and the sink's
// writability at most once per slice, and once the client has closed its
// sending side (gone, or only done sending), one probe where the answer
// stands between events, which a client that is gone answers with a reset.
// Whoever splits the answer's lines says where it stands; write() guesses it
// from the last bytes, for a caller that splits none.
class StreamClientWatch {
public:
    using Clock = std::chrono::steady_clock;

    // `probe`: the bytes that ask the client in the answer's format, such as
    // a keep-alive comment of an event stream; empty: the answer has no place
    // for one. They must outlive the watch.
    StreamClientWatch(httplib::DataSink& sink, const utils::HttpRequestCancel& cancel, ClientProbe* client,
                      std::string_view probe);

    enum class Look : std::uint8_t {
        Stay,    // the transfer goes on
        Probed,  // it goes on, and the probe was written now
        Gone,    // the client has gone, or the call was cancelled: the transfer stops
    };
    // `present`: a write since the last look told that the client is there,
    // so that only the flag is read; `may_probe`: the caller allows the probe now.
    Look look(Clock::time_point now, bool present = false, bool may_probe = true);
    // Whether the answer stands between events, as its line splitter found.
    void between_events(bool between) { between_events_ = between; }
    // Writes the answer's bytes to the sink, finding where it stands from them.
    bool write(const char* data, size_t length);

private:
    httplib::DataSink& sink_;
    const utils::HttpRequestCancel& cancel_;
    ClientProbe* const client_;
    const std::string_view probe_;
    bool between_events_ = true;  // nothing written yet, or the bytes so far end an event
    bool probed_ = false;
    std::array<char, 3> tail_{};  // the last bytes write() wrote, oldest first
    Clock::time_point asked_{};
};

// The probe of an event stream: the relays' keep-alive comment.
inline constexpr std::string_view kEventStreamProbe = ": ping\n\n";

// A streamed answer converted on its way to its client (an Ollama or
// Anthropic answer made of an OpenAI-style stream), as its converter tells the
// relay that feeds it (CallRecord::converted): the client's own sink, to
// which the converter writes whole events or lines only, and the probe in the
// client's format. The relay's look at the client probes there: a comment
// written to the sink the relay is handed would be converted away.
struct ConvertedStream {
    httplib::DataSink& client;
    std::string_view probe;
};

// Reads the lines of a relayed event stream on the side (the router's stream
// observer).
class StreamLineReader {
public:
    // One complete line of the child's bytes, handed over once the chunk that
    // completed it went on; `arrival_ns` is that chunk's arrival on the steady
    // clock, in nanoseconds.
    virtual void line(std::string_view text, std::int64_t arrival_ns) = 0;
    // Once the child's bytes end: those of a line they left unfinished, for
    // the reader's own split of what is written to the tee after them.
    virtual void rest(std::string_view bytes) = 0;

protected:
    ~StreamLineReader() = default;
};

// Says that `tee` is a sink that passes what it is given on to `next` and
// reads its lines with `reader`. An event-stream relay handed it
// (SseOptions::tee, from the stream's call record) whose sink is `tee` writes
// the child's bytes to `next` itself and hands `reader` the lines it splits
// anyway: one split per event and one sink fewer on the way. Whatever else is
// written to `tee` goes through it as before.
class SinkTee {
public:
    SinkTee(const httplib::DataSink& tee, httplib::DataSink& next, StreamLineReader& reader)
        : tee_(tee), next_(next), reader_(reader) {}
    SinkTee(const SinkTee&) = delete;
    SinkTee& operator=(const SinkTee&) = delete;

    // Whether `sink` is the tee.
    bool is(const httplib::DataSink& sink) const { return &tee_ == &sink; }
    httplib::DataSink& next() const { return next_; }
    StreamLineReader& reader() const { return reader_; }

private:
    const httplib::DataSink& tee_;
    httplib::DataSink& next_;
    StreamLineReader& reader_;
};

// A token count of a reply: a number (truncated, clamped to 32 bits) or a
// boolean (0 or 1). Any other value is nothing, with a debug line naming it, so
// an odd count never fails a request the backend answered.
std::optional<std::int32_t> usage_count(const nlohmann::json& value, std::string_view name);
// A timing of a reply: a finite number or a boolean; else nothing, as above.
std::optional<double> usage_number(const nlohmann::json& value, std::string_view name);

// Reads the "usage" block (or "response"."usage") and llama.cpp's "timings"
// into data, overwriting only what it finds; timings win. Values of the wrong
// type are skipped (usage_count); it never throws.
void read_usage_and_timings(const nlohmann::json& response, StreamingProxy::TelemetryData& data);

// The members of a usage or timings block, or of a usage block's details,
// that the rules of read_usage_and_timings read.
enum class UsageMember : std::uint8_t {
    PromptTokens,
    InputTokens,
    CompletionTokens,
    OutputTokens,
    PrefillDurationTtft,
    DecodingSpeedTps,
    PromptTokensDetails,
    InputTokensDetails,
    CachedTokens,
    PromptN,
    PredictedN,
    PromptMs,
    PredictedPerSecond,
    CacheN,
};
inline constexpr std::size_t kUsageMembers = static_cast<std::size_t>(UsageMember::CacheN) + 1;

// One usage or timings block of a reply as read_usage_block found it: its
// text, one whole JSON value (empty: no block), and for an object the value
// texts its rules read.
struct UsageBlock {
    std::string_view text{};

    // The value text of the last member named `member`; empty when there is none.
    std::string_view value(UsageMember member) const { return kept(static_cast<std::size_t>(member)); }
    // The value text of the last "cached_tokens" in the last member named
    // `details` (PromptTokensDetails or InputTokensDetails) where that is an
    // object; empty when there is none.
    std::string_view cached_tokens(UsageMember details) const {
        return kept(kUsageMembers + static_cast<std::size_t>(details) -
                    static_cast<std::size_t>(UsageMember::PromptTokensDetails));
    }

    // A slot per member, then one per details member's "cached_tokens". A
    // slot holds a text only where its bit of `found` is set, so that no
    // block clears them all.
    struct Text {
        const char* data;
        std::size_t size;
    };
    std::uint32_t found = 0;
    std::array<Text, kUsageMembers + 2> texts;

    std::string_view kept(std::size_t slot) const {
        return (found >> slot & 1) != 0 ? std::string_view(texts[slot].data, texts[slot].size) : std::string_view();
    }
};
// Reads the JSON value at the start of `text` into `block`, in one walk that
// accepts what nlohmann's parser does (utils::JsonWalk); the bytes the value
// took, 0 when it is malformed.
std::size_t read_usage_block(std::string_view text, UsageBlock& block);
// Reads the blocks a reply's rules read (null: absent) as the overload above
// reads the parsed ones, parsing only the values its rules look at.
void read_usage_and_timings(const UsageBlock* usage, const UsageBlock* timings, StreamingProxy::TelemetryData& data);

// A fresh record filled from a finished, non-streamed reply.
StreamingProxy::TelemetryData telemetry_from_response(const nlohmann::json& response);

// "Inference completed: model=..., tokens=N (in=N, out=N), ttft=0.00s, tps=0.00", the
// line a finished inference is logged with: the time to first token to
// ttft_decimals places (2 or 3), the rate to 2, as the fixed printer writes them.
std::string usage_line(std::string_view model, const StreamingProxy::TelemetryData& usage, int ttft_decimals);

// Whether a relayed event may carry usage, timings or an error: a quote right
// before "usage\"", "timings\"" or "error\"" anywhere in its text, or a \u
// escape of a lowercase letter anywhere (a name written with escapes, such as
// "\u0075sage", may spell one of them). Only such events are read for the
// usage record; the others, most of a stream, pass unread.
bool may_carry_telemetry(std::string_view event);

// The JSON Schema of the error event that ends a failed stream.
nlohmann::json sse_error_event_schema();

// True when the text names a compute error or a GPU hang, in any letter case.
bool looks_like_compute_error(const std::string& text);

// The status of a child's error answer as the client should see it: a 5xx
// whose text (the body or its message) refuses an image or audio part the
// model has no projector for, or says the request's messages or tools failed
// to parse, is the client's mistake, a 400; any other status stays.
int child_error_status(int status, std::string_view text);

}  // namespace nimbo
