// The TessarFPX command line, its reserved flags and default arguments, the
// container child's record, and how far a load gets here.

#include "server/backends/tessarfpx/tessarfpx_server.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "server/backends/backend_manager.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using namespace nimbo::backends;
using Args = std::vector<std::string>;

// Checks how launch settings become a llama-server argument list and container launch record, then
// how far a load proceeds before it fails. The smallest valid settings serve as a base that tests
// extend with companion files or custom arguments. A load first asks the manager for an install,
// then needs the main GGUF file, then a pinned image, and only after that may it hold a port. The
// recording manager makes the first step visible without doing any work.
TessarFpxArgs main_only() { return {.main = "/m/x.gguf", .ctx = 8192, .port = 8001}; }

TEST(TessarFpx, ArgumentVectorOfAMainFileOnly) {
    // Fixed arguments come first and tunable defaults last. The defaults are what custom arguments
    // may displace, as the next test shows.
    EXPECT_EQ(tessarfpx_args(main_only()),
              (Args{"-m", "/m/x.gguf", "--ctx-size", "8192", "--port", "8001", "--host", "0.0.0.0", "--jinja",
                    "--metrics", "--parallel", "1", "-b", "2048", "-ub", "2048"}));
}

TEST(TessarFpx, CompanionsCustomArgumentsAndDefaults) {
    TessarFpxArgs in = main_only();
    in.mmproj = "/m/p.gguf";
    in.draft = "/m/d.gguf";
    in.mtp = true;
    in.custom = "--temp 0.7 -np 4 --batch-size 512";
    // Custom arguments go after the companion files and before the remaining defaults. A default
    // is dropped when the custom text sets it under any spelling used here: -np 4 removes
    // "--parallel 1" and --batch-size 512 removes "-b 2048", which leaves only "-ub 2048".
    EXPECT_EQ(
        tessarfpx_args(in),
        (Args{"-m",      "/m/x.gguf", "--ctx-size",   "8192",      "--port",        "8001",      "--host", "0.0.0.0",
              "--jinja", "--metrics", "--mmproj",     "/m/p.gguf", "--model-draft", "/m/d.gguf", "--temp", "0.7",
              "-np",     "4",         "--batch-size", "512",       "--spec-type",   "draft-mtp", "-ub",    "2048"}));
    // The joined form with '=' counts as setting the flag too, so mtp, still true here, no longer
    // adds its own --spec-type.
    in.custom = "--spec-type=draft";
    const Args args = tessarfpx_args(in);
    EXPECT_EQ(std::count(args.begin(), args.end(), "draft-mtp"), 0);
}

TEST(TessarFpx, ReservedCustomFlagsAreRefused) {
    EXPECT_EQ(tessarfpx_reserved_flags().size(), 26u);
    // One sample for each way of writing a reserved flag: with a separate value, joined by '=', as
    // a short alias, and negated.
    for (const std::string custom : {"--host 127.0.0.1", "-c=4096", "-hff x", "--no-mmproj"}) {
        TessarFpxArgs in = main_only();
        in.custom = custom;
        try {
            tessarfpx_args(in);
            ADD_FAILURE() << custom;
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid custom Tessar FPX llama-server arguments:\nArgument '", 0),
                      0u)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("Reserved arguments: --ctx-size, --hf-file, "), std::string::npos);
        }
    }
}

// Records the installs asked of it and installs nothing (no container engine here).
class RecordingManager : public nimbo::BackendManager {
public:
    // Overrides the real install, so a load goes on as if it had succeeded. The unnamed parameters
    // are ignored.
    void install_backend(const std::string& recipe, const std::string& backend, bool, const DownloadProgressCallback&,
                         const nimbo::InstallCaller&) override {
        installs.push_back(recipe + ":" + backend);
    }
    // One "recipe:backend" entry per call, in call order, so a repeated install would show up as a
    // second entry.
    std::vector<std::string> installs;
};

TEST(TessarFpx, LoadNeedsAMainFileAndCheckedOptionTypes) {
    RecordingManager manager;
    TessarFpxServer server("warning", nullptr, &manager);
    nimbo::ModelInfo model;
    // A checkpoint is named but resolved_paths stays empty, so the load has no file to open and
    // its error falls back to the checkpoint's name.
    model.checkpoints["main"] = "org/x-GGUF:Q4_0";
    const nimbo::models::RecipeOptions options("tessarfpx", {{"ctx_size", 4096}});
    try {
        server.load("x", model, options, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GGUF file not found for checkpoint: org/x-GGUF:Q4_0");
    }
    // The install was already requested when the missing file was noticed, so that order is part
    // of what is checked.
    EXPECT_EQ(manager.installs, Args{"tessarfpx:tessar"});
}

// The container child's record: the program inside the image, its arguments,
// its health path and every file it is given, a split main GGUF's other shards
// right after the first.
TEST(TessarFpx, TheLaunchSpecGivesTheContainerEveryShardOfItsFiles) {
    nimbo::testing::ScopedTempDir dir;
    for (const char* file : {"x-00001-of-00002.gguf", "x-00002-of-00002.gguf", "p.gguf"})
        nimbo::testing::write_file(dir / file, "GGUF");
    TessarFpxArgs in = main_only();
    // Only the first shard is named. The second must be found on disk beside it, which is why real
    // files are written.
    in.main = (dir / "x-00001-of-00002.gguf").string();
    in.mmproj = (dir / "p.gguf").string();
    const nimbo::BackendLaunchSpec spec = tessarfpx_launch_spec(in);
    EXPECT_EQ(spec.executable, "llama-server");
    // The record must carry the same arguments the plain builder gives, so the two cannot drift
    // apart.
    EXPECT_EQ(spec.args, tessarfpx_args(in));
    EXPECT_EQ(spec.port, 8001);
    EXPECT_EQ(spec.health_path, "/health");
    EXPECT_TRUE(spec.env.empty());
    // Order matters: first shard, second shard, then the mmproj file. A shard left out would not
    // be among the files the container is given.
    EXPECT_EQ(spec.extra_paths, (Args{in.main, (dir / "x-00002-of-00002.gguf").string(), in.mmproj}));
}

// Without a pinned image (backend_versions.json pins none for tessarfpx) the
// load stops before a port is held and leaves nothing running.
TEST(TessarFpx, ALoadWhoseImageIsNotPinnedHoldsNoPort) {
    nimbo::testing::ScopedTempDir dir;
    // The file exists this time, so the load gets past the check that stopped it in the earlier
    // test and reaches the image pin.
    nimbo::testing::write_file(dir / "x.gguf", "GGUF");
    RecordingManager manager;
    TessarFpxServer server("warning", nullptr, &manager);
    nimbo::ModelInfo model;
    model.checkpoints["main"] = "org/x-GGUF:Q4_0";
    model.resolved_paths["main"] = (dir / "x.gguf").string();
    try {
        server.load("x", model, nimbo::models::RecipeOptions("tessarfpx", {{"ctx_size", 4096}}), false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "backend_versions.json pins tessarfpx:tessar to '', which is not <tag>@sha256:<digest>");
    }
    EXPECT_EQ(manager.installs, Args{"tessarfpx:tessar"});
    // Port 0 means none was taken, so a failed load has nothing to give back.
    EXPECT_EQ(server.port(), 0);
    EXPECT_FALSE(server.is_alive());
}

}  // namespace
