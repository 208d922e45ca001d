/*
 * Converts a backend's chat event stream into message events while it is still running. The
 * backend writes into a relay sink, whose bytes the converter splits into lines, parses and sends
 * to the client as events. message_start goes out before the first block, each block opens when
 * its first content arrives, and all blocks stay open until the end. Stop reason, stop sequence
 * and usage are only collected on the way and go out once, in message_delta. A backend error sends
 * an error event and sets failed_, after which neither chunks nor closing events follow.
 */
#include "server/services/gateway_conversion/anthropic_stream.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/streaming_proxy.h"
#include "server/core/backend_replies.h"
#include "server/core/error_bodies.h"
#include "server/services/gateway_conversion/anthropic_message_id.h"
#include "server/services/gateway_conversion/anthropic_response.h"
#include "server/services/gateway_conversion/openai_stream_relay.h"
#include "server/services/gateway_conversion/sse_lines.h"
#include "server/utils/json/json_count.h"
#include "server/utils/log/log.h"

namespace nimbo {

using nlohmann::json;

namespace {

// message_start has to carry usage before counts are known; the collected ones follow in
// message_delta.
const json kEmptyUsage = {{"input_tokens", 0}, {"output_tokens", 0}};

// The members that block events have in common; callers add "delta" or "content_block".
json block_event(const char* type, std::int64_t index) { return {{"type", type}, {"index", index}}; }

// The conversion state of one streamed request. The write and done handlers
// of the backend's sink run on the caller's thread, inside the backend call.
class AnthropicStreamConverter {
public:
    // The generated id is a fallback for streams whose first chunk has none. Model and warnings
    // are kept as references, so the caller's objects must outlive the converter.
    AnthropicStreamConverter(httplib::DataSink& client, const std::string& model, const ConversionWarnings& warnings)
        : client_(client), message_id_(make_anthropic_message_id()), model_(model), warnings_(warnings) {}

    // False makes the backend stop.
    bool write(const char* data, std::size_t length) {
        // Once the error event is out, bytes that still arrive must not turn into more events.
        if (failed_) return false;
        return lines_.feed({data, length}, [this](std::string_view line) { return convert_line(line); });
    }

    // The closing events must be written before the client's sink is told that it is done. After a
    // failure finish() sends nothing, but the client's done is still called.
    void done() {
        finish();
        client_.done();
    }

private:
    // One tool call under construction. Its id and name go out once, in content_block_start, so
    // values that arrive in later chunks are stored here but not sent.
    struct ToolBlock {
        bool started = false;
        bool stopped = false;
        std::int64_t block = -1;  // its position in the message's content
        std::string id;
        std::string name;
    };

    // A false result means the write failed; the convert methods hand it up until write() returns
    // it and the backend stops.
    bool send(const char* event, const json& data) { return write_sse_event(client_, event, data); }

    bool convert_line(std::string_view line) {
        const auto payload = sse_data_payload(line);
        // Lines without a data payload carry nothing to convert, and true keeps the stream going.
        if (!payload) return true;
        try {
            json chunk = json::parse(payload->begin(), payload->end());
            // Runs inside the try as well: a member of the wrong type, such as a tool call "index"
            // that is a string, throws here and costs only the rest of this chunk. Events already
            // sent for it stay sent.
            return convert_chunk(chunk);
        } catch (const std::exception& e) {
            // One bad chunk must not end the answer.
            LOG_ERROR("OllamaApi") << "Failed to parse Anthropic stream chunk: "
                                   << log::excerpt(e.what(), log::kMaxQuotedMessage);
            return true;
        }
    }

    bool convert_chunk(json& chunk) {
        // "error": null is what some backends put in every ordinary chunk.
        if (chunk.is_object()) {
            if (const auto error = chunk.find("error"); error != chunk.end() && !error->is_null()) {
                return fail(*error);
            }
        }
        // Comes after the error test, so a stream that begins with an error gets the error event
        // without a message_start. It comes before everything else because block events need an
        // open message.
        if (!message_started_ && !start_message(chunk)) return false;
        if (!chunk.is_object()) return true;
        // Usage and stop sequence are read before the choices are tested, since a last chunk may
        // bring them with an empty choices array.
        read_usage(chunk);
        if (auto matched = matched_stop_sequence(chunk)) stop_sequence_ = std::move(*matched);
        const auto choices = chunk.find("choices");
        if (choices == chunk.end() || !choices->is_array() || choices->empty()) return true;
        return convert_choice(choices->front());
    }

    bool fail(const json& error) {
        LOG_ERROR("OllamaApi") << "Backend error in Anthropic stream: "
                               << error.dump(-1, ' ', false, json::error_handler_t::replace);
        // Set before the send, so the converter counts as failed even when the client does not
        // take the error event. The result of the send does not matter, as false is returned
        // either way.
        failed_ = true;
        send("error", anthropic_error_from_backend(error, anthropic_status_for_backend_error(error)));
        return false;
    }

    // The first chunk's OpenAI id becomes the message id.
    bool start_message(const json& chunk) {
        if (chunk.is_object()) {
            // Without a string id the generated one stays. Ids in later chunks are not read,
            // because message_start has been sent by then.
            if (const auto id = chunk.find("id"); id != chunk.end() && id->is_string()) {
                message_id_ = id->get<std::string>();
            }
        }
        return send_message_start(true);
    }

    // Shared by the first chunk and by finish(), which passes false for a stream that ended
    // without a chunk; the message then has no "model". The flag is set only after the write
    // succeeded.
    bool send_message_start(bool with_model) {
        json message = {{"content", json::array()}, {"id", message_id_},        {"role", "assistant"},
                        {"stop_reason", nullptr},   {"stop_sequence", nullptr}, {"type", "message"},
                        {"usage", kEmptyUsage}};
        if (with_model) message["model"] = model_;
        if (!send("message_start", {{"type", "message_start"}, {"message", std::move(message)}})) return false;
        message_started_ = true;
        return true;
    }

    // Counts replace the earlier ones and are not added up. The previous value is passed as the
    // fallback, so prompt_tokens 12 in one chunk and only completion_tokens 5 in a later one end
    // as 12 and 5.
    void read_usage(const json& chunk) {
        const auto usage = chunk.find("usage");
        if (usage == chunk.end() || !usage->is_object()) return;
        input_tokens_ = utils::json_count_member(*usage, "prompt_tokens", utils::integer_count(input_tokens_));
        output_tokens_ = utils::json_count_member(*usage, "completion_tokens", utils::integer_count(output_tokens_));
    }

    bool convert_choice(json& choice) {
        if (!choice.is_object()) return true;
        if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
            // Text goes first, so when one chunk opens both kinds of block, the text block gets
            // the lower number.
            if (!convert_text(*delta) || !convert_tool_calls(*delta)) return false;
        }
        // Ordinary chunks carry null here, on which anthropic_stop_reason would throw. If several
        // chunks give a reason, the last one stands.
        if (const auto reason = choice.find("finish_reason"); reason != choice.end() && !reason->is_null()) {
            stop_reason_ = anthropic_stop_reason(choice);
        }
        return true;
    }

    // Null and empty content open no block, so a first chunk that only names the role leaves no
    // trace in the content.
    bool convert_text(json& delta) {
        const auto content = delta.find("content");
        if (content == delta.end() || !content->is_string() || content->get_ref<const std::string&>().empty()) {
            return true;
        }
        // One text block serves the whole answer: text that arrives after a tool call goes to the
        // same index again.
        if (!text_started_ && !start_text_block()) return false;
        json event = block_event("content_block_delta", text_block_);
        event["delta"] = {{"text", std::move(*content)}, {"type", "text_delta"}};
        return send("content_block_delta", event);
    }

    // The number is taken only after the start event was written, so a failed write uses up no
    // index.
    bool start_text_block() {
        json event = block_event("content_block_start", next_block_);
        event["content_block"] = {{"text", ""}, {"type", "text"}};
        if (!send("content_block_start", event)) return false;
        text_started_ = true;
        text_block_ = next_block_++;
        return true;
    }

    bool convert_tool_calls(json& delta) {
        const auto calls = delta.find("tool_calls");
        if (calls == delta.end() || !calls->is_array()) return true;
        for (auto& call : *calls) {
            if (call.is_object() && !convert_tool_call(call)) return false;
        }
        return true;
    }

    bool convert_tool_call(json& call) {
        // A missing index counts as 0, and a negative one drops the call silently.
        const std::int64_t index = call.value("index", std::int64_t{0});
        if (index < 0) return true;
        // The first chunk for an index creates its entry; later chunks, which may bring only
        // arguments, find the same one.
        ToolBlock& tool = tools_[index];
        if (const auto id = call.find("id"); id != call.end() && id->is_string()) tool.id = id->get<std::string>();
        const auto function = call.find("function");
        const bool has_function = function != call.end() && function->is_object();
        if (has_function) {
            if (const auto name = function->find("name"); name != function->end() && name->is_string()) {
                tool.name = name->get<std::string>();
            }
        }
        // The block must be open before arguments can be sent, as each delta names its block
        // number. A first chunk with a name and empty arguments therefore sends just the start
        // event.
        if (!tool.started && !start_tool(tool)) return false;
        if (!has_function) return true;
        const auto arguments = function->find("arguments");
        if (arguments == function->end() || !arguments->is_string() ||
            arguments->get_ref<const std::string&>().empty()) {
            return true;
        }
        // Pieces of arguments are passed on unparsed, since a piece such as {"ci is not JSON by
        // itself; the client joins them.
        json event = block_event("content_block_delta", tool.block);
        event["delta"] = {{"partial_json", std::move(*arguments)}, {"type", "input_json_delta"}};
        return send("content_block_delta", event);
    }

    bool start_tool(ToolBlock& tool) {
        // The start event needs both an id and a name, and it cannot wait for a later chunk, so
        // placeholders are filled in here.
        if (tool.id.empty()) tool.id = make_anthropic_message_id();
        if (tool.name.empty()) tool.name = "unknown_tool";
        json event = block_event("content_block_start", next_block_);
        // The input starts as an empty object because the arguments follow as input_json_delta
        // events.
        event["content_block"] = {
            {"id", tool.id}, {"input", json::object()}, {"name", tool.name}, {"type", "tool_use"}};
        if (!send("content_block_start", event)) return false;
        tool.started = true;
        // Block numbers are independent of the backend's call index: after a text block 0, a call
        // with index 3 that is seen first becomes block 1.
        tool.block = next_block_++;
        return true;
    }

    // The end of the answer; stops at the first write that fails.
    void finish() {
        // The error event was the last one; closing events after it would make the answer look
        // complete.
        if (failed_) return;
        // A stream that ended without a usable chunk still becomes a whole, empty message.
        if (!message_started_ && !send_message_start(false)) return;
        // Every answer has at least one block.
        if (!text_started_ && tools_.empty() && !start_text_block()) return;
        // All blocks have to be stopped before message_delta, which closes the message as a whole.
        if (!close_blocks()) return;
        if (send("message_delta", message_delta())) send("message_stop", {{"type", "message_stop"}});
    }

    // Stops the text block first, then the tools in the order of the backend's index, which can
    // differ from their block numbers. The stopped flags keep a block from being stopped twice.
    bool close_blocks() {
        if (text_started_ && !text_stopped_) {
            if (!send("content_block_stop", block_event("content_block_stop", text_block_))) return false;
            text_stopped_ = true;
        }
        for (auto& [index, tool] : tools_) {
            // An entry whose start event was not written has no block number, so there is nothing
            // to stop.
            if (!tool.started || tool.stopped) continue;
            if (!send("content_block_stop", block_event("content_block_stop", tool.block))) return false;
            tool.stopped = true;
        }
        return true;
    }

    // Makes the same two adjustments in the same order as chat_completion_to_anthropic: "stop"
    // with a tool call becomes "tool_use", and a matched sequence is then not reported. It changes
    // stop_reason_, so it belongs at the very end, after the last chunk.
    json message_delta() {
        const bool any_tool =
            std::any_of(tools_.begin(), tools_.end(), [](const auto& entry) { return entry.second.started; });
        if (stop_reason_ == "end_turn" && any_tool) stop_reason_ = "tool_use";
        json stop_sequence = nullptr;
        if (stop_reason_ == "end_turn" && stop_sequence_) {
            stop_reason_ = "stop_sequence";
            stop_sequence = *stop_sequence_;
        }
        json event = {{"type", "message_delta"},
                      {"delta", {{"stop_reason", stop_reason_}, {"stop_sequence", stop_sequence}}},
                      {"usage", {{"input_tokens", input_tokens_}, {"output_tokens", output_tokens_}}}};
        if (!warnings_.empty()) event["warnings"] = warnings_;
        return event;
    }

    httplib::DataSink& client_;
    SseLineSplitter lines_;
    bool message_started_ = false;
    bool text_started_ = false;
    bool text_stopped_ = false;
    // Set by fail() only; a failed write to the client is reported through return values instead.
    bool failed_ = false;
    // Blocks are numbered in the order they open: clients file each event's
    // block by its position in the message's content.
    std::int64_t next_block_ = 0;
    // Valid only once text_started_ is set.
    std::int64_t text_block_ = -1;
    // By OpenAI tool-call index; a map, so a stray large index costs nothing.
    std::map<std::int64_t, ToolBlock> tools_;
    // Stands when no chunk brings a finish_reason.
    std::string stop_reason_ = "end_turn";
    std::optional<std::string> stop_sequence_;
    std::int64_t input_tokens_ = 0;
    std::int64_t output_tokens_ = 0;
    std::string message_id_;
    const std::string& model_;
    const ConversionWarnings& warnings_;
};

}  // namespace

// Everything lives on this stack frame: the relay's handlers hold the converter by reference, so
// they must not be called after run_converted_stream returns.
void stream_anthropic_from_openai(const std::string& body, httplib::DataSink& client, const std::string& model,
                                  const ConversionWarnings& warnings, const StreamProducer& backend_stream,
                                  CallRecord& call) {
    AnthropicStreamConverter converter(client, model, warnings);
    httplib::DataSink relay;
    relay.write = [&converter](const char* data, std::size_t length) { return converter.write(data, length); };
    // Asks the real client, so the backend side can notice a client that has gone although it
    // writes to the relay.
    relay.is_writable = client.is_writable;
    relay.done = [&converter] { converter.done(); };
    run_converted_stream(body, relay, client, kEventStreamProbe, backend_stream, call);
}

StreamProducer make_anthropic_stream_producer(StreamProducer backend_stream, std::string model,
                                              ConversionWarnings warnings) {
    // The producer owns its copies of model and warnings, since it may run after this function has
    // returned; the converter's references point into them while it runs.
    return [backend_stream = std::move(backend_stream), model = std::move(model), warnings = std::move(warnings)](
               const std::string& body, httplib::DataSink& sink, CallRecord& call) {
        stream_anthropic_from_openai(body, sink, model, warnings, backend_stream, call);
    };
}

}  // namespace nimbo
