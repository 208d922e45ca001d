#pragma once
// The clients of the two model hubs, Hugging Face and ModelScope: a
// repository's files at a revision with sizes and content hashes, the
// download URL of one file, the default revision and the authentication
// headers every request to that hub carries. The clients hold no state: each
// call reads the endpoint and token again and makes at most one request
// (HTTPS only, the default time-out, redirects followed, nothing retried or
// logged). Every repository id, revision and file path placed in a URL is
// percent-encoded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/model_registry/model_registry.h"
#include "server/utils/http/http_client.h"

namespace nimbo::models {

// One listed file of a repository.
struct RepoFile {
    std::string path{};         // '/'-separated, no leading '/', as the hub gives it
    uint64_t size = 0;          // bytes; 0 when the hub gives no usable size
    std::string hash_kind{};    // "sha256", "git-sha1" or empty
    std::string hash{};         // as the hub gives it; empty when unknown
    bool is_directory = false;  // ModelScope directory entries only
};

struct RepoFileList {
    std::string repo_id{};
    std::string revision{};  // Hugging Face: the commit the hub reported; ModelScope: the revision asked for
    // Hugging Face: the hub's commit id (the revision when it reported none);
    // ModelScope: a fingerprint of the listing, never 40 hex digits alone.
    std::string commit{};
    std::vector<RepoFile> files{};                // in the hub's order
    std::shared_ptr<const nlohmann::json> raw{};  // the whole parsed answer
};

class ModelRegistry {
public:
    constexpr ModelRegistry() = default;
    virtual ~ModelRegistry() = default;
    ModelRegistry(const ModelRegistry&) = delete;
    ModelRegistry& operator=(const ModelRegistry&) = delete;

    // "huggingface" or "modelscope".
    virtual std::string registry_id() const = 0;
    // "main" or "master".
    virtual std::string default_revision() const = 0;
    // Empty without a token. Hugging Face: Authorization; ModelScope:
    // Authorization and the session Cookie, both with the same token.
    virtual utils::HttpHeaders auth_headers() const = 0;
    // An empty revision is the default one. Throws RegistryNotFoundError,
    // RegistryRateLimitError (Hugging Face 429 and 5xx), std::runtime_error
    // for other statuses and malformed answers, and the HTTP client's and the
    // JSON reader's errors unchanged; `cancel` ends the request.
    virtual RepoFileList list_repo_files(const std::string& repo_id, const std::string& revision,
                                         const utils::CancelToken& cancel) const = 0;
    // Makes no request; an empty revision is the default one.
    virtual std::string download_url(const std::string& repo_id, const std::string& revision,
                                     const std::string& path) const = 0;
};

// The ModelScope client for the ModelScope token, the Hugging Face client
// for every other id. Both are process-wide and immutable.
const ModelRegistry& registry_for(const RegistryId& id);

// The message of a hub request that could not be made: "Could not reach the
// model hub at <host> (<url>) while <purpose>: <detail>", then the settings
// that help offline ("offline", extra_models_dir, and HF_ENDPOINT or, for a
// ModelScope URL, MODELSCOPE_ENDPOINT).
std::string hub_unreachable_message(const std::string& url, const std::string& purpose, const std::string& detail);

// The most of one hub answer read whole (a listing, a search page, a
// model's facts or config), far past a listing of tens of thousands of
// files, and what every such answer holds together: twice that, so one
// answer at its bound never has another refused. A body past either throws
// utils::HttpResponseTooLargeException.
inline constexpr size_t kMaxHubAnswerBytes = size_t{64} << 20;
inline constexpr size_t kMaxTotalHeldHubAnswerBytes = 2 * kMaxHubAnswerBytes;
// The process's budget of kMaxTotalHeldHubAnswerBytes.
utils::HeldAnswerBudget& hub_answer_budget();

// HttpClient::get to a hub, within the hub answers' bounds where `options`
// set none; a transfer that fails (no name resolution, no connection ...)
// throws utils::HttpTransferError with libcurl's code and
// hub_unreachable_message. A cancellation passes through unchanged.
utils::HttpResponse get_from_hub(const std::string& url, const utils::GetOptions& options, const std::string& purpose);

// A hub's JSON answer, parsed as json::parse does (a text that is no JSON
// throws its parse error); one nested deeper than utils::kMaxJsonNesting,
// which its readers would copy recursively, throws std::runtime_error
// "<what> has nesting deeper than 512 levels".
nlohmann::json parse_hub_json(const std::string& body, const std::string& what);

// endpoint (trailing '/' removed) + "/api/models/" + repo id, then
// "/revision/" + revision when it is not empty; both encoded with '/' kept.
std::string hf_model_api_url(const std::string& endpoint, const std::string& repo_id, const std::string& revision);

// The identifier of a ModelScope listing: "modelscope-<revision slug>-<16 hex
// digits of FNV-1a over the revision and the entries sorted by path>".
std::string modelscope_snapshot_fingerprint(const std::string& token, const std::string& revision,
                                            const std::vector<RepoFile>& files);

}  // namespace nimbo::models
