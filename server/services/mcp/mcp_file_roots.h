#pragma once
// The only directory trees MCP tools touch on the server's disk: the image
// sandbox, where the image and omni tools write (NIMBARI_MCP_IMAGE_DIR, else
// "mcp-images" in the cache directory), and the audio root, the one tree the
// transcription tool reads from (NIMBARI_MCP_AUDIO_DIR, else the image
// sandbox). Paths a client names are checked after links and ".." are
// resolved, so none leads out of its tree, and opened again without links
// when they are used. Roots are computed on every use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nimbo {

// "mcp-images" in the cache directory, the server's own folder whichever root
// is set: a start clears the temporary files a kill left below it.
std::filesystem::path default_image_sandbox();
// The image sandbox root in canonical form, created when missing (a failure to
// create it shows later, when a file is opened).
std::filesystem::path image_sandbox_root();
// The audio root in canonical form; the image sandbox when no directory is set.
std::filesystem::path audio_input_root();

// The canonical target of a client's output path: relative paths resolve
// against the root, absolute ones must stay within it, and the root itself
// counts as inside. Throws std::invalid_argument "`<name>` must not be
// empty." or "`<name>` must resolve to a location inside the MCP image
// sandbox (<root>). Set NIMBARI_MCP_IMAGE_DIR to change the sandbox root.
// Rejected: <text>".
std::filesystem::path resolve_in_image_sandbox(const std::string& text, const std::filesystem::path& root,
                                               const std::string& name);

// The canonical path of an audio file a client names, inside `root`: a path
// with a ".." element, an absolute path elsewhere and a link out of the root
// are all refused with the same message, which says nothing of whether the
// file exists. Throws std::invalid_argument.
std::filesystem::path resolve_in_audio_root(const std::string& text, const std::filesystem::path& root);

// Files inside a root are reached only through the root's directory
// descriptor, one component at a time, never through a link: a link planted
// in the tree, or a directory swapped for one after a path was checked, stops
// the walk instead of leading out of the root.

// Makes `directory` (the root itself or a path inside it) and every missing
// directory above it. Throws std::system_error naming the failed component.
void create_directories_in_root(const std::filesystem::path& root, const std::filesystem::path& directory);

// Base64 text to write as a file, and what its refusals say.
struct DecodedFile {
    const std::string& base64;
    std::string empty_message;    // no bytes
    std::string invalid_message;  // characters outside the alphabet (white space aside)
};

// Decodes the base64 text and writes the bytes to `target` inside `root`,
// creating or replacing it, whose directory must exist; returns the target's
// path as text. The bytes go to a new file beside the target (O_EXCL), then
// renamed over it: a link at the target is replaced, never followed. Invalid
// base64 throws `invalid_message` before anything is written, no bytes
// `empty_message`; "Failed to open for writing: " / "Failed to write: ", the
// path, ": " and the system's words otherwise.
std::string write_decoded_file(const std::filesystem::path& root, const std::filesystem::path& target,
                               const DecodedFile& file);

// The bytes of the regular file at `path` inside `root`, or nullopt when no
// such file exists. Throws std::system_error when a component is a link or no
// directory, or the file is no regular file (a directory, a FIFO, a device).
std::optional<std::string> read_file_in_root(const std::filesystem::path& root, const std::filesystem::path& path);

// "<ms since the epoch in hex>-<4 hex digits of a process-wide counter>".
std::string unique_file_stem();

// The weak canonical form of the path (links of the existing part followed,
// the rest normalised lexically), or its lexical normal form when the file
// system refuses.
std::filesystem::path weakly_canonical_or_normal(const std::filesystem::path& path);

}  // namespace nimbo
