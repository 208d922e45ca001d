#pragma once
// What the installers do with a downloaded archive: recognise its kind by
// name, extract it into a directory (tarballs with tar, ZIP and 7z with
// bsdtar, each a child with an argument vector), keep only one subdirectory
// of the extracted tree, and the path helpers and log tag of an install.
// Stateless; each call makes its own archive platform.

#include <string>
#include <system_error>

#include "server/recipes/backend_install_params.h"

namespace nimbo::backends {

// Ends with ".tar.gz", ".tgz", ".tar.xz", ".txz", ".tar.bz2" or ".tbz2" (letter case counts).
bool is_tarball_archive_name(const std::string& name);
// Ends with ".zip".
bool is_zip_archive_name(const std::string& name);

// A .7z archive into the destination (created first) through bsdtar: listed
// first (10 s), then extracted (300 s). False, logged under `tag`, when the
// tool is missing, cannot read the archive or fails; throws only when the
// destination cannot be created or the child cannot start.
bool extract_seven_zip(const std::string& archive, const std::string& destination, const std::string& tag);
// The archive platform's tarball extraction (one shared top folder stripped).
bool extract_tarball_archive(const std::string& archive, const std::string& destination, const std::string& tag);
// Chooses the extractor by the archive's file name: tarball, else .7z, else ZIP.
bool extract_release_archive(const std::string& archive, const std::string& destination, const std::string& tag);

// Replaces the contents of `dir` by those of its subdirectory `subdir`.
// Throws runtime_error "Archive subdirectory escapes the install tree: <s>"
// for an empty, absolute or upward subdirectory, "Archive has no <s>
// directory" when it is missing or not a directory, and "Failed to isolate",
// "Failed to prune extracted archive: ", "Failed to restore" with the system's
// reason when a move or removal fails.
void isolate_archive_subdir(const std::string& dir, const std::string& subdir);

// Throws runtime_error "Refused the archive <archive>: its entry <path> is a
// symbolic link to <target>, outside the install directory" for the first
// link of the unpacked tree whose target is absolute or resolves outside
// `dir`: the server would run, or load libraries from, files the archive does
// not hold. Links within the tree (libfoo.so -> libfoo.so.1) pass. An entry
// that is a device, a named pipe or a socket throws "... its entry <path> is
// a block device, which no backend install holds" (and so on): a device would
// open the machine to whoever reaches the tree, a pipe hang what reads it.
void refuse_unsafe_entries(const std::string& dir, const std::string& archive);

// The absolute, lexically normal form of a path (no file-system access beyond
// the current directory).
std::string normalized_absolute_path(const std::string& path);
// The form every file operation on a runtime tree uses. Linux has no path
// prefix for long names, so this is normalized_absolute_path.
std::string to_long_path(const std::string& path);
// Removes the file or tree; a missing path is no error. Never throws.
void remove_tree_long_path(const std::string& path, std::error_code& error);

// "<recipe> Server": the log tag of one backend's install.
std::string install_log_tag(const BackendInstallParams& params);

}  // namespace nimbo::backends
