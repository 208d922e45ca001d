#pragma once
// Tessar cannot run from an install whose TessarBLAS kernel files (Filamer
// files below a "tessarblas" directory) lie at full paths longer than the
// system allows. Linux allows PATH_MAX (4096) bytes including the NUL, so a
// path may have at most 4095 bytes. The deepest Filamer file's distance below
// the install directory (its depth, in bytes) is measured once per install
// and kept in <install dir>/tessarblas_path_depth.txt; every check is then one
// small read. A refusal says how long the cache directory may be.
//
// The depth cache is one process-wide map under its own mutex, held only for
// a look-up, a store or an erase, never during a walk or a file write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace nimbo::backends {

inline constexpr uint64_t kMaxTessarPathLength = 4095;

// Throws ConfigurationException when install directory + depth exceeds the
// limit, or when the install tree cannot be read to measure it.
void ensure_tessarblas_paths_fit(const std::string& family, const std::string& version, bool wheel);
// Measures the install again and rewrites the depth file (a depth of 0 or a
// failed measurement leaves the file as it is).
void refresh_tessarblas_depth(const std::string& family, const std::string& version, bool wheel);
// The cached depth, else a scan; nothing when the tree cannot be read.
std::optional<uint64_t> measure_tessarblas_max_path(const std::string& family, const std::string& version, bool wheel,
                                                    std::error_code* error = nullptr);
// 0 for a missing directory or one without Filamer files; nothing on a read error.
std::optional<uint64_t> scan_tessarblas_filamer_depth(const std::string& install_dir, std::error_code& error);
// Through a ".tmp" file and a replacing move; never throws.
void write_tessarblas_depth(const std::string& install_dir, uint64_t depth);
// A name beginning "FilamerLibrary" with a parent directory named exactly "tessarblas".
bool is_tessarblas_filamer_file(const std::filesystem::path& path);
std::string tessarblas_path_too_long_message(const std::string& cache_dir, uint64_t length, uint64_t allowed,
                                             bool wheel);
// The normalised absolute form of `dir`, or of the cache directory when empty.
std::string normalized_cache_dir(const std::string& dir);

}  // namespace nimbo::backends
