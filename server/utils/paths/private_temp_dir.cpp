#include "server/utils/paths/private_temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>

#include "server/utils/paths/path_utils.h"

namespace nimbo::utils {

namespace {

std::string candidate_name(const std::string& prefix) {
    std::random_device device;
    std::ostringstream name;
    name << prefix << std::chrono::steady_clock::now().time_since_epoch().count() << "-" << std::hex << (device() >> 8);
    return name.str();
}

}  // namespace

PrivateTempDir::PrivateTempDir(const std::string& prefix) {
    const std::filesystem::path base = utf8_to_path(get_temp_dir());
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string path = path_to_utf8(base / candidate_name(prefix));
        // mkdir fails on any existing path, so nobody else's directory or link is taken over.
        if (::mkdir(path.c_str(), 0700) == 0) {
            path_ = path;
            return;
        }
        if (errno != EEXIST) return;
    }
}

PrivateTempDir::~PrivateTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(utf8_to_path(path_), ec);
}

std::string PrivateTempDir::file(const std::string& name) const { return path_to_utf8(utf8_to_path(path_) / name); }

}  // namespace nimbo::utils
