/*
 * Answers two questions for an install: which asset file a name pattern stands for, and which
 * SHA-256 that file must have. Names come from the mirror's file list or the release's API
 * document, hashes from the pins in backend_versions.json or the digests in the same API document.
 * Lookups return an empty string when they find nothing, while the two require functions decide
 * whether that is an error. Whatever form a digest has, sha256_digest_only() brings it to
 * "sha256:" and 64 lowercase hex digits or drops it. The functions keep no state between calls.
 */
#include "server/backends/install/release_sources.h"

#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/install/archive_helpers.h"
#include "server/backends/install/release_urls.h"
#include "server/utils/http/http_client.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::backends {

using nlohmann::json;

namespace {

// GITHUB_TOKEN comes first and GH_TOKEN is the fallback; with neither set the result is empty and
// requests go out anonymously.
std::string api_token() {
    const std::string token = utils::get_env("GITHUB_TOKEN");
    return token.empty() ? utils::get_env("GH_TOKEN") : token;
}

// The first element of a "files" or "assets" array whose "name" matches.
std::string first_matching_name(const json& document, const char* member, const std::string& pattern) {
    // A document of the wrong shape counts as one without a match, and the callers turn the empty
    // name into their own error.
    if (!document.is_object()) return "";
    const auto list = document.find(member);
    if (list == document.end() || !list->is_array()) return "";
    for (const json& entry : *list) {
        // A malformed entry is passed over, so it does not hide a valid one after it. With several
        // matches the order in the document decides.
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name != entry.end() && name->is_string() && wildcard_match(pattern, name->get<std::string>()))
            return name->get<std::string>();
    }
    return "";
}

// The mirror's counterpart of the release API lookup: reads the index of the version's files and
// takes the first name that fits. Every failure throws, so the result is not empty.
std::string mirror_wildcard(const std::string& repository, const std::string& version, const std::string& pattern,
                            const std::string& tag) {
    const std::string id = repository + "@" + version;
    const std::string url = mirror_assets_index_url(modelscope_endpoint_from_env(), repository, version);
    LOG_DEBUG(tag) << "Resolving asset wildcard '" << pattern << "' for " << id << " via " << url;
    const utils::HttpResponse response = utils::HttpClient::get(url, {.max_body_bytes = kMaxReleaseDocumentBytes});
    if (response.status_code != 200)
        throw std::runtime_error("ModelScope mirror returned HTTP " + std::to_string(response.status_code) +
                                 " for the file list of " + id +
                                 ". The mirror only carries the versions Nimbari pins.");
    json document;
    try {
        document = utils::parse_json_string(response.body);
    } catch (const std::exception& e) {
        throw std::runtime_error("Failed to parse the ModelScope file list for " + id + ": " + e.what());
    }
    std::string name = first_matching_name(document, "files", pattern);
    if (name.empty()) throw std::runtime_error("No mirrored asset matching '" + pattern + "' found for " + id);
    LOG_INFO(tag) << "Resolved asset wildcard '" << pattern << "' to '" << name << "'";
    return name;
}

// Follows the keys from the root; the digest text at the end, or empty.
std::string digest_at(const json& root, const std::vector<std::string>& keys) {
    // Walks by pointer, so no subtree of the document is copied on the way down.
    const json* node = &root;
    for (const std::string& key : keys) {
        // An empty key ends the path without a match. That is how a lookup path holding an empty
        // backend key drops out instead of matching an entry named "".
        if (key.empty() || !node->is_object()) return "";
        const auto it = node->find(key);
        if (it == node->end()) return "";
        node = &*it;
    }
    // The leaf may be plain text or an object; both forms are read by the same helper.
    return checksum_text_from_json(*node);
}

}  // namespace

std::map<std::string, std::string> github_api_headers() {
    std::map<std::string, std::string> headers = {{"User-Agent", "nimbari"}, {"Accept", "application/vnd.github+json"}};
    // The header is left out altogether without a token, since an empty bearer value would be a
    // failed login rather than an anonymous request.
    if (const std::string token = api_token(); !token.empty()) headers["Authorization"] = "Bearer " + token;
    return headers;
}

utils::HttpResponse github_api_get(const std::string& url, const std::map<std::string, std::string>& extra) {
    utils::GetOptions options{.headers = github_api_headers(), .max_body_bytes = kMaxReleaseDocumentBytes};
    // Extra headers replace defaults of the same name, including Authorization.
    for (const auto& [name, value] : extra) options.headers[name] = value;
    utils::HttpResponse response = utils::HttpClient::get(url, options);
    const int status = response.status_code;
    // A token that has expired or lacks access can block a release that is public, and GitHub may
    // answer 404 for what a token cannot see. One anonymous retry settles it, and its answer is
    // returned whatever the status.
    if (options.headers.count("Authorization") && (status == 401 || status == 403 || status == 404)) {
        options.headers.erase("Authorization");
        response = utils::HttpClient::get(url, options);
    }
    return response;
}

// Matches the whole name, case-sensitively, with "*" standing for any run of characters, also an
// empty one. It remembers the last star and, on a mismatch, lets that star take one more
// character. For "a*c" and "abcc" the star first takes "b", then "bc" when the first "c" turns out
// not to be the end.
bool wildcard_match(const std::string& pattern, const std::string& name) {
    size_t p = 0, n = 0;
    size_t star = std::string::npos, resume = 0;
    while (n < name.size()) {
        // Tested before equality, so a star in the pattern stays a wildcard even where the name
        // itself holds one.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            // Back to just after the star, with the name one character further on. Earlier stars
            // need no second try, because the latest one can absorb whatever they would have.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up, so only trailing stars may remain; they match nothing.
    return p == pattern.size();
}

// Returns the release's parsed API document or throws. The pattern appears in the error messages
// only and does not filter the document.
json fetch_release_document(const std::string& repository, const std::string& version, const std::string& pattern) {
    const std::string id = repository + "@" + version;
    const std::string url = release_api_base() + "/repos/" + repository + "/releases/tags/" + version;
    utils::HttpResponse response;
    try {
        response = github_api_get(url);
    } catch (const utils::HttpClientCancellationException&) {
        // Rethrown untouched, so callers can still tell a cancel from a failure.
        throw;
    } catch (const utils::HttpTransferError& e) {
        // The host could not be reached: what is tried next fails on it too.
        const std::string origin = url.substr(0, url.find('/', url.find("://") + 3));
        // Stays an HttpTransferError with its curl code, because the installer treats an
        // unreachable host differently from a bad answer.
        throw utils::HttpTransferError(e.curl_code, "Could not reach the release host " + origin +
                                                        " to read release '" + version + "' of " + repository +
                                                        " for asset '" + pattern + "': " + e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error("Failed to query GitHub for release '" + version + "' of " + repository +
                                 " to resolve asset '" + pattern + "': " + e.what());
    }
    if (response.status_code < 200 || response.status_code > 299)
        throw std::runtime_error("GitHub returned HTTP " + std::to_string(response.status_code) +
                                 " when resolving asset '" + pattern + "' for " + id);
    try {
        return utils::parse_json_string(response.body);
    } catch (const std::exception& e) {
        throw std::runtime_error("Failed to parse GitHub release response for " + id + ": " + e.what());
    }
}

std::string published_asset_digest(const json& release, const std::string& asset) {
    if (!release.is_object() || !release.contains("assets") || !release["assets"].is_array()) return "";
    for (const json& entry : release["assets"]) {
        // The name must be equal, not just match as a pattern. An entry without a name compares as
        // null and is skipped.
        if (!entry.is_object() || entry.value("name", json()) != asset) continue;
        const auto digest = entry.find("digest");
        if (digest != entry.end() && digest->is_string()) return digest->get<std::string>();
        // The first entry with the name decides; without a digest text the search ends here.
        return "";
    }
    return "";
}

std::string resolve_asset_wildcard(const ReleaseAssetQuery& asset, const BackendInstallParams& params) {
    // Binds by position, so the order of the fields in ReleaseAssetQuery matters here.
    const auto& [source, repository, version, pattern] = asset;
    // A plain name is returned without a request, so a missing file shows up only when it is
    // downloaded.
    if (pattern.find('*') == std::string::npos) return pattern;
    const std::string tag = install_log_tag(params);
    if (is_modelscope(source)) return mirror_wildcard(repository, version, pattern, tag);
    LOG_DEBUG(tag) << "Resolving asset wildcard '" << pattern << "' for " << repository << "@" << version << " via "
                   << release_api_base() << "/repos/" << repository << "/releases/tags/" << version;
    const std::string name =
        first_matching_name(fetch_release_document(repository, version, pattern), "assets", pattern);
    if (name.empty())
        throw std::runtime_error("No release asset matching '" + pattern + "' found for " + repository + "@" + version);
    LOG_INFO(tag) << "Resolved asset wildcard '" << pattern << "' to '" << name << "'";
    return name;
}

// Reads the accepted forms of a checksum: plain text, or an object with "digest", "sha256", or
// "algorithm" and "value", tried in that order. A "sha256" of "ab" becomes "sha256:ab". The text
// is not validated here, and an unknown form gives an empty string.
std::string checksum_text_from_json(const json& leaf) {
    if (leaf.is_string()) return leaf.get<std::string>();
    if (!leaf.is_object()) return "";
    const auto text = [&](const char* key) {
        const auto it = leaf.find(key);
        return it != leaf.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (leaf.contains("digest") && leaf["digest"].is_string()) return text("digest");
    if (leaf.contains("sha256") && leaf["sha256"].is_string()) return "sha256:" + text("sha256");
    if (leaf.contains("algorithm") && leaf["algorithm"].is_string() && leaf.contains("value") &&
        leaf["value"].is_string())
        return text("algorithm") + ":" + text("value");
    return "";
}

// Builds the places where a pin may stand, from specific to general, and returns the first text
// that is not empty. Its form is checked later, by sha256_digest_only().
std::string lookup_expected_asset_hash_in(const json& versions, const std::string& source, const std::string& recipe,
                                          const std::string& key, const std::string& version,
                                          const std::string& repository, const std::string& file) {
    std::vector<std::vector<std::string>> paths;
    // The mirror's own pins go first, but a mirror install still falls through to the shared ones
    // below.
    if (is_modelscope(source)) {
        paths.push_back({"checksums", "modelscope", "github", repository, version, file});
        paths.push_back({"checksums", "modelscope", "basaltyn", version, file});
    }
    // All "checksums" paths come before those of "artifact_hashes", so the former wins when both
    // name the file.
    for (const char* root : {"checksums", "artifact_hashes"}) {
        paths.push_back({root, "github", repository, version, file});
        paths.push_back({root, repository, version, file});
        paths.push_back({root, recipe, key, version, file});
        paths.push_back({root, recipe, version, file});
        if (std::string(root) == "checksums") paths.push_back({root, recipe, file});
    }
    paths.push_back({"artifact_hashes", file});
    for (const auto& path : paths) {
        if (std::string text = digest_at(versions, path); !text.empty()) return text;
    }
    return "";
}

std::string lookup_expected_asset_hash(const std::string& source, const BackendInstallParams& params,
                                       const std::string& key, const std::string& version,
                                       const std::string& repository, const std::string& file) {
    try {
        // Loaded anew on each call, so an install in parts reads it once per part.
        const json versions = utils::load_json_file(utils::get_resource_path("resources/backend_versions.json"));
        return lookup_expected_asset_hash_in(versions, source, params.recipe, key, version, repository, file);
    } catch (const std::exception& e) {
        LOG_DEBUG("BackendUtils") << "Could not load backend artifact checksums: " << e.what();
        // An unreadable file counts as no pin. The require functions then refuse the file or look
        // for a published digest.
        return "";
    }
}

std::string sha256_digest_only(const std::string& digest, const std::string& identifier) {
    if (digest.empty()) return "";
    const size_t colon = digest.find(':');
    // Text without a colon is taken as a bare SHA-256; otherwise the part before the first colon
    // names the algorithm in any letter case.
    const std::string algorithm = colon == std::string::npos ? "sha256" : utils::to_lower(digest.substr(0, colon));
    const std::string value = utils::to_lower(colon == std::string::npos ? digest : digest.substr(colon + 1));
    // Exactly 64 hex digits are needed. A value of 63 digits or one marked "sha512" is logged and
    // dropped, as if there were no digest.
    const bool hex = value.size() == 64 && value.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (algorithm == "sha256" && hex) return "sha256:" + value;
    LOG_WARNING("BackendUtils") << "Ignoring the digest '" << digest << "' of " << identifier
                                << ": only a SHA-256 verifies a backend archive";
    return "";
}

// Normalises the pin and insists on one for the mirror. For the release host an empty result is
// allowed, and the caller goes on to the published digest.
std::string require_mirror_hash(const std::string& source, const std::string& pinned, const std::string& identifier) {
    const std::string hash = sha256_digest_only(pinned, identifier);
    if (hash.empty() && is_modelscope(source))
        throw std::runtime_error("No SHA-256 for " + identifier +
                                 " is pinned in backend_versions.json, so it will not be installed from the ModelScope "
                                 "mirror. Use backend_source=github for this install, or a Nimbari release whose pins "
                                 "include it.");
    return hash;
}

std::string require_verifiable_hash(const std::string& pinned, const std::string& published,
                                    const std::string& identifier, const std::string& tag) {
    // The pin goes first; the published digest counts only when the pin is absent or not a usable
    // SHA-256.
    if (std::string hash = sha256_digest_only(pinned, identifier); !hash.empty()) return hash;
    if (std::string hash = sha256_digest_only(published, identifier); !hash.empty()) return hash;
    if (!unverified_backend_downloads_allowed())
        throw std::runtime_error("No SHA-256 for " + identifier +
                                 " is pinned in backend_versions.json or published by the release host, so it will "
                                 "not be installed unverified. Set allow_unverified_backend_downloads=true to install "
                                 "it anyway.");
    LOG_WARNING(tag) << "Installing " << identifier
                     << " unverified: no SHA-256 is pinned or published for it, and allow_unverified_backend_downloads "
                        "is set";
    // Reached only with the setting that allows it, so an empty hash tells the caller to download
    // without a check.
    return "";
}

}  // namespace nimbo::backends
