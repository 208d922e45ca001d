#include "tests/support/release_host.h"

#include <cstdio>
#include <stdexcept>

#include <mbedtls/md.h>
#include <nlohmann/json.hpp>

#include "server/utils/process/process_manager.h"
#include "tests/support/test_files.h"

namespace nimbo::testing {

namespace fs = std::filesystem;

std::string make_archive(const std::string& file_name, const std::vector<ArchiveEntry>& entries) {
    ScopedTempDir dir;
    std::vector<std::string> args = {"-a", "-cf", (dir / file_name).string(), "-C", (dir / "tree").string()};
    std::string mtree;
    for (const ArchiveEntry& entry : entries) {
        const fs::path path = dir.path() / "tree" / entry.path;
        if (!entry.mtree.empty()) {
            mtree += entry.path + " " + entry.mtree;
            if (entry.mtree.find("type=file") != std::string::npos) {
                const fs::path contents = dir.path() / "mtree" / entry.path;
                write_file(contents, entry.bytes);
                mtree += " contents=" + contents.string();
            }
            mtree += "\n";
            continue;
        }
        if (!entry.link_target.empty()) {
            fs::create_directories(path.parent_path());
            fs::create_symlink(entry.link_target, path);
            args.push_back(entry.path);
            continue;
        }
        write_file(path, entry.bytes);
        if (entry.executable)
            fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
        args.push_back(entry.path);
    }
    if (!mtree.empty()) {
        write_file(dir / "entries.mtree", "#mtree\n" + mtree);
        args.push_back("@" + (dir / "entries.mtree").string());
    }
    std::string output;
    const int code = utils::ProcessManager::run_command("bsdtar", args,
                                                        [&output](const std::string& line) {
                                                            output += line + "\n";
                                                            return true;
                                                        },
                                                        {.timeout_seconds = 60, .merge_stderr = true});
    if (code != 0) throw std::runtime_error("bsdtar could not write " + file_name + ": " + output);
    return read_file(dir / file_name);
}

std::string fake_executable_script(const std::string& text) { return "#!/bin/sh\necho '" + text + "'\n"; }

std::string sha256_digest(const std::string& bytes) {
    unsigned char digest[32];
    if (mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size(), digest) != 0)
        throw std::runtime_error("sha256 failed");
    std::string text = "sha256:";
    char hex[3];
    for (const unsigned char byte : digest) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}

ReleaseHost::ReleaseHost()
    : fixtures_(dir_.path() / "fixtures"),
      process_("release_host.py", {"--fixtures", fixtures_.string()}, false, "/_host") {
    fs::create_directories(fixtures_);
}

ReleaseHost::~ReleaseHost() { env_.clear(); }

ReleaseHost& ReleaseHost::asset(const std::string& repo, const std::string& tag, const std::string& name,
                                const std::string& bytes) {
    write_file(fixtures_ / repo / tag / name, bytes);
    return *this;
}

ReleaseHost& ReleaseHost::facts(const std::string& repo, const nlohmann::json& facts) {
    write_file(fixtures_ / repo / "releases.json", facts.dump(2));
    return *this;
}

ReleaseHost& ReleaseHost::package(const std::string& path, const std::string& bytes) {
    write_file(fixtures_ / "_packages" / path, bytes);
    return *this;
}

ReleaseHost& ReleaseHost::mirror_file(const std::string& path, const std::string& bytes) {
    write_file(fixtures_ / "_mirror" / path, bytes);
    return *this;
}

void ReleaseHost::remove_asset(const std::string& repo, const std::string& tag, const std::string& name) {
    fs::remove(fixtures_ / repo / tag / name);
}

utils::EnvironmentOverrides ReleaseHost::environment() const {
    return {{"NIMBARI_RELEASE_API_BASE", api_base()},
            {"NIMBARI_RELEASE_WEB_BASE", url()},
            {"MODELSCOPE_ENDPOINT", url()},
            {"NIMBARI_TESSAR_PACKAGE_HOST", url()},
            {"SSL_CERT_FILE", ca_file()}};
}

void ReleaseHost::use_in_this_process() {
    for (const auto& [name, value] : environment()) env_.emplace_back(name, value);
}

void ReleaseHost::add_fault(const nlohmann::json& rules) { process_.control("POST", "faults", rules.dump()); }

void ReleaseHost::clear_faults() { process_.control("DELETE", "faults"); }

nlohmann::json ReleaseHost::requests() const { return nlohmann::json::parse(process_.control("GET", "requests")); }

void ReleaseHost::clear_requests() { process_.control("DELETE", "requests"); }

}  // namespace nimbo::testing
