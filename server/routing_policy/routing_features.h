#pragma once
// The facts of one OpenAI-style text request that a routing policy reads:
// its conditions, classifiers and judges see nothing else of the request.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/recipes/model_info.h"

namespace nimbo {

struct RoutingFeatures {
    std::string text{};   // the latest user turn's text
    std::string model{};  // the routing collection; empty in the validate route
    bool has_tools = false;
    bool has_images = false;
    std::size_t chars = 0;        // bytes of text
    std::size_t total_chars = 0;  // bytes of all message or input text
    std::optional<int64_t> max_tokens{};
    std::map<std::string, std::string> metadata{};  // the string members of "metadata"

    // From a chat completions ("messages"), completions ("prompt") or
    // responses ("input") body. A present "role" or "type" that is no string
    // throws the JSON library's type error.
    static RoutingFeatures from_request(const nlohmann::json& body, const ModelInfo& collection);
};

// A string content is its text; an array joins its text parts ("text" or
// "input_text") with "\n"; anything else is "".
std::string content_text(const nlohmann::json& content);
// True for an array holding an "image_url" or "input_image" part.
bool content_has_image(const nlohmann::json& content);

}  // namespace nimbo
