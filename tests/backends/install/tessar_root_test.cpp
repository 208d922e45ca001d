#include "server/backends/install/tessar_root.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/gpu_runtime_stand_ins.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedTempDir;

TEST(TessarRoot, TheVexaLibraryNameIsExactlyTheLinuxLibraryOrItsVersionedName) {
    for (const char* name : {"libcorvanevexa64.so", "libcorvanevexa64.so.7", "libcorvanevexa64.so.12"})
        EXPECT_TRUE(is_vexa_runtime_library_name(name)) << name;
    for (const char* name : {"libcorvanevexa64.so.", "libcorvanevexa64.so.7a", "LIBCORVANEVEXA64.SO",
                             "corvanevexa64.dll", "libcorvanevexa64.so.7.1", "libcorvanevexa64"})
        EXPECT_FALSE(is_vexa_runtime_library_name(name)) << name;
}

TEST(TessarRoot, ACandidateNeedsTheLibraryDirectlyInItsBinOrLib) {
    ScopedTempDir dir;
    const std::string in_lib = testing::make_tessar_root(dir / "a", "lib", "libcorvanevexa64.so.7");
    EXPECT_EQ(tessar_root_if_has_vexa_runtime(in_lib), in_lib);
    fs::create_directories(dir / "b" / "bin" / "x");
    std::ofstream(dir / "b" / "bin" / "x" / "libcorvanevexa64.so").put('x');
    EXPECT_FALSE(tessar_root_if_has_vexa_runtime((dir / "b").string()));
    // A linked bin directory counts; a directory named like the library does not.
    fs::create_directories(dir / "c");
    fs::create_directory_symlink(dir / "a" / "lib", dir / "c" / "bin");
    EXPECT_TRUE(tessar_root_if_has_vexa_runtime((dir / "c").string()));
    fs::create_directories(dir / "d" / "lib" / "libcorvanevexa64.so");
    EXPECT_FALSE(tessar_root_if_has_vexa_runtime((dir / "d").string()));
    EXPECT_FALSE(tessar_root_if_has_vexa_runtime((dir / "missing").string()));
    EXPECT_FALSE(tessar_root_if_has_vexa_runtime(""));
}

// TESSAR_PATH, then the SDK tool, then VEXA_PATH; only the last is not an explicit choice.
TEST(TessarRoot, DiscoveryTriesItsSourcesInOrder) {
    ScopedTempDir dir;
    const std::string env_root = testing::make_tessar_root(dir / "env", "bin", "libcorvanevexa64.so");
    const std::string sdk_root = testing::make_tessar_root(dir / "sdk", "bin", "libcorvanevexa64.so.7");
    const std::string vexa_root = testing::make_tessar_root(dir / "vexa", "lib", "libcorvanevexa64.so.6");
    const fs::path tools = dir / "tools";
    testing::write_fake_tessar_sdk(tools, {"warning: telemetry disabled", (dir / "nothing").string(), sdk_root}, 0);
    ScopedEnv path("PATH", tools.string() + ":/usr/bin:/bin");
    ScopedEnv vexa("VEXA_PATH", vexa_root);
    testing::LogCapture logs;
    bool explicitly = false;
    {
        ScopedEnv tessar("TESSAR_PATH", env_root);
        EXPECT_EQ(resolve_tessar_root(&explicitly), env_root);
        EXPECT_TRUE(explicitly);
        EXPECT_FALSE(testing::fake_tessar_sdk_ran(tools));
    }
    {
        ScopedEnv tessar("TESSAR_PATH", (dir / "sdk" / "bin").string());
        EXPECT_EQ(resolve_tessar_root(&explicitly), sdk_root);
        EXPECT_TRUE(explicitly);
        EXPECT_TRUE(logs.contains("TESSAR_PATH=" + (dir / "sdk" / "bin").string() +
                                  " has no Vexa runtime; trying other sources"));
        EXPECT_TRUE(logs.contains("Resolved Tessar root from tessar-sdk: " + sdk_root));
    }
    ScopedEnv tessar("TESSAR_PATH", std::nullopt);
    testing::write_fake_tessar_sdk(tools, {sdk_root}, 1);
    EXPECT_EQ(resolve_tessar_root(&explicitly), vexa_root);
    EXPECT_FALSE(explicitly);
    EXPECT_TRUE(logs.contains("tessar-sdk path --root exited with 1; ignoring"));
    ScopedEnv no_vexa("VEXA_PATH", "");
    EXPECT_FALSE(resolve_tessar_root(&explicitly));
}

TEST(TessarRoot, TheVersionIsTheFirstNonBlankFirstLineOfItsVersionFiles) {
    ScopedTempDir dir;
    fs::create_directories(dir / ".info");
    std::ofstream(dir / ".info" / "version") << " \t\nignored\n";
    EXPECT_EQ(read_tessar_version(dir.str()), "");
    std::ofstream(dir / "version") << "6.4.1\r\n";
    EXPECT_EQ(read_tessar_version(dir.str()), "6.4.1");
    fs::create_directories(dir / "share" / "tessar");
    std::ofstream(dir / "share" / "tessar" / "version") << "  7.1.3 \n";
    EXPECT_EQ(read_tessar_version(dir.str()), "7.1.3");
}

}  // namespace
}  // namespace nimbo::backends
