// The release installer against the loopback release host: what a finished
// install leaves, what a failed one leaves untouched, split archives and the
// refusals of unverifiable downloads.

#include "server/backends/install/release_install.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/backends/install/install_swap.h"
#include "server/backends/install/release_sources.h"
#include "server/recipes/artifact_services.h"
#include "server/utils/http/client_probe.h"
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

// Only kSplitParams turns on split archives, which makes the installer ask for a .partcount file
// beside the asset. The recipe names the directory under bin/, and the executable is what an
// unpacked archive must contain.
const BackendInstallParams kParams{.recipe = "llamacpp", .executable = "llama-server"};
const BackendInstallParams kSplitParams{.recipe = "vllm", .executable = "vllm-server", .supports_split_archive = true};
constexpr const char* kRepo = "ggml-org/llama.cpp";

// Builds the same asset name as publish_llamacpp_cpu does, "llama-b100-bin-ubuntu-x64.zip" for
// b100, so a request finds what was published under its tag. The two have to change together. The
// key "cpu" leads to the fixture's dir.
ReleaseInstallRequest cpu_request(const std::string& tag) {
    return {.version = tag, .repository = kRepo, .asset = "llama-" + tag + "-bin-ubuntu-x64.zip", .key = "cpu"};
}

// Gives the message of a failed install, or an empty string when it succeeds. Comparing the result
// with an expected message therefore also fails the test if the install wrongly goes through.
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
    // Both names are the install directory's own path with a suffix, so they are its siblings: the
    // new tree is built in one and the earlier install is set aside in the other during the swap.
    EXPECT_FALSE(fs::exists(dir.string() + ".staging"));
    EXPECT_FALSE(fs::exists(dir.string() + ".old"));
    const fs::path downloads = host.bin() / ".downloads";
    // The downloads area may remain as an empty directory or not exist at all, since an install
    // can be refused before it needs one.
    EXPECT_TRUE(!fs::exists(downloads) || fs::is_empty(downloads));
}

class ReleaseInstallTest : public ::testing::Test {
protected:
    // Declared before dir, whose initializer calls it; members are built in the order of
    // declaration. Each test gets a new host, and so starts from an empty cache directory and a
    // release host without assets.
    testing::InstallHost host;
    fs::path dir = host.install_dir("llamacpp", "cpu");
};

TEST_F(ReleaseInstallTest, FreshInstallLeavesTheExecutableAndTheExactVersion) {
    host.publish_llamacpp_cpu("b100");
    std::vector<models::DownloadProgress> reports;
    // Returning true lets the install go on. The records are kept because the last one has to be
    // the one that closes the install.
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
    // An assertion that ends the test, since back() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().complete);
    EXPECT_EQ(reports.back().percent, 100);
    EXPECT_EQ(reports.back().file, "llama-b100-bin-ubuntu-x64.zip");
    // The archive came from the release host's download path, verified by the digest its API publishes.
    bool downloaded = false, asked_api = false;
    // The release host logs a route for each request, which tells the file download apart from the
    // API query that supplies the digest.
    for (const auto& r : host.releases.requests()) {
        downloaded |= r["route"] == "download";
        asked_api |= r["route"] == "api.release";
    }
    EXPECT_TRUE(downloaded);
    EXPECT_TRUE(asked_api);

    // The same version again is nothing to do: no further request.
    host.releases.clear_requests();
    // version.txt already equals the requested tag, so the installer returns before it contacts
    // the host. The log was cleared just above, so one new entry would show.
    install_from_github(kParams, cpu_request("b100"), {});
    EXPECT_TRUE(host.releases.requests().empty());
}

// Fails one update during the download and one after unpacking, then checks that b100 still
// stands. The program's text differs between builds, so the check shows which build is on disk and
// not merely that a program is there.
TEST_F(ReleaseInstallTest, FailedUpdatesLeaveTheEarlierInstallUntouched) {
    host.publish_llamacpp_cpu("b100", "llama-server", "old build");
    install_from_github(kParams, cpu_request("b100"), {});

    // Wrong bytes: the digest does not match (the client retries five times first, about 30 s).
    host.publish_llamacpp_cpu("b101", "llama-server", "new build");
    // The fault spoils the bytes served, while the digest still describes the proper archive, so
    // each attempt fails verification.
    host.releases.add_fault({{"route", "download"}, {"corrupt", true}});
    EXPECT_THAT(install_error(kParams, cpu_request("b101")),
                StartsWith("Failed to download llama-server from: " + host.releases.url() +
                           "/ggml-org/llama.cpp/releases/download/b101/llama-b101-bin-ubuntu-x64.zip - "));
    // The fault would otherwise hit b102 as well, and that install would end with a download error
    // before it got to the missing executable.
    host.releases.clear_faults();

    // An archive without the executable.
    host.releases.asset(kRepo, "b102", "llama-b102-bin-ubuntu-x64.zip",
                        make_archive("x.zip", {{"build/bin/README", "no program here\n"}}));
    // The download and the unpacking both succeed here. The install is refused only when the
    // staged tree is searched for llama-server, which must happen before the swap for b100 to
    // survive.
    EXPECT_EQ(install_error(kParams, cpu_request("b102")), "Extraction failed: executable not found");

    EXPECT_EQ(read_file(dir / "version.txt"), "b100");
    EXPECT_EQ(read_file(dir / "build/bin/llama-server"), fake_executable_script("old build"));
    expect_no_leftovers(host, dir);
}

TEST_F(ReleaseInstallTest, AVersionRecordThatDiffersInAnyByteReinstalls) {
    host.publish_llamacpp_cpu("b100", "llama-server", "fresh");
    // The stale program lies at the top of the directory, where the new archive puts nothing. Its
    // absence at the end shows that the tree is replaced as a whole and not unpacked over the old
    // one.
    testing::write_file(dir / "llama-server", "stale");
    // A comparison that trimmed line ends would take this for b100 and skip the install, leaving
    // the stale program in place.
    testing::write_file(dir / "version.txt", "b100\r\n");
    install_from_github(kParams, cpu_request("b100"), {});
    EXPECT_EQ(read_file(dir / "build/bin/llama-server"), fake_executable_script("fresh"));
    EXPECT_FALSE(fs::exists(dir / "llama-server"));
}

TEST_F(ReleaseInstallTest, SplitArchivesAreJoinedFromTheirParts) {
    const std::string whole = make_archive("vllm.tar.gz", {{"vllm/bin/vllm-server", fake_executable_script(), true}});
    // Integer division, so the last part takes the remainder: 100 bytes would be cut into 33, 33
    // and 34.
    const size_t third = whole.size() / 3;
    const std::string repo = "nimbari/vllm";
    // The count has a space before it and a newline after it, and must still read as 3. The whole
    // vllm-linux.tar.gz is never published, so the install can succeed only by joining the parts
    // in order.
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

// The count decides how many parts are fetched, so a bad one has to stop the install before any
// part is asked for and before an install directory appears.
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
    // 0 and 100 lie just outside the range on either side, and "parts" is no number at all. Only
    // the start of each message is compared, since the malformed case goes on after the colon.
    for (const Case& c : {Case{"0", "partcount out of range (1..99) at " + url + ": got 0"},
                          Case{"100\n", "partcount out of range (1..99) at " + url + ": got 100"},
                          Case{"parts", "Malformed partcount at " + url + ": "}}) {
        // Publishing under the same name again replaces the body, so each pass of the loop reads
        // its own count.
        host.releases.asset(repo, "v2", "vllm-linux.partcount", c.body);
        EXPECT_THAT(install_error(kSplitParams, request), StartsWith(c.error)) << c.body;
    }
    // A server error is not the same as a release without a partcount. It is reported as it is,
    // and not taken to mean that the asset comes in one piece.
    host.releases.add_fault({{"route", "download"}, {"status", 500}});
    EXPECT_EQ(install_error(kSplitParams, request), "Unexpected HTTP 500 when probing " + url);
    EXPECT_FALSE(fs::exists(host.install_dir("vllm", "rocm")));
}

// A host whose answer never ends is read no further than such a document can be: before, all of it was
// held and then refused as malformed.
TEST_F(ReleaseInstallTest, AReleaseHostsEndlessAnswerIsReadOnlyToTheBoundOfItsDocument) {
    // Does for any call what install_error does for an install: the message of what was thrown, or
    // an empty string if nothing was.
    const auto error_of = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    host.releases.add_fault({{"route", "api.release"}, {"body_mib", 256}});
    // Called directly, without an install around it, so the message comes from the release
    // document's own bound.
    EXPECT_THAT(error_of([] { fetch_release_document(kRepo, "b100", "*.zip"); }),
                HasSubstr("response body is larger than " + std::to_string(kMaxReleaseDocumentBytes) + " bytes"));

    const ReleaseInstallRequest request{
        .version = "v2", .repository = "nimbari/vllm", .asset = "vllm-linux.tar.gz", .key = "rocm"};
    host.releases.asset("nimbari/vllm", "v2", "vllm-linux.partcount", "2\n");
    // The path entry limits the fault to the partcount request. The same size of body would be
    // nothing unusual for an archive, but a partcount holds only a short number.
    host.releases.add_fault({{"route", "download"}, {"path", ".partcount"}, {"body_mib", 256}});
    EXPECT_THAT(install_error(kSplitParams, request), HasSubstr("response body is larger than"));
    EXPECT_FALSE(fs::exists(host.install_dir("vllm", "rocm")));
}

TEST_F(ReleaseInstallTest, AFileNoPinOrPublishedDigestCoversIsRefusedUnlessOptedIn) {
    host.publish_llamacpp_cpu("b100");
    // The host still serves the release and its archive but leaves out the digest for b100, and no
    // pin covers the file either.
    host.releases.facts(kRepo, {{"unpublished_digests", {"b100"}}});
    const std::string refusal =
        "No SHA-256 for ggml-org/llama.cpp@b100/llama-b100-bin-ubuntu-x64.zip is pinned in backend_versions.json or "
        "published by the release host, so it will not be installed unverified. Set "
        "allow_unverified_backend_downloads=true to install it anyway.";
    EXPECT_EQ(install_error(kParams, cpu_request("b100")), refusal);
    // The refusal has to come before the transfer: no unverifiable byte is fetched, let alone
    // unpacked.
    for (const auto& r : host.releases.requests()) EXPECT_NE(r["route"], "download");
    EXPECT_FALSE(fs::exists(dir));

    // The request stays the same and only the setting changes, so the opt-in alone turns the
    // refusal into an install. The setting lasts until the host is destroyed.
    host.configure({{"allow_unverified_backend_downloads", true}});
    install_from_github(kParams, cpu_request("b100"), {});
    EXPECT_EQ(read_file(dir / "version.txt"), "b100");
}

// The release host does publish a digest for this file, and an install from GitHub would accept
// it. For the mirror only a pin counts, so the request is refused before the mirror is contacted.
TEST_F(ReleaseInstallTest, TheMirrorIsNeverUsedForAnUnpinnedFile) {
    host.publish_llamacpp_cpu("b100");
    ReleaseInstallRequest mirror = cpu_request("b100");
    mirror.source = "modelscope";
    EXPECT_EQ(install_error(kParams, mirror),
              "No SHA-256 for ggml-org/llama.cpp@b100/llama-b100-bin-ubuntu-x64.zip is pinned in "
              "backend_versions.json, so it will not be installed from the ModelScope mirror. Use "
              "backend_source=github for this install, or a Nimbari release whose pins include it.");
    for (const auto& r : host.releases.requests()) EXPECT_NE(r["route"], "mirror");
}

TEST_F(ReleaseInstallTest, WildcardAssetsResolveThroughTheReleaseApi) {
    host.publish_llamacpp_cpu("b100");
    // A second asset in the same release that the pattern must pass over. Its content is no
    // archive, so choosing it would make the install fail.
    host.releases.asset(kRepo, "b100", "llama-b100-bin-win-cpu-x64.zip", "other");
    ReleaseInstallRequest request = cpu_request("b100");
    request.asset = "llama-*-bin-ubuntu-x64.zip";
    install_from_github(kParams, request, {});
    EXPECT_EQ(read_file(dir / "version.txt"), "b100");
    request.asset = "llama-*-bin-macos-*.zip";
    request.version = "b100";
    // The earlier install recorded b100, the version asked for again below. Without this change
    // the installer would find nothing to do and return without looking for the asset.
    testing::write_file(dir / "version.txt", "b099");
    EXPECT_EQ(install_error(kParams, request),
              "No release asset matching 'llama-*-bin-macos-*.zip' found for ggml-org/llama.cpp@b100");
}

// The accepted forms all come out as "sha256:" with lower-case hex, whether the prefix was in
// capitals or absent. A bare digest is told by its length: 64 digits pass, while 40, the length of
// a SHA-1, do not. One digit short or one letter beyond f gives an empty string, which callers
// treat as no digest.
TEST(Sha256DigestOnly, OnlyASha256Counts) {
    const std::string hex(64, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"sha256:" + hex, "sha256:" + hex},
        {"SHA256:" + std::string(64, 'A'), "sha256:" + hex},
        {hex, "sha256:" + hex},
        {"sha1:" + std::string(40, 'a'), ""},
        {std::string(40, 'a'), ""},
        {"md5:" + std::string(32, 'a'), ""},
        {"sha256:" + std::string(63, 'a'), ""},
        {"sha256:" + std::string(64, 'g'), ""},
        {"", ""},
    };
    for (const auto& [digest, expected] : cases) EXPECT_EQ(sha256_digest_only(digest, "x"), expected) << digest;
}

// A published SHA-1 verifies nothing: it is refused as a missing digest is.
TEST_F(ReleaseInstallTest, APublishedSha1DigestIsRefusedLikeAMissingOne) {
    host.publish_llamacpp_cpu("b100");
    // The host now gives a digest for b100, but a SHA-1, which sha256_digest_only turns into an
    // empty string. From there the refusal is the one for a missing digest.
    host.releases.facts(kRepo, {{"sha1_digests", {"b100"}}});
    EXPECT_THAT(install_error(kParams, cpu_request("b100")),
                StartsWith("No SHA-256 for ggml-org/llama.cpp@b100/llama-b100-bin-ubuntu-x64.zip is pinned"));
    for (const auto& r : host.releases.requests()) EXPECT_NE(r["route"], "download");
    EXPECT_FALSE(fs::exists(dir));
}

// The cases are the program itself being a link, a library linked by a relative path that climbs
// out, and a whole directory linked elsewhere. Followed, such a link would have the server run or
// read files that the archive never brought. An earlier install is in place to show that each
// refusal leaves it alone.
TEST_F(ReleaseInstallTest, LinksLeadingOutOfTheInstallDirectoryAreRefused) {
    host.publish_llamacpp_cpu("b100", "llama-server", "old build");
    install_from_github(kParams, cpu_request("b100"), {});
    struct Case {
        std::vector<ArchiveEntry> entries;
        std::string link;    // the entry refused
        std::string target;  // and where it leads
    } cases[] = {
        {{{"build/bin/llama-server", "", false, "/bin/sh"}}, "build/bin/llama-server", "/bin/sh"},
        {{{"build/bin/llama-server", fake_executable_script(), true},
          {"build/bin/libggml.so", "", false, "../../../../../../../../etc/passwd"}},
         "build/bin/libggml.so",
         "../../../../../../../../etc/passwd"},
        {{{"build/bin/llama-server", fake_executable_script(), true}, {"build/lib", "", false, "/usr/lib"}},
         "build/lib",
         "/usr/lib"},
    };
    // Starts above the installed b100 and rises with each case. A request for the installed
    // version would return at once without unpacking anything.
    int tag = 101;
    for (const Case& c : cases) {
        const std::string version = "b" + std::to_string(tag++);
        const std::string asset = "llama-" + version + "-bin-ubuntu-x64.zip";
        host.releases.asset(kRepo, version, asset, make_archive(asset, c.entries));
        EXPECT_EQ(install_error(kParams, cpu_request(version)), "Refused the archive " + asset + ": its entry " +
                                                                    c.link + " is a symbolic link to " + c.target +
                                                                    ", outside the install directory");
        EXPECT_EQ(read_file(dir / "version.txt"), "b100");
        EXPECT_EQ(read_file(dir / "build/bin/llama-server"), fake_executable_script("old build"));
        expect_no_leftovers(host, dir);
    }
    // Links between the archive's own files are what release archives hold.
    host.releases.asset(kRepo, "b200", "llama-b200-bin-ubuntu-x64.zip",
                        make_archive("x.zip", {{"build/bin/llama-server", fake_executable_script("new build"), true},
                                               {"build/bin/libggml.so.0", "ELF"},
                                               {"build/bin/libggml.so", "", false, "libggml.so.0"},
                                               {"build/lib/libggml.so", "", false, "../bin/libggml.so.0"}}));
    // The target ../bin/libggml.so.0 also contains "..", but seen from build/lib it ends in
    // build/bin, inside the tree. The check must therefore judge where a link leads and not how it
    // is spelled.
    install_from_github(kParams, cpu_request("b200"), {});
    EXPECT_EQ(read_file(dir / "build/lib/libggml.so"), "ELF");
    EXPECT_EQ(read_file(dir / "version.txt"), "b200");
}

// No backend ships a device or a pipe: one in the install tree would open the
// machine's disks or memory to whoever reaches the tree, or hang what reads it.
TEST_F(ReleaseInstallTest, DevicesAndPipesInAnArchiveAreRefused) {
    host.publish_llamacpp_cpu("b100", "llama-server", "old build");
    install_from_github(kParams, cpu_request("b100"), {});
    // The mtree text describes the entry to the archive tool, so the archive can hold a node that
    // does not have to exist on the machine running the tests.
    const struct Case {
        std::string mtree;
        std::string kind;
        bool needs_root;  // only root makes devices; the tool fails on them for anyone else
    } cases[] = {
        {"type=block device=native,8,0 mode=0666", "a block device", true},
        {"type=char device=native,1,1 mode=0666", "a character device", true},
        {"type=fifo mode=0644", "a named pipe", false},
    };
    int tag = 101;
    for (const Case& c : cases) {
        ReleaseInstallRequest request = cpu_request("b" + std::to_string(tag++));
        request.asset = "llama-" + request.version + "-bin-ubuntu-x64.tar.gz";
        host.releases.asset(kRepo, request.version, request.asset,
                            make_archive(request.asset, {{"LICENSE", "MIT\n"},
                                                         {"build/bin/llama-server", fake_executable_script(), true},
                                                         {"build/bin/node", "", false, "", c.mtree}}));
        const std::string error = install_error(kParams, request);
        // Without root the unpacking itself fails, as the system will not create the device, and
        // the installer's own check is never reached. Any user can create a pipe, so that case
        // expects the refusal whoever runs the test.
        if (c.needs_root && geteuid() != 0) {
            EXPECT_THAT(error, StartsWith("Failed to extract archive: ")) << c.kind;
        } else {
            EXPECT_EQ(error, "Refused the archive " + request.asset + ": its entry build/bin/node is " + c.kind +
                                 ", which no backend install holds");
        }
        // The archive also holds a proper llama-server, so finding the executable is not enough:
        // the forbidden entry must stop the install before the swap.
        EXPECT_EQ(read_file(dir / "version.txt"), "b100");
        EXPECT_EQ(read_file(dir / "build/bin/llama-server"), fake_executable_script("old build"));
        expect_no_leftovers(host, dir);
    }
}

// Unpacked as root, an archive's modes would stand: a set-user-id program, or one
// anybody may rewrite and the server then runs. The server's own umask applies.
TEST_F(ReleaseInstallTest, UnpackedModesGrantNoMoreThanTheServersUmask) {
    int tag = 100;
    // Each format is tried, because the modes have to come out the same however the archive was
    // packed. The tags b100 to b102 differ, so each pass installs anew over the one before.
    for (const char* extension : {".zip", ".tar.gz", ".7z"}) {
        ReleaseInstallRequest request = cpu_request("b" + std::to_string(tag++));
        request.asset = "llama-" + request.version + "-bin-ubuntu-x64" + extension;
        host.releases.asset(kRepo, request.version, request.asset,
                            make_archive(request.asset, {{"LICENSE", "MIT\n"},
                                                         {"build/bin/llama-server", fake_executable_script(), false, "",
                                                          "type=file mode=06777"},
                                                         {"build/lib", "", false, "", "type=dir mode=0777"}}));
        install_from_github(kParams, request, {});
        // The archive asks for 06777: set-user-id, set-group-id and all access for everybody. With
        // a umask of 022 the program should end as 0755, still executable by its owner but without
        // the special bits and not writable by others.
        const fs::perms program = fs::status(dir / "build/bin/llama-server").permissions();
        EXPECT_NE(program & fs::perms::owner_exec, fs::perms::none) << extension;
        EXPECT_EQ(program & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::others_write), fs::perms::none)
            << extension;
        EXPECT_EQ(fs::status(dir / "build/lib").permissions() & fs::perms::others_write, fs::perms::none) << extension;
        EXPECT_EQ(read_file(dir / "version.txt"), request.version);
    }
}

// A retry's back-off reports no progress: the install's cancel reaches it all the same.
TEST_F(ReleaseInstallTest, ACancelEndsTheBackOffBeforeADownloadRetry) {
    host.publish_llamacpp_cpu("b100");
    // Each download attempt is answered with 503, so the client keeps retrying and spends nearly
    // all its time waiting between attempts.
    host.releases.add_fault({{"route", "download"}, {"status", 503}});
    // Written by the stopper thread while the install reads it through a pointer, so it must be
    // atomic and must outlive both.
    std::atomic<bool> cancel{false};
    // Waits until the host has logged a download, so that the cancel cannot come before the first
    // attempt. The install runs on the main thread, which is why the cancel needs a thread of its
    // own.
    std::thread stopper([&] {
        const auto asked = [&] {
            for (const auto& r : host.releases.requests())
                if (r["route"] == "download") return true;
            return false;
        };
        while (!asked()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Gives the client time to take in the 503 and enter its back-off, the wait that the
        // cancel has to cut short.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    {
        ReleaseInstallRequest request = cpu_request("b100");
        request.cancel = {.cancelled = &cancel};
        error = install_error(kParams, request);
    }
    // Measured before the join, so that the time covers the install alone.
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_THAT(error, StartsWith("Failed to download llama-server from: "));
    EXPECT_LT(took, std::chrono::seconds(5)) << "the back-offs before the retries add up to 31 s";
    int downloads = 0;
    for (const auto& r : host.releases.requests()) downloads += r["route"] == "download";
    // The first attempt, and at most one retry that began before the cancel was seen.
    EXPECT_LE(downloads, 2);
    EXPECT_FALSE(fs::exists(dir));
}

// What an install killed half-way left: its download, its staging trees, and
// the backup of a swap cut between its two renames (the only copy left).
TEST(InterruptedInstalls, AreClearedAtStartAndACutSwapIsUndone) {
    // Lays out a cache directory by hand as an interrupted server would leave it. The host has to
    // come first, because it points the cache directory at the temporary one that
    // clean_interrupted_installs then works on.
    testing::InstallHost host;
    const fs::path bin = host.bin();
    testing::write_file(bin / ".downloads" / "llamacpp_cpu_b100_llama.zip", "half an archive");
    testing::write_file(bin / "llamacpp" / "cpu" / "version.txt", "b100");
    testing::write_file(bin / "llamacpp" / "cpu.staging" / "build" / "bin" / "llama-server", "half");
    // Here the live directory exists beside its backup, so the swap had finished and the backup is
    // only waste. The vulkan backup below has no live directory and must be renamed back, not
    // deleted.
    testing::write_file(bin / "llamacpp" / "cpu.old" / "version.txt", "b099");
    testing::write_file(bin / "llamacpp" / "vulkan.old" / "version.txt", "b100");
    // Staging trees are recognised in more than one form: with a further suffix, with a leading
    // dot, and directly under bin/ as well as inside a recipe's directory.
    testing::write_file(bin / "llamacpp" / "rocm.staging.keep" / "x", "x");
    testing::write_file(bin / "vllm" / ".rocm.staging" / "version.txt", "v1");
    testing::write_file(bin / "whisper.staging" / "x", "x");
    testing::write_file(bin / "llamacpp" / "notes.txt", "kept");
    clean_interrupted_installs();
    EXPECT_TRUE(fs::is_empty(bin / ".downloads"));
    EXPECT_EQ(read_file(bin / "llamacpp" / "cpu" / "version.txt"), "b100");
    EXPECT_EQ(read_file(bin / "llamacpp" / "vulkan" / "version.txt"), "b100") << "the cut swap's backup is restored";
    for (const char* gone : {"llamacpp/cpu.staging", "llamacpp/cpu.old", "llamacpp/vulkan.old",
                             "llamacpp/rocm.staging.keep", "vllm/.rocm.staging", "whisper.staging"})
        EXPECT_FALSE(fs::exists(bin / gone)) << gone;
    // A file that matches none of these names is not the cleaner's to remove.
    EXPECT_EQ(read_file(bin / "llamacpp" / "notes.txt"), "kept");
}

TEST(SplitNames, PartsAreNumberedWithTwoDigits) {
    EXPECT_THAT(split_part_names("vllm-windows.tar.gz", 12), ::testing::Contains("vllm-windows.part03-of-12.tar.gz"));
    EXPECT_EQ(split_part_names("a.zip", 1), std::vector<std::string>{"a.part01-of-01.zip"});
    EXPECT_TRUE(split_part_names("a.7z", 2).empty());
}

}  // namespace
}  // namespace nimbo::backends
