#pragma once
// The token counts and durations that end the Ollama answers of chat,
// generate and embed: written by the functions here and documented by the
// schema properties here, so that an answer and its documentation name the
// same members with the same types.

#include <array>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// The six members of a chat or generate answer that reports its counts.
inline constexpr std::array<const char*, 6> kOllamaCountKeys = {
    "total_duration", "load_duration", "prompt_eval_count", "prompt_eval_duration", "eval_count", "eval_duration"};
// The three an embed answer carries, each always 0.
inline constexpr std::array<const char*, 3> kOllamaEmbedCountKeys = {"total_duration", "load_duration",
                                                                     "prompt_eval_count"};

// Sets the four durations to 0: Nimbari times neither the whole call nor the
// load, and nor does a backend that reports no timings.
void zero_ollama_durations(nlohmann::json& answer);

// Sets prompt_eval_count and eval_count.
void set_ollama_token_counts(nlohmann::json& answer, std::int64_t prompt_tokens, std::int64_t generated_tokens);

// Sets the embed answer's three members to 0.
void zero_ollama_embed_counts(nlohmann::json& answer);

// The schema properties of the six members, integers all: the counts are
// "Prompt tokens." and "Generated tokens.", each duration "Always `0`.".
nlohmann::json ollama_count_properties();

// The schema properties of the embed answer's three members, each "Always `0`.".
nlohmann::json ollama_embed_count_properties();

}  // namespace nimbo
