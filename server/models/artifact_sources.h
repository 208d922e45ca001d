#pragma once
// The reference to one checkpoint as an artifact, and where a repository
// places its files. The artifact sources that serve them come later.

#include <optional>
#include <string>

namespace nimbo::models {

// Decides the on-disk placement of a snapshot's files.
class ArtifactLayout;

struct ArtifactRef {
    std::optional<std::string> host{};  // registry token
    std::string role{};                 // "main", "mmproj" ...
    std::string repository{};           // repository id, or the path of a local source
    std::string variant{};              // the part after the first ':' of the checkpoint
    std::string revision{};             // empty for the registry's default
    bool required = true;               // false for roles the backend handles itself
};

struct SourcePlacement {
    const ArtifactLayout* layout = nullptr;  // null means the hub layout
    std::string main_path{};                 // the model's main file, outside the hub layout
    std::string resolved_path{};             // already recorded for this role, or empty
    std::string recipe{};                    // whose policy validates cached files
};

}  // namespace nimbo::models
