// A container child: the engine's command line made of the launch, and a start
// and stop through the container engine stand-in.

#include "server/backends/container_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/container_engine.h"
#include "tests/support/fake_container_host.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using Args = std::vector<std::string>;

// Fixes every part of the plan except the hub cache directory, so the tests vary the launch alone.
// The default empty hub gives a plan that has no cache directory to match paths against.
ContainerRunPlan plan_of(std::string hub = "") {
    return {.container_name = "nimbari-ds4-8001-ab12",
            .image_reference = "ghcr.io/x/engine:1@sha256:ab",
            .spec = {.image = "ghcr.io/x/engine", .devices = {"/dev/kfd"}, .capabilities = {"SYS_PTRACE"}},
            .hub_cache_dir = std::move(hub)};
}

TEST(ContainerRunArguments, LoopbackPublishEnvByNameReadOnlyMountsThenTheImage) {
    // The five extra paths come out as two mounts. Both files under /hub/models--o--r collapse
    // into one mount of that repository folder, the empty path is skipped and the second /data/tok
    // is a duplicate.
    BackendLaunchSpec spec{.executable = "ds4-server",
                           .args = {"--port", "8001"},
                           .env = {{"SECRET_LIKE", "value"}},
                           .port = 8001,
                           .extra_paths = {"/hub/models--o--r/snapshots/c/m.gguf", "", "/data/tok",
                                           "/hub/models--o--r/snapshots/c/d.gguf", "/data/tok"}};
    // The order is part of the contract: the engine reads its own options up to the image
    // reference and hands what follows to the container as its command. The variable is passed by
    // name, so its value stays off the command line and the engine's client takes it from its own
    // environment.
    EXPECT_EQ(container_run_arguments(plan_of("/hub"), spec),
              Args({"run",
                    "--rm",
                    "--name",
                    "nimbari-ds4-8001-ab12",
                    "--publish",
                    "127.0.0.1:8001:8001",
                    "--device",
                    "/dev/kfd",
                    "--cap-add",
                    "SYS_PTRACE",
                    "--env",
                    "SECRET_LIKE",
                    "--mount",
                    "type=bind,source=/hub/models--o--r,target=/hub/models--o--r,readonly",
                    "--mount",
                    "type=bind,source=/data/tok,target=/data/tok,readonly",
                    "ghcr.io/x/engine:1@sha256:ab",
                    "ds4-server",
                    "--port",
                    "8001"}));

    // Without an executable and arguments nothing may follow the image, so the reference has to be
    // the last word and the image's own command runs.
    spec.executable.clear();
    spec.args.clear();
    spec.extra_paths = {"", "", ""};
    const Args bare = container_run_arguments(plan_of(), spec);
    EXPECT_EQ(std::count(bare.begin(), bare.end(), "--mount"), 0);
    EXPECT_EQ(bare.back(), "ghcr.io/x/engine:1@sha256:ab");
}

TEST(ContainerRunArguments, PathsAMountCannotNameAreRefused) {
    // A --mount value is a comma-separated list of key=value pairs, so "/a,b/m.gguf" would be cut
    // after "/a". A relative path and one with a newline are refused in the same way, by an
    // exception and not by dropping the mount.
    for (const std::string& path :
         {std::string("relative/m.gguf"), std::string("/a,b/m.gguf"), std::string("/a\nb/m.gguf")}) {
        BackendLaunchSpec spec{.port = 1, .extra_paths = {path}};
        EXPECT_THROW(container_run_arguments(plan_of(), spec), std::runtime_error) << path;
    }
}

TEST(ContainerProcess, StartsTheEnginesClientAndStopsTheContainerByName) {
    testing::FakeHost host = testing::passing_podman_host();
    testing::ScopedContainerHost scope(host);
    testing::ContainerEngine engine;
    testing::ScopedTempDir dir;
    const int port = testing::free_loopback_port();
    ContainerProcess process(ChildOutput{.capture = true}, "brassling", "tessar", "m", {.image = "ghcr.io/x/engine"},
                             "ghcr.io/x/engine:1@sha256:ab");
    EXPECT_EQ(
        process.start(
            {.env = {{"BRASSLING_API_PORT", std::to_string(port)}}, .port = port, .extra_paths = {dir.str(), ""}}),
        "127.0.0.1");
    EXPECT_TRUE(process.is_running());
    // Kept in a copy because stop() clears the recorded name, and the search through the host's
    // commands below still needs it.
    const std::string name = process.container_name();
    // Only the prefix is checked, for example "nimbari-brassling-8001-" for port 8001; what
    // follows the port is left open.
    EXPECT_EQ(name.rfind("nimbari-brassling-" + std::to_string(port) + "-", 0), 0u) << name;
    std::vector<nlohmann::json> records;
    // The client runs as a separate process and may write its record after start() has returned,
    // so the test polls for up to 200 x 50 ms, or 10 seconds.
    for (int i = 0; i < 200 && records.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        records = engine.invocations();
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["env"]["BRASSLING_API_PORT"], std::to_string(port));
    process.stop();
    EXPECT_FALSE(process.is_running());
    EXPECT_EQ(process.container_name(), "");
    bool stopped = false;
    // The name is searched with its brackets, so it has to match a whole argument and not just the
    // beginning of a longer one.
    for (const std::string& command : host.commands)
        stopped |= command.find("[stop]") != std::string::npos && command.find("[" + name + "]") != std::string::npos;
    EXPECT_TRUE(stopped) << testing::joined(host.commands);
}

TEST(ContainerProcess, WithoutAnEngineTheStartFailsAndNothingRuns) {
    testing::FakeHost host;  // neither podman nor docker on PATH
    testing::ScopedContainerHost scope(host);
    ContainerProcess process(ChildOutput{.keep = true, .capture = true}, "ds4", "tessar", "m",
                             {.image = "ghcr.io/x/engine"}, "ghcr.io/x/engine:1@sha256:ab");
    EXPECT_THROW(process.start({.port = 8001}), std::runtime_error);
    EXPECT_FALSE(process.is_running());
    process.stop();  // no container was recorded: nothing to take down
    EXPECT_TRUE(host.commands.empty());
}

}  // namespace
}  // namespace nimbo
