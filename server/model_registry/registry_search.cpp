#include "server/model_registry/registry_search.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/model_registry/gguf_compatibility.h"
#include "server/model_registry/hub_endpoints.h"
#include "server/model_registry/registry_clients.h"
#include "server/model_registry/registry_descriptors.h"
#include "server/model_registry/registry_errors.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/text/text.h"
#include "server/utils/text/url_utils.h"

namespace nimbo::models {
namespace {

constexpr uint64_t kMaxHits = 50;

struct SearchRequest {
    std::string url{};
    bool marks_gguf = false;
    bool optional = false;
};

uint64_t clamp_count(uint64_t n) { return std::clamp<uint64_t>(n, 1, kMaxHits); }

bool is_hugging_face(const std::string& token) { return token == hugging_face_registry().token; }

std::string display_name_of(const std::string& token) {
    return is_hugging_face(token) ? hugging_face_registry().display_name : model_scope_registry().display_name;
}

std::vector<SearchRequest> plan_requests(const std::string& token, const std::string& query, uint64_t limit,
                                         RegistrySearchFormat format) {
    const std::string q = utils::percent_encode(query, false);
    if (is_hugging_face(token)) {
        std::string url =
            hf_endpoint() + "/api/models?search=" + q + "&sort=downloads&direction=-1&limit=" + std::to_string(limit);
        if (format == RegistrySearchFormat::Gguf) url += "&filter=gguf";
        if (format == RegistrySearchFormat::Quillon) url += "&filter=quillon-serve";
        return {{.url = url, .marks_gguf = format == RegistrySearchFormat::Gguf}};
    }
    const uint64_t page_size = std::min<uint64_t>(std::max<uint64_t>(2 * limit, 24), kMaxHits);
    const std::string prefix = modelscope_endpoint() +
                               "/openapi/v1/models?sort=downloads&page_number=1&page_size=" + std::to_string(page_size);
    if (format != RegistrySearchFormat::Gguf) return {{.url = prefix + "&search=" + q}};
    return {{.url = prefix + "&search=" + utils::percent_encode(query + " GGUF", false), .marks_gguf = true},
            {.url = prefix + "&search=" + q + "&filter.library=gguf", .marks_gguf = true, .optional = true}};
}

bool has_hit(const std::vector<RegistrySearchHit>& hits, const RegistrySearchHit& hit) {
    return std::any_of(hits.begin(), hits.end(), [&](const RegistrySearchHit& h) {
        return h.source == hit.source && h.repository_id == hit.repository_id;
    });
}

uint64_t gguf_hits(const std::vector<RegistrySearchHit>& hits) {
    return static_cast<uint64_t>(
        std::count_if(hits.begin(), hits.end(), [](const RegistrySearchHit& h) { return h.is_gguf; }));
}

// Adds one request's new hits to the page; an optional request that fails
// once hits exist adds nothing.
void run_request(const std::string& token, const SearchRequest& request, RegistrySearchPage& page) {
    const auto response = get_from_hub(
        request.url, {.headers = registry_for(RegistryId{token}).auth_headers(), .policy = utils::HttpsOnly},
        "searching it for models");
    const bool may_skip = request.optional && !page.results.empty();
    if (response.status_code != 200) {
        if (may_skip) return;
        throw RegistrySearchError(response.status_code,
                                  search_error_message(token, response.status_code, response.body));
    }
    RegistrySearchPage read;
    try {
        read = read_search_page(token, parse_hub_json(response.body, "The search answer of " + request.url), kMaxHits);
    } catch (const std::exception&) {
        if (may_skip) return;
        throw;
    }
    page.total = std::max(page.total, read.total);
    for (RegistrySearchHit& hit : read.results) {
        if (request.marks_gguf) hit.is_gguf = true;
        if (!has_hit(page.results, hit)) page.results.push_back(std::move(hit));
    }
}

std::string repository_id_of(const nlohmann::json& entry) {
    std::string id = first_string(entry, {"id", "Id", "repo_id", "repoId", "model_id", "modelId"});
    if (!id.empty()) return id;
    if (std::string path = first_string(entry, {"Path", "path"}); path.find('/') != std::string::npos) return path;
    const std::string owner = first_string(entry, {"owner", "Owner", "namespace", "Namespace", "Path", "path"});
    const std::string name = first_string(entry, {"name", "Name", "repo_name", "repoName", "model_name", "modelName"});
    return owner.empty() || name.empty() ? std::string() : owner + "/" + name;
}

std::string task_from_tags(const std::vector<std::string>& tags) {
    for (const std::string& tag : tags)
        if (tag.size() > 5 && utils::to_lower(tag).starts_with("task:")) return tag.substr(5);
    return {};
}

bool hit_is_gguf(const nlohmann::json& entry, const RegistrySearchHit& hit) {
    if (mentions_gguf(hit.repository_id)) return true;
    if (std::any_of(hit.tags.begin(), hit.tags.end(), mentions_gguf)) return true;
    for (const char* key : {"model_type", "ModelType", "format", "Format"})
        if (mentions_gguf(first_string(entry, {key}))) return true;
    return false;
}

int64_t name_tier(const std::string& query, const RegistrySearchHit& hit) {
    const std::string q = utils::to_lower(query);
    const std::string cq = compact_key(q);
    const std::string id = utils::to_lower(hit.repository_id);
    const size_t slash = id.rfind('/');
    const std::string name = slash == std::string::npos ? id : id.substr(slash + 1);
    const std::string cid = compact_key(id);
    const std::string cname = compact_key(name);
    if (name == q || cname == cq) return 100000;
    if (name.starts_with(q) || cname.starts_with(cq)) return 70000;
    if (name.find(q) != std::string::npos || cname.find(cq) != std::string::npos) return 50000;
    if (id.find(q) != std::string::npos || cid.find(cq) != std::string::npos) return 35000;
    return 0;
}

std::string error_detail(const std::string& body) {
    const nlohmann::json document = utils::parse_within_nesting<nlohmann::json>(body);
    if (!document.is_object()) return {};
    std::string detail;
    if (const auto error = document.find("error"); error != document.end()) {
        if (error->is_string())
            detail = error->get<std::string>();
        else if (error->is_object())
            detail = first_string(*error, {"message", "Message", "detail", "Detail"});
    }
    if (detail.empty()) detail = first_string(document, {"message", "Message", "detail", "Detail"});
    return detail;
}

}  // namespace

RegistrySearchPage search_repositories(const std::string& token, const std::string& query, uint64_t limit,
                                       RegistrySearchFormat format) {
    if (query.empty()) throw std::invalid_argument("Search query must not be empty");
    limit = clamp_count(limit);
    if (format == RegistrySearchFormat::Quillon && !is_hugging_face(token))
        throw std::invalid_argument("Quillon bundles are searched on Hugging Face only");
    RegistrySearchPage page;
    for (const SearchRequest& request : plan_requests(token, query, limit, format)) {
        if (request.optional && gguf_hits(page.results) >= std::min<uint64_t>(limit, 8)) break;
        run_request(token, request, page);
    }
    std::vector<std::pair<int64_t, RegistrySearchHit>> scored;
    for (RegistrySearchHit& hit : page.results) scored.emplace_back(search_relevance_score(query, hit), std::move(hit));
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        if (a.second.downloads != b.second.downloads) return a.second.downloads > b.second.downloads;
        return a.second.repository_id < b.second.repository_id;
    });
    page.results.clear();
    for (auto& [score, hit] : scored) {
        if (page.results.size() == limit) break;
        page.results.push_back(std::move(hit));
    }
    return page;
}

RegistrySearchPage read_search_page(const std::string& token, const nlohmann::json& answer, uint64_t cap) {
    cap = clamp_count(cap);
    if (!is_hugging_face(token)) check_modelscope_envelope(answer, "model search");
    const nlohmann::json* list = find_search_list(answer);
    if (!list) throw std::runtime_error(display_name_of(token) + " search response is missing a model list");
    RegistrySearchPage page{.total = read_search_total(answer, list->size())};
    for (const nlohmann::json& entry : *list) {
        if (page.results.size() >= cap) break;
        RegistrySearchHit hit = search_hit_from_json(entry, token);
        if (hit.repository_id.empty() || is_non_text_task(hit.task)) continue;
        page.results.push_back(std::move(hit));
    }
    return page;
}

const nlohmann::json* find_search_list(const nlohmann::json& answer) {
    const nlohmann::json* level = &answer;
    if (answer.is_object()) {
        if (const auto it = answer.find("data"); it != answer.end())
            level = &*it;
        else if (const auto it2 = answer.find("Data"); it2 != answer.end())
            level = &*it2;
    }
    if (level->is_array()) return level;
    if (!level->is_object()) return nullptr;
    for (const char* key : {"models", "Models", "items", "Items", "results", "Results", "list", "List"})
        if (const auto it = level->find(key); it != level->end() && it->is_array()) return &*it;
    return nullptr;
}

uint64_t read_search_total(const nlohmann::json& answer, uint64_t fallback) {
    if (!answer.is_object()) return fallback;
    const std::vector<std::string> keys = {"total_count", "TotalCount", "total", "Total"};
    const uint64_t top = first_count(answer, keys, fallback);
    for (const char* nested : {"data", "Data"})
        if (const auto it = answer.find(nested); it != answer.end() && it->is_object())
            return first_count(*it, keys, top);
    return top;
}

RegistrySearchHit search_hit_from_json(const nlohmann::json& entry, const std::string& token) {
    RegistrySearchHit hit{.source = token};
    if (!entry.is_object()) return hit;
    hit.repository_id = repository_id_of(entry);
    hit.display_name = first_string(entry, {"display_name", "displayName", "ChineseName", "name", "Name"});
    if (hit.display_name.empty()) {
        const size_t slash = hit.repository_id.find('/');
        hit.display_name = slash == std::string::npos ? hit.repository_id : hit.repository_id.substr(slash + 1);
    }
    hit.description = first_string(entry, {"description", "Description", "summary", "Summary"});
    hit.task = first_string(entry, {"pipeline_tag", "pipelineTag", "task", "Task"});
    if (hit.task.empty()) {
        const std::vector<std::string> tasks = string_list(entry, {"tasks", "Tasks"});
        if (!tasks.empty()) hit.task = tasks.front();
    }
    hit.tags = string_list(entry, {"tags", "Tags", "custom_tags", "customTags"});
    if (hit.task.empty()) hit.task = task_from_tags(hit.tags);
    hit.downloads =
        first_count(entry, {"downloads", "Downloads", "download_count", "downloadCount", "DownloadCount"}, 0);
    hit.likes = first_count(entry, {"likes", "Likes", "like_count", "likeCount", "LikeCount"}, 0);
    hit.is_gguf = hit_is_gguf(entry, hit);
    return hit;
}

int64_t search_relevance_score(const std::string& query, const RegistrySearchHit& hit) {
    return name_tier(query, hit) + (hit.is_gguf ? 12000 : 0) +
           static_cast<int64_t>(std::min<uint64_t>(hit.downloads, 1000));
}

std::string search_error_message(const std::string& token, int32_t status, const std::string& body) {
    std::string text = display_name_of(token) + " search returned HTTP " + std::to_string(status);
    if (const std::string detail = error_detail(body); !detail.empty()) text += ": " + detail;
    return text;
}

std::string compact_key(const std::string& text) {
    std::string key;
    for (const char c : utils::to_lower(text))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
    return key;
}

bool mentions_gguf(const std::string& text) { return utils::to_lower(text).find("gguf") != std::string::npos; }

}  // namespace nimbo::models
