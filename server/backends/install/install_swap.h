#pragma once
// The file-system conventions every installer shares: a staged tree replaces
// an install directory through two siblings (<dir>.staging, <dir>.old) so a
// failure never leaves a half install; the version record "version.txt"; the
// private downloads area <bin dir>/.downloads; and the directories of the GPU
// platform runtime. No locks: the backend manager runs one install per
// install directory at a time.

#include <filesystem>
#include <string>

namespace nimbo::backends {

// Promotes `staging` to `install`: the old install becomes the backup, the
// staged tree takes its place, the backup goes. Returns the executable in the
// new install; empty (staging removed, install untouched) when the staged tree
// holds none. Throws "backend install swap failed: could not back up existing
// install at <dir> (<why>)" with nothing changed, or "... could not promote
// staged install to <dir> (<why>)" after moving the old install back.
std::string swap_staged_install(const std::string& staging, const std::string& install, const std::string& executable);

// <install dir>/version.txt.
std::string version_record_path(const std::string& install_dir);
// The first line of a version record (up to the first line feed, nothing else
// stripped); empty when there is no readable file.
std::string read_version_record_line(const std::string& install_dir);
// The record's first line trimmed of spaces, tabs, CR and LF.
std::string read_trimmed_version_record(const std::string& install_dir);
// Writes the text as the whole record; false when it cannot be written.
bool write_version_record(const std::string& install_dir, const std::string& text);

// <bin dir>/.downloads, created with its parents and made owner-only (a failure
// throws the file-system error). Only the server writes there, so
// download names in it cannot be claimed by another user of the machine.
std::filesystem::path backend_downloads_dir();

// At start, before any install runs: removes what installs cut short by a
// kill left in the bin directory (downloads in .downloads, staging trees
// beside install directories, trees an uninstall moved aside) and removes a backup whose install is in
// place, or moves it back where a swap was cut before the new tree arrived.
void clean_interrupted_installs();

// Removes every direct subdirectory of `dir` except `keep`; files stay.
// Removal failures are ignored; a missing directory is nothing to do.
void cleanup_stale_version_dirs(const std::string& dir, const std::string& keep);

// <bin dir>/basaltyn/<family>-<version> and <bin dir>/basaltyn-wheels/<family>-<version>.
std::string basaltyn_tarball_dir(const std::string& family, const std::string& version);
std::string basaltyn_wheels_dir(const std::string& family, const std::string& version);
// The normalised absolute form of the wheel or the tarball directory.
std::string basaltyn_runtime_root(const std::string& family, const std::string& version, bool wheel_method);

// Deletes a file or a tree, ignoring every failure.
void remove_tree_quietly(const std::filesystem::path& path);

// Moves an install tree about to be removed to "<dir>.removing", which the
// next start clears, so that a removal cut short leaves no half tree under
// the install's name to be taken for the install. The tree to remove: the
// moved one, or `dir` itself when it cannot be moved.
std::filesystem::path move_aside_for_removal(const std::filesystem::path& dir);

}  // namespace nimbo::backends
