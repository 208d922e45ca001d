#pragma once
// Brings one backend of a recipe to a release version from the release host
// or its mirror: skips the download when a custom binary is set or the
// installed version record matches; otherwise downloads the asset (one file,
// or numbered parts announced by "<base>.partcount") into the private
// <bin dir>/.downloads, verifies every file against its pin or the digest the
// release API publishes, extracts into <install dir>.staging, writes the
// version record and swaps the tree into place. A failure before the swap
// leaves the previous install exactly as it was. Runs on the caller's thread.

#include <string>

#include "server/recipes/backend_install_params.h"
#include "server/recipes/backend_ops.h"
#include "server/utils/http/http_client.h"

namespace nimbo::backends {

struct ReleaseInstallRequest {
    std::string version{};     // the release tag, e.g. "b8664"
    std::string repository{};  // "owner/name" on the release host
    std::string asset{};       // the asset file name; may hold "*"
    std::string key{};         // the backend key; may be empty
    std::string extract{};     // a subdirectory of the archive to install alone; may be empty
    // The caller's cancellation: stops the downloads and a retry's back-off.
    utils::HttpRequestCancel cancel{};
    // The install's resolved release source (resolve_backend_source):
    // "modelscope" downloads from the mirror, anything else from the release host.
    std::string source{};
};

// Throws runtime_error with the failure's message (the install directory is
// then unchanged). `progress` may be empty; its false answer stops a download.
void install_from_github(const BackendInstallParams& params, const ReleaseInstallRequest& request,
                         const DownloadProgressCallback& progress);

// The byte progress of one download file as records of `progress` (file
// `index` of `total`, percent in whole numbers, 0 without a total); the
// callback's answer stops the download. Empty without a callback, which must
// outlive the download.
utils::DownloadProgressFn file_download_progress(const DownloadProgressCallback& progress, const std::string& file,
                                                 int index, int total);

// "<base>.partNN-of-MM<ext>" for parts 1..count of a ".tar.gz" or ".zip"
// asset; empty for any other name.
std::vector<std::string> split_part_names(const std::string& asset, int count);
// The asset's name without its split extension, or empty when it has none.
std::string split_base_name(const std::string& asset);

}  // namespace nimbo::backends
