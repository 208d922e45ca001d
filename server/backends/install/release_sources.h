#pragma once
// What the installers ask of a release source: the release-hosting API (its
// headers and bearer token, one retry without the token after 401, 403 or
// 404), the real name behind an asset pattern with "*", the SHA-256 a file
// must have (a pin of resources/backend_versions.json, else the digest the
// release API publishes for the asset), and the rules that refuse an
// unverifiable download. Stateless and reentrant; the versions file and the
// environment are read on every call.

#include <cstddef>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/recipes/backend_install_params.h"

namespace nimbo::utils {
struct HttpResponse;
}  // namespace nimbo::utils

namespace nimbo::backends {

// "User-Agent", "Accept" and, with GITHUB_TOKEN (else GH_TOKEN) set and not
// empty, "Authorization: Bearer <token>".
std::map<std::string, std::string> github_api_headers();
// The most a release host's document (a release, a list of releases, a
// mirror's file list) is read to: a few hundred KiB in practice.
inline constexpr size_t kMaxReleaseDocumentBytes = size_t{16} << 20;

// A GET with those headers (extra ones replace defaults of the same name),
// the default time-out, redirects followed, the body read to
// kMaxReleaseDocumentBytes; repeated once without the token after 401, 403 or
// 404. Failures of the HTTP client propagate.
utils::HttpResponse github_api_get(const std::string& url, const std::map<std::string, std::string>& extra = {});

// The whole name matches; "*" stands for any run of characters, nothing else is special.
bool wildcard_match(const std::string& pattern, const std::string& name);

// The release of a tag as the API describes it ({"assets": [{"name", "digest"}]}).
// Throws "Failed to query GitHub for release '<v>' of <repo> to resolve asset
// '<pattern>': <why>", "GitHub returned HTTP <n> when resolving asset ...",
// "Failed to parse GitHub release response for <repo>@<v>: <why>".
nlohmann::json fetch_release_document(const std::string& repository, const std::string& version,
                                      const std::string& pattern);
// The "digest" ("sha256:<hex>") the release document publishes for the
// asset; empty when it lists none.
std::string published_asset_digest(const nlohmann::json& release, const std::string& asset);

// The asset name itself without "*"; else the first matching file name of the
// release from the API, or from the mirror's assets.json for the install's
// source "modelscope". Throws the messages of fetch_release_document, "No release
// asset matching '<p>' found for <repo>@<v>", and for the mirror "ModelScope
// mirror returned HTTP <n> for the file list of <repo>@<v>. The mirror only
// carries the versions Nimbari pins.", "Failed to parse the ModelScope file
// list for <repo>@<v>: <why>", "No mirrored asset matching '<p>' found for <repo>@<v>".
// Which release file an install asks for: its source ("github" or
// "modelscope"), the repository, the version tag and the asset's name or
// pattern.
struct ReleaseAssetQuery {
    const std::string& source;
    const std::string& repository;
    const std::string& version;
    const std::string& pattern;
};
std::string resolve_asset_wildcard(const ReleaseAssetQuery& asset, const BackendInstallParams& params);

// The hash text of a pin: a string, {"digest"}, {"sha256"} or {"algorithm",
// "value"}; empty for anything else.
std::string checksum_text_from_json(const nlohmann::json& leaf);

// The pinned hash text of a release file; empty when none is pinned or the
// versions file cannot be read (logged at debug level).
std::string lookup_expected_asset_hash(const std::string& source, const BackendInstallParams& params,
                                       const std::string& key, const std::string& version,
                                       const std::string& repository, const std::string& file);
// The same lookup in a given versions document (the twelve key paths in order).
std::string lookup_expected_asset_hash_in(const nlohmann::json& versions, const std::string& source,
                                          const std::string& recipe, const std::string& key, const std::string& version,
                                          const std::string& repository, const std::string& file);

// "sha256:<hex>" (lower case) for a SHA-256 digest, given as "sha256:<hex>"
// or as 64 bare hex digits; "" for any other digest ("sha1:...", "md5:..."
// or a malformed one), which verifies nothing and is logged as ignored.
std::string sha256_digest_only(const std::string& digest, const std::string& identifier);

// Refuses the mirror without a SHA-256 pin: "No SHA-256 for <identifier> is pinned in
// backend_versions.json, so it will not be installed from the ModelScope
// mirror. Use backend_source=github for this install, or a Nimbari release
// whose pins include it." Otherwise returns the pin's SHA-256 (empty when none).
std::string require_mirror_hash(const std::string& source, const std::string& pinned, const std::string& identifier);

// The SHA-256 a download must match: the pin's, else the published digest's;
// any other algorithm counts as no digest. With neither, throws "No SHA-256 for <identifier> is pinned in
// backend_versions.json or published by the release host, so it will not be installed unverified. Set
// allow_unverified_backend_downloads=true to install it anyway." unless that opt-in is set, which returns "" (no check)
// after a warning under `tag`.
std::string require_verifiable_hash(const std::string& pinned, const std::string& published,
                                    const std::string& identifier, const std::string& tag);

}  // namespace nimbo::backends
