#pragma once
// Whether a download is still writing into a local model path. Downloads mark
// their work with ".download_manifest.json" in the revision snapshot
// directory they write into (or below it) and with a "<file>.partial" file
// per file in transfer.

#include <filesystem>
#include <string>

namespace nimbo::models {

// Empty when no download is in progress at the path, else
// "download in progress: " followed by the marker found.
std::string partial_download_reason(const std::string& path);

// The nearest ".download_manifest.json" at or above the directory, up to the
// revision snapshot directory (the one whose parent is named "snapshots").
// Downloads write manifests only inside a snapshot directory, so a directory
// outside one finds none, whatever lies above it. Empty when there is none.
std::filesystem::path find_download_manifest(const std::filesystem::path& directory);

}  // namespace nimbo::models
