/*
 * Turns the bytes of a chat stream into one answer object. The sink's write callback feeds each
 * piece to the line splitter, and each line goes through read_line to read_chunk, which gathers
 * text and finish reason in the members. The first error ends the gathering and takes the answer's
 * place. answer() only reads those members, so it is complete once the whole stream has been
 * written.
 */
#include "server/services/mcp/mcp_chat_stream.h"

#include <httplib.h>

namespace nimbo {

using json = nlohmann::json;

namespace {

// The member when the object has it as a string.
const std::string* string_member(const json& object, const char* key) {
    const auto it = object.find(key);
    // The pointer leads into the object itself, so it holds only while that object lives
    // unchanged.
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

ChatStreamAnswer::ChatStreamAnswer() : sink_(std::make_unique<httplib::DataSink>()) {
    // The callback keeps `this`, so the object must stay at its address while the sink is in use;
    // the deleted copies ensure that.
    sink_->write = [this](const char* data, std::size_t length) {
        lines_.feed(std::string_view(data, length), [this](std::string_view line) {
            read_line(line);
            return true;
        });
        return true;
    };
    sink_->is_writable = [] { return true; };
    sink_->done = [] {};
}

ChatStreamAnswer::~ChatStreamAnswer() = default;

void ChatStreamAnswer::read_line(std::string_view line) {
    // What follows an error is no part of an answer.
    if (!error_.is_null()) return;
    const auto payload = sse_data_payload(line);
    if (!payload) return;
    // Parsed without exceptions: a payload such as [DONE] gives a discarded value, which
    // is_object() turns down.
    const json chunk = json::parse(payload->begin(), payload->end(), nullptr, false);
    if (chunk.is_object()) read_chunk(chunk);
}

void ChatStreamAnswer::read_chunk(const json& chunk) {
    if (const auto error = chunk.find("error"); error != chunk.end() && !error->is_null()) {
        error_ = *error;
        return;
    }
    const auto choices = chunk.find("choices");
    // front() on an empty array is undefined, so a chunk with "choices": [] has to leave here.
    if (choices == chunk.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) return;
    const json& choice = choices->front();
    if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
        if (const std::string* text = string_member(*delta, "content")) content_ += *text;
        if (const std::string* text = string_member(*delta, "reasoning_content")) reasoning_ += *text;
    }
    if (const std::string* reason = string_member(choice, "finish_reason"); reason && !reason->empty())
        finish_reason_ = *reason;
}

json ChatStreamAnswer::answer() const {
    if (!error_.is_null()) return {{"error", error_}};
    json message = {{"content", content_}};
    if (!reasoning_.empty()) message["reasoning_content"] = reasoning_;
    json choice = {{"message", std::move(message)}};
    if (!finish_reason_.empty()) choice["finish_reason"] = finish_reason_;
    return {{"choices", json::array({std::move(choice)})}};
}

}  // namespace nimbo
