// The backend manager's install flow, version rules and uninstall against the
// loopback release host.

#include "server/backends/backend_manager.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/recipes/artifact_services.h"
#include "server/system_info/backend_locations.h"
#include "tests/backends/install/install_host.h"
#include "tests/support/fixed_system_info.h"
#include "tests/support/log_capture.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

constexpr const char* kRepo = "ggml-org/llama.cpp";

// GoogleTest builds a new fixture for each test, so the release host, its request log and the
// install directory start afresh.
class BackendManagerTest : public ::testing::Test {
protected:
    // A manager whose versions file pins llamacpp:cpu to `pin`.
    std::unique_ptr<BackendManager> manager_pinning(const std::string& pin) {
        // The pin is part of the file name, so a test that makes managers for b100 and b101 gives
        // each its own file and the second does not change what the first was given.
        const fs::path versions = host.cache.path() / ("versions-" + pin + ".json");
        write_file(versions, nlohmann::json{{"llamacpp", {{"cpu", pin}}}}.dump());
        return std::make_unique<BackendManager>(versions.string());
    }

    // Turns the outcome into one string the tests can compare: the message of the exception, or ""
    // when the install went through. The callback returns true at each report, so it does not ask
    // for a stop.
    std::string install_error(BackendManager& manager, bool force = false) {
        try {
            manager.install_backend("llamacpp", "cpu", force, [](const models::DownloadProgress&) { return true; });
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    size_t requests_of(const std::string& route) {
        size_t n = 0;
        // The comparison gives a bool that adds 0 or 1. The count covers the whole test so far,
        // not just the last call.
        for (const auto& r : host.releases.requests()) n += r["route"] == route;
        return n;
    }

    // Must be declared before dir, whose initializer calls it; members are built in the order of
    // declaration.
    testing::InstallHost host;
    fs::path dir = host.install_dir("llamacpp", "cpu");
};

// The pinned tag must show up in three places that are worked out separately: the version file on
// disk, the path of the program found, and the release information.
TEST_F(BackendManagerTest, InstallsThePinnedReleaseAndFindsItsProgram) {
    host.publish_llamacpp_cpu("b100");
    auto manager = manager_pinning("b100");
    manager->install_backend("llamacpp", "cpu", false, [](const models::DownloadProgress&) { return true; });
    EXPECT_EQ(read_file(dir / "version.txt"), "b100");
    EXPECT_EQ(backends::find_backend_executable("llamacpp", "llama-server", "cpu"),
              (dir / "build/bin/llama-server").string());
    const BackendReleaseInfo info = manager->release_url("llamacpp", "cpu");
    EXPECT_EQ(info.release_url, host.releases.url() + "/ggml-org/llama.cpp/releases/tag/b100");
    EXPECT_EQ(info.download_filename, "llama-b100-bin-ubuntu-x64.zip");
    EXPECT_EQ(info.version, "b100");
}

TEST_F(BackendManagerTest, OfflineAndNoFetchFallBackToTheInstalledCopyOrRefuse) {
    auto manager = manager_pinning("b100");
    struct Case {
        nlohmann::json settings;
        std::string error;
    };
    // The second case sets both switches and expects the offline message, so offline is decided
    // first.
    const std::vector<Case> cases = {
        {{{"offline", true}}, "Cannot install llamacpp:cpu: offline mode"},
        {{{"offline", true}, {"no_fetch_executables", true}}, "Cannot install llamacpp:cpu: offline mode"},
        {{{"no_fetch_executables", true}}, "Fetching executable artifacts is disabled for llamacpp:cpu"},
    };
    for (const Case& c : cases) {
        // The manager stays the same while the settings change, so the install must take them as
        // they are at the time of the call.
        host.configure(c.settings);
        EXPECT_EQ(install_error(*manager), c.error) << c.settings.dump();
    }
    // With a copy installed, offline uses it and reports it complete; force still refuses.
    write_file(dir / "llama-server", "installed");
    host.configure({{"offline", true}});
    std::vector<models::DownloadProgress> reports;
    testing::LogCapture log;
    manager->install_backend("llamacpp", "cpu", false, [&](const models::DownloadProgress& p) {
        reports.push_back(p);
        return true;
    });
    // Fatal on purpose of the next lines: with no report, reports[0] would read outside the
    // vector.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].file, "llamacpp:cpu");
    EXPECT_EQ(reports[0].percent, 100);
    EXPECT_TRUE(reports[0].complete);
    EXPECT_THAT(log.text(),
                HasSubstr("offline mode; using installed llamacpp:cpu backend at " + (dir / "llama-server").string()));
    EXPECT_EQ(install_error(*manager, true), "Cannot install llamacpp:cpu: offline mode");
    // Covers the whole test: neither the refusals nor the use of the installed copy may contact
    // the release host.
    EXPECT_TRUE(host.releases.requests().empty());
}

TEST_F(BackendManagerTest, AnUnreachableHostDefersTheUpdateOfAnInstalledCopy) {
    write_file(dir / "llama-server", "installed");
    // The installed b100 differs from the pin b101 below, so an update is due. With equal versions
    // the unreachable host might not matter at all.
    write_file(dir / "version.txt", "b100");
    auto manager = manager_pinning("b101");
    // Points the download base at a loopback port where no server is expected, and has to stay in
    // scope until the install has run.
    testing::ScopedEnv closed("NIMBARI_RELEASE_WEB_BASE", "https://127.0.0.1:1");
    testing::LogCapture log;
    EXPECT_EQ(install_error(*manager), "");
    EXPECT_THAT(log.text(), HasSubstr("The backend download service is not reachable; using installed llamacpp:cpu "
                                      "backend at " +
                                      (dir / "llama-server").string() + " and deferring update"));
    // The old version must still be on record; otherwise the deferred update would look as if it
    // had been done.
    EXPECT_EQ(read_file(dir / "version.txt"), "b100");
}

TEST_F(BackendManagerTest, AFailedUpdateFallsBackUnlessForced) {
    host.publish_llamacpp_cpu("b100");
    // A real install of b100 comes first, so that the failing update to b101 has a copy to fall
    // back to.
    manager_pinning("b100")->install_backend("llamacpp", "cpu", false,
                                             [](const models::DownloadProgress&) { return true; });
    host.publish_llamacpp_cpu("b101");
    host.releases.add_fault({{"route", "download"}, {"path", "b101"}, {"status", 404}});
    auto manager = manager_pinning("b101");  // b101's digest is published but its download answers 404
    testing::LogCapture log;
    // Unforced, the failure only reaches the log and the caller sees success. The forced call
    // below meets the same 404 and throws.
    EXPECT_EQ(install_error(*manager), "");
    // The message is checked in two parts because the download address and the cause stand between
    // them.
    EXPECT_THAT(log.text(),
                HasSubstr("Backend update for llamacpp:cpu failed (Failed to download llama-server from: "));
    EXPECT_THAT(log.text(), HasSubstr("); falling back to installed backend"));
    EXPECT_THAT(install_error(*manager, true), HasSubstr("Failed to download llama-server from: "));
    // Checked after both attempts: not even the forced one may damage the copy that was there.
    EXPECT_EQ(read_file(dir / "version.txt"), "b100");

    // A first install that fails leaves no install directory behind.
    fs::remove_all(dir);
    // The same unforced call that succeeded above now fails, because no installed copy is left to
    // fall back to.
    EXPECT_THAT(install_error(*manager), HasSubstr("Failed to download llama-server from: "));
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(BackendManagerTest, ABinSettingNamingADirectoryRunsTheProgramInIt) {
    testing::ScopedTempDir own;
    write_file(own / "llama-server", "mine");
    // The setting names the directory and not the program, so the lookup has to add the program's
    // name itself.
    host.configure({{"llamacpp", {{"cpu_bin", own.str()}}}});
    auto manager = manager_pinning("b100");
    // No release was published in this test, so an install that tried to download would not come
    // back without an error.
    EXPECT_EQ(install_error(*manager), "");
    EXPECT_EQ(backends::find_backend_executable("llamacpp", "llama-server", "cpu"), (own / "llama-server").string());
}

TEST_F(BackendManagerTest, ABinSettingNamingAProgramIsUsedWithoutADownload) {
    testing::ScopedTempDir own;
    write_file(own / "llama-server", "mine");
    // With b100 available a download could succeed, so the missing install directory at the end
    // shows that the setting prevented it, not a lack of releases.
    host.publish_llamacpp_cpu("b100");
    host.configure({{"llamacpp", {{"cpu_bin", (own / "llama-server").string()}}}});
    auto manager = manager_pinning("b100");
    EXPECT_EQ(install_error(*manager), "");
    EXPECT_FALSE(fs::exists(host.install_dir("llamacpp", "cpu")));
}

TEST_F(BackendManagerTest, LatestInstallsTheNewestReleaseAndAsksOnce) {
    host.publish_llamacpp_cpu("b100");
    host.publish_llamacpp_cpu("b200");
    // "latest" overrides the pin: the manager is pinned to b100 and b200 is expected.
    host.configure({{"llamacpp", {{"cpu_bin", "latest"}}}});
    auto manager = manager_pinning("b100");
    EXPECT_EQ(install_error(*manager), "");
    EXPECT_EQ(read_file(dir / "version.txt"), "b200");
    EXPECT_EQ(manager->resolve_install_params("llamacpp", "cpu").release_tag, "b200");
    // The install and the separate resolve call together may cost one lookup, so the second has to
    // do without asking again.
    EXPECT_EQ(requests_of("api.releases"), 1u);

    // An explicit tag is installed as named, without asking for the newest.
    host.configure({{"llamacpp", {{"cpu_bin", "b100"}}}});
    EXPECT_EQ(install_error(*manager), "");
    EXPECT_EQ(read_file(dir / "version.txt"), "b100");
    // Still 1 because the count runs on from above; a lookup for the explicit tag would make it 2.
    // The step from b200 to b100 also shows that a named older tag replaces a newer install.
    EXPECT_EQ(requests_of("api.releases"), 1u);
}

TEST_F(BackendManagerTest, LatestWithoutAnAnswerReusesTheInstalledVersionOrRefuses) {
    host.configure({{"llamacpp", {{"cpu_bin", "latest"}}}});
    // Makes the lookup of the newest release fail with 403. The pin b100 is no substitute: with
    // nothing installed the call has to throw.
    host.releases.add_fault({{"route", "api.releases"}, {"status", 403}});
    auto manager = manager_pinning("b100");
    try {
        manager->resolve_install_params("llamacpp", "cpu");
        // FAIL records the failure and returns from the test, so the catch below sees only what
        // the manager throws.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot resolve 'latest' for llamacpp:cpu: GitHub lookup failed and no installed "
                     "version found");
    }
    // The line break at the end is part of the case: the tag has to come back as "b150" without
    // it.
    write_file(dir / "version.txt", "b150\n");
    EXPECT_EQ(manager->resolve_install_params("llamacpp", "cpu").release_tag, "b150");
    host.configure({{"offline", true}, {"llamacpp", {{"cpu_bin", "latest"}}}});
    // The file must go first, or b150 would be reused and the offline refusal would not be
    // reached.
    fs::remove(dir / "version.txt");
    try {
        manager->resolve_install_params("llamacpp", "cpu");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::EndsWith("offline mode and no installed version found"));
    }
}

TEST_F(BackendManagerTest, MissingPinsAreReportedByName) {
    const fs::path versions = host.cache.path() / "v.json";
    // The pin is a number, not a string, and has to be treated like one that is absent.
    write_file(versions, R"({"llamacpp": {"cpu": 7}})");
    BackendManager manager(versions.string());
    EXPECT_THROW(
        {
            try {
                manager.get_pinned_version("llamacpp", "cpu");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "backend_versions.json is missing version for: llamacpp:cpu");
                // Thrown again so that EXPECT_THROW sees it. The inner catch is there to check the
                // message, which the macro does not do.
                throw;
            }
        },
        std::runtime_error);
    // Building a manager on a file that does not exist must not fail by itself; the error comes
    // when a version is asked for, and names the section that is missing.
    BackendManager empty((host.cache.path() / "absent.json").string());
    try {
        empty.resolve_install_params("llamacpp", "cpu");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "backend_versions.json is missing 'llamacpp' section");
    }
    // The "system" backend needs no pin, so the answer is an empty string and no exception, even
    // without a versions file.
    EXPECT_EQ(empty.get_pinned_version("llamacpp", "system"), "");
}

TEST_F(BackendManagerTest, UninstallTakesTheInstallLockAndRefusesWhileAModelRunsFromIt) {
    write_file(dir / "build/llama-server", "installed");
    auto manager = manager_pinning("b100");
    std::string asked;
    // The probe gets an install directory and answers with the names of the models running from
    // it. One name is enough to block the uninstall, and it appears in the message.
    manager->set_usage_probe([&](const std::string& install_dir) {
        asked = install_dir;
        return std::vector<std::string>{"tiny"};
    });
    try {
        manager->uninstall_backend("llamacpp", "cpu");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot uninstall llamacpp:cpu while the model tiny runs from it; unload it first");
    }
    // The program lies below build, yet the probe has to be asked about the root of the install.
    EXPECT_EQ(asked, dir.string());
    // The refusal must come before anything is deleted.
    EXPECT_TRUE(fs::exists(dir / "build/llama-server"));

    // An empty function takes the probe away, so nothing is reported as running and the same call
    // now removes the directory.
    manager->set_usage_probe({});
    manager->uninstall_backend("llamacpp", "cpu");
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_NO_THROW(manager->uninstall_backend("llamacpp", "cpu"));  // nothing to uninstall
    try {
        // An unknown recipe is an error of its own type, unlike a known backend that is merely not
        // installed.
        manager->uninstall_backend("no-such-recipe", "cpu");
        FAIL();
    } catch (const backends::UndefinedBackendError& e) {
        EXPECT_STREQ(e.what(), "Unknown recipe 'no-such-recipe'");
    }
}

TEST_F(BackendManagerTest, WithoutProgressAnInstallRunsAsTheBackendsJob) {
    host.publish_llamacpp_cpu("b100");
    auto manager = manager_pinning("b100");
    std::vector<std::string> jobs;
    // Stands in for the job queue: it notes the id, kind and label, then runs the body at once on
    // the calling thread. The install is therefore done when install_backend returns, which the
    // version check below relies on.
    manager->set_job_runner([&](const std::string& id, const std::string& kind, const std::string& label,
                                const BackendManager::JobBody& body, const std::atomic<bool>*) {
        jobs.push_back(id + " " + kind + " " + label);
        body([](const models::DownloadProgress&) { return true; }, {});
    });
    // Leaves out the progress callback, which is what sends the install through the job runner.
    manager->install_backend("llamacpp", "cpu");
    manager->install_backend("llamacpp", "system");  // never installed, never a job
    // One entry for two calls. It reads as id "backend:llamacpp:cpu", kind "backend" and label
    // "llamacpp:cpu", joined by spaces.
    EXPECT_EQ(jobs, std::vector<std::string>{"backend:llamacpp:cpu backend llamacpp:cpu"});
    EXPECT_EQ(read_file(dir / "version.txt"), "b100");
}

// A job installs from the source its caller named, on the job's own thread,
// and the next job, whose caller names none, from the setting's.
TEST_F(BackendManagerTest, EachJobInstallsFromTheSourceItsCallerNamed) {
    host.publish_llamacpp_cpu("b100");
    auto manager = manager_pinning("b100");
    manager->set_job_runner([](const std::string&, const std::string&, const std::string&,
                               const BackendManager::JobBody& body, const std::atomic<bool>*) {
        // An exception that leaves a thread's function ends the program, so it is stored here and
        // thrown again on the caller's thread. The join comes first, so failure is complete when
        // it is read.
        std::exception_ptr failure;
        // On a thread of its own the body cannot see thread-local values of the caller, so the
        // named source has to travel with the job.
        std::thread([&] {
            try {
                body([](const models::DownloadProgress&) { return true; }, {});
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
    });
    try {
        // The empty callback makes this a job, like the call further down that has none.
        manager->install_backend("llamacpp", "cpu", false, {}, {.source = "modelscope"});
        // Records the failure without leaving the test, unlike FAIL, so the second install is
        // checked as well.
        ADD_FAILURE() << "installed from the mirror";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("will not be installed from the ModelScope mirror"));
    }
    EXPECT_FALSE(fs::exists(dir));
    // Names no source. If the first job's choice had stuck, this install would be refused too.
    manager->install_backend("llamacpp", "cpu");
    EXPECT_EQ(read_file(dir / "version.txt"), "b100");
    // The mirror must be refused without a single request to it.
    EXPECT_EQ(requests_of("mirror"), 0u);
}

// The job form installs the backend under the name it was asked for, so the
// runtime repair that the "tessar" row's "update_required" state asks for runs
// for job installs too (the rows name the backend, never its key).
TEST_F(BackendManagerTest, AJobInstallRepairsTheGpuRuntimeWhenTheBackendsRowAsksForAnUpdate) {
    testing::ScopedEnv no_root("TESSAR_PATH", std::nullopt);
    testing::ScopedEnv no_vexa("VEXA_PATH", std::nullopt);
    testing::ScopedEnv path("PATH", "/usr/bin:/bin");  // no Tessar SDK tool
    // The function that builds the rows captures this by reference, so a later assignment changes
    // what the next reading reports.
    std::string state = "installed";
    testing::ScopedSystemInfo info(
        [] {
            auto host = std::make_unique<testing::FixedSystemInfo>();
            GpuInfo gpu;
            gpu.name = "kv501";
            gpu.available = true;
            host->discrete = {gpu};
            return host;
        },
        [&state](const nlohmann::json&) {
            return nlohmann::json{{"llamacpp", {{"backends", {{"tessar", {{"state", state}}}}}}}};
        });
    host.configure({{"tessar_install_method", "tarball"}, {"allow_unverified_backend_downloads", true}});
    // The asset carries the same tag, b100, as the pin written below; with another tag the install
    // would not find it.
    const std::string asset = "llama-b100-bin-ubuntu-tessar-7.1-x64.zip";
    host.releases.asset(
        "nimbari/llama.cpp", "b100", asset,
        testing::make_archive(asset, {{"build/bin/llama-server", testing::fake_executable_script(), true}}));
    const std::string tarball = "basaltyn-dist-linux-kv501-7.1.0.tar.gz";
    // The paths in the archive start with a "basaltyn" directory, while the checks at the end look
    // for lib directly under the runtime's own directory, so that first level has to be dropped on
    // unpacking.
    host.releases.package("tessar/core/tarball/" + tarball,
                          testing::make_archive(tarball, {{"basaltyn/bin/tessar-info", "#!/bin/sh\n", true},
                                                          {"basaltyn/lib/libcorvanevexa64.so.7", "elf"}}));
    // The runtime as an earlier install left it.
    const fs::path runtime = host.bin() / "basaltyn" / "kv501-7.1.0";
    write_file(runtime / "version.txt", "7.1.0");
    write_file(runtime / "method.txt", "tarball");
    // This file is not in the tarball, so it tells the two outcomes apart: still there, the
    // runtime was left alone; gone, it was removed and installed anew.
    write_file(runtime / "bin" / "old-runtime", "");

    const fs::path versions = host.cache.path() / "versions-tessar.json";
    // The pin is stored under "tessar-stable", but the installs below ask for "tessar", so the
    // name has to be resolved to its key on the way.
    write_file(versions,
               nlohmann::json{{"llamacpp", {{"tessar-stable", "b100"}}}, {"basaltyn", {{"version", "7.1.0"}}}}.dump());
    BackendManager manager(versions.string());
    std::vector<std::string> jobs;
    manager.set_job_runner([&](const std::string& id, const std::string&, const std::string&,
                               const BackendManager::JobBody& body, const std::atomic<bool>*) {
        jobs.push_back(id);
        body([](const models::DownloadProgress&) { return true; }, {});
    });
    // Counts the downloads of the runtime tarball, the one package published here; the backend's
    // own archive is published as a release asset.
    const auto runtime_downloads = [&] {
        size_t n = 0;
        for (const auto& r : host.releases.requests()) n += r["route"] == "package";
        return n;
    };

    // An installed runtime and a current row: no runtime step.
    manager.install_backend("llamacpp", "tessar");
    // Asked for as "tessar", the backend lands in the directory of its key.
    EXPECT_EQ(read_file(host.install_dir("llamacpp", "tessar-stable") / "version.txt"), "b100");
    EXPECT_TRUE(fs::exists(runtime / "bin" / "old-runtime"));
    EXPECT_EQ(runtime_downloads(), 0u);

    // The row asks for an update: the runtime is removed and installed anew.
    state = "update_required";
    // Without this the system information kept from the first install could still say "installed",
    // and the changed state would go unnoticed.
    invalidate_system_info_cache();
    manager.install_backend("llamacpp", "tessar");
    // Both jobs carry the resolved key in their id, although the row that triggers the repair is
    // named "tessar".
    EXPECT_EQ(jobs, (std::vector<std::string>{"backend:llamacpp:tessar-stable", "backend:llamacpp:tessar-stable"}));
    // The total over both installs; as it was 0 before, the one download belongs to the repair.
    EXPECT_EQ(runtime_downloads(), 1u);
    EXPECT_FALSE(fs::exists(runtime / "bin" / "old-runtime"));
    EXPECT_TRUE(fs::exists(runtime / "lib" / "libcorvanevexa64.so.7"));
    // The version is the same before and after, so the row's state caused the new install and not
    // a difference in versions.
    EXPECT_EQ(read_file(runtime / "version.txt"), "7.1.0");
}

}  // namespace
}  // namespace nimbo
