/*
 * Turns requests about a model repository into HTTPS calls to one of two hubs and their differing
 * JSON answers into one common file list. A listing goes from the URL through get_from_hub(),
 * which adds size limits and a helpful error text, then the status check and parse_hub_json(), and
 * ends in a per-entry reader that skips entries it can't use. Hugging Face listings are identified
 * by the commit the hub reports, ModelScope listings by a fingerprint computed here from the
 * entries. registry_for() hands out the two shared client objects.
 */
#include "server/model_registry/registry_clients.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/model_registry/hub_endpoints.h"
#include "server/model_registry/registry_descriptors.h"
#include "server/model_registry/registry_errors.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/text/text.h"
#include "server/utils/text/url_utils.h"

namespace nimbo::models {
namespace {

using utils::percent_encode;

// A fixed hint given to RegistryRateLimitError for 429 and 5xx alike; the answer's own headers are
// not consulted.
constexpr int32_t kRateLimitRetryAfter = 30;

utils::HttpResponse hub_get(const std::string& url, const utils::HttpHeaders& headers, const std::string& repo_id,
                            const utils::CancelToken& cancel) {
    // The last argument is the purpose that hub_unreachable_message() places after "while", so it
    // has to read on from there.
    return get_from_hub(url, {.headers = headers, .timeout_s = 0, .policy = utils::HttpsOnly, .cancel = cancel},
                        "listing the files of " + repo_id + " to download them");
}

// The first key among `keys` whose value is a string; null when none.
const nlohmann::json* first_string_member(const nlohmann::json& object, std::initializer_list<const char*> keys) {
    // The order of the keys is their priority. A key that holds another type, such as null, is
    // passed over and the next one tried. The pointer refers into `object` and is good only as
    // long as that lives.
    for (const char* key : keys)
        if (const auto it = object.find(key); it != object.end() && it->is_string()) return &*it;
    return nullptr;
}

std::string status_text(const std::string& hub, int32_t status, const std::string& repo_id) {
    return hub + " API returned status " + std::to_string(status) + " for " + repo_id;
}

class HuggingFaceRegistry final : public ModelRegistry {
public:
    constexpr HuggingFaceRegistry() = default;

    std::string registry_id() const override { return hugging_face_registry().token; }
    std::string default_revision() const override { return "main"; }

    utils::HttpHeaders auth_headers() const override {
        const std::string token = hf_token();
        // Without a token no header is sent at all, rather than a bearer header with nothing after
        // it.
        if (token.empty()) return {};
        return {{"Authorization", "Bearer " + token}};
    }

    RepoFileList list_repo_files(const std::string& repo_id, const std::string& revision,
                                 const utils::CancelToken& cancel) const override {
        const std::string effective = revision.empty() ? default_revision() : revision;
        // The default branch is asked for without a "/revision/" part: "main" and an empty
        // revision both lead to "/api/models/org/m?blobs=true", while "v1" leads to
        // "/api/models/org/m/revision/v1?blobs=true".
        const std::string revision_part = revision == "main" ? std::string() : revision;
        const auto response = hub_get(hf_model_api_url(hf_endpoint(), repo_id, revision_part) + "?blobs=true",
                                      auth_headers(), repo_id, cancel);
        // Checked before parsing, so that an error page that is no JSON is reported by its status
        // and not as a parse error.
        check_status(response.status_code, repo_id);
        auto document =
            std::make_shared<nlohmann::json>(parse_hub_json(response.body, "Hugging Face response for " + repo_id));
        if (!document->is_object() || !document->contains("siblings") || !document->at("siblings").is_array())
            throw std::runtime_error("Hugging Face response for " + repo_id + " is missing the siblings array");
        RepoFileList list{.repo_id = repo_id};
        if (const auto sha = document->find("sha"); sha != document->end()) list.commit = sha->get<std::string>();
        // Covers both a missing and an empty "sha"; `effective` is never empty, so neither is the
        // commit.
        if (list.commit.empty()) list.commit = effective;
        // The commit replaces the branch name, so a download URL built from list.revision keeps
        // naming the same files when the branch moves on.
        list.revision = list.commit;
        for (const nlohmann::json& sibling : document->at("siblings"))
            if (auto file = read_sibling(sibling)) list.files.push_back(std::move(*file));
        // Handed over last, since the loop above still reads from the document. The RepoFile
        // entries hold their own copies of the strings and don't depend on it.
        list.raw = std::move(document);
        return list;
    }

    std::string download_url(const std::string& repo_id, const std::string& revision,
                             const std::string& path) const override {
        // The path is part of the URL path here, so its '/' are kept: file "q4/a.gguf" of "org/m"
        // at an empty revision gives "/org/m/resolve/main/q4/a.gguf" after the endpoint.
        return hf_endpoint() + "/" + percent_encode(repo_id, true) + "/resolve/" +
               percent_encode(revision.empty() ? default_revision() : revision, true) + "/" +
               percent_encode(path, true);
    }

private:
    static void check_status(int32_t status, const std::string& repo_id) {
        if (status == 200) return;
        // A missing repository and one the token may not read are reported alike, so the message
        // names both cases.
        if (status == 401 || status == 403 || status == 404)
            throw RegistryNotFoundError("Hugging Face repository not found or not accessible: " + repo_id);
        // Server errors share the type of 429, so a caller can treat both as temporary; what is
        // left, such as 400, becomes a plain runtime_error.
        if (status == 429 || status >= 500)
            throw RegistryRateLimitError(status, kRateLimitRetryAfter, status_text("Hugging Face", status, repo_id));
        throw std::runtime_error(status_text("Hugging Face", status, repo_id));
    }

    // Only an entry without a usable path is dropped. A missing size or hash leaves the field at 0
    // or empty and the file stays in the list.
    static std::optional<RepoFile> read_sibling(const nlohmann::json& sibling) {
        if (!sibling.is_object()) return std::nullopt;
        const nlohmann::json* path = first_string_member(sibling, {"rfilename", "path", "name"});
        if (!path || path->get_ref<const std::string&>().empty()) return std::nullopt;
        RepoFile file{.path = path->get<std::string>(), .size = file_size_of(sibling)};
        // For a file in Git LFS the git blob is just a small pointer text, so its blob id says
        // nothing about the real content; the LFS digest therefore comes first. With blobId "b1"
        // and lfs.sha256 "c2", the file gets hash "c2" of kind "sha256".
        if (const auto lfs = sibling.find("lfs"); lfs != sibling.end() && lfs->is_object()) {
            if (const nlohmann::json* hash = first_string_member(*lfs, {"oid", "sha256"})) {
                file.hash = hash->get<std::string>();
                file.hash_kind = "sha256";
            }
            // The entry's own size wins; the LFS size only fills in a 0.
            if (file.size == 0) file.size = file_size_of(*lfs);
        }
        // Tests the hash and not the presence of "lfs", so an LFS object without a digest falls
        // back to the blob id too.
        if (file.hash.empty()) {
            if (const nlohmann::json* blob = first_string_member(sibling, {"blobId", "oid"})) {
                file.hash = blob->get<std::string>();
                file.hash_kind = "git-sha1";
            }
        }
        return file;
    }
};

class ModelScopeRegistry final : public ModelRegistry {
public:
    constexpr ModelScopeRegistry() = default;

    std::string registry_id() const override { return model_scope_registry().token; }
    std::string default_revision() const override { return "master"; }

    utils::HttpHeaders auth_headers() const override {
        const std::string token = modelscope_token();
        if (token.empty()) return {};
        return {{"Authorization", "Bearer " + token}, {"Cookie", "m_session_id=" + token}};
    }

    RepoFileList list_repo_files(const std::string& repo_id, const std::string& revision,
                                 const utils::CancelToken& cancel) const override {
        // Unlike the Hugging Face client, this one names the default branch in the request, so
        // "master" is sent when the revision is empty.
        const std::string effective = revision.empty() ? default_revision() : revision;
        // The revision is a query value, so its '/' is encoded as well: "feature/x" is sent as
        // "feature%2Fx", while the repository id keeps its slash.
        const std::string url = modelscope_endpoint() + "/api/v1/models/" + percent_encode(repo_id, true) +
                                "/repo/files?Revision=" + percent_encode(effective, false) + "&Recursive=True";
        const auto response = hub_get(url, auth_headers(), repo_id, cancel);
        if (response.status_code == 401 || response.status_code == 403 || response.status_code == 404)
            throw RegistryNotFoundError("ModelScope repository not found or not accessible: " + repo_id);
        // 429 and 5xx end here as well, as a plain runtime_error without a retry hint.
        if (response.status_code != 200)
            throw std::runtime_error(status_text("ModelScope", response.status_code, repo_id));
        auto document =
            std::make_shared<nlohmann::json>(parse_hub_json(response.body, "ModelScope response for " + repo_id));
        check_modelscope_envelope(*document, repo_id);
        const nlohmann::json* entries = file_list(*document);
        // An empty array is a valid listing with no files; only the lack of an array is an error.
        if (!entries) throw std::runtime_error("ModelScope response for " + repo_id + " does not contain a file list");
        RepoFileList list{.repo_id = repo_id, .revision = effective};
        for (const nlohmann::json& entry : *entries)
            if (auto file = read_entry(entry)) list.files.push_back(std::move(*file));
        // Needs the finished list. Directory entries are in it too, so adding or removing one
        // changes the commit.
        list.commit = modelscope_snapshot_fingerprint(registry_id(), effective, list.files);
        list.raw = std::move(document);
        return list;
    }

    std::string download_url(const std::string& repo_id, const std::string& revision,
                             const std::string& path) const override {
        // Here the file path is a query value, not part of the URL path: "q4/a.gguf" becomes
        // "FilePath=q4%2Fa.gguf".
        return modelscope_endpoint() + "/api/v1/models/" + percent_encode(repo_id, true) +
               "/repo?Revision=" + percent_encode(revision.empty() ? default_revision() : revision, false) +
               "&FilePath=" + percent_encode(path, false);
    }

private:
    // A bare array; else "Data" (or the document), an array or an object with "Files" or "files".
    static const nlohmann::json* file_list(const nlohmann::json& document) {
        if (document.is_array()) return &document;
        if (!document.is_object()) return nullptr;
        const auto data = document.find("Data");
        // Both branches are lvalues, so this binds to the document itself and not to a copy; the
        // returned pointer stays good as long as the document does. A "Data" that is present but
        // null gives no list, as the search doesn't go back to the outer object.
        const nlohmann::json& candidate = data != document.end() ? *data : document;
        if (candidate.is_array()) return &candidate;
        if (!candidate.is_object()) return nullptr;
        // The first key present decides: a "Files" that is no array gives null even if "files"
        // holds one.
        for (const char* key : {"Files", "files"})
            if (const auto it = candidate.find(key); it != candidate.end()) return it->is_array() ? &*it : nullptr;
        return nullptr;
    }

    static std::optional<RepoFile> read_entry(const nlohmann::json& entry) {
        if (!entry.is_object()) return std::nullopt;
        const std::string path = first_string(entry, {"Path", "path", "Name", "name"});
        if (path.empty()) return std::nullopt;
        const std::string type = utils::to_lower(first_string(entry, {"Type", "type"}));
        // Directories are marked, not dropped, so code that downloads from the list has to skip
        // them. An entry without a type counts as a file.
        RepoFile file{.path = path,
                      .size = file_size_of(entry),
                      .is_directory = type == "tree" || type == "dir" || type == "directory"};
        if (const nlohmann::json* hash = first_string_member(entry, {"Sha256", "sha256", "SHA256"})) {
            file.hash = hash->get<std::string>();
            file.hash_kind = "sha256";
        }
        return file;
    }
};

// Makes a revision fit for use in a name: the first 48 bytes, with each byte outside letters,
// digits, '-', '.' and '_' turned into '-'. "feature/x" and "feature-x" give the same slug, which
// is why the fingerprint also hashes the full revision.
std::string revision_slug(const std::string& revision) {
    std::string slug;
    for (const char c : revision.substr(0, 48)) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        slug += kept ? c : '-';
    }
    return slug;
}

}  // namespace

const ModelRegistry& registry_for(const RegistryId& id) {
    // Built on the first call and kept until the process ends, so callers may hold on to the
    // reference.
    static const HuggingFaceRegistry hugging_face;
    static const ModelScopeRegistry model_scope;
    if (id.token == model_scope_registry().token) return model_scope;
    return hugging_face;
}

std::string hf_model_api_url(const std::string& endpoint, const std::string& repo_id, const std::string& revision) {
    std::string url = strip_trailing_slashes(endpoint) + "/api/models/" + percent_encode(repo_id, true);
    if (!revision.empty()) url += "/revision/" + percent_encode(revision, true);
    return url;
}

std::string modelscope_snapshot_fingerprint(const std::string& token, const std::string& revision,
                                            const std::vector<RepoFile>& files) {
    std::vector<const RepoFile*> sorted;
    for (const RepoFile& file : files) sorted.push_back(&file);
    // Sorting pointers leaves the caller's list in the hub's order and makes the result
    // independent of the order in which the hub lists different paths.
    std::sort(sorted.begin(), sorted.end(), [](const RepoFile* a, const RepoFile* b) { return a->path < b->path; });
    uint64_t hash = 0xcbf29ce484222325ULL;
    const auto mix = [&hash](const std::string& bytes) {
        for (const char c : bytes) {
            // Without the cast, a byte above 127 would be sign-extended where char is signed, and
            // the same listing would hash differently across platforms.
            hash ^= static_cast<unsigned char>(c);
            // Unsigned overflow wraps modulo 2^64, which FNV-1a relies on.
            hash *= 0x100000001b3ULL;
        }
    };
    mix(revision);
    // The separators keep neighbouring fields apart. A 5-byte file without a hash adds
    // "a.gguf\n5\n:\n". A change to this layout changes the commit of every ModelScope listing.
    for (const RepoFile* file : sorted)
        mix(file->path + "\n" + std::to_string(file->size) + "\n" + file->hash_kind + ":" + file->hash + "\n");
    static const char* const kHex = "0123456789abcdef";
    std::string digits(16, '0');
    // Fills in from the right, lowest four bits first, so leading zeros stay and the length is
    // fixed: 0x1f would give fourteen zeros and then "1f".
    for (int i = 15; i >= 0; --i, hash >>= 4) digits[static_cast<size_t>(i)] = kHex[hash & 0xF];
    return token + "-" + revision_slug(revision) + "-" + digits;
}

std::string hub_unreachable_message(const std::string& url, const std::string& purpose, const std::string& detail) {
    const std::string host = utils::split_url(url).host;
    // The Hugging Face endpoint is tested first, so if both settings name the same mirror, the
    // message points to HF_ENDPOINT. A URL that matches neither does so too.
    const bool modelscope = !url.starts_with(hf_endpoint()) && url.starts_with(modelscope_endpoint());
    // Keeps scheme, host and port and cuts off the path. In an https URL "://" is at index 5, so
    // the search starts at 8, past the slashes of the scheme; with no further '/' the whole URL is
    // kept.
    const std::string origin = url.substr(0, url.find('/', url.find("://") + 3));
    const char* variable = modelscope ? "MODELSCOPE_ENDPOINT" : "HF_ENDPOINT";
    // Refused before any request: the client's own "Unsupported protocol" would not say why.
    if (!url.starts_with("https://"))
        return "Could not reach the model hub at " + host + " (" + origin + ") while " + purpose +
               ": hubs are reached over HTTPS only, and this address is not an https:// one; " + variable +
               " must name an https:// hub or mirror";
    return "Could not reach the model hub at " + host + " (" + origin + ") while " + purpose + ": " + detail +
           ". Without a hub, set \"offline\": true to use only the models on disk, or put .gguf files into the "
           "folder the setting extra_models_dir names; " +
           variable + " names another hub or mirror";
}

nlohmann::json parse_hub_json(const std::string& body, const std::string& what) {
    // Works on the raw text, so a document nested too deeply is refused before it is built.
    if (!utils::json_nesting_within(body, utils::kMaxJsonNesting))
        throw std::runtime_error(what + " has " + utils::kJsonNestingRefusal);
    return nlohmann::json::parse(body);
}

utils::HeldAnswerBudget& hub_answer_budget() {
    static utils::HeldAnswerBudget budget(kMaxTotalHeldHubAnswerBytes);
    return budget;
}

utils::HttpResponse get_from_hub(const std::string& url, const utils::GetOptions& options, const std::string& purpose) {
    // A copy, since the caller's options are const. A limit of 0 or a null budget means "not set"
    // and gets the hub default; values the caller did set stand.
    utils::GetOptions bounded = options;
    if (bounded.max_body_bytes == 0) bounded.max_body_bytes = kMaxHubAnswerBytes;
    if (bounded.budget == nullptr) bounded.budget = &hub_answer_budget();
    try {
        return utils::HttpClient::get(url, bounded);
    } catch (const utils::HttpClientCancellationException&) {
        // Placed ahead of the transfer handler so that a cancelled request is never reworded as an
        // unreachable hub.
        throw;
    } catch (const utils::HttpTransferError& failure) {
        // Only the text is replaced; the curl code is carried over so callers can still tell the
        // failures apart. Other exceptions, such as one for a body that is too large, pass
        // through.
        throw utils::HttpTransferError(failure.curl_code, hub_unreachable_message(url, purpose, failure.what()));
    }
}

}  // namespace nimbo::models
