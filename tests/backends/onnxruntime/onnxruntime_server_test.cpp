// The ONNX Runtime classification backend: model directories, the child's
// version and failure diagnosis, classification requests, and loads on a
// vantrel-server stand-in (the scripted backend child). The real
// vantrel-server on ONNX Runtime classifies in tests/node/classify.test.mjs.

#include "server/backends/onnxruntime/onnxruntime_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes the three files that together make a complete model directory; without config.json the
// directory must not count as one. The contents are placeholders, as the lookup goes by the files
// present.
void write_export(const fs::path& dir, bool with_config = true) {
    testing::write_file(dir / "model.onnx", "onnx");
    testing::write_file(dir / "tokenizer.json", "{}");
    if (with_config) testing::write_file(dir / "config.json", "{}");
}

// Writes a shell script and replaces its permissions with read, write and execute for the owner,
// without which it could not be started.
void write_program(const fs::path& path, const std::string& body) {
    testing::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// One complete export is picked by itself; two are listed but not chosen between, so that a load
// cannot silently take the wrong one.
TEST(OnnxModelDirs, OnlyCompleteExportsCountSortedAndOneIsPicked) {
    testing::ScopedTempDir dir;
    write_export(dir / "repo" / "onnx" / "fp32");
    write_export(dir / "repo" / "partial", false);
    EXPECT_EQ(find_complete_model_dirs((dir / "repo").string()),
              std::vector<std::string>({(dir / "repo" / "onnx" / "fp32").string()}));
    EXPECT_EQ(onnxruntime_backend_ops().resolve_model_file((dir / "repo").string()),
              (dir / "repo" / "onnx" / "fp32").string());

    // Created second but sorted first, which shows that the result follows the names and not the
    // order of creation or of the directory walk.
    write_export(dir / "repo" / "onnx" / "a-int8");
    EXPECT_EQ(find_complete_model_dirs((dir / "repo").string()),
              std::vector<std::string>(
                  {(dir / "repo" / "onnx" / "a-int8").string(), (dir / "repo" / "onnx" / "fp32").string()}));
    EXPECT_EQ(onnxruntime_backend_ops().resolve_model_file((dir / "repo").string()), "");  // refuses to pick
    EXPECT_EQ(onnxruntime_backend_ops().resolve_model_file((dir / "missing").string()), "");
    EXPECT_TRUE(find_complete_model_dirs((dir / "missing").string()).empty());

    // A directory link is not followed; a model.onnx that is a folder is no model.
    fs::create_directory_symlink(dir / "repo", dir / "linked");
    fs::create_directories(dir / "odd" / "model.onnx");
    testing::write_file(dir / "odd" / "tokenizer.json", "{}");
    testing::write_file(dir / "odd" / "config.json", "{}");
    EXPECT_TRUE(find_complete_model_dirs((dir / "odd").string()).empty());
    // The two exports under repo are found once. Following the link as well would give four.
    EXPECT_EQ(find_complete_model_dirs(dir.str()).size(), 2u);
}

// Walks the fallbacks in turn: the single export inside the snapshot that refs/main names, then
// the snapshot itself, then the cache directory as given. The line break after "abc" in the ref
// must be trimmed, or the snapshot path would not match.
TEST(OnnxCheckpoint, TheHubSnapshotsOneExportElseTheSnapshot) {
    testing::ScopedTempDir dir;
    const fs::path repo = dir / "models--o--classifier";
    testing::write_file(repo / "refs" / "main", "abc\n");
    write_export(repo / "snapshots" / "abc" / "onnx");
    CheckpointPathRequest request{.repo_cache_dir = repo.string()};
    EXPECT_EQ(onnxruntime_backend_ops().resolve_checkpoint_path({}, request),
              (repo / "snapshots" / "abc" / "onnx").string());
    // Nothing servable is left, yet the snapshot's path is still returned, so this step does not
    // report the missing export.
    fs::remove_all(repo / "snapshots" / "abc" / "onnx");
    EXPECT_EQ(onnxruntime_backend_ops().resolve_checkpoint_path({}, request), (repo / "snapshots" / "abc").string());
    request.repo_cache_dir = (dir / "plain").string();
    EXPECT_EQ(onnxruntime_backend_ops().resolve_checkpoint_path({}, request), (dir / "plain").string());
}

// Parts are compared as numbers, so 0.10.1 counts as later than 0.4, though as text it would sort
// before it. A version needs at least two parts and no prefix: "1" and "v1.0" count as
// unsupported, and so do a numeric 1.0, a missing version and a health reply that is no object.
TEST(OnnxVersion, ZeroFourOrLaterReportsInputCuts) {
    for (const auto& [health, want] : std::vector<std::pair<json, bool>>{{{{"version", "0.4.0"}}, true},
                                                                         {{{"version", "0.10.1"}}, true},
                                                                         {{{"version", "1.0"}}, true},
                                                                         {{{"version", "0.4"}}, true},
                                                                         {{{"version", "0.3.9"}}, false},
                                                                         {{{"version", "1"}}, false},
                                                                         {{{"version", "v1.0"}}, false},
                                                                         {{{"version", 1.0}}, false},
                                                                         {{{"status", "ok"}}, false},
                                                                         {"0.4.0", false}}) {
        EXPECT_EQ(reports_truncation_support(health), want) << health.dump();
    }
}

TEST(OnnxDiagnosis, TheChildsOwnWordsElseItsExitCodeAndTheInstall) {
    testing::ScopedTempDir dir;
    const fs::path talker = dir / "talk" / "vantrel-server";
    // Lines from stdout and stderr are joined with " | " and the blank one is left out. The exit
    // code 2 is not mentioned, because the child has explained itself.
    write_program(talker, "echo 'first line'\necho '  \t'\necho 'cannot load model.onnx' >&2\nexit 2\n");
    EXPECT_EQ(describe_child_exit(talker.string(), {}), "first line | cannot load model.onnx");

    const fs::path silent = dir / "silent" / "vantrel-server";
    write_program(silent, "exit 3\n");
    // A child that prints nothing is described by its exit code and by the files beside the
    // program, which helps to spot an incomplete install.
    EXPECT_EQ(describe_child_exit(silent.string(), {"--port", "1"}), "exited with code 3; installed: vantrel-server");

    const fs::path loud = dir / "loud" / "vantrel-server";
    // 100 lines of 20 characters are far more than an error message should hold. The text is cut
    // to 400 characters and "..." is added, which makes 403.
    write_program(loud, "i=0; while [ $i -lt 100 ]; do echo 'xxxxxxxxxxxxxxxxxxxx'; i=$((i+1)); done\n");
    const std::string cut = describe_child_exit(loud.string(), {});
    EXPECT_EQ(cut.size(), 403u);
    EXPECT_TRUE(cut.ends_with("...")) << cut;
}

TEST(OnnxClassify, TextWinsOverInputAndNeitherIsA400WithoutTheChild) {
    const auto made = create_server_for_recipe("onnxruntime", {});
    EXPECT_NE(dynamic_cast<IClassificationServer*>(made.get()), nullptr);
    EXPECT_EQ(made->name(), "vantrel-server");
    // Comparing addresses shows that the registry hands out this backend's own objects and not
    // equal copies.
    EXPECT_EQ(&get_backend_ops("onnxruntime"), &onnxruntime_backend_ops());
    EXPECT_EQ(find_install_params("onnxruntime"), &onnxruntime_install_params());

    OnnxRuntimeServer server("warning", nullptr, nullptr);
    // A number is not accepted as text. The 400 comes although no child is running, so the request
    // is checked before the server's state.
    const json missing = server.classify({{"input", 3}}, CallRecord::none());
    EXPECT_EQ(missing, json({{"error",
                              {{"message", "Missing 'input' (or 'text') string in classify request"},
                               {"type", "invalid_request_error"},
                               {"status_code", 400}}}}));
    // No child: the request is answered as not loaded, never sent.
    EXPECT_TRUE(server.classify({{"text", "a"}}, CallRecord::none()).contains("error"));
}

// The program is a script around the scripted backend, set as cpu_bin in the configuration. The
// model's path is the repo root, so a load has to find the export below it.
class OnnxLoadTest : public ::testing::Test {
protected:
    OnnxLoadTest() {
        // The variable is set inside the script and so reaches just this child. exec replaces the
        // shell, which leaves the backend's signals going to the child itself, and "$@" passes the
        // arguments on unchanged.
        write_program(program,
                      "NIMBO_SCRIPTED_IGNORE_UNKNOWN_FLAGS=1 exec '" + testing::scripted_backend_path() + "' \"$@\"\n");
        write_export(dir / "repo" / "onnx");
        model.checkpoints["main"] = "o/classifier";
        model.resolved_paths["main"] = (dir / "repo").string();
    }

    // Runs one load on a fresh server and returns the exception's text, or an empty string if the
    // load went through.
    std::string load_error(const json& options) {
        try {
            OnnxRuntimeServer server("warning", nullptr, nullptr);
            server.load("c", model, models::RecipeOptions("onnxruntime", options), false);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // The order matters: program is built from dir, and config from program. These initializers
    // run before the constructor body writes the script to that path.
    testing::ScopedTempDir dir;
    fs::path program = dir / "bin" / "vantrel-server";
    testing::ScopedConfig config{json{{"onnxruntime", {{"cpu_bin", program.string()}}}}};
    ModelInfo model{.name = "c"};
};

TEST_F(OnnxLoadTest, TheOneExportIsServedAndTheRequestCarriesTextTopKAndLabels) {
    // Capturing has to begin before load(), which writes the two lines checked below.
    testing::LogCapture log;
    OnnxRuntimeServer server("warning", nullptr, nullptr);
    server.load("c", model, models::RecipeOptions("onnxruntime", {{"onnxruntime_args", "--threads 2"}}), false);
    ASSERT_TRUE(server.is_alive());
    EXPECT_TRUE(log.contains("Using model: " + (dir / "repo" / "onnx").string())) << log.text();
    EXPECT_TRUE(log.contains("vantrel-server at " + program.string() + " reports no version, so it predates 0.4.0."))
        << log.text();

    json echoed =
        server.classify({{"input", "in"}, {"text", "tx"}, {"top_k", 2}, {"labels", {"a", "b"}}}, CallRecord::none());
    EXPECT_EQ(echoed["path"], "/classify") << echoed.dump();
    EXPECT_EQ(echoed["request"], json({{"text", "tx"}, {"top_k", 2}, {"labels", {"a", "b"}}}));
    echoed = server.classify({{"input", "in"}, {"model", "c"}}, CallRecord::none());
    // A lone "input" is renamed to "text", and "model" is not passed on to the child.
    EXPECT_EQ(echoed["request"], json({{"text", "in"}}));
    server.unload();
}

TEST_F(OnnxLoadTest, LoadErrorsNameTheDirectoryTheLayoutTheArgumentsAndTheChild) {
    // The layout is still valid at this point, so the refusal is about the argument: the port is
    // chosen by the backend and cannot be set by the user.
    EXPECT_EQ(load_error({{"onnxruntime_args", "--port 1"}}).rfind("Invalid custom vantrel-server arguments:\n", 0),
              0u);
    // The steps build on each other on disk: a second export makes the layout ambiguous, then the
    // repo is emptied and refilled without config.json, then the path points nowhere.
    write_export(dir / "repo" / "onnx-int8");
    EXPECT_EQ(load_error({}), "Ambiguous model layout under '" + (dir / "repo").string() +
                                  "': 2 complete model directories found \u2014 keep exactly one:\n  " +
                                  (dir / "repo" / "onnx").string() + "\n  " + (dir / "repo" / "onnx-int8").string());
    fs::remove_all(dir / "repo");
    write_export(dir / "repo", false);
    EXPECT_EQ(load_error({}), "No servable model directory under '" + (dir / "repo").string() +
                                  "': need model.onnx + tokenizer.json + config.json (manifest.json is optional and "
                                  "overrides the output contract)");
    model.resolved_paths["main"] = (dir / "gone").string();
    EXPECT_EQ(load_error({}), "Model directory not found for checkpoint: o/classifier");

    // The path and the full export are restored, so the load gets as far as starting the program.
    model.resolved_paths["main"] = (dir / "repo").string();
    write_export(dir / "repo");
    // The script is replaced by one that fails at once; what it wrote to stderr must end up in the
    // load error.
    write_program(program, "echo 'vantrel-server: cannot load model.onnx: bad protobuf' >&2\nexit 2\n");
    EXPECT_EQ(load_error({}), "vantrel-server failed to start: vantrel-server: cannot load model.onnx: bad protobuf");
}

}  // namespace
}  // namespace nimbo::backends
