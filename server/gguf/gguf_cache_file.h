#pragma once
// The file in which the facts of GGUF headers outlive the process: each
// entry is a file's path, its stamp when it was read, and the facts read.
// A file that is not whole and ours (another magic or version, a checksum
// that does not match, a length past the end, a value out of range) decodes
// to nothing, never to part of its entries.

#include <string>
#include <vector>

#include "nimbo/gguf_metadata.h"
#include "server/utils/paths/file_stamp.h"

namespace nimbo::backends::llamacpp {

struct GgufCacheEntry {
    std::string path;
    utils::FileStamp stamp;
    GgufMetadata metadata;
};

std::string encode_gguf_cache(const std::vector<GgufCacheEntry>& entries);
// False, with `entries` empty, unless the bytes are a whole file of ours.
bool decode_gguf_cache(const std::string& bytes, std::vector<GgufCacheEntry>& entries);

}  // namespace nimbo::backends::llamacpp
