#pragma once
// The two line parsers the runtime installers share: pip's "Downloading"
// lines (file name and announced size) and the lines of a tool's output that
// are absolute paths. Pure functions; never throw.

#include <cstdint>
#include <string>
#include <vector>

namespace nimbo::backends {

// True when the line holds "Downloading "; `file` is the last path element of
// the token after it, `bytes` the size in parentheses ("(12.9 MB)", units of
// 1024), 0 when there is none or it cannot be read. Both are cleared first.
bool parse_pip_download_line(const std::string& line, std::string& file, uint64_t& bytes);

// The lines that, trimmed of blanks, CR and LF, are absolute paths (on this
// system: beginning with "/"), trimmed, in input order.
std::vector<std::string> absolute_paths_in_lines(const std::vector<std::string>& lines);

}  // namespace nimbo::backends
