#pragma once
// The release-asset naming of one recipe, which backend installation reads.
// The registry holds one process-lifetime record per recipe that installs
// anything and reads no field of it.

#include <functional>
#include <string>

namespace nimbo {

// One backend release file: where it comes from and what it is called.
struct ReleaseAsset {
    std::string repository{};  // "owner/name"
    std::string asset_name{};
    std::string release_tag{};  // empty: the version is the tag
    std::string extract{};      // the installer's own directive; empty
};

// (variant key, version, GPU family) to the release asset. The family is
// the corvane GPU family to name the asset for, which a request may name in
// place of this host's; empty: this host's detected one.
using ReleaseAssetNamer = std::function<ReleaseAsset(const std::string& variant_key, const std::string& version,
                                                     const std::string& gpu_family)>;

struct BackendInstallParams {
    std::string recipe{};      // the recipe whose assets these are
    std::string executable{};  // the program to find after unpacking, in this system's form
    bool supports_split_archive = false;
    // (variant key, version, GPU family) to the release asset; may throw for
    // a variant that cannot be installed here. Empty for a recipe installed otherwise.
    ReleaseAssetNamer asset{};
};

}  // namespace nimbo
