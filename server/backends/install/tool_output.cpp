#include "server/backends/install/tool_output.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo::backends {

namespace {

constexpr const char* kDownloadMarker = "Downloading ";

uint64_t unit_multiplier(char c) {
    switch (c) {
    case 'k':
    case 'K':
        return 1024ULL;
    case 'm':
    case 'M':
        return 1024ULL * 1024;
    case 'g':
    case 'G':
        return 1024ULL * 1024 * 1024;
    default:
        return 0;
    }
}

// The size text between the parentheses, in bytes; 0 when unreadable.
uint64_t size_in_bytes(const std::string& text) {
    uint64_t multiplier = 1;
    std::string number = text;
    for (size_t i = 0; i < text.size(); ++i) {
        if (const uint64_t m = unit_multiplier(text[i]); m != 0) {
            multiplier = m;
            number = text.substr(0, i);
            break;
        }
    }
    const size_t last = number.find_last_not_of(" \t");
    if (last == std::string::npos) return 0;
    number.resize(last + 1);
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || errno == ERANGE || !std::isfinite(value) || value < 0) return 0;
    const double bytes = value * static_cast<double>(multiplier);
    if (bytes >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return 0;
    return static_cast<uint64_t>(bytes);
}

}  // namespace

bool parse_pip_download_line(const std::string& line, std::string& file, uint64_t& bytes) {
    file.clear();
    bytes = 0;
    const size_t marker = line.find(kDownloadMarker);
    if (marker == std::string::npos) return false;
    const std::string rest = line.substr(marker + std::string(kDownloadMarker).size());
    const std::string token = rest.substr(0, rest.find_first_of(" \t"));
    const size_t slash = token.find_last_of("/\\");
    file = slash == std::string::npos ? token : token.substr(slash + 1);
    const size_t open = rest.find('(');
    const size_t close = rest.find(')');
    if (open == std::string::npos || close == std::string::npos || close < open + 2) return true;
    bytes = size_in_bytes(rest.substr(open + 1, close - open - 1));
    return true;
}

std::vector<std::string> absolute_paths_in_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> paths;
    for (const std::string& line : lines) {
        std::string trimmed = utils::trim(line, " \t\r\n");
        if (trimmed.empty()) continue;
        if (utils::utf8_to_path(trimmed).is_absolute()) paths.push_back(std::move(trimmed));
    }
    return paths;
}

}  // namespace nimbo::backends
