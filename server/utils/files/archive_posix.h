#pragma once
// GNU tar for tarballs, bsdtar for ZIP and 7z; each run goes through the
// process platform with a time-out.

#include <string>

#include "server/utils/files/archive_platform.h"

namespace nimbo::utils {

class PosixArchivePlatform final : public ArchivePlatform {
public:
    bool extract_zip(const std::string& archive, const std::string& destination, const std::string& tag) override;
    bool extract_tarball(const std::string& archive, const std::string& destination, const std::string& tag) override;
    std::string tar_executable() override;
    bool tar_available() override;

    std::string zip_executable() override;
    bool zip_available() override;
};

}  // namespace nimbo::utils
