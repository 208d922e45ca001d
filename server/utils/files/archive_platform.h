#pragma once
// Unpacking release archives by running the system's archive tools. Both
// extractions keep the server's owner and umask: as root the tools would
// restore the archive's owners and modes (set-user-id, world-writable).

#include <memory>
#include <string>

namespace nimbo::utils {

class ArchivePlatform {
public:
    virtual ~ArchivePlatform() = default;

    // ZIP (and other formats the zip tool reads, 7z among them) into the
    // destination, which is created first. True when the tool ended with 0.
    virtual bool extract_zip(const std::string& archive, const std::string& destination, const std::string& tag) = 0;
    // A compressed tarball into the destination; a single top-level folder is
    // stripped so that its content lands directly in the destination.
    virtual bool extract_tarball(const std::string& archive, const std::string& destination,
                                 const std::string& tag) = 0;
    virtual std::string tar_executable() = 0;
    virtual bool tar_available() = 0;
    // The program that reads ZIP and 7z archives, and whether it runs here.
    virtual std::string zip_executable() = 0;
    virtual bool zip_available() = 0;
};

std::unique_ptr<ArchivePlatform> make_archive_platform();

// True when every entry of a tar listing ("\n"-separated names) lies inside
// one top-level folder and at least one entry is inside it.
bool has_single_top_folder(const std::string& listing);

}  // namespace nimbo::utils
