#include "server/backends/container_process.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nimbo {
namespace {

TEST(ContainerProcess, StartRefusesAndNothingRuns) {
    ContainerProcess process(true, true, "llamacpp", "kerrow", "m", {.image = "ghcr.io/lumbra-community/x"},
                             "ghcr.io/lumbra-community/x:1@sha256:ab");
    try {
        process.start({.executable = "/bin/true", .port = 8001});
        FAIL() << "a container backend started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "llamacpp:kerrow is a container backend, which runs on Linux");
    }
    EXPECT_FALSE(process.is_running());
    EXPECT_EQ(process.process_id(), 0u);
    process.stop();  // no container was recorded: nothing to take down
    process.stop();
    EXPECT_EQ(process.image_reference(), "ghcr.io/lumbra-community/x:1@sha256:ab");
    EXPECT_EQ(process.container_spec().image, "ghcr.io/lumbra-community/x");
}

}  // namespace
}  // namespace nimbo
