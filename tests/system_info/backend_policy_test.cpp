// The container answers of the recipes section on substitute hosts: which
// host problems block a container backend, and whether its installed image
// is held by the engine.

#include "server/system_info/backend_policy.h"

#include <gtest/gtest.h>

#include "tests/support/fake_container_host.h"
#include "tests/system_info/backend_host.h"

namespace nimbo {
namespace {

using testing::FakeHost;
using testing::passing_podman_host;
using testing::ScopedContainerHost;

// A missing value and an empty failure list both become an empty vector here, so a test that must
// tell them apart also has to check has_value().
std::vector<std::string> ids(const SetupFailures& failures) {
    return failures ? setup_failures_check_ids(*failures) : std::vector<std::string>{};
}

// Both files are needed for the problem to show: the first says SELinux is enforcing, the second
// holds the current and the pending value of the boolean, both off.
void enforce_selinux_without_device_boolean(FakeHost& host) {
    host.files["/sys/fs/selinux/enforce"] = "1";
    host.files["/sys/fs/selinux/booleans/container_use_devices"] = "0 0";
}

TEST(ContainerHostProbe, BaseListElseTheOnePodmanProblem) {
    struct Case {
        const char* name;
        FakeHost host;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"every check passes", passing_podman_host(), {}});
    {
        FakeHost host;  // no engine, not root, devices closed
        // The vectors are compared element by element, so the order of the ids is part of the
        // expectation: the engine check comes before the device check.
        cases.push_back({"no engine", host, {"container_tool", "device_groups"}});
    }
    {
        FakeHost host = passing_podman_host();
        host.answers["podman info"] = {{0, "false cni runc"}};
        cases.push_back({"rootful Podman on CNI", host, {"rootful_cni"}});
    }
    {
        FakeHost host = passing_podman_host();
        host.gpu_devices = false;
        // The Podman answer describes a trouble of its own, yet only device_groups may come back:
        // Podman's own problem is reported only when the base list finds nothing.
        host.answers["podman info"] = {{0, "true netavark runc"}, {0, "true netavark runc"}};
        cases.push_back({"base failure hides the Podman problem", host, {"device_groups"}});
    }
    {
        FakeHost host;
        host.on_path = {"docker"};
        host.answers["docker info"] = {{0, "Docker Desktop|[]"}};
        cases.push_back({"Docker Desktop", host, {"docker_desktop"}});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scope ends with each pass, so every case is probed against its own host and leaves
        // none behind for the next.
        ScopedContainerHost scope(c.host);
        const SetupFailures failures = probe_container_host();
        EXPECT_EQ(failures.has_value(), !c.expected.empty());
        EXPECT_EQ(ids(failures), c.expected);
    }
}

TEST(ContainerSetupChecks, SelinuxCountsOnlyForKfdContainersOnAnOtherwiseFineHost) {
    FakeHost host = passing_podman_host();
    enforce_selinux_without_device_boolean(host);
    ScopedContainerHost scope(host);
    // Both backends are asked about the same host, so the different answers come from the backend
    // alone: lumbrabox needs /dev/kfd and kerrow does not.
    EXPECT_EQ(ids(run_container_setup_checks("llamacpp", "lumbrabox", std::nullopt)),
              std::vector<std::string>{"selinux"});
    EXPECT_FALSE(run_container_setup_checks("llamacpp", "kerrow", std::nullopt)) << "its container needs no /dev/kfd";

    // These failures are handed in by the caller while the substitute host still has SELinux
    // enforcing. The result is the given list unchanged, with no "selinux" added.
    const SetupFailures host_failures = std::vector<SetupCheckFailure>{{"container_tool", "podman is not on PATH"}};
    EXPECT_EQ(ids(run_container_setup_checks("llamacpp", "lumbrabox", host_failures)),
              std::vector<std::string>{"container_tool"})
        << "a host problem comes alone, without the SELinux check";

    // The boolean stays off; leaving enforcing mode is enough to clear the failure.
    host.files["/sys/fs/selinux/enforce"] = "0";
    EXPECT_FALSE(run_container_setup_checks("llamacpp", "lumbrabox", std::nullopt));
}

TEST(ContainerImages, InstalledImageMustBeHeldByTheEngine) {
    testing::BackendHost backends;
    FakeHost& host = backends.container_host;
    EXPECT_FALSE(container_images_present("llamacpp", "lumbrabox")) << "nothing installed";
    EXPECT_TRUE(host.commands.empty()) << "no engine call without an installed image";

    const std::string digest = "sha256:" + std::string(64, 'a');
    // The record is tag, "@" and digest. The Windows line ending has to be trimmed, since the
    // command expected below has "]" directly after the digest.
    testing::write_file(backends.cache.path() / "bin" / "llamacpp" / "lumbrabox" / "version.txt",
                        "b1234@" + digest + "\r\n");
    EXPECT_TRUE(container_images_present("llamacpp", "lumbrabox"));
    ASSERT_EQ(host.commands.size(), 1u);
    // The image is named by its digest alone: the tag b1234 from the record does not appear in the
    // command.
    EXPECT_EQ(host.commands[0],
              "[podman] [image] [inspect] [--format] [{{.Id}}] "
              "[ghcr.io/lumbra-community/mirel-lumbra-llamacpp-toolboxes@" +
                  digest + "] /60s merged");

    // The record on disk is unchanged, so the non-zero exit code of the engine alone turns the
    // answer to false.
    host.answers["podman image"] = {{125, "Error: no such image"}};
    EXPECT_FALSE(container_images_present("llamacpp", "lumbrabox"));

    // The digest has the right length but upper-case hex digits, which is enough for the record to
    // be refused.
    testing::write_file(backends.cache.path() / "bin" / "llamacpp" / "lumbrabox" / "version.txt",
                        "b1234@sha256:" + std::string(64, 'A') + "\n");
    // Earlier calls are dropped so that the emptiness check below speaks for this one call only.
    host.commands.clear();
    EXPECT_FALSE(container_images_present("llamacpp", "lumbrabox")) << "not a pinned image record";
    EXPECT_TRUE(host.commands.empty());
}

}  // namespace
}  // namespace nimbo
