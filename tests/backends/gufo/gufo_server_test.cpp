// The Gufo backend: its arguments, draft kinds, launches in both modes, release
// asset and version match, and a native load on the scripted backend child.

#include "server/backends/gufo/gufo_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

// The host stays unset here. A test that calls build_gufo_args directly sets it, while the launch
// test leaves it open to see which address gufo_launch_spec picks. The default arguments give a
// model with no projector and no draft.
GufoArgsInput input_of(std::string projector = "", std::string draft = "", std::string kind = "") {
    GufoArgsInput in;
    in.model_name = "g";
    in.model_path = "/m/a.gguf";
    in.projector_path = std::move(projector);
    in.draft_path = std::move(draft);
    in.draft_kind = std::move(kind);
    in.ctx_size = 0;
    in.port = 8001;
    return in;
}

TEST(GufoServerRegistry, TheRecipeMakesThisServerWithItsPolicyAndInstallParameters) {
    const auto made = create_server_for_recipe("gufo", {});
    EXPECT_NE(dynamic_cast<GufoServer*>(made.get()), nullptr);
    EXPECT_EQ(made->name(), "gufo");
    // Comparing addresses proves that the registry hands out the very same objects, not equal
    // copies.
    EXPECT_EQ(&get_backend_ops("gufo"), &gufo_backend_ops());
    EXPECT_EQ(find_install_params("gufo"), &gufo_install_params());
}

TEST(GufoArgs, FixedArgumentsThenProjectorDraftAndCustom) {
    // The vector comparison checks order as well as content. The host value sits at index 9, which
    // the launch test below reads directly. A context size of 0 is still passed on as "--context
    // 0" rather than dropped.
    const Args fixed = {"serve",  "llm",       "--model", "/m/a.gguf", "--served-model-name", "g", "--context", "0",
                        "--host", "127.0.0.1", "--port",  "8001"};
    GufoArgsInput in = input_of("/m/p.gguf");
    in.host = "127.0.0.1";
    Args want = fixed;
    want.insert(want.end(), {"--mmproj", "/m/p.gguf"});
    EXPECT_EQ(build_gufo_args(in), want);

    in = input_of("", "/m/d.gguf", "dflash2");
    in.host = "127.0.0.1";
    // The custom string is split into separate arguments and goes last, so "--threads 2" ends the
    // list as two elements after the draft's flags.
    in.custom_args = "--threads 2";
    want = fixed;
    want.insert(want.end(), {"--speculative", "dflash2", "--dflash-model", "/m/d.gguf", "--threads", "2"});
    EXPECT_EQ(build_gufo_args(in), want);

    // These flags may not come in through custom arguments. One of them, --served-model-name, is
    // already in the fixed list, so accepting it would pass it twice.
    for (const char* refused : {"--api-key x", "-p 1", "--served-model-name y"}) {
        in.custom_args = refused;
        try {
            build_gufo_args(in);
            FAIL() << refused;
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 can only match at the very start, so a result of 0 means the
            // text begins with this prefix. The detail after the newline is left open.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid custom gufo arguments:\n", 0), 0u) << e.what();
        }
    }
}

TEST(GufoDraftKind, FromTheDraftsArchitecture) {
    const auto kind = [](const std::string& draft, const std::string& model) {
        GgufMetadata draft_header;
        GgufMetadata model_header;
        draft_header.architecture = draft;
        model_header.architecture = model;
        return gufo_draft_kind(draft_header, model_header);
    };
    EXPECT_EQ(kind("dflash", "qwen3"), "dflash2");
    EXPECT_EQ(kind("deepseek4-dspark", "deepseek4"), "dspark");
    EXPECT_EQ(kind("qwen3", "qwen3"), "mtp");
    // Two empty architectures are equal, yet they are refused, so the equality seen in the qwen3
    // pair is not enough on its own to give "mtp".
    for (const auto& [draft, model] : std::vector<std::pair<std::string, std::string>>{{"", ""}, {"llama", "qwen3"}}) {
        try {
            kind(draft, model);
            FAIL() << draft;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "gufo runs DFlash2, MTP and DSpark drafts, not a draft with GGUF architecture '" + draft + "'");
        }
    }
}

TEST(GufoLaunch, AContainerGetsEveryShardAndListensOnItsOwnNetwork) {
    testing::ScopedTempDir dir;
    // Both shards must exist on disk: model_path names only the first, and the expected
    // extra_paths show that the second is found from it.
    for (const char* name : {"a-00001-of-00002.gguf", "a-00002-of-00002.gguf", "p.gguf"})
        testing::write_file(dir / name, "GGUF");
    GufoArgsInput in = input_of((dir / "p.gguf").string());
    in.model_path = (dir / "a-00001-of-00002.gguf").string();
    const ContainerSpec container{.image = "ghcr.io/x/gufo"};
    const BackendLaunchSpec boxed = gufo_launch_spec(in, "/unused", &container);
    EXPECT_EQ(boxed.executable, "gufo");  // no ".exe" on Linux
    EXPECT_EQ(boxed.args[9], "0.0.0.0");
    EXPECT_EQ(boxed.extra_paths, Args({(dir / "a-00001-of-00002.gguf").string(),
                                       (dir / "a-00002-of-00002.gguf").string(), (dir / "p.gguf").string()}));
    EXPECT_EQ(boxed.health_path, "/ready");

    const BackendLaunchSpec native = gufo_launch_spec(in, "/opt/gufo/gufo", nullptr);
    EXPECT_EQ(native.executable, "/opt/gufo/gufo");
    EXPECT_EQ(native.args[9], "127.0.0.1");
    // A native child opens the host's files directly, so no paths need to be made visible to it.
    EXPECT_TRUE(native.extra_paths.empty());
    EXPECT_TRUE(native.env.empty());
}

TEST(GufoRelease, TagAndAssetFromThePinAndOnlyWindowsHasOne) {
    // A pin may carry an image digest after "@". For the release, that part is cut off and a "v"
    // is put in front, so this pin gives the tag v1.2.0. The plain pin "1.2.0" further down goes
    // into the asset name unchanged, without a "v".
    const std::string digest = "1.2.0@sha256:" + std::string(64, 'a');
    EXPECT_EQ(gufo_release_asset_for("windows", "tessar", digest).release_tag, "v1.2.0");
    EXPECT_EQ(gufo_release_asset_for("windows", "tessar", digest).asset_name, "gufo-v1.2.0-windows-x86_64.zip");
    EXPECT_EQ(gufo_release_asset_for("windows", "tessar", "1.2.0").asset_name, "gufo-1.2.0-windows-x86_64.zip");
    // One pair has the right system with the wrong backend, the other the reverse, so both halves
    // of the condition are tested.
    for (const auto& [os, backend] :
         std::vector<std::pair<std::string, std::string>>{{"windows", "cpu"}, {"linux", "tessar"}}) {
        try {
            gufo_release_asset_for(os, backend, "1.2.0");
            FAIL() << os << " " << backend;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "gufo:" + backend + " has no release download for this platform");
        }
    }
    // A found version that equals the pin's tag is reported as the whole pin, digest included, so
    // it compares equal to the pin. A different version, or a setting that is a path, leaves the
    // found version as it is.
    EXPECT_EQ(gufo_pinned_version_match("v1.2.0", digest, "latest"), digest);
    EXPECT_EQ(gufo_pinned_version_match("v1.2.0", digest, ""), digest);
    EXPECT_EQ(gufo_pinned_version_match("v1.3.0", digest, "builtin"), "v1.3.0");
    EXPECT_EQ(gufo_pinned_version_match("v1.2.0", digest, "/opt/gufo"), "v1.2.0");
}

// The native load on a gufo stand-in: the scripted backend, which records its
// command line and answers "/ready" and the OpenAI-style paths.
TEST(GufoServer, LoadsNativelyWithAProjectorAndForwardsTheThreeRequests) {
    testing::ScopedTempDir dir;
    const fs::path program = dir / "gufo";
    // The script writes one argument per line before it starts the backend, so the file is
    // complete once the server answers. The health path is added only on the exec line and
    // therefore doesn't show up in the record. exec replaces the shell, so the process that was
    // launched is the backend itself and no shell is left between them.
    testing::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                     (dir / "argv").string() + "'\nNIMBO_SCRIPTED_IGNORE_UNKNOWN_FLAGS=1 exec '" +
                                     testing::scripted_backend_path() + "' --health-path /ready \"$@\"\n");
    // The script is started as a program, which needs the execute bit.
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
    testing::ScopedConfig config(json{{"gufo", {{"tessar_bin", program.string()}}}});
    testing::write_file(dir / "m.gguf", "GGUF");
    testing::write_file(dir / "mmproj.gguf", "GGUF");
    ModelInfo model{.name = "gufo-m"};
    model.checkpoints["main"] = "o/r:m.gguf";
    model.resolved_paths["main"] = (dir / "m.gguf").string();
    model.resolved_paths["mmproj"] = (dir / "mmproj.gguf").string();

    GufoServer server("warning", nullptr, nullptr);
    // The fractional context size is cut, not rounded: 4096.7 arrives as 4096.
    server.load("gufo-m", model, models::RecipeOptions("gufo", {{"ctx_size", 4096.7}}), false);
    ASSERT_TRUE(server.is_alive());
    // The port is known only after the load, so the expected command line has to be built from the
    // running server.
    const std::string port = std::to_string(server.port());
    std::vector<std::string> argv;
    std::istringstream lines(testing::read_file(dir / "argv"));
    for (std::string line; std::getline(lines, line);) argv.push_back(line);
    EXPECT_EQ(argv,
              Args({"serve", "llm", "--model", (dir / "m.gguf").string(), "--served-model-name", "gufo-m", "--context",
                    "4096", "--host", "127.0.0.1", "--port", port, "--mmproj", (dir / "mmproj.gguf").string()}));
    // The child's reply names the path it was called on, which shows where each method sent its
    // request.
    EXPECT_EQ(server.chat_completion({{"messages", json::array()}}, CallRecord::none())["path"],
              "/v1/chat/completions");
    EXPECT_EQ(server.completion({{"prompt", "x"}}, CallRecord::none())["path"], "/v1/completions");
    EXPECT_EQ(server.responses({{"input", "x"}}, CallRecord::none())["path"], "/v1/responses");
    server.unload();
    EXPECT_FALSE(server.is_alive());

    // Only the resolved file is removed. The checkpoint entry stays, and the refusal takes its
    // text from there.
    model.resolved_paths.erase("main");
    try {
        server.load("gufo-m", model, {}, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GGUF file not found for checkpoint: o/r:m.gguf");
    }
}

}  // namespace
}  // namespace nimbo::backends
