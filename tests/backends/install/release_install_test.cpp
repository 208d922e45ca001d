// The release installer against the loopback release host: what a finished
// install leaves, what a failed one leaves untouched, split archives and the
// refusals of unverifiable downloads.

#include "server/backends/install/release_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/backends/install/release_urls.h"
#include "server/recipes/artifact_services.h"
#include "tests/backends/install/install_host.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::fake_executable_script;
using ::testing::HasSubstr;
using testing::make_archive;
using testing::read_file;
using ::testing::StartsWith;

const BackendInstallParams kParams{.recipe = "llamacpp", .executable = "llama-server"};
const BackendInstallParams kSplitParams{.recipe = "vllm", .executable = "vllm-server", .supports_split_archive = true};
constexpr const char* kRepo = "ggml-org/llama.cpp";

ReleaseInstallRequest cpu_request(const std::string& tag) {
    return {.version = tag, .repository = kRepo, .asset = "llama-" + tag + "-bin-ubuntu-x64.zip", .key = "cpu"};
}

std::string install_error(const BackendInstallParams& params, const ReleaseInstallRequest& request) {
    try {
        install_from_github(params, request, {});
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Nothing but the install directory itself is left beside it or in the downloads area.
void expect_no_leftovers(const testing::InstallHost& host, const fs::path& dir) {
    EXPECT_FALSE(fs::exists(dir.string() + ".staging"));
    EXPECT_FALSE(fs::exists(dir.string() + ".old"));
    const fs::path downloads = host.bin() / ".downloads";
    EXPECT_TRUE(!fs::exists(downloads) || fs::is_empty(downloads));
}

class ReleaseInstallTest : public ::testing::Test {
protected:
    testing::InstallHost host;
    fs::path dir = host.install_dir("llamacpp", "cpu");
};

TEST_F(ReleaseInstallTest, FreshInstallLeavesTheExecutableAndTheExactVersion) {
    host.publish_llamacpp_cpu("b100");
    std::vector<models::DownloadProgress> reports;
    install_from_github(kParams, cpu_request("b100"), [&](const models::DownloadProgress& p) {
        reports.push_back(p);
        return true;
    });
    EXPECT_EQ(read_file(dir / "build/bin/llama-server"), fake_executable_script());
    EXPECT_TRUE((fs::status(dir / "build/bin/llama-server").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_EQ(read_file(dir / "version.txt"), "b100");  // exact, no line end
    expect_no_leftovers(host, dir);
    // Unverified archives wait where only the server's user can reach them.
    EXPECT_EQ(fs::status(host.bin() / ".downloads").permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().complete);
    EXPECT_EQ(reports.back().percent, 100);
    EXPECT_EQ(reports.back().file, "llama-b100-bin-ubuntu-x64.zip");
    // The archive came from the release host's download path, verified by the digest its API publishes.
    bool downloaded = false, asked_api = false;
    for (const auto& r : host.releases.requests()) {
        downloaded |= r["route"] == "download";
        asked_api |= r["route"] == "api.release";
    }
    EXPECT_TRUE(downloaded);
    EXPECT_TRUE(asked_api);

    // The same version again is nothing to do: no further request.
    host.releases.clear_requests();
    install_from_github(kParams, cpu_request("b100"), {});
    EXPECT_TRUE(host.releases.requests().empty());
}

TEST_F(ReleaseInstallTest, FailedUpdatesLeaveTheEarlierInstallUntouched) {
    host.publish_llamacpp_cpu("b100", "llama-server", "old build");
    install_from_github(kParams, cpu_request("b100"), {});

    // Wrong bytes: the digest does not match (the client retries five times first, about 30 s).
    host.publish_llamacpp_cpu("b101", "llama-server", "new build");
    host.releases.add_fault({{"route", "download"}, {"corrupt", true}});
    EXPECT_THAT(install_error(kParams, cpu_request("b101")),
                StartsWith("Failed to download llama-server from: " + host.releases.url() +
                           "/ggml-org/llama.cpp/releases/download/b101/llama-b101-bin-ubuntu-x64.zip - "));
    host.releases.clear_faults();

    // An archive without the executable.
    host.releases.asset(kRepo, "b102", "llama-b102-bin-ubuntu-x64.zip",
                        make_archive("x.zip", {{"build/bin/README", "no program here\n"}}));
    EXPECT_EQ(install_error(kParams, cpu_request("b102")), "Extraction failed: executable not found");

    EXPECT_EQ(read_file(dir / "version.txt"), "b100");
    EXPECT_EQ(read_file(dir / "build/bin/llama-server"), fake_executable_script("old build"));
    expect_no_leftovers(host, dir);
}

TEST_F(ReleaseInstallTest, AVersionRecordThatDiffersInAnyByteReinstalls) {
    host.publish_llamacpp_cpu("b100", "llama-server", "fresh");
    testing::write_file(dir / "llama-server", "stale");
    testing::write_file(dir / "version.txt", "b100\r\n");
    install_from_github(kParams, cpu_request("b100"), {});
    EXPECT_EQ(read_file(dir / "build/bin/llama-server"), fake_executable_script("fresh"));
    EXPECT_FALSE(fs::exists(dir / "llama-server"));
}

TEST_F(ReleaseInstallTest, SplitArchivesAreJoinedFromTheirParts) {
    const std::string whole = make_archive("vllm.tar.gz", {{"vllm/bin/vllm-server", fake_executable_script(), true}});
    const size_t third = whole.size() / 3;
    const std::string repo = "nimbari/vllm";
    host.releases.asset(repo, "v1", "vllm-linux.partcount", " 3\n")
        .asset(repo, "v1", "vllm-linux.part01-of-03.tar.gz", whole.substr(0, third))
        .asset(repo, "v1", "vllm-linux.part02-of-03.tar.gz", whole.substr(third, third))
        .asset(repo, "v1", "vllm-linux.part03-of-03.tar.gz", whole.substr(2 * third));
    const ReleaseInstallRequest request{
        .version = "v1", .repository = repo, .asset = "vllm-linux.tar.gz", .key = "rocm"};
    install_from_github(kSplitParams, request, {});
    const fs::path installed = host.install_dir("vllm", "rocm");
    EXPECT_EQ(read_file(installed / "bin/vllm-server"), fake_executable_script());  // the one top folder stripped
    EXPECT_EQ(read_file(installed / "version.txt"), "v1");
    expect_no_leftovers(host, installed);
}

TEST_F(ReleaseInstallTest, BadPartCountsAreRefused) {
    const std::string repo = "nimbari/vllm";
    const std::string url = host.releases.url() + "/nimbari/vllm/releases/download/v2/vllm-linux.partcount";
    const ReleaseInstallRequest request{
        .version = "v2", .repository = repo, .asset = "vllm-linux.tar.gz", .key = "rocm"};
    host.releases.asset(repo, "v2", "placeholder", "");
    struct Case {
        std::string body;
        std::string error;
    };
    for (const Case& c : {Case{"0", "partcount out of range (1..99) at " + url + ": got 0"},
                          Case{"100\n", "partcount out of range (1..99) at " + url + ": got 100"},
                          Case{"parts", "Malformed partcount at " + url + ": "}}) {
        host.releases.asset(repo, "v2", "vllm-linux.partcount", c.body);
        EXPECT_THAT(install_error(kSplitParams, request), StartsWith(c.error)) << c.body;
    }
    host.releases.add_fault({{"route", "download"}, {"status", 500}});
    EXPECT_EQ(install_error(kSplitParams, request), "Unexpected HTTP 500 when probing " + url);
    EXPECT_FALSE(fs::exists(host.install_dir("vllm", "rocm")));
}

TEST_F(ReleaseInstallTest, AFileNoPinOrPublishedDigestCoversIsRefusedUnlessOptedIn) {
    host.publish_llamacpp_cpu("b100");
    host.releases.facts(kRepo, {{"unpublished_digests", {"b100"}}});
    const std::string refusal =
        "No SHA-256 for ggml-org/llama.cpp@b100/llama-b100-bin-ubuntu-x64.zip is pinned in backend_versions.json or "
        "published by the release host, so it will not be installed unverified. Set "
        "allow_unverified_backend_downloads=true to install it anyway.";
    EXPECT_EQ(install_error(kParams, cpu_request("b100")), refusal);
    for (const auto& r : host.releases.requests()) EXPECT_NE(r["route"], "download");
    EXPECT_FALSE(fs::exists(dir));

    host.configure({{"allow_unverified_backend_downloads", true}});
    install_from_github(kParams, cpu_request("b100"), {});
    EXPECT_EQ(read_file(dir / "version.txt"), "b100");
}

TEST_F(ReleaseInstallTest, TheMirrorIsNeverUsedForAnUnpinnedFile) {
    host.publish_llamacpp_cpu("b100");
    BackendSourceScope mirror("modelscope");
    EXPECT_EQ(install_error(kParams, cpu_request("b100")),
              "No SHA-256 for ggml-org/llama.cpp@b100/llama-b100-bin-ubuntu-x64.zip is pinned in "
              "backend_versions.json, so it will not be installed from the ModelScope mirror. Use "
              "backend_source=github for this install, or a Nimbari release whose pins include it.");
    for (const auto& r : host.releases.requests()) EXPECT_NE(r["route"], "mirror");
}

TEST_F(ReleaseInstallTest, WildcardAssetsResolveThroughTheReleaseApi) {
    host.publish_llamacpp_cpu("b100");
    host.releases.asset(kRepo, "b100", "llama-b100-bin-win-cpu-x64.zip", "other");
    ReleaseInstallRequest request = cpu_request("b100");
    request.asset = "llama-*-bin-ubuntu-x64.zip";
    install_from_github(kParams, request, {});
    EXPECT_EQ(read_file(dir / "version.txt"), "b100");
    request.asset = "llama-*-bin-macos-*.zip";
    request.version = "b100";
    testing::write_file(dir / "version.txt", "b099");
    EXPECT_EQ(install_error(kParams, request),
              "No release asset matching 'llama-*-bin-macos-*.zip' found for ggml-org/llama.cpp@b100");
}

TEST(SplitNames, PartsAreNumberedWithTwoDigits) {
    EXPECT_THAT(split_part_names("vllm-windows.tar.gz", 12), ::testing::Contains("vllm-windows.part03-of-12.tar.gz"));
    EXPECT_EQ(split_part_names("a.zip", 1), std::vector<std::string>{"a.part01-of-01.zip"});
    EXPECT_TRUE(split_part_names("a.7z", 2).empty());
}

}  // namespace
}  // namespace nimbo::backends
