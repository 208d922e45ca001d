#pragma once
// The only directory trees MCP tools touch on the server's disk: the image
// sandbox, where the image and omni tools write (NIMBARI_MCP_IMAGE_DIR, else
// "mcp-images" in the cache directory), and the audio root, the one tree the
// transcription tool reads from (NIMBARI_MCP_AUDIO_DIR, else the image
// sandbox). Paths a client names are checked after links and ".." are
// resolved, so none leads out of its tree. Roots are computed on every use.

#include <cstdint>
#include <filesystem>
#include <string>

namespace nimbo {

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

// Decodes the base64 text and writes the bytes to the target, creating or
// replacing it; returns the target's absolute path as text. Base64 with
// characters outside the alphabet (white space aside) throws
// `invalid_message` before anything is written, no bytes `empty_message`;
// "Failed to open for writing: " / "Failed to write: " and the path otherwise.
std::string write_decoded_file(const std::filesystem::path& target, const std::string& base64,
                               const std::string& empty_message, const std::string& invalid_message);

// "<ms since the epoch in hex>-<4 hex digits of a process-wide counter>".
std::string unique_file_stem();

// The weak canonical form of the path (links of the existing part followed,
// the rest normalised lexically), or its lexical normal form when the file
// system refuses.
std::filesystem::path weakly_canonical_or_normal(const std::filesystem::path& path);

}  // namespace nimbo
