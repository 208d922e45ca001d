/*
 * Builds the chat request in a fresh JSON object and leaves the body unchanged. The system text
 * comes first; then each message with a content array goes through a MessageConverter of its own,
 * which sorts the blocks into parts, texts, tool calls and tool messages, and append_converted
 * turns these into zero or more chat messages. The remaining helpers each carry over one group of
 * top-level members and leave their key out when there is nothing to carry. They share the
 * caller's warnings list, so a dropped block costs an entry there and the conversion goes on.
 */
#include "server/services/gateway_conversion/anthropic_request.h"

#include <nlohmann/json.hpp>

#include "server/core/route_helpers.h"
#include "server/services/gateway_conversion/anthropic_message_id.h"

namespace nimbo {

using nlohmann::json;

namespace {

// The fallback stands in for a missing key only. A key that is present with null, a number or
// another non-string type throws, and so does calling this on something other than an object.
std::string text_of(const json& object, const char* key, const char* fallback = "") {
    return object.value(key, std::string(fallback));
}

// One line without indentation. Invalid UTF-8 becomes the replacement character, where the default
// error handler of dump would throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The block must already be known to be an object, since text_of throws on other values.
bool is_text_block(const json& block) {
    const auto text = block.find("text");
    return text_of(block, "type") == "text" && text != block.end() && text->is_string();
}

// What one message's content blocks become.
struct ConvertedContent {
    // Texts and images in the order they came; sent as they are only when the message has an
    // image.
    json parts = json::array();
    // The same texts as in parts, kept apart so that a message without images can become one plain
    // string.
    std::vector<std::string> texts;
    bool has_image = false;
    // Go onto the assistant message itself, unlike tool_messages, which become messages of their
    // own.
    json tool_calls = json::array();
    json tool_messages = json::array();
};

// Collects one message's blocks: call add_block for each in order, then take content() once. The
// role decides which tool blocks count: tool_use only from the assistant, tool_result only from
// the user. The warnings list is held by reference and must outlive the converter.
class MessageConverter {
public:
    MessageConverter(std::string role, ConversionWarnings& warnings) : role_(std::move(role)), warnings_(warnings) {}

    void add_block(const json& block) {
        if (!block.is_object()) {
            add_warning(warnings_, "Ignored non-object message content block");
            return;
        }
        const std::string type = text_of(block, "type");
        // The shape is tested along with the type, so a text block without a string "text", or an
        // image without an object "source", falls through to the last warning and is reported as
        // unsupported.
        if (type == "text" && block.contains("text") && block["text"].is_string()) return add_text(block);
        if (type == "image" && block.contains("source") && block["source"].is_object()) return add_image(block);
        if (type == "tool_use") return add_tool_use(block);
        if (type == "tool_result") return add_tool_result(block);
        add_warning(warnings_, "Ignored unsupported message content block type: " + type);
    }

    // Not const, because append_converted moves the collected values out; nothing should be added
    // or read after that.
    ConvertedContent& content() { return out_; }

private:
    // An empty text still counts as a part, so a user message whose only block is "" is sent on
    // with empty content and not dropped.
    void add_text(const json& block) {
        const auto& text = block["text"].get_ref<const std::string&>();
        out_.parts.push_back({{"type", "text"}, {"text", text}});
        out_.texts.push_back(text);
    }

    void add_image(const json& block) {
        const json& source = block["source"];
        const std::string media_type = text_of(source, "media_type");
        const std::string data = text_of(source, "data");
        // Only inline data can be carried over. With media_type "image/png" and data "AAAA" the
        // URL below becomes "data:image/png;base64,AAAA"; a source of another type, or one with
        // either value empty, is dropped with a warning.
        if (text_of(source, "type") != "base64" || media_type.empty() || data.empty()) {
            add_warning(warnings_, "Ignored image block with unsupported source format");
            return;
        }
        out_.parts.push_back(
            {{"type", "image_url"}, {"image_url", {{"url", "data:" + media_type + ";base64," + data}}}});
        out_.has_image = true;
    }

    void add_tool_use(const json& block) {
        if (role_ != "assistant") return add_warning(warnings_, "Ignored tool_use block outside assistant role");
        const std::string name = text_of(block, "name");
        if (name.empty()) return add_warning(warnings_, "Ignored tool_use block missing name");
        std::string id = text_of(block, "id");
        // A call needs an id that a tool message can refer to, so a missing or empty one gets a
        // generated id.
        if (id.empty()) id = make_anthropic_message_id();
        // The chat format carries arguments as JSON text, not as an object: an input of
        // {"city":"Oslo"} is sent as a string holding those characters.
        out_.tool_calls.push_back({{"id", std::move(id)},
                                   {"type", "function"},
                                   {"function", {{"name", name}, {"arguments", compact(tool_input(block))}}}});
    }

    // Gives an object in every case, as the arguments of a call are named values. No input gives
    // {}, while an input of 5 gives {"_value":5} and a warning; null is present, so it is wrapped
    // too.
    json tool_input(const json& block) {
        const auto input = block.find("input");
        if (input == block.end()) return json::object();
        if (input->is_object()) return *input;
        add_warning(warnings_, "tool_use.input was not an object; wrapped as _value");
        return json{{"_value", *input}};
    }

    void add_tool_result(const json& block) {
        if (role_ != "user") return add_warning(warnings_, "Ignored tool_result block outside user role");
        const std::string tool_use_id = text_of(block, "tool_use_id");
        if (tool_use_id.empty()) return add_warning(warnings_, "Ignored tool_result block missing tool_use_id");
        const auto content = block.find("content");
        // Missing content still produces a tool message, with empty text, so that the call it
        // answers does not stay without a result.
        std::string text = content == block.end() ? std::string() : tool_result_content_to_string(*content, warnings_);
        out_.tool_messages.push_back({{"role", "tool"}, {"tool_call_id", tool_use_id}, {"content", std::move(text)}});
    }

    std::string role_;
    ConversionWarnings& warnings_;
    ConvertedContent out_;
};

// A missing role counts as "user". "system" passes unchanged so that convert_message can drop it
// with its own warning; something like "tool" becomes "user".
std::string message_role(const json& item, ConversionWarnings& warnings) {
    std::string role = text_of(item, "role", "user");
    if (role == "user" || role == "assistant" || role == "system") return role;
    add_warning(warnings, "Unsupported role '" + role + "' mapped to 'user'");
    return "user";
}

// Picks the simplest form that loses nothing: texts "a" and "b" become the string "a\nb", but with
// an image the array is needed to keep the order of texts and images. It may move parts away, so
// the caller has to test parts before calling.
json message_content(ConvertedContent& content) {
    if (content.parts.empty()) return "";
    if (content.has_image) return std::move(content.parts);
    return join_strings(content.texts, "\n");
}

// Tool results answer the assistant's tool calls, so chat templates want the
// tool messages right after that assistant message, before the user's text.
void append_converted(json& messages, const std::string& role, ConvertedContent& content) {
    for (auto& tool_message : content.tool_messages) messages.push_back(std::move(tool_message));
    // A user message that held only tool results ends here, since its tool messages say it all. An
    // assistant message goes on even when empty, which keeps its turn in the conversation. A user
    // message with a tool result and the text "ok" gives two messages: the tool message, then
    // "ok".
    if (role != "assistant" && content.parts.empty() && content.tool_calls.empty()) return;
    json message = {{"role", role}, {"content", message_content(content)}};
    // Set only when there are calls, so the key never appears with an empty array.
    if (!content.tool_calls.empty()) message["tool_calls"] = std::move(content.tool_calls);
    messages.push_back(std::move(message));
}

// Appends zero, one or several chat messages for one item. Tool results are the reason for
// several; a dropped item or a user message without usable blocks is the reason for zero.
void convert_message(const json& item, json& messages, ConversionWarnings& warnings) {
    if (!item.is_object()) return add_warning(warnings, "Ignored non-object item in 'messages'");
    const std::string role = message_role(item, warnings);
    if (role == "system") {
        return add_warning(warnings, "Ignored 'system' role in messages; use top-level system field");
    }
    const auto content = item.find("content");
    // Plain string content needs no block handling and is copied through, even when empty.
    if (content != item.end() && content->is_string()) {
        messages.push_back({{"role", role}, {"content", *content}});
        return;
    }
    // Missing content is not warned about. The converter then stays empty, so a user message
    // vanishes and an assistant message is sent with "".
    MessageConverter converter(role, warnings);
    if (content != item.end() && content->is_array()) {
        for (const auto& block : *content) converter.add_block(block);
    } else if (content != item.end()) {
        add_warning(warnings, "Ignored message content with unsupported type");
    }
    append_converted(messages, role, converter.content());
}

// The system text has to be pushed before the loop so that it is the first message. If "messages"
// is missing or not an array, the result holds the system message at most, without a warning.
json convert_messages(const json& body, ConversionWarnings& warnings) {
    json messages = json::array();
    if (const auto system = body.find("system"); system != body.end()) {
        std::string text = text_blocks_to_string(*system, "system", warnings);
        if (!text.empty()) messages.push_back({{"role", "system"}, {"content", std::move(text)}});
    }
    if (const auto items = body.find("messages"); items != body.end() && items->is_array()) {
        for (const auto& item : *items) convert_message(item, messages, warnings);
    }
    return messages;
}

// Values are copied as they are, without a check of type or range: "max_tokens": 256 becomes
// "max_completion_tokens": 256. Keys the body lacks stay unset in the chat request.
void copy_sampling(const json& body, json& chat) {
    static constexpr std::pair<const char*, const char*> kRenames[] = {{"max_tokens", "max_completion_tokens"},
                                                                       {"temperature", "temperature"},
                                                                       {"top_p", "top_p"},
                                                                       {"top_k", "top_k"},
                                                                       {"stop_sequences", "stop"}};
    for (const auto& [from, to] : kRenames) {
        if (const auto it = body.find(from); it != body.end()) chat[to] = *it;
    }
}

void convert_tools(const json& body, json& chat, ConversionWarnings& warnings) {
    const auto tools = body.find("tools");
    if (tools == body.end() || !tools->is_array()) return;
    json converted = json::array();
    for (const auto& tool : *tools) {
        // The name must be a string, because a function cannot be called without one. One bad
        // entry is skipped and the tools after it are still converted.
        if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) {
            add_warning(warnings, "Ignored invalid tool definition in 'tools'");
            continue;
        }
        // A missing schema, or one that is not an object, becomes {}, so "parameters" is present
        // in every converted tool.
        const auto schema = tool.find("input_schema");
        converted.push_back(
            {{"type", "function"},
             {"function",
              {{"name", tool["name"]},
               {"description", text_of(tool, "description")},
               {"parameters", schema != tool.end() && schema->is_object() ? *schema : json::object()}}}});
    }
    // When no entry survives, the key is left out and no empty list is sent.
    if (!converted.empty()) chat["tools"] = std::move(converted);
}

// A choice without a "type" counts as "auto". Only the word changes for "any", which the chat
// format calls "required"; a "tool" choice becomes an object that names the function. Unsupported
// types leave "tool_choice" unset.
void convert_tool_choice(const json& body, json& chat, ConversionWarnings& warnings) {
    const auto choice = body.find("tool_choice");
    if (choice == body.end() || !choice->is_object()) return;
    const std::string type = text_of(*choice, "type", "auto");
    if (type == "auto") {
        chat["tool_choice"] = "auto";
    } else if (type == "any") {
        chat["tool_choice"] = "required";
    } else if (type == "none") {
        chat["tool_choice"] = "none";
    } else if (type == "tool") {
        const std::string name = text_of(*choice, "name");
        if (name.empty()) return add_warning(warnings, "Ignored tool_choice.type=tool without name");
        chat["tool_choice"] = {{"type", "function"}, {"function", {{"name", name}}}};
    } else {
        add_warning(warnings, "Ignored unsupported tool_choice.type: " + type);
    }
}

// Reads output_config.format and ignores it silently when either level is missing or not an
// object.
void convert_output_format(const json& body, json& chat, ConversionWarnings& warnings) {
    const auto config = body.find("output_config");
    if (config == body.end() || !config->is_object()) return;
    const auto format = config->find("format");
    if (format == config->end() || !format->is_object()) return;
    const std::string type = text_of(*format, "type");
    const auto schema = format->find("schema");
    // A "json_schema" format without an object schema fails this test and ends in the last branch,
    // where the warning names its type. The chat format wants a name around the schema, and the
    // fixed "response" fills that place.
    if (type == "json_schema" && schema != format->end() && schema->is_object()) {
        chat["response_format"] = {{"type", "json_schema"},
                                   {"json_schema", {{"name", "response"}, {"schema", *schema}}}};
    } else if (type == "json_object") {
        chat["response_format"] = {{"type", "json_object"}};
    } else {
        add_warning(warnings, "Ignored unsupported output_config.format type: " + type);
    }
}

// Only "type" is read. Without a "thinking" object the key stays unset, which is different from
// false: the request then leaves the matter undecided.
void convert_thinking(const json& body, json& chat, ConversionWarnings& warnings) {
    const auto thinking = body.find("thinking");
    if (thinking == body.end() || !thinking->is_object()) return;
    const std::string type = text_of(*thinking, "type");
    if (type == "enabled") {
        chat["enable_thinking"] = true;
    } else if (type == "disabled") {
        chat["enable_thinking"] = false;
    } else {
        add_warning(warnings, "Ignored unsupported thinking.type: " + type);
    }
}

// Presence is enough for the warning; the value is not looked at, so null counts too.
void warn_ignored_fields(const json& body, ConversionWarnings& warnings) {
    if (body.contains("metadata")) add_warning(warnings, "Ignored 'metadata' field");
    if (body.contains("context_management")) add_warning(warnings, "Ignored 'context_management' field");
}

// The texts of an array's text blocks; other elements are warned about with
// the two texts the caller words.
std::string join_text_blocks(const json& blocks, const std::string& unsupported_prefix, const std::string& non_object,
                             ConversionWarnings& warnings) {
    // Order is kept and skipped elements leave no empty line: the texts "a" and "b" with an image
    // between them give "a\nb" and one warning.
    std::vector<std::string> texts;
    for (const auto& block : blocks) {
        if (!block.is_object()) {
            add_warning(warnings, non_object);
        } else if (is_text_block(block)) {
            texts.push_back(block["text"].get<std::string>());
        } else {
            add_warning(warnings, unsupported_prefix + text_of(block, "type"));
        }
    }
    return join_strings(texts, "\n");
}

}  // namespace

// The helpers write to different keys, so their order decides only the order of the warnings. They
// read the const body, never each other's results.
json anthropic_to_chat_request(const ServerContext* ctx, const json& body, ConversionWarnings& warnings) {
    json chat = json::object();
    chat["model"] = resolve_model_name(ctx, text_of(body, "model"), true);
    chat["messages"] = convert_messages(body, warnings);
    copy_sampling(body, chat);
    convert_tools(body, chat, warnings);
    convert_tool_choice(body, chat, warnings);
    convert_output_format(body, chat, warnings);
    convert_thinking(body, chat, warnings);
    warn_ignored_fields(body, warnings);
    chat["stream"] = body.value("stream", false);
    return chat;
}

// Null is neither string nor array, so a "system" of null gives a warning and an empty text, and
// convert_messages then adds no system message.
std::string text_blocks_to_string(const json& value, const std::string& field, ConversionWarnings& warnings) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        return join_text_blocks(value, "Ignored unsupported '" + field + "' block type: ",
                                "Ignored non-object block in '" + field + "'", warnings);
    }
    add_warning(warnings, "Ignored non-string/non-array '" + field + "' field");
    return {};
}

std::string tool_result_content_to_string(const json& value, ConversionWarnings& warnings) {
    if (value.is_string()) return value.get<std::string>();
    // An object is not looked into, even if it has the form of a text block:
    // {"type":"text","text":"hi"} is passed on as JSON text, not as "hi". Only inside an array is
    // a text block unwrapped.
    if (value.is_object()) return compact(value);
    if (value.is_array()) {
        return join_text_blocks(value, "Ignored unsupported block type in tool_result.content: ",
                                "Ignored non-object block in tool_result.content", warnings);
    }
    add_warning(warnings, "Ignored unsupported type for tool_result.content");
    return {};
}

}  // namespace nimbo
