/*
 * Fills the count and duration members of Ollama answers and builds the schema properties that
 * document them, with the key arrays of the header as the shared list of names.
 */
#include "server/routes/ollama/ollama_counts.h"

#include <string>

#include <nlohmann/json.hpp>

namespace nimbo {

using nlohmann::json;

namespace {

constexpr const char* kAlwaysZero = "Always `0`.";

json integer_property(const char* description) { return {{"type", "integer"}, {"description", description}}; }

}  // namespace

void zero_ollama_durations(json& answer) {
    // Spelled out because kOllamaCountKeys also holds the two token counts, which this must leave
    // alone.
    for (const char* key : {"total_duration", "load_duration", "prompt_eval_duration", "eval_duration"})
        answer[key] = 0;
}

void set_ollama_token_counts(json& answer, std::int64_t prompt_tokens, std::int64_t generated_tokens) {
    answer["prompt_eval_count"] = prompt_tokens;
    answer["eval_count"] = generated_tokens;
}

void zero_ollama_embed_counts(json& answer) {
    for (const char* key : kOllamaEmbedCountKeys) answer[key] = 0;
}

json ollama_count_properties() {
    json properties = json::object();
    for (const char* key : kOllamaCountKeys) properties[key] = integer_property(kAlwaysZero);
    // Overwrites the text the loop has just set, so these two lines must follow it.
    properties["prompt_eval_count"]["description"] = "Prompt tokens.";
    properties["eval_count"]["description"] = "Generated tokens.";
    return properties;
}

json ollama_embed_count_properties() {
    json properties = json::object();
    for (const char* key : kOllamaEmbedCountKeys) properties[key] = integer_property(kAlwaysZero);
    return properties;
}

}  // namespace nimbo
