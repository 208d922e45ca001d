// The whisper.cpp model-file policy: which file of a repository or a local
// directory is the model, and the NPU cache role it leaves to the backend.

#include "server/backends/speech/whispercpp_ops.h"

#include <gtest/gtest.h>

#include "server/backends/backend_registry.h"
#include "server/model_registry/registry_files.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::backends::whispercpp {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;
using testing::write_file;

class WhisperCppOpsTest : public ::testing::Test {
protected:
    // An empty variant exercises the whisper.cpp file choice, a filled one the base policy. The
    // role stays main in both.
    std::string resolve(const std::string& variant = "") const {
        return ops.resolve_checkpoint_path(
            {}, {.repo_cache_dir = repo.string(), .repo_id = "org/whisper", .variant = variant, .role = "main"});
    }
    const BackendOps& ops = get_backend_ops("whispercpp");
    ScopedTempDir dir;
    // Built from dir, so it must stay declared below it: members are initialised in declaration
    // order.
    fs::path repo = dir / "models--org--whisper";
};

TEST_F(WhisperCppOpsTest, TheModelIsTheFirstBinFileOfTheRepositoryInPathOrder) {
    // The small model is written first, and README.md sorts before ggml- in byte order (R is 0x52,
    // g is 0x67), so neither creation order nor sorting without a name filter gives the right
    // answer.
    write_file(repo / "snapshots" / "c1" / "ggml-small.bin", "s");
    write_file(repo / "snapshots" / "c1" / "ggml-base.bin", "b");
    write_file(repo / "snapshots" / "c1" / "README.md", "r");
    EXPECT_EQ(resolve(), (repo / "snapshots" / "c1" / "ggml-base.bin").string());
    // Whole paths are compared, whatever the depth.
    write_file(repo / "snapshots" / "a0" / "deep" / "ggml-tiny.bin", "t");
    // a0 sorts before c1 and settles it, although ggml-tiny.bin alone would sort after
    // ggml-base.bin.
    EXPECT_EQ(resolve(), (repo / "snapshots" / "a0" / "deep" / "ggml-tiny.bin").string());
}

TEST_F(WhisperCppOpsTest, PartialDownloadsAndCompiledCacheFilesAreNeverTheModel) {
    write_file(repo / "snapshots" / "c1" / "ggml-base.bin.partial", "half");
    write_file(repo / "snapshots" / "c1" / "ggml-base-encoder-vitisai.bin", "cache");
    write_file(repo / "snapshots" / "c1" / "ggml-aaa.bin.download", "half");
    EXPECT_EQ(resolve(), repo.string());
    // The encoder cache would still win by path order, since '-' (0x2D) sorts before '.' (0x2E);
    // the name filter has to drop it first.
    write_file(repo / "snapshots" / "c1" / "ggml-base.bin", "model");
    EXPECT_EQ(resolve(), (repo / "snapshots" / "c1" / "ggml-base.bin").string());

    // The .bin need not end the name: q5.bin.gguf passes, while model.gguf has no .bin and bin has
    // no dot.
    for (const char* name : {"ggml-base.bin", "ggml-base.en.bin", "model.bin", "q5.bin.gguf"})
        EXPECT_TRUE(is_whisper_model_file_name(name)) << name;
    for (const char* name : {"ggml-base.bin.partial", "ggml-base-encoder-openvino.bin", "ggml-base.bin.tmp",
                             "ggml-base-encoder.mlmodelc", "model.gguf", "bin"})
        EXPECT_FALSE(is_whisper_model_file_name(name)) << name;
}

TEST_F(WhisperCppOpsTest, WithoutAModelFileOrADirectoryTheDirectoryStandsForTheCheckpoint) {
    EXPECT_EQ(resolve(), repo.string());  // missing
    write_file(repo / "snapshots" / "c1" / "notes.txt", "n");
    EXPECT_EQ(resolve(), repo.string());
}

TEST_F(WhisperCppOpsTest, AVariantIsResolvedByTheBasePolicy) {
    write_file(repo / "refs" / "main", "c1");
    write_file(repo / "snapshots" / "c1" / "ggml-base.bin", "b");
    write_file(repo / "snapshots" / "c1" / "ggml-small.bin", "s");
    // Taking the expected path from the default ops keeps this test in step if the base policy
    // changes. The last check shows that the variant was not ignored, since ggml-base.bin wins
    // without one.
    const std::string wanted = default_backend_ops().resolve_checkpoint_path(
        {}, {.repo_cache_dir = repo.string(), .repo_id = "org/whisper", .variant = "ggml-small.bin", .role = "main"});
    EXPECT_EQ(resolve("ggml-small.bin"), wanted);
    EXPECT_NE(resolve("ggml-small.bin"), (repo / "snapshots" / "c1" / "ggml-base.bin").string());
}

TEST_F(WhisperCppOpsTest, ALocalDirectoryGivesItsFirstModelFileInWalkOrder) {
    // Here a failed search gives an empty string, whereas the checkpoint lookup gives the
    // directory back.
    EXPECT_EQ(ops.resolve_model_file((dir / "missing").string()), "");
    const fs::path local = dir / "local";
    write_file(local / "notes.txt", "n");
    EXPECT_EQ(ops.resolve_model_file(local.string()), "");
    write_file(local / "nested" / "ggml-base.bin.partial", "half");
    write_file(local / "nested" / "ggml-base.bin", "b");
    EXPECT_EQ(ops.resolve_model_file(local.string()), (local / "nested" / "ggml-base.bin").string());
}

TEST_F(WhisperCppOpsTest, TheNpuCacheRoleIsTheBackendsAndLiesBesideTheModel) {
    EXPECT_TRUE(ops.handles_checkpoint_role("npu_cache"));
    // Roles are matched exactly: a change of case or a dash for the underscore is another role.
    for (const char* role : {"NPU_CACHE", "npu-cache", "main", ""}) EXPECT_FALSE(ops.handles_checkpoint_role(role));
    EXPECT_EQ(ops.checkpoint_role_handler({.model = "m", .role = "npu_cache"}), models::sibling_layout());
    EXPECT_EQ(ops.checkpoint_role_handler({.model = "m", .role = "main"}), nullptr);
}

}  // namespace
}  // namespace nimbo::backends::whispercpp
