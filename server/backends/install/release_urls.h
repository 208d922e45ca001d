#pragma once
// Where backend release files come from: the release-hosting service ("github")
// or its ModelScope mirror ("modelscope"), chosen by the backend_source
// setting or, for one install, by its request or job. The service's
// API and web origins and the mirror's default endpoint are settings; the
// URL builders are pure.

#include <string>

namespace nimbo::backends {

// The mirror dataset that holds every mirrored release under "github/".
inline constexpr const char* kMirrorDataset = "nimbari-sdk/backends";

// The source one install's request or job names ("github" or "modelscope"),
// else the backend_source setting, else "github". An install resolves it
// once and hands the result to every step that downloads.
std::string resolve_backend_source(const std::string& requested);

// Exactly "modelscope".
bool is_modelscope(const std::string& source);

// The settings (or, before start-up made a configuration, their environment
// variables and defaults): the service's API origin, its web origin, the
// mirror's default endpoint.
std::string release_api_base();
std::string release_web_base();
std::string default_mirror_endpoint();
// The GPU platform maker's package host (tessar_package_host): the pip index
// under /tessar/whl-next/ and the runtime tarballs under /tessar/core/tarball/.
std::string tessar_package_host();
// The unverified-install opt-in (allow_unverified_backend_downloads).
bool unverified_backend_downloads_allowed();

// MODELSCOPE_ENDPOINT, empty when unset.
std::string modelscope_endpoint_from_env();
// The endpoint, else the default one, without trailing '/'.
std::string modelscope_endpoint_or_default(const std::string& endpoint);
// Letters, digits and "-._~" unchanged; every other byte "%XX" (upper-case hex).
std::string percent_encode_path(const std::string& path);
// <endpoint>/api/v1/datasets/<dataset>/repo?Revision=master&FilePath=<encoded path>.
std::string modelscope_backend_file_url(const std::string& endpoint, const std::string& path);
// The mirror's file for "modelscope", else <web base>/<repo>/releases/download/<version>/<file>.
std::string backend_release_download_url(const std::string& source, const std::string& endpoint,
                                         const std::string& repository, const std::string& version,
                                         const std::string& file);
// The mirror's "assets.json" of one release.
std::string mirror_assets_index_url(const std::string& endpoint, const std::string& repository,
                                    const std::string& version);

}  // namespace nimbo::backends
