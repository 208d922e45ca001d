// The GPU platform runtime install against its stand-ins: the fake Python
// printing pip's lines, and the release host serving the runtime tarball as
// the maker's package host.

#include "server/backends/install/tessar_runtime.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/install/install_swap.h"
#include "server/backends/install/pip_progress.h"
#include "server/backends/install/runtime_paths.h"
#include "server/backends/install/tessarblas_guard.h"
#include "server/service_errors.h"
#include "tests/backends/install/install_host.h"
#include "tests/support/fixed_system_info.h"
#include "tests/support/gpu_runtime_stand_ins.h"
#include "tests/support/log_capture.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ArchiveEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::make_archive;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

constexpr const char* kFamily = "kv501";
constexpr const char* kVersion = "7.1.0";

const json kVersions = {{"basaltyn", {{"version", kVersion}}}};

std::string tarball_name() { return std::string("basaltyn-dist-linux-") + kFamily + "-" + kVersion + ".tar.gz"; }

// A runtime tarball as the package host serves it: one top directory with bin and lib.
std::string runtime_tarball(std::vector<ArchiveEntry> extra = {}) {
    std::vector<ArchiveEntry> entries = {{"basaltyn/bin/tessar-info", "#!/bin/sh\n", true},
                                         {"basaltyn/lib/libcorvanevexa64.so.7", "elf"},
                                         {"basaltyn/lib/llvm/bin/ld.lld", "elf"},
                                         {"basaltyn/lib/tessarblas/library/FilamerLibrary_kv501.dat", "kernels"}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return make_archive("runtime.tar.gz", entries);
}

std::vector<models::DownloadProgress> pip_records(const std::vector<std::string>& lines,
                                                  const std::function<bool(int)>& answer = {},
                                                  bool* stopped = nullptr) {
    std::vector<models::DownloadProgress> records;
    DownloadProgressCallback progress = [&](const models::DownloadProgress& p) {
        records.push_back(p);
        return answer ? answer(static_cast<int>(records.size())) : true;
    };
    PipProgressCounters counters;
    PipOutputHandler handler(progress, counters);
    for (const std::string& line : lines) {
        if (!handler(line)) break;
    }
    if (stopped) *stopped = counters.stopped;
    return records;
}

TEST(PipProgress, DownloadLinesBecomeTwoRecordsEachAndInstallingLinesOne) {
    const std::vector<models::DownloadProgress> records =
        pip_records({"Collecting tessar[libraries]==7.1.0", "  Downloading a.whl (100 MB)",
                     "  Downloading b.whl (200 MB)", "Installing collected packages: a, b"});
    constexpr uint64_t MB = 1024ULL * 1024;
    ASSERT_EQ(records.size(), 5u);
    const struct {
        const char* file;
        int index;
        uint64_t done, total;
        int percent;
    } expected[] = {{"a.whl", 1, 0, 100 * MB, 0},
                    {"a.whl", 1, 100 * MB, 100 * MB, 100},
                    {"b.whl", 2, 100 * MB, 300 * MB, 33},
                    {"b.whl", 2, 300 * MB, 300 * MB, 100},
                    {"Tessar runtime (installing)", 2, 300 * MB, 300 * MB, 100}};
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].file, expected[i].file);
        EXPECT_EQ(records[i].file_index, expected[i].index);
        EXPECT_EQ(records[i].total_files, 2);
        EXPECT_EQ(records[i].bytes_downloaded, expected[i].done);
        EXPECT_EQ(records[i].bytes_total, expected[i].total);
        EXPECT_EQ(records[i].percent, expected[i].percent);
        EXPECT_FALSE(records[i].complete);
    }
    // Everything from a local source: the installing record alone, at 95 percent.
    const auto local = pip_records({"Processing ./tessar-7.1.0.whl"});
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].file_index, 1);
    EXPECT_EQ(local[0].percent, 95);
}

TEST(PipProgress, AStopOnADownloadRecordIsTheInstallsStopAndSendsNoSecondRecord) {
    bool stopped = false;
    const auto records = pip_records(
        {"Downloading a.whl (1 MB)", "Downloading b.whl (1 MB)"}, [](int) { return false; }, &stopped);
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(stopped);
    // The next install's counters start unstopped.
    pip_records({"Downloading a.whl (1 MB)"}, {}, &stopped);
    EXPECT_FALSE(stopped);
    // Without a callback every line is still logged and let through.
    testing::LogCapture logs;
    PipProgressCounters counters;
    const DownloadProgressCallback none;
    EXPECT_TRUE(PipOutputHandler(none, counters)("Downloading a.whl (1 MB)"));
    EXPECT_EQ(counters.files_seen, 0);
    EXPECT_TRUE(logs.contains("(pip) Downloading a.whl (1 MB)"));
}

class TessarRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { host.configure({}); }
    void configure(const std::string& method, const json& extra = json::object()) {
        json settings = {{"tessar_install_method", method}};
        settings.update(extra);
        host.configure(settings);
    }
    void publish_tarball(const std::string& bytes) {
        host.releases.package("tessar/core/tarball/" + tarball_name(), bytes);
    }
    fs::path wheels() const { return basaltyn_wheels_dir(kFamily, kVersion); }
    fs::path tarball() const { return basaltyn_tarball_dir(kFamily, kVersion); }
    std::string install_error(const json& versions = kVersions, const DownloadProgressCallback& progress = {},
                              const std::string& source = "github") {
        try {
            install_tessar_runtime(kFamily, kVersion, versions, progress, {.source = source});
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    bool package_host_asked() const {
        for (const json& request : host.releases.requests())
            if (request.value("target", "").find("/tessar/core/tarball/") != std::string::npos) return true;
        return false;
    }

    testing::InstallHost host;
    testing::FakePython python;
};

TEST_F(TessarRuntimeTest, TheWheelInstallLeavesItsRecordsAndTheChildGetsItsPackageDirectories) {
    python.set("install_lines", "Collecting tessar\n  Downloading tessar-7.1.0-py3-none-any.whl (2 MB)\n");
    std::vector<models::DownloadProgress> records;
    install_tessar_runtime(kFamily, kVersion, kVersions, [&](const models::DownloadProgress& p) {
        records.push_back(p);
        return true;
    });
    EXPECT_EQ(read_file(wheels() / "version.txt"), kVersion);
    EXPECT_EQ(read_file(wheels() / "method.txt"), "wheel");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().file, "Tessar runtime (preparing venv)");
    EXPECT_EQ(records.back().file, "Tessar runtime");
    EXPECT_TRUE(records.back().complete);
    const auto calls = python.calls();
    EXPECT_THAT(calls, ::testing::Contains(HasSubstr("install --isolated --no-cache-dir --no-input --index-url " +
                                                     host.releases.url() +
                                                     "/tessar/whl-next/ tessar[libraries,device-kv501]==7.1.0")));
    const std::string site = python.state() + "/site/";
    EXPECT_THAT(basaltyn_lib_paths_for(kFamily, kVersion),
                ElementsAre(site + "_tessar_sdk_core/bin", site + "_tessar_sdk_core/lib",
                            site + "_tessar_sdk_core/lib/llvm/bin", site + "_tessar_sdk_libraries/bin",
                            site + "_tessar_sdk_libraries/lib", site + "_tessar_sdk_libraries/lib/llvm/bin"));
    EXPECT_FALSE(package_host_asked());
}

TEST_F(TessarRuntimeTest, PinnedWheelHashesAreRequiredOfEveryFilePipFetches) {
    const json versions = {{"basaltyn",
                            {{"version", kVersion},
                             {"wheel_hashes",
                              {{kFamily,
                                {{"tessar[libraries,device-kv501]==7.1.0", {"sha256:" + std::string(64, 'a')}},
                                 {"tessar-sdk-core==7.1.0", {"sha256:" + std::string(64, 'b')}}}}}}}}};
    install_tessar_runtime(kFamily, kVersion, versions, {});
    EXPECT_THAT(python.calls(),
                ::testing::Contains(HasSubstr("--require-hashes -r " + (wheels() / "requirements.txt").string())));
    EXPECT_EQ(read_file(wheels() / "requirements.txt"),
              "tessar-sdk-core==7.1.0 --hash=sha256:" + std::string(64, 'b') +
                  "\ntessar[libraries,device-kv501]==7.1.0 --hash=sha256:" + std::string(64, 'a') + "\n");
}

TEST_F(TessarRuntimeTest, AFailedWheelStepFallsBackToTheTarballButAStopEndsTheInstall) {
    // The device wheel does not resolve: the wheel directory goes, the tarball comes.
    python.set("show_exit", "1");
    publish_tarball(runtime_tarball());
    configure("auto", {{"allow_unverified_backend_downloads", true}});
    testing::LogCapture logs;
    EXPECT_EQ(install_error(), "");
    EXPECT_TRUE(logs.contains("Tessar device wheel 'tessar-sdk-device-kv501' did not resolve"));
    EXPECT_FALSE(fs::exists(wheels()));
    EXPECT_EQ(read_file(tarball() / "version.txt"), kVersion);
    EXPECT_EQ(read_file(tarball() / "method.txt"), "tarball");
    EXPECT_TRUE(fs::exists(tarball() / "lib" / "libcorvanevexa64.so.7"));
    EXPECT_EQ(read_file(tarball() / "tessarblas_path_depth.txt"),
              std::to_string(std::string("/lib/tessarblas/library/FilamerLibrary_kv501.dat").size()));
    // The shared libraries' lib directory sits between bin and the LLVM tools.
    EXPECT_THAT(basaltyn_lib_paths_for(kFamily, kVersion),
                ElementsAre((tarball() / "bin").string(), (tarball() / "lib").string(),
                            (tarball() / "lib" / "llvm" / "bin").string()));

    // A stop asked on pip's first download: no tarball is tried.
    fs::remove_all(tarball());
    host.releases.clear_requests();
    python.set("show_exit", "0").set("install_lines", "  Downloading tessar-7.1.0.whl (5 MB)\n").set("install_hang");
    EXPECT_EQ(install_error(kVersions, [](const models::DownloadProgress&) { return false; }),
              "Tessar runtime installation cancelled");
    EXPECT_TRUE(logs.contains("pip install of Tessar wheels failed (exit -1); using Basaltyn tarball"));
    EXPECT_FALSE(package_host_asked());
    EXPECT_FALSE(fs::exists(tarball()));
}

TEST_F(TessarRuntimeTest, TheWheelMethodRefusesTheFallbackAndTheTarballMethodSkipsPython) {
    configure("wheel");
    EXPECT_EQ(install_error(), "");  // kv501 installs by wheel
    try {
        install_tessar_runtime("kv40X", kVersion, kVersions, {});
        ADD_FAILURE() << "installed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "Tessar wheel install failed and tessar_install_method=wheel disables the Basaltyn tarball fallback");
    }
    configure("tarball", {{"allow_unverified_backend_downloads", true}});
    publish_tarball(runtime_tarball());
    const size_t calls = python.calls().size();
    EXPECT_EQ(install_error(), "");
    EXPECT_EQ(python.calls().size(), calls);
    EXPECT_FALSE(fs::exists(wheels()));  // superseded by the tarball
}

TEST_F(TessarRuntimeTest, TheTarballIsVerifiedAgainstItsPinAndRefusedUnverifiedWithoutTheOptIn) {
    configure("tarball");
    const std::string bytes = runtime_tarball();
    publish_tarball(bytes);
    EXPECT_THAT(install_error(), HasSubstr("will not be installed unverified"));
    EXPECT_FALSE(package_host_asked());
    const json pinned = {
        {"basaltyn", {{"version", kVersion}}},
        {"checksums", {{"basaltyn", {{kFamily, {{kVersion, {{tarball_name(), "sha256:" + std::string(64, '0')}}}}}}}}}};
    EXPECT_THAT(install_error(pinned), HasSubstr("Failed to download Basaltyn from: " + host.releases.url() +
                                                 "/tessar/core/tarball/" + tarball_name()));
    EXPECT_FALSE(fs::exists(tarball() / "version.txt"));
}

TEST_F(TessarRuntimeTest, WhileBackendsComeFromTheMirrorAutoTakesThePinnedTarballFromItWithoutAskingPython) {
    const std::string bytes = runtime_tarball();
    host.releases.mirror_file(std::string("basaltyn/") + kVersion + "/" + tarball_name(), bytes);
    const json pinned = {
        {"basaltyn", {{"version", kVersion}}},
        {"checksums", {{"basaltyn", {{kFamily, {{kVersion, {{tarball_name(), testing::sha256_digest(bytes)}}}}}}}}}};
    EXPECT_EQ(effective_tessar_install_method("modelscope"), "tarball");
    EXPECT_EQ(effective_tessar_install_method("github"), "auto");
    EXPECT_EQ(install_error(pinned, {}, "modelscope"), "");
    EXPECT_TRUE(python.calls().empty());
    EXPECT_EQ(read_file(tarball() / "version.txt"), kVersion);
    size_t mirror_requests = 0;
    for (const json& request : host.releases.requests()) {
        if (request["route"] != "mirror") continue;
        ++mirror_requests;
        EXPECT_THAT(request.value("target", ""),
                    HasSubstr(std::string("FilePath=basaltyn/") + kVersion + "/" + tarball_name()));
    }
    EXPECT_EQ(mirror_requests, 1u);
    EXPECT_FALSE(package_host_asked());
}

TEST(TessarRuntimeVersions, SystemVersionsMatchByADottedPrefixAndExplicitRootsByMajorAndMinor) {
    const struct {
        const char* found;
        const char* expected;
        bool match;
    } cases[] = {{"7.1.2", "7.1", true}, {" v7.1.3\r\n", "v7.1", true}, {"7.1", "7.1", true},
                 {"7.10", "7.1", false}, {"7.1.3", "7.2", false},       {"", "7.1", false},
                 {"7.1", "", false}};
    for (const auto& c : cases)
        EXPECT_EQ(versions_match(c.found, c.expected), c.match) << c.found << " / " << c.expected;
    EXPECT_EQ(version_major_minor(" v7.1.2 "), "7.1");
    EXPECT_EQ(version_major_minor("7"), "7");

    testing::ScopedTempDir dir;
    const std::string root = testing::make_tessar_root(dir / "sys", "lib", "libcorvanevexa64.so");
    write_file(dir / "sys" / "version", "7.1.3\n");
    EXPECT_TRUE(has_matching_system_tessar_runtime(root, true, "7.1.0"));
    EXPECT_FALSE(has_matching_system_tessar_runtime(root, false, "7.1.0"));
    EXPECT_TRUE(has_matching_system_tessar_runtime(root, false, "7.1"));
    // An explicitly chosen root without a version file is taken as it is.
    const std::string bare = testing::make_tessar_root(dir / "bare", "bin", "libcorvanevexa64.so");
    EXPECT_TRUE(has_matching_system_tessar_runtime(bare, true, "7.1.0"));
    EXPECT_FALSE(has_matching_system_tessar_runtime(bare, false, "7.1.0"));
}

// Whether a backend install needs the runtime, and whether its records say it is there.
TEST_F(TessarRuntimeTest, TheRuntimeIsNeededForAListedFamilyWithoutAMatchingSystemTessar) {
    ScopedEnv no_root("TESSAR_PATH", std::nullopt);
    ScopedEnv no_vexa("VEXA_PATH", std::nullopt);
    try {
        run_basaltyn_runtime_step("linux", kVersions, true, {});
        ADD_FAILURE() << "repaired";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot repair Basaltyn runtime: Tessar architecture could not be detected");
    }
    EXPECT_FALSE(will_install_basaltyn("linux", kVersions));  // no GPU of the maker
    const testing::ScopedGpuFamily family(kFamily);
    const json listed = {{"basaltyn", {{"version", kVersion}, {"architectures", {"kv501", "kv601"}}}}};
    EXPECT_TRUE(will_install_basaltyn("linux", listed));
    EXPECT_FALSE(will_install_basaltyn("darwin", listed));
    EXPECT_FALSE(will_install_basaltyn("linux", {{"basaltyn", {{"version", kVersion}, {"architectures", {"kv502"}}}}}));
    EXPECT_FALSE(will_install_basaltyn("linux", json::object()));
    {
        // A system Tessar of the pinned minor version at the default location.
        testing::ScopedTempDir dir;
        ScopedEnv vexa("VEXA_PATH", testing::make_tessar_root(dir.path(), "lib", "libcorvanevexa64.so.7"));
        write_file(dir / "version", "7.1.3");
        EXPECT_FALSE(will_install_basaltyn("linux", {{"basaltyn", {{"version", "v7.1"}}}}));
        EXPECT_TRUE(will_install_basaltyn("linux", {{"basaltyn", {{"version", "7.2"}}}}));
    }

    EXPECT_FALSE(is_basaltyn_installed_for_current_arch(kVersions));
    write_file(tarball() / "version.txt", std::string(kVersion) + "\r\n");
    write_file(tarball() / "method.txt", "tarball");
    EXPECT_TRUE(is_basaltyn_installed_for_current_arch(kVersions));
    configure("wheel");
    testing::LogCapture logs;
    EXPECT_FALSE(is_basaltyn_installed_for_current_arch(kVersions));
    EXPECT_TRUE(
        logs.contains("Installed Tessar runtime method (tarball) differs from requested method (wheel); "
                      "reinstall required"));
    // A wheel install counts while one recorded directory survives.
    configure("auto");
    fs::remove_all(tarball());
    write_file(wheels() / "version.txt", kVersion);
    write_file(wheels() / "runtime_paths.txt", (wheels() / "gone").string() + "\r\n");
    EXPECT_FALSE(is_basaltyn_installed_for_current_arch(kVersions));
    fs::create_directories(wheels() / "gone");
    EXPECT_TRUE(is_basaltyn_installed_for_current_arch(kVersions));
}

TEST_F(TessarRuntimeTest, ARecordThatCannotBeWrittenFailsTheInstallWithItsPath) {
    configure("tarball", {{"allow_unverified_backend_downloads", true}});
    // A directory where the method record goes.
    publish_tarball(runtime_tarball({{"basaltyn/method.txt/keep", "x"}}));
    EXPECT_EQ(install_error(), "Failed to write " + (tarball() / "method.txt").string());
    EXPECT_FALSE(fs::exists(tarball() / "version.txt"));
}

TEST_F(TessarRuntimeTest, ThePathGuardRefusesAnInstallDeeperThanTheLimitAndSaysHowLongTheCacheMayBe) {
    fs::create_directories(tarball());
    const std::string root = basaltyn_runtime_root(kFamily, kVersion, false);
    const std::string cache = normalized_cache_dir("");
    std::ofstream(tarball() / "tessarblas_path_depth.txt") << kMaxTessarPathLength - root.size();
    EXPECT_NO_THROW(ensure_tessarblas_paths_fit(kFamily, kVersion, false));
    std::ofstream(tarball() / "tessarblas_path_depth.txt", std::ios::trunc) << kMaxTessarPathLength - root.size() + 1;
    try {
        ensure_tessarblas_paths_fit(kFamily, kVersion, false);
        ADD_FAILURE() << "accepted";
    } catch (const ConfigurationException& e) {
        // One byte too long: the cache directory must lose one.
        EXPECT_EQ(e.message(),
                  "Tessar cannot run from this cache directory: \"" + cache + "\" is " + std::to_string(cache.size()) +
                      " characters, but this Tessar install needs it to be " + std::to_string(cache.size() - 1) +
                      " or fewer. Point NIMBARI_CACHE_DIR at a shorter path and restart Nimbari Server. "
                      "Downloaded models live in the Hugging Face cache and are not affected, but "
                      "backends will be re-downloaded.");
    }
    EXPECT_THAT(tessarblas_path_too_long_message("/c", 2, 0, true),
                HasSubstr("needs it to be 0 or fewer. Run 'nimbari config set tessar_install_method=tarball'"));
    // Only FilamerLibrary files below a tessarblas directory count.
    EXPECT_TRUE(is_tessarblas_filamer_file("/x/bin/tessarblas/library/FilamerLibrary_kv501.dat"));
    EXPECT_FALSE(is_tessarblas_filamer_file("/x/FilamerLibrary.dat"));
    EXPECT_FALSE(is_tessarblas_filamer_file("/x/tessarblas/filamerLibrary.dat"));
}

}  // namespace
}  // namespace nimbo::backends
