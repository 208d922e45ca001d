// The TessarFPX command line, its reserved flags and default arguments.

#include "server/backends/tessarfpx/tessarfpx_server.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "server/backends/backend_manager.h"

namespace {

using namespace nimbo::backends;
using Args = std::vector<std::string>;

TessarFpxArgs main_only() { return {.main = "/m/x.gguf", .ctx = 8192, .port = 8001}; }

TEST(TessarFpx, ArgumentVectorOfAMainFileOnly) {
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
    EXPECT_EQ(
        tessarfpx_args(in),
        (Args{"-m",      "/m/x.gguf", "--ctx-size",   "8192",      "--port",        "8001",      "--host", "0.0.0.0",
              "--jinja", "--metrics", "--mmproj",     "/m/p.gguf", "--model-draft", "/m/d.gguf", "--temp", "0.7",
              "-np",     "4",         "--batch-size", "512",       "--spec-type",   "draft-mtp", "-ub",    "2048"}));
    in.custom = "--spec-type=draft";
    const Args args = tessarfpx_args(in);
    EXPECT_EQ(std::count(args.begin(), args.end(), "draft-mtp"), 0);
}

TEST(TessarFpx, ReservedCustomFlagsAreRefused) {
    EXPECT_EQ(tessarfpx_reserved_flags().size(), 26u);
    for (const std::string custom : {"--host 127.0.0.1", "-c=4096", "-hff x", "--no-mmproj"}) {
        TessarFpxArgs in = main_only();
        in.custom = custom;
        try {
            tessarfpx_args(in);
            ADD_FAILURE() << custom;
        } catch (const std::invalid_argument& e) {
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
    void install_backend(const std::string& recipe, const std::string& backend, bool, const DownloadProgressCallback&,
                         const std::atomic<bool>*) override {
        installs.push_back(recipe + ":" + backend);
    }
    std::vector<std::string> installs;
};

TEST(TessarFpx, LoadNeedsAMainFileAndCheckedOptionTypes) {
    RecordingManager manager;
    TessarFpxServer server("warning", nullptr, &manager);
    nimbo::ModelInfo model;
    model.checkpoints["main"] = "org/x-GGUF:Q4_0";
    const nimbo::models::RecipeOptions options("tessarfpx", {{"ctx_size", 4096}});
    try {
        server.load("x", model, options, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GGUF file not found for checkpoint: org/x-GGUF:Q4_0");
    }
    EXPECT_EQ(manager.installs, Args{"tessarfpx:tessar"});
}

}  // namespace
