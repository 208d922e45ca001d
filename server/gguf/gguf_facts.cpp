/*
 * Looks for fixed substrings in lower-cased header strings to guess what a model can do. A hint
 * needs both a fitting key and a telling value, so scan_gguf_capabilities asks the two key tests
 * first. The reader uses the same key tests to decide which strings are worth loading at all.
 */
#include "server/gguf/gguf_facts.h"

#include <string_view>

#include "server/utils/text/text.h"

namespace nimbo::backends::llamacpp {

namespace {

// The needles must be lower case themselves, since only the text has been lowered.
bool contains_any(const std::string& lowered, std::initializer_list<std::string_view> needles) {
    for (const auto needle : needles)
        if (lowered.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

bool is_vision_marker_key(const std::string& key) {
    const std::string k = utils::to_lower(key);
    return k == "general.architecture" || k == "general.basename" || k == "general.name" || k == "general.finetune" ||
           k.find("clip.vision") != std::string::npos || k.find("mmproj") != std::string::npos;
}

bool is_chat_template_key(const std::string& key) {
    const std::string k = utils::to_lower(key);
    return k == "tokenizer.chat_template" || k.find(".chat_template") != std::string::npos;
}

CapabilityHints scan_gguf_capabilities(const std::string& key, const std::string& value) {
    const std::string v = utils::to_lower(value);
    // A "tokenizer.chat_template" that mentions "image" gives no vision hint, because its key is
    // no vision marker. The space in " tools" lets "{% if tools %}" match.
    return {.vision = is_vision_marker_key(key) &&
                      contains_any(v, {"vision", "image", "mmproj", "multimodal", "multi-modal", "qwen2vl",
                                       "qwen2_5_vl", "qwen3vl", "mllama", "llava", "pixtral", "paligemma"}),
            .tool_calling = is_chat_template_key(key) &&
                            contains_any(v, {"tool_call", "tool-call", "function_call", "function-call", "<tool",
                                             "</tool", " tools", "\"tools\"", "'tools'"})};
}

bool contains_ignore_case(const std::string& text, const std::string& needle) {
    if (needle.empty()) return true;
    if (needle.size() > text.size()) return false;
    return utils::to_lower(text).find(utils::to_lower(needle)) != std::string::npos;
}

bool ends_with_ignore_case(const std::string& text, const std::string& suffix) {
    // Keeps the subtraction below from wrapping when the suffix is the longer one.
    if (text.size() < suffix.size()) return false;
    return utils::to_lower(text.substr(text.size() - suffix.size())) == utils::to_lower(suffix);
}

}  // namespace nimbo::backends::llamacpp
