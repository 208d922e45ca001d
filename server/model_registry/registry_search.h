#pragma once
// Search of a hub's public model listing by a text query, optionally for GGUF
// repositories or Quillon bundles: one or two requests, the two hubs' answer
// shapes read into one hit record, non-text models dropped, duplicates
// removed, ranked by name match, GGUF and popularity, cut to the limit.
// Nothing is cached, retried or logged.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/model_registry/model_registry.h"

namespace nimbo::models {

// token: "huggingface", anything else searches ModelScope. The limit is
// clamped to 1..50. Throws std::invalid_argument "Search query must not be
// empty" and "Quillon bundles are searched on Hugging Face only",
// RegistrySearchError for a counting request answered with another status
// than 200, the envelope check's errors, and the HTTP client's and JSON
// reader's errors unchanged.
RegistrySearchPage search_repositories(const std::string& token, const std::string& query, uint64_t limit,
                                       RegistrySearchFormat format);

// One parsed answer as a page of at most cap hits (cap clamped to 1..50).
// ModelScope answers pass the envelope check with the subject "model search";
// throws "<display name> search response is missing a model list" when no
// list is found.
RegistrySearchPage read_search_page(const std::string& token, const nlohmann::json& answer, uint64_t cap);

// The array holding an answer's entries (under "data"/"Data", then one of
// the list keys), or null.
const nlohmann::json* find_search_list(const nlohmann::json& answer);
// The hub's total match count, or the fallback.
uint64_t read_search_total(const nlohmann::json& answer, uint64_t fallback);
// One entry as a hit with source = token; a non-object gives an empty id.
RegistrySearchHit search_hit_from_json(const nlohmann::json& entry, const std::string& token);
// Higher ranks first: a name-match tier, +12000 for GGUF, + min(downloads, 1000).
int64_t search_relevance_score(const std::string& query, const RegistrySearchHit& hit);
// "<display name> search returned HTTP <status>[: <detail from the body>]".
std::string search_error_message(const std::string& token, int32_t status, const std::string& body);
// The ASCII letters and digits of the text, lower-cased ("Qwen2.5-7B" -> "qwen257b").
std::string compact_key(const std::string& text);
// True when the text, lower-cased, contains "gguf".
bool mentions_gguf(const std::string& text);

}  // namespace nimbo::models
