#pragma once
// Reads the facts of a GGUF model file's key/value header into a GgufMetadata
// in one forward pass, never touching tensor data. Every length and count is
// bounded, so a damaged or hostile file ends in a plain false after reading
// at most its own size or kGgufMaxHeader; nothing is logged and nothing throws. The file is read
// in large blocks and string arrays (a tokenizer's vocabulary) are skipped
// inside the block, without a stream call per string.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "nimbo/gguf_metadata.h"

namespace nimbo::backends::llamacpp {

// GGUF value type codes as the format numbers them.
enum GgufType : uint32_t {
    GgufUint8 = 0,
    GgufInt8 = 1,
    GgufUint16 = 2,
    GgufInt16 = 3,
    GgufUint32 = 4,
    GgufInt32 = 5,
    GgufFloat32 = 6,
    GgufBool = 7,
    GgufString = 8,
    GgufArray = 9,
    GgufUint64 = 10,
    GgufInt64 = 11,
    GgufFloat64 = 12,
};

// Longest accepted string (key or value), and the most entries of a per-layer array.
inline constexpr uint64_t kGgufMaxString = 1024 * 1024;
inline constexpr uint64_t kGgufMaxLayers = 8192;
// The most pairs, and how far into the file the header may reach: a header of
// millions of empty pairs, or a string array of billions in a sparse file,
// would otherwise be read for hours, holding the model set that asked.
inline constexpr uint64_t kGgufMaxPairs = 65536;
inline constexpr uint64_t kGgufMaxHeader = 256 * 1024 * 1024;

// Runs `pass` over a regular file through the reader's buffer, the file's
// size given as at most kGgufMaxHeader, which is where it seems to end;
// false when the file cannot be opened or is no regular file.
bool read_gguf_header(const std::string& path, const std::function<bool(std::istream&, uint64_t)>& pass);
// True when the whole key/value section was read. On false `out` may hold part
// of the values: read into a fresh record and adopt it only on true.
bool read_gguf_metadata(GgufMetadata& out, const std::string& path);
// Reads into a temporary and moves it into `out` on success only; on false
// `out` is untouched.
bool load_gguf_metadata(GgufMetadata& out, const std::string& path);
// As load_gguf_metadata, but a file read before is read again only when its
// size, modification or change time, device or inode differ; a file that is
// gone is forgotten and gives false. Safe from any thread; the model set asks
// this for every GGUF it lists, whenever it is recomposed.
bool cached_gguf_metadata(GgufMetadata& out, const std::string& path);
// Keeps what cached_gguf_metadata reads across restarts in the file at
// `path` (empty: in memory only). Forgets what memory holds; the first lookup
// after this reads the file, whose entries serve a file only while its stamp
// is the one written beside them. A file that is not whole and ours is
// ignored (with a warning) and written anew at the next save.
void keep_gguf_metadata_in(const std::string& path);
// Writes the entries of every file looked up since the file was read or last
// written, atomically, when a header was read afresh or an entry is no longer
// asked for; otherwise writes nothing. False (with a warning) when the write failed.
bool save_gguf_metadata();
// Headers opened and parsed rather than served from memory or the file.
size_t gguf_headers_read();
// How many files cached_gguf_metadata holds. Entries of files that are gone
// or changed are dropped whenever the cache has doubled since the last sweep.
size_t cached_gguf_metadata_entries();

// Stream helpers. A false result with the stream's failbit set means the pass
// cannot go on (short read, refused bound, unknown type); a false result on a
// good stream means the value was consumed but was not what was asked for.

// One value of an integer type (codes 0-5, 10, 11), sign-extended. A uint64
// of 2^63 or more gives false with its 8 bytes consumed; any other type is
// skipped and gives false.
bool read_gguf_int(std::istream& in, uint32_t type, int64_t& out);
// uint64 length (at most kGgufMaxString), then that many bytes.
bool read_gguf_string(std::istream& in, std::string& out);
// Skips one value of any type; arrays of arrays and unknown types fail.
bool skip_gguf_value(std::istream& in, uint32_t type);
// A forward seek that must stay inside the stream; a negative count fails.
bool skip_gguf_bytes(std::istream& in, int64_t count);
bool skip_gguf_string(std::istream& in);
bool skip_gguf_string_array(std::istream& in, uint64_t count);
// 1, 2, 4 or 8 for the scalar types; 0 for strings, arrays and unknown codes.
int64_t gguf_scalar_size(uint32_t type);
// The text before `suffix` when `text` is longer than it and ends with it; else "".
std::string strip_suffix(const std::string& text, const std::string& suffix);

}  // namespace nimbo::backends::llamacpp
