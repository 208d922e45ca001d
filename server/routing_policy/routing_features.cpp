/*
 * Reduces a request body to the few facts that routing reads. from_request picks one source by
 * precedence, an array of "messages", then "prompt", then "input", and the matching reader fills
 * in the text and the total size. The chat and input readers also set the image flag, and both go
 * through content_text and content_has_image, so content parts count the same way in either
 * format. Sizes are std::string byte counts, so a non-ASCII character in UTF-8 counts more than
 * once.
 */
#include "server/routing_policy/routing_features.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace nimbo {

namespace {

using nlohmann::json;

// A missing "role" or "type" reads as ""; one of another type throws.
std::string string_member(const json& object, const char* key) { return object.value(key, std::string()); }

bool is_text_part(const json& part) {
    if (!part.is_object()) return false;
    const std::string type = string_member(part, "type");
    // contains has to come before the subscript, because operator[] on a const json requires the
    // key to exist.
    return (type == "text" || type == "input_text") && part.contains("text") && part["text"].is_string();
}

bool is_image_part(const json& part) {
    if (!part.is_object()) return false;
    const std::string type = string_member(part, "type");
    return type == "image_url" || type == "input_image";
}

// The separator depends on the text so far, not on the piece: "a", "", "b" give "a\n\nb", while a
// leading empty piece leaves no trace.
void append_line(std::string& text, const std::string& piece) {
    if (!text.empty()) text += '\n';
    text += piece;
}

bool is_user_turn(const json& item) {
    return item.is_object() && string_member(item, "role") == "user" && item.contains("content");
}

// The first key with a positive integer wins. Zero, negative values and floats, even 100.0, pass
// on to the next key: "max_tokens" 0 with "max_completion_tokens" 256 gives 256.
std::optional<int64_t> output_token_limit(const json& body) {
    for (const char* key : {"max_tokens", "max_completion_tokens", "max_output_tokens"}) {
        const auto it = body.find(key);
        if (it == body.end() || !it->is_number_integer()) continue;
        if (it->is_number_unsigned()) {
            const uint64_t limit = it->get<uint64_t>();
            constexpr uint64_t kLargest = std::numeric_limits<int64_t>::max();
            // Clamping before the cast turns 2^63 or more into the largest int64_t instead of a
            // negative number.
            if (limit > 0) return static_cast<int64_t>(std::min(limit, kLargest));
        } else if (it->get<int64_t>() > 0) {
            return it->get<int64_t>();
        }
    }
    return std::nullopt;
}

// Every role counts towards the total and the image flag, but only a user turn supplies the text:
// a system message "Be brief" and a user message "Hi" give total_chars 10 and the text "Hi".
void read_chat(const json& messages, RoutingFeatures& features) {
    for (const json& message : messages) {
        if (!message.is_object() || !message.contains("content")) continue;
        const json& content = message["content"];
        features.has_images = features.has_images || content_has_image(content);
        features.total_chars += content_text(content).size();
    }
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!is_user_turn(*it)) continue;
        // The search ends at the latest user turn that has content, even if that holds only images
        // and the text stays empty.
        features.text = content_text((*it)["content"]);
        return;
    }
}

void read_prompt(const json& prompt, RoutingFeatures& features) {
    if (prompt.is_string()) {
        features.text = prompt.get<std::string>();
    } else if (prompt.is_array()) {
        for (const json& element : prompt)
            if (element.is_string()) append_line(features.text, element.get<std::string>());
    }
    // The total includes the separators here: ["ab", "cd"] becomes "ab\ncd", which is 5 bytes.
    features.total_chars = features.text.size();
}

// An input item's content: its "content", else the item itself as one part.
json item_content(const json& item) { return item.contains("content") ? item["content"] : json::array({item}); }

// The total sums the items without separators, so ["ab", "cd"] gives total_chars 4 although the
// joined text has 5 bytes.
void read_input_items(const json& items, RoutingFeatures& features) {
    for (const json& item : items) {
        if (item.is_string()) {
            features.total_chars += item.get_ref<const std::string&>().size();
        } else if (item.is_object()) {
            const json content = item_content(item);
            features.has_images = features.has_images || content_has_image(content);
            features.total_chars += content_text(content).size();
        }
    }
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (!is_user_turn(*it)) continue;
        features.text = content_text((*it)["content"]);
        return;
    }
    // Reached only without a user turn. Items with another role count in the total but stay out of
    // the text.
    for (const json& item : items) {
        if (item.is_string()) {
            append_line(features.text, item.get<std::string>());
        } else if (item.is_object() && !item.contains("role")) {
            // An object without text, such as a lone image part, is skipped so that it adds no
            // blank line.
            if (const std::string text = content_text(item_content(item)); !text.empty())
                append_line(features.text, text);
        }
    }
}

void read_input(const json& input, RoutingFeatures& features) {
    if (input.is_string()) {
        features.text = input.get<std::string>();
        features.total_chars = features.text.size();
    } else if (input.is_array()) {
        read_input_items(input, features);
    }
}

}  // namespace

std::string content_text(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (!content.is_array()) return text;
    for (const json& part : content)
        if (is_text_part(part)) append_line(text, part["text"].get<std::string>());
    return text;
}

bool content_has_image(const json& content) {
    if (!content.is_array()) return false;
    for (const json& part : content)
        if (is_image_part(part)) return true;
    return false;
}

RoutingFeatures RoutingFeatures::from_request(const json& body, const ModelInfo& collection) {
    RoutingFeatures features;
    features.model = collection.name;
    if (!body.is_object()) return features;
    if (const auto tools = body.find("tools"); tools != body.end() && tools->is_array() && !tools->empty())
        features.has_tools = true;
    features.max_tokens = output_token_limit(body);
    // "prompt" is chosen by presence alone, whatever its type, so "input" is read only when that
    // key is absent and "messages" is no array.
    if (const auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
        read_chat(*messages, features);
    } else if (const auto prompt = body.find("prompt"); prompt != body.end()) {
        read_prompt(*prompt, features);
    } else if (const auto input = body.find("input"); input != body.end()) {
        read_input(*input, features);
    }
    features.chars = features.text.size();
    if (const auto metadata = body.find("metadata"); metadata != body.end() && metadata->is_object())
        for (const auto& [key, value] : metadata->items())
            if (value.is_string()) features.metadata[key] = value.get<std::string>();
    return features;
}

}  // namespace nimbo
