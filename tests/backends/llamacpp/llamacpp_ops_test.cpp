// The "llamacpp" recipe policy: default arguments, checkpoint and cache
// checks, header facts and labels, implied rule heads and registrations.

#include "server/backends/llamacpp/llamacpp_ops.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/gguf_writer.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nimbo::ModelInfo;
using nimbo::ModelType;

// A default holds the text to append, the flag it sets and that flag's other spellings. It is
// appended after the user's arguments unless one of those spellings is already there.
TEST(LlamaCppOps, MergeDefaultArgs) {
    const std::vector<DefaultArg> defaults = {{"--parallel 1", "--parallel", {"-np"}},
                                              {"-b 2048", "-b", {"--batch-size"}}};
    // "--parallel=4" counts as "--parallel" despite the joined value, so just "-b 2048" is added.
    EXPECT_EQ(merge_default_args("-c 4096 --parallel=4", defaults, true), "-c 4096 --parallel=4 -b 2048");
    EXPECT_EQ(merge_default_args("", defaults, true), "--parallel 1 -b 2048");
    EXPECT_EQ(merge_default_args("-np 2 --batch-size 8", defaults, true), "-np 2 --batch-size 8");
    // With merging off the text comes back as it was, even though neither default is present.
    EXPECT_EQ(merge_default_args("-t 2", defaults, false), "-t 2");
    // A default's own words count for the ones after it.
    EXPECT_EQ(merge_default_args("", {{"-x 1", "-x", {}}, {"-x 2", "-x", {}}}, true), "-x 1");
}

// Defaults depend on the backend, the model's labels and the user's own arguments, which keep
// their place at the front.
TEST(LlamaCppOps, RecipeDefaultArgs) {
    ModelInfo model;
    EXPECT_EQ(llamacpp_default_args(model, "vulkan", "", true), "--parallel 1");
    EXPECT_EQ(llamacpp_default_args(model, "vulkan", "-np 2", true), "-np 2");
    // The user's "--batch-size" does not count as "-ub", so this backend's "-ub 2048" is still
    // appended.
    EXPECT_EQ(llamacpp_default_args(model, "kerrow", "--batch-size 1024", true),
              "--batch-size 1024 --parallel 1 -ub 2048");
    EXPECT_EQ(llamacpp_default_args(model, "kerrow", "x", false), "x");
    model.labels = {"mtp"};
    EXPECT_EQ(llamacpp_default_args(model, "cpu", "", true), "--spec-type draft-mtp --parallel 1");
    // Replaces the "mtp" label instead of adding to it, so a single "--spec-type" is expected
    // below.
    model.labels = {"dflash"};
    model.checkpoints["draft"] = "org/d:DFlash-x.gguf";
    EXPECT_EQ(llamacpp_default_args(model, "cpu", "", true), "--spec-type draft-dflash --parallel 1");
}

TEST(LlamaCppOps, LoadOptionsGetTheMergedArguments) {
    ModelInfo model;
    nimbo::models::RecipeOptions options("llamacpp", {{"llamacpp_args", "-t 2"}, {"llamacpp_backend", "cpu"}});
    // The check also changes its input: the merged arguments are written back into the options,
    // where the load reads them. "-t 2" becomes "-t 2 --parallel 1".
    llamacpp_backend_ops().validate_load_options(model, options);
    EXPECT_EQ(options.get("llamacpp_args"), "-t 2 --parallel 1");
    // Here merging is switched off by an option stored beside the arguments, not by a parameter.
    nimbo::models::RecipeOptions kept("llamacpp", {{"llamacpp_args", "-t 2"}, {"merge_args", false}});
    llamacpp_backend_ops().validate_load_options(model, kept);
    EXPECT_EQ(kept.get("llamacpp_args"), "-t 2");
}

// An empty result means the checkpoint is accepted; otherwise the result is the message for the
// user. The failing cases look for a fragment, so the rest of the wording may change freely.
TEST(LlamaCppOps, CheckpointTexts) {
    const nimbo::backends::BackendOps& ops = llamacpp_backend_ops();
    EXPECT_EQ(ops.validate_checkpoint("/models/x.gguf"), "");
    EXPECT_EQ(ops.validate_checkpoint("file:///models/x.gguf"), "");
    EXPECT_EQ(ops.validate_checkpoint("org/repo-GGUF:Q4_0"), "");
    EXPECT_EQ(ops.validate_checkpoint("org/repo"), "");
    EXPECT_NE(ops.validate_checkpoint("./model.gguf").find("is a relative path"), std::string::npos);
    // This has the same single slash as "org/repo" above, but its second part names a .gguf file,
    // so it is refused and a variant is asked for.
    EXPECT_NE(ops.validate_checkpoint("models/x.gguf").find("provide a 'variant'"), std::string::npos);
}

TEST(LlamaCppOps, CachedGgufFiles) {
    nimbo::testing::ScopedTempDir dir;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to the check.
        std::ofstream((dir / name).string(), std::ios::binary) << bytes;
        return (dir / name).string();
    };
    const nimbo::backends::BackendOps& ops = llamacpp_backend_ops();
    // Five bytes are enough to pass: the leading "GGUF" is checked, not whether a full header
    // follows.
    EXPECT_EQ(ops.validate_cached_gguf(write("a.gguf", "GGUF\x03")), "");
    EXPECT_EQ(ops.validate_cached_gguf(write("b.gguf", "GGU")), "Invalid GGUF cache file");
    // The upper-case extension is still recognised, so the wrong leading bytes are caught.
    EXPECT_EQ(ops.validate_cached_gguf(write("c.GGUF", "XXXX")), "Invalid GGUF cache file");
    EXPECT_EQ(ops.validate_cached_gguf((dir / "missing.gguf").string()), "Invalid GGUF cache file");
    // An empty file passes under another extension, because the content check applies to .gguf
    // names.
    EXPECT_EQ(ops.validate_cached_gguf(write("d.bin", "")), "");
    std::filesystem::create_directory(dir / "folder.gguf");
    // A directory passes even with a .gguf name, unlike the missing file above.
    EXPECT_EQ(ops.validate_cached_gguf((dir / "folder.gguf").string()), "");
}

TEST(LlamaCppOps, HeaderFactsAndCapabilityLabels) {
    nimbo::testing::ScopedTempDir dir;
    const std::string path = (dir / "m.GGUF").string();
    nimbo::testing::GgufWriter()
        .add_string("general.architecture", "llama")
        .add_u32("llama.context_length", 2048)
        .add_string("tokenizer.chat_template", "{% if tools %}{{ tools }}{% endif %}")
        .write(path);
    ModelInfo model;
    model.resolved_paths["main"] = path;
    model.labels = {"tool-calling"};
    // A value the header cannot produce: it must turn into 2048 here, while in the partial case
    // below the same 7 must survive.
    model.max_context_window = 7;
    llamacpp_backend_ops().refresh_model_info(model, {});
    EXPECT_EQ(model.max_context_window, 2048);
    EXPECT_EQ(model.gguf.architecture, "llama");
    EXPECT_EQ(model.labels, (std::vector<std::string>{"tool-calling"}));  // not a second one

    ModelInfo partial;
    // Nothing is written at this path, so the refresh must cope without a readable header and keep
    // the size it was given.
    partial.resolved_paths["main"] = path + ".partial";
    partial.max_context_window = 7;
    llamacpp_backend_ops().refresh_model_info(partial, {});
    EXPECT_EQ(partial.max_context_window, 7);

    std::vector<std::string> labels;
    nimbo::GgufMetadata gguf;
    gguf.has_vision = gguf.has_mtp = true;
    // The result tells whether the labels changed. The first call adds two; the repeat with the
    // same facts adds none and returns false.
    EXPECT_TRUE(add_capability_labels(labels, gguf));
    EXPECT_EQ(labels, (std::vector<std::string>{"vision", "mtp"}));
    EXPECT_FALSE(add_capability_labels(labels, gguf));
}

TEST(LlamaCppOps, ZeroShotEncodersGetTheirRuleHead) {
    const nimbo::backends::BackendOps& ops = llamacpp_backend_ops();
    ModelInfo remote;
    remote.name = "enc";
    remote.type = ModelType::Classification;
    remote.labels = {"classification", "zero-shot"};
    remote.checkpoints["main"] = "org/enc-GGUF:Q8_0";
    // Validation comes first here to show that the registration is refused until the adjustment
    // below has filled in the rule head.
    EXPECT_NE(ops.validate_registration(remote).find("rulehead.bin"), std::string::npos);
    // The repository part of the main checkpoint is kept and its variant replaced, so
    // "org/enc-GGUF:Q8_0" yields "org/enc-GGUF:rulehead.bin".
    ops.adjust_model_info(remote);
    EXPECT_EQ(remote.checkpoint("rulehead"), "org/enc-GGUF:rulehead.bin");
    EXPECT_EQ(ops.validate_registration(remote), "");

    ModelInfo decision = remote;
    // The copy was taken after the adjustment and already carries the derived entry; without the
    // erase the check below would find that one.
    decision.checkpoints.erase("rulehead");
    // This label suppresses the derivation although the copy still has the "zero-shot" label and
    // the classification type.
    decision.labels.push_back("systemone");
    ops.adjust_model_info(decision);
    EXPECT_EQ(decision.checkpoint("rulehead"), "");

    // The opposite mistake: a model with neither the type nor the labels of an encoder names a
    // rule head and is refused.
    ModelInfo llm;
    llm.name = "chat";
    llm.checkpoints["rulehead"] = "org/x:rulehead.bin";
    EXPECT_NE(ops.validate_registration(llm).find("applies only to a prompt-router encoder"), std::string::npos);
}

}  // namespace
