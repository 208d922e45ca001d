#pragma once
// The loopback release host (tests/support/release_host.py, described in
// tests/support/README.md) for C++ tests: its fixture directory of releases,
// archives to put in it, and the host child itself on a kernel-chosen port of
// 127.0.0.1 over HTTPS with a throw-away CA, stopped with the object.

#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/process/process_platform.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/stand_in.h"

namespace nimbo::testing {

// One archive entry: its path inside the archive, its bytes, and whether it
// is executable; or, with a link target, a symbolic link to that target; or,
// with mtree keywords ("type=block device=native,8,0 mode=0666"), what no
// user can make on disk here: a device, a pipe, a file of any mode (its bytes
// still from `bytes`).
struct ArchiveEntry {
    std::string path;
    std::string bytes;
    bool executable = false;
    std::string link_target{};
    std::string mtree{};
};

// The archive bsdtar writes for the file name's kind (.zip, .tar.gz, .7z ...).
std::string make_archive(const std::string& file_name, const std::vector<ArchiveEntry>& entries);

// A shell script standing in for a backend executable: it prints `text` and exits 0.
std::string fake_executable_script(const std::string& text = "fake backend");

// "sha256:<hex>" of the bytes, as backend_versions.json pins a file.
std::string sha256_digest(const std::string& bytes);

class ReleaseHost {
public:
    ReleaseHost();
    ~ReleaseHost();
    ReleaseHost(const ReleaseHost&) = delete;
    ReleaseHost& operator=(const ReleaseHost&) = delete;

    // One file of one release: <fixtures>/<repo>/<tag>/<name>.
    ReleaseHost& asset(const std::string& repo, const std::string& tag, const std::string& name,
                       const std::string& bytes);
    // The repository's releases.json ({"order", "unpublished_digests", "sha1_digests"}).
    ReleaseHost& facts(const std::string& repo, const nlohmann::json& facts);
    // A file of the GPU platform maker's package host: <url>/<path>.
    ReleaseHost& package(const std::string& path, const std::string& bytes);
    // A file the mirror keeps outside its release copies: FilePath=<path> ("basaltyn/<version>/<file>").
    ReleaseHost& mirror_file(const std::string& path, const std::string& bytes);
    // Removes one file of a release again.
    void remove_asset(const std::string& repo, const std::string& tag, const std::string& name);

    const std::string& url() const { return process_.url(); }
    std::string api_base() const { return url() + "/api"; }
    const std::string& ca_file() const { return process_.ca_file(); }

    // NIMBARI_RELEASE_API_BASE, NIMBARI_RELEASE_WEB_BASE, MODELSCOPE_ENDPOINT,
    // NIMBARI_TESSAR_PACKAGE_HOST and SSL_CERT_FILE for a nimbarid child.
    utils::EnvironmentOverrides environment() const;
    // Sets the same five in this process until the host is destroyed.
    void use_in_this_process();

    // Adds a fault rule (an object) or several (an array); see release_host.py.
    void add_fault(const nlohmann::json& rules);
    void clear_faults();
    // Every request seen, oldest first: method, target, route, repo, headers.
    nlohmann::json requests() const;
    void clear_requests();

private:
    ScopedTempDir dir_;
    std::filesystem::path fixtures_;
    StandInProcess process_;
    std::deque<ScopedEnv> env_;  // deque: ScopedEnv does not move
};

}  // namespace nimbo::testing
