/*
 * Converts a backend's event stream to JSON lines while it is still arriving. Bytes written by the
 * backend call pass through the line splitter, the JSON parser and the caller's mapper, and each
 * result goes straight to the client. Token counts and the failure flag live in the relay object
 * between writes, and its done() reads them for the closing line. While the backend runs, the call
 * record points at the client and its probe. The error wording at the end also serves callers
 * outside the relay.
 */
#include "server/services/gateway_conversion/openai_stream_relay.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/call_record.h"
#include "server/backends/streaming_proxy.h"
#include "server/services/gateway_conversion/sse_lines.h"
#include "server/utils/json/json_count.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/log/log.h"

namespace nimbo {

using nlohmann::json;

namespace {

// Limits the log copy of a backend error only; the text sent to the client is not cut.
constexpr std::size_t kLoggedErrorBytes = 65536;
// A line holds one compact JSON value: a blank before the next one is all a
// client reads where it reads lines as JSON.
constexpr std::string_view kNdjsonProbe = " ";

// Invalid UTF-8 is replaced, where dump would throw by default. The indent of -1 keeps the value
// free of line breaks, which the one-value-per-line format depends on.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Value and newline go out in one write, so the client sink receives whole lines. The result
// travels back through feed() to the backend, which stops on false.
bool write_line(httplib::DataSink& sink, const json& value) {
    std::string line = compact(value);
    line += '\n';
    return sink.write(line.data(), line.size());
}

// The relay state of one stream; its handlers run on the caller's thread,
// inside the backend call.
class OpenAiStreamRelay {
public:
    // Keeps references to all three arguments, so they must outlive the relay.
    OpenAiStreamRelay(httplib::DataSink& client, const ChunkMapper& map_chunk, const FinalLineMaker& final_line)
        : client_(client), map_chunk_(map_chunk), final_line_(final_line) {}

    // False makes the backend stop.
    bool write(const char* data, std::size_t length) {
        if (failed_) return false;
        // A chunk may be split over writes: after `data: {"a"` nothing is mapped, and a later
        // `:1}` with its newline completes the line and maps it once.
        return lines_.feed({data, length}, [this](std::string_view line) { return relay_line(line); });
    }

    void done() {
        // After a failure the error line stays the last one, but the client is still ended below.
        if (!failed_) write_line(client_, final_line_(prompt_tokens_, completion_tokens_));
        client_.done();
    }

private:
    bool relay_line(std::string_view line) {
        const auto payload = sse_data_payload(line);
        // "[DONE]" has no payload either, so it does not trigger the final line; that comes from
        // done().
        if (!payload) return true;
        try {
            const json chunk = json::parse(payload->begin(), payload->end());
            // Inside the try as well, so a mapper or a token count that throws costs this one
            // chunk and the stream goes on.
            return relay_chunk(chunk);
        } catch (const std::exception& e) {
            LOG_ERROR("OllamaApi") << "Failed to parse SSE chunk: " << log::excerpt(e.what(), log::kMaxQuotedMessage);
            return true;
        }
    }

    bool relay_chunk(const json& chunk) {
        if (chunk.is_object()) {
            // An "error" of null counts as an ordinary chunk. Usage is read before the mapping, so
            // a chunk the mapper answers with null still updates the counts.
            if (const auto error = chunk.find("error"); error != chunk.end() && !error->is_null()) return fail(*error);
            read_usage(chunk);
        }
        const json line = map_chunk_(chunk);
        return line.is_null() || write_line(client_, line);
    }

    bool fail(const json& error) {
        std::string logged = compact(error);
        if (logged.size() > kLoggedErrorBytes) logged.resize(kLoggedErrorBytes);
        LOG_ERROR("OllamaApi") << "Backend error in stream: " << logged;
        failed_ = true;
        // The result is not needed: false goes back either way, which ends the feed and asks the
        // backend to stop.
        write_line(client_, json{{"error", backend_stream_error_message(error)}});
        return false;
    }

    // Any number is clamped to 32 bits (a narrowing get<> is undefined for a large
    // or fractional one); another type fails the chunk, which is then skipped.
    static std::int32_t token_count(const json& value) {
        // Called for its exception: a string or null raises a type_error, which relay_line
        // catches.
        if (!value.is_number()) return value.get<std::int32_t>();
        return utils::json_count(value).value_or(0);
    }

    // Each count is replaced on its own, not summed. Usage of 12 prompt and 3 completion tokens,
    // followed by a chunk with only 7 completion tokens, ends as 12 and 7. A null "usage" leaves
    // both as they were.
    void read_usage(const json& chunk) {
        const auto usage = chunk.find("usage");
        if (usage == chunk.end() || !usage->is_object()) return;
        if (const auto it = usage->find("prompt_tokens"); it != usage->end()) prompt_tokens_ = token_count(*it);
        if (const auto it = usage->find("completion_tokens"); it != usage->end()) completion_tokens_ = token_count(*it);
    }

    httplib::DataSink& client_;
    const ChunkMapper& map_chunk_;
    const FinalLineMaker& final_line_;
    SseLineSplitter lines_;
    std::int32_t prompt_tokens_ = 0;
    std::int32_t completion_tokens_ = 0;
    bool failed_ = false;
};

}  // namespace

void relay_openai_stream(const std::string& body, httplib::DataSink& client, const ChunkMapper& map_chunk,
                         const FinalLineMaker& final_line, const StreamProducer& backend_stream, CallRecord& call) {
    // The relay and its sink live on this stack frame and the handlers capture the relay by
    // reference, so backend_stream must not use the sink after it returns.
    OpenAiStreamRelay relay(client, map_chunk, final_line);
    httplib::DataSink sink;
    sink.write = [&relay](const char* data, std::size_t length) { return relay.write(data, length); };
    sink.is_writable = client.is_writable;
    sink.done = [&relay] { relay.done(); };
    run_converted_stream(body, sink, client, kNdjsonProbe, backend_stream, call);
}

void run_converted_stream(const std::string& body, httplib::DataSink& sink, httplib::DataSink& client,
                          std::string_view probe, const StreamProducer& backend_stream, CallRecord& call) {
    const ConvertedStream converted{client, probe};
    // The record points at a local here, so the former pointer must be back before this function
    // ends. The scope guard does that on a throw too, and nested conversions each get their own
    // outer one back.
    const ConvertedStream* const outer = std::exchange(call.converted, &converted);
    const utils::ScopeExit restore([&call, outer] { call.converted = outer; });
    backend_stream(body, sink, call);
}

json stream_request_with_usage(json request) {
    request["stream"] = true;
    // Replaces the whole member, so an "include_usage" of false sent by the client does not
    // survive. The request must be an object or null, since operator[] throws on other types.
    request["stream_options"] = {{"include_usage", true}};
    return request;
}

namespace {

// A whole number member of the object, when it has one.
std::optional<std::int64_t> count_of(const json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(name);
    // Tests the stored type, not the value: 4096 is accepted, while 4096.0 is a float and counts
    // as absent.
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// Our words for an input longer than the model's context, from the error's
// code (ours, or the type llama-server gives it) and its token counts.
std::optional<std::string> context_exceeded_message(const json& error) {
    if (!error.is_object()) return std::nullopt;
    const json* own = &error;
    // The backend's own error may sit nested under details.response.error. Without that path the
    // outer error serves as its own source, so both shapes are read by the same code below.
    if (const auto details = error.find("details"); details != error.end() && details->is_object()) {
        if (const auto response = details->find("response"); response != details->end() && response->is_object()) {
            if (const auto inner = response->find("error"); inner != response->end() && inner->is_object())
                own = &*inner;
        }
    }
    // The json default makes a missing or numeric code compare unequal instead of throwing. The
    // code is read from the outer error, the type from the inner one.
    const bool exceeded = error.value("code", json()) == "context_length_exceeded" ||
                          own->value("type", json()) == "exceed_context_size_error";
    if (!exceeded) return std::nullopt;
    // With 9000 prompt tokens, a context of 8192 and input number 2 this gives "input 2 is 9000
    // tokens, more than the model's context of 8192 tokens". If either count is missing, the
    // sentence goes without figures.
    const auto tokens = count_of(*own, "n_prompt_tokens");
    const auto context = count_of(*own, "n_ctx");
    const auto number = count_of(*own, "input_number");
    const std::string subject = number ? "input " + std::to_string(*number) : std::string("the input");
    if (!tokens || !context) return subject + " is longer than the model's context";
    return subject + " is " + std::to_string(*tokens) + " tokens, more than the model's context of " +
           std::to_string(*context) + " tokens";
}

}  // namespace

std::string backend_stream_error_message(const json& error) {
    // Comes first because such an error can also carry a "message", which would otherwise be
    // returned.
    if (auto words = context_exceeded_message(error)) return std::move(*words);
    if (error.is_string() && !error.get_ref<const std::string&>().empty()) return error.get<std::string>();
    if (error.is_object()) {
        const auto message = error.find("message");
        if (message != error.end() && message->is_string() && !message->get_ref<const std::string&>().empty()) {
            return message->get<std::string>();
        }
    }
    return "backend error";
}

}  // namespace nimbo
