#pragma once
// Capability hints found in a GGUF header's string values (vision input, tool
// calling in the chat template), and the two ASCII case-insensitive text tests
// that the reader and the model catalog share.

#include <string>

namespace nimbo::backends::llamacpp {

// The capabilities one string value of a header hints at.
struct CapabilityHints {
    bool vision = false;
    bool tool_calling = false;
};

CapabilityHints scan_gguf_capabilities(const std::string& key, const std::string& value);
// Keys whose values may name a vision model: the general name keys, "clip.vision" and "mmproj" keys.
bool is_vision_marker_key(const std::string& key);
// "tokenizer.chat_template" and any key containing ".chat_template".
bool is_chat_template_key(const std::string& key);

// ASCII letters compared without case. An empty needle or suffix matches every text.
bool contains_ignore_case(const std::string& text, const std::string& needle);
bool ends_with_ignore_case(const std::string& text, const std::string& suffix);

}  // namespace nimbo::backends::llamacpp
