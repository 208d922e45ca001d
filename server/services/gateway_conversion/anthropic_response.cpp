/*
 * Rebuilds a finished chat answer as one message: text and tool calls are taken from the first
 * choice, and the text block is put before the tool blocks. The stop reason starts from
 * finish_reason and is then adjusted twice, first by the tool blocks found, then by a matched stop
 * sequence. Tool arguments that do not fit are wrapped or replaced with a warning, so one bad call
 * does not cost the answer. The streamed conversion uses the same functions for stop reasons and
 * error statuses, so a change to them affects both forms.
 */
#include "server/services/gateway_conversion/anthropic_response.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "server/core/backend_replies.h"
#include "server/services/gateway_conversion/anthropic_message_id.h"
#include "server/utils/json/json_count.h"
#include "server/utils/json/json_nesting.h"

namespace nimbo {

using nlohmann::json;

namespace {

// Missing and empty ids are treated alike; an id that is present but not a string throws.
std::string id_or_new(const json& object) {
    std::string id = object.value("id", std::string());
    return id.empty() ? make_anthropic_message_id() : id;
}

// Null content, as answers that only call tools may have, gives an empty text like missing content
// does. Parts of other types are skipped without a warning.
std::string message_text(const json& message) {
    const auto content = message.find("content");
    if (content == message.end()) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::vector<std::string> texts;
    for (const auto& part : *content) {
        if (!part.is_object() || part.value("type", std::string()) != "text") continue;
        const auto text = part.find("text");
        if (text != part.end() && text->is_string()) texts.push_back(text->get<std::string>());
    }
    return join_strings(texts, "\n");
}

// Keeps the order of the calls. Entries that are not objects are skipped silently, those without a
// function name with a warning, so the result can be empty although "tool_calls" was not.
json tool_use_blocks(const json& message, ConversionWarnings& warnings) {
    json blocks = json::array();
    const auto calls = message.find("tool_calls");
    if (calls == message.end() || !calls->is_array()) return blocks;
    for (const auto& call : *calls) {
        if (!call.is_object()) continue;
        std::string id = id_or_new(call);
        const auto function = call.find("function");
        const std::string name =
            function != call.end() && function->is_object() ? function->value("name", std::string()) : std::string();
        if (name.empty()) {
            add_warning(warnings, "Encountered tool_call without function name");
            continue;
        }
        blocks.push_back({{"type", "tool_use"},
                          {"id", std::move(id)},
                          {"name", name},
                          {"input", parse_tool_arguments(call, warnings)}});
    }
    return blocks;
}

// Only the names differ: prompt_tokens 12 and completion_tokens 5 become input_tokens 12 and
// output_tokens 5. Without a usage object both are 0, as the message carries usage in any case.
json anthropic_usage(const json& answer) {
    std::int64_t input = 0;
    std::int64_t output = 0;
    if (const auto usage = answer.find("usage"); usage != answer.end() && usage->is_object()) {
        input = utils::json_count_member(*usage, "prompt_tokens", 0);
        output = utils::json_count_member(*usage, "completion_tokens", 0);
    }
    return {{"input_tokens", input}, {"output_tokens", output}};
}

json parse_argument_text(const std::string& text, ConversionWarnings& warnings) {
    // Empty text means a call without arguments, not a parse failure, so it raises no warning.
    if (text.empty()) return json::object();
    // Arguments nested past the bound do not parse: the answer copies them recursively.
    json parsed = utils::parse_within_nesting<json>(text);
    // Must come before the type test, since a discarded value is not an object either. The text
    // {bad gives {"_raw":"{bad"}, while [1,2] parses and gives {"_value":[1,2]}.
    if (parsed.is_discarded()) {
        add_warning(warnings, "Failed to parse tool arguments as JSON; wrapped as _raw");
        return json{{"_raw", text}};
    }
    if (parsed.is_object()) return parsed;
    add_warning(warnings, "Tool arguments were not an object; wrapped as _value");
    return json{{"_value", std::move(parsed)}};
}

}  // namespace

// The defaults set first describe an answer without choices, so each part that is missing below
// simply leaves its default in place.
json chat_completion_to_anthropic(const json& answer, const std::string& model, ConversionWarnings warnings) {
    std::string text;
    json tool_blocks = json::array();
    std::string stop_reason = "end_turn";
    std::string id = id_or_new(answer);

    if (const auto choices = answer.find("choices");
        choices != answer.end() && choices->is_array() && !choices->empty()) {
        const json& choice = choices->front();
        stop_reason = anthropic_stop_reason(choice);
        if (const auto message = choice.find("message"); message != choice.end() && message->is_object()) {
            text = message_text(*message);
            tool_blocks = tool_use_blocks(*message, warnings);
        }
    }

    json content = json::array();
    // The text block is left out only when tool blocks take its place, so content is never empty.
    if (!text.empty() || tool_blocks.empty()) content.push_back({{"type", "text"}, {"text", std::move(text)}});
    // Moves the elements out but leaves the array at its size, so the empty() test that follows
    // still tells whether there were tool calls.
    for (auto& block : tool_blocks) content.push_back(std::move(block));
    // A finish_reason of "stop" can come with tool calls, and the client must learn that it has to
    // run them. "max_tokens" is left alone, because a cut-off answer may hold incomplete calls.
    if (stop_reason == "end_turn" && !tool_blocks.empty()) stop_reason = "tool_use";
    json stop_sequence = nullptr;
    // Has to follow the tool adjustment: an answer with tool blocks is no longer "end_turn" here
    // and keeps "tool_use". Otherwise a matched "END" gives stop_reason "stop_sequence" and
    // stop_sequence "END".
    if (const auto matched = matched_stop_sequence(answer); matched && stop_reason == "end_turn") {
        stop_reason = "stop_sequence";
        stop_sequence = *matched;
    }

    json message = {{"id", std::move(id)},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", model},
                    {"content", std::move(content)},
                    {"stop_reason", std::move(stop_reason)},
                    {"stop_sequence", std::move(stop_sequence)},
                    {"usage", anthropic_usage(answer)}};
    if (!warnings.empty()) message["warnings"] = std::move(warnings);
    return message;
}

// Arguments may come as JSON text or already as an object, which is used as it is. A missing
// function or missing arguments give {} silently; a value of another type, null included, gives {}
// with a warning.
json parse_tool_arguments(const json& tool_call, ConversionWarnings& warnings) {
    if (!tool_call.is_object()) return json::object();
    const auto function = tool_call.find("function");
    if (function == tool_call.end() || !function->is_object()) return json::object();
    const auto arguments = function->find("arguments");
    if (arguments == function->end()) return json::object();
    if (arguments->is_object()) return *arguments;
    if (arguments->is_string()) return parse_argument_text(arguments->get_ref<const std::string&>(), warnings);
    add_warning(warnings, "Tool arguments had unsupported type; using empty object");
    return json::object();
}

// finish_reason must be missing or a string: null throws the JSON library's type error. The
// streamed conversion tests for null before it calls this.
std::string anthropic_stop_reason(const json& choice) {
    const std::string reason = choice.value("finish_reason", std::string("stop"));
    if (reason == "length") return "max_tokens";
    if (reason == "tool_calls") return "tool_use";
    return "end_turn";
}

// Both members count: a stop_type other than "word" gives nothing even if stopping_word is filled,
// and "word" with an empty stopping_word gives nothing either.
std::optional<std::string> matched_stop_sequence(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto verbose = answer.find("__verbose");
    if (verbose == answer.end() || !verbose->is_object() || verbose->value("stop_type", std::string()) != "word")
        return std::nullopt;
    const std::string word = verbose->value("stopping_word", std::string());
    if (word.empty()) return std::nullopt;
    return word;
}

// The first source that decides wins, so {"type":"model_not_loaded","code":503} gives 503, not
// 404. The type is consulted only when neither the error nor its details hold a usable status.
int anthropic_status_for_backend_error(const json& error) {
    if (!error.is_object()) return 500;
    if (const int status = error_status_field(error); status != 0) return status;
    if (const auto details = error.find("details"); details != error.end() && details->is_object()) {
        if (const int status = error_status_field(*details); status != 0) return status;
    }
    // A type of another JSON type decides nothing: the error must still be
    // answered as one, in a stream too.
    const auto type_it = error.find("type");
    const std::string type = type_it != error.end() && type_it->is_string() ? type_it->get<std::string>() : "";
    if (type == "invalid_request" || type == "invalid_request_error" || type == "unsupported_operation") return 400;
    if (type == "model_not_loaded") return 404;
    return 500;
}

int error_status_field(const json& object) {
    for (const char* key : {"status_code", "code"}) {
        const auto it = object.find(key);
        if (it == object.end()) continue;
        // An unusable value does not end the search: {"status_code":200,"code":429} gives 429.
        if (const int status = http_error_status(*it); status != 0) return status;
    }
    return 0;
}

}  // namespace nimbo
