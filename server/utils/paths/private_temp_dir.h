#pragma once
// A directory of one call's temporary files, private to this server: created
// anew (never an existing one) with mode 0700 in the system temporary
// directory, and removed with everything in it when the holder goes, however
// the call ends.

#include <string>

namespace nimbo::utils {

class PrivateTempDir {
public:
    // "<temp dir>/<prefix><steady-clock nanoseconds>-<random hex>", up to 8
    // fresh names; an existing path counts as a failed attempt. Holds no
    // directory (path() empty) when all 8 fail.
    explicit PrivateTempDir(const std::string& prefix);
    ~PrivateTempDir();
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;

    bool created() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // `name` inside the directory.
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace nimbo::utils
