// The vLLM model configuration file: whole-file faults ignore it, one bad
// family, model entry or pattern is skipped with a warning naming it, the
// file is never renamed or written, and only the user's arguments fail.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/vllm/vllm_model_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_config.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::backends::vllm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tokens = std::vector<std::string>;

// Writes a configuration file, loads it and resolves it for one model and this checkpoint, then
// inspects the resulting arguments and the warnings logged on the way. Arguments build up in
// layers: a family found by name or by pattern, then the model's own entry, then the user's text.
// Faults in the file cost a warning and the faulty part, while faults in the user's text throw.
// Patterns are tried against this string, so "Qwen3", "8B" and "^acme/" match it and "8b" does
// not.
constexpr const char* kCheckpoint = "acme/Qwen3-8B-Instruct:awq";

// Gives each test its own directory and log capture. The resolved helpers remember the text they
// wrote, so expect_file_untouched can compare it with what is on disk afterwards; call it only
// after one of them.
class VllmModelConfig : public ::testing::Test {
protected:
    // Writes the file, loads and resolves it for `model`.
    ResolvedVllmConfig resolved(const std::string& text, const std::string& model = "m", const std::string& user = "") {
        testing::write_file(path_, text);
        // Kept before loading, so the comparison still works when resolving throws.
        written_ = text;
        return resolve_vllm_model_config(model, kCheckpoint, load_vllm_model_config(path_.string()), user);
    }
    ResolvedVllmConfig resolved(const json& document, const std::string& model = "m", const std::string& user = "") {
        return resolved(document.dump(), model, user);
    }
    // The warnings logged so far.
    std::vector<std::string> warnings() {
        // Collects from the start of the capture, not since the last call. Loops over several
        // cases therefore take the count first and compare the growth.
        std::vector<std::string> out;
        for (const auto& record : log_.records())
            if (record.severity == log::Severity::Warning) out.push_back(record.message);
        return out;
    }
    // The file is where it was, as it was, and nothing was put beside it.
    void expect_file_untouched() {
        EXPECT_EQ(testing::read_file(path_), written_);
        // Exactly one directory entry may exist, so a backup or temporary file left beside the
        // configuration would fail here.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
    }

    testing::ScopedTempDir dir_;
    // Initialised from dir_, so it has to stay declared after it.
    fs::path path_ = dir_ / "vllm_model_config.json";
    std::string written_;
    testing::LogCapture log_;
};

TEST_F(VllmModelConfig, AFileThatCannotBeUsedIsIgnoredWithAWarningAndLeftInPlace) {
    // Nothing has been written yet, so this is the case of an absent file: the load goes on with
    // the user's arguments alone.
    const ResolvedVllmConfig missing =
        resolve_vllm_model_config("m", kCheckpoint, load_vllm_model_config(path_.string()), "--max-num-seqs 4");
    EXPECT_EQ(missing.args, (Tokens{"--max-num-seqs", "4"}));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0],
              "vLLM model config not found at " + path_.string() + "; continuing with user vllm_args only");

    // A valid family that matches the checkpoint and would add --x. Its absence from the results
    // below shows that one bad top-level value discards the whole file, not just that key.
    const std::string family = R"("families": {"q": {"match": [{"checkpoint_regex": "Qwen3"}], "args": "--x"}})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{not json", "Ignoring unreadable vLLM model config at "},
        {"[]", "vllm_model_config.json must contain a JSON object"},
        {R"({"schema_version": 2, )" + family + "}", "Unsupported vllm_model_config.json schema_version"},
        {R"({"schema_version": "1", )" + family + "}", "Unsupported vllm_model_config.json schema_version"},
        {R"({"enable_checkpoint_regex_match": 1, )" + family + "}", "enable_checkpoint_regex_match must be a boolean"},
    };
    for (const auto& [text, warning] : cases) {
        const size_t before = warnings().size();
        EXPECT_EQ(resolved(text, "m", "--y").args, Tokens{"--y"}) << text;
        // Exactly one new warning per case. The assertion is fatal because the next lines read the
        // last warning.
        ASSERT_EQ(warnings().size(), before + 1) << text;
        EXPECT_NE(warnings().back().find(warning), std::string::npos) << warnings().back();
        EXPECT_TRUE(warnings().back().ends_with("; continuing with user vllm_args only")) << warnings().back();
        expect_file_untouched();
    }
    // The number 1.0 is accepted as version 1, while the string "1" above is not. The same family
    // now contributes its --x.
    EXPECT_EQ(resolved(R"({"schema_version": 1.0, )" + family + "}").args, Tokens{"--x"});
}

TEST_F(VllmModelConfig, FamiliesMatchByPatternInNameOrder) {
    // Resolves with no user text, so the arguments show which family was chosen.
    const auto first_family = [&](const json& families) { return resolved(json{{"families", families}}).args; };
    const json sized = {{"match", {{{"checkpoint_regex", "8B"}}}}, {"args", "--from sized"}};
    const json lower = {{"match", {{{"checkpoint_regex", "8b"}}}}, {"args", "--from lower"}};
    // The first two entries, a bare string and a non-string pattern, are passed over without a
    // warning, and the third still matches.
    const json upper = {{"match", {"not an object", {{"checkpoint_regex", 7}}, {{"checkpoint_regex", "^acme/"}}}},
                        {"args", "--from Upper"}};
    // "lower" comes first by name, but its pattern fails on case, so the next family is used.
    EXPECT_EQ(first_family({{"sized", sized}, {"lower", lower}}), (Tokens{"--from", "sized"}));
    // Both families match. JSON objects keep their keys in byte order, where "Upper" sorts before
    // "sized", so the order of writing does not matter.
    EXPECT_EQ(first_family({{"sized", sized}, {"Upper", upper}}), (Tokens{"--from", "Upper"}));
    // A failed pattern, a family without a match list and a family that is not an object all
    // simply fail to match, with no warning.
    EXPECT_TRUE(first_family({{"lower", lower}, {"nomatch", {{"args", "--x"}}}, {"list", json::array()}}).empty());
    EXPECT_TRUE(
        resolved(json{{"enable_checkpoint_regex_match", false}, {"families", {{"sized", sized}}}}).args.empty());
    EXPECT_TRUE(warnings().empty());
}

TEST_F(VllmModelConfig, ABadPatternOrFamilyIsSkippedByName) {
    const json families = {
        // A pattern that does not compile, then one that matches.
        {"a", {{"match", {{{"checkpoint_regex", "(unclosed"}}, {{"checkpoint_regex", "Qwen"}}}}, {"args", "--from a"}}},
    };
    // A pattern that does not compile costs only itself: the family's next pattern is still tried
    // and selects it.
    EXPECT_EQ(resolved(json{{"families", families}}).args, (Tokens{"--from", "a"}));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_TRUE(
        warnings()[0].starts_with("Skipping checkpoint_regex '(unclosed' of family 'a' of "
                                  "vllm_model_config.json: "))
        << warnings()[0];

    const std::vector<std::pair<json, std::string>> broken = {
        {{{"args", 3}}, "vllm_model_config.json family args must be a string"},
        {{{"args", "--port 1"}}, "--port"},
        {{{"args", "8 --x"}}, "Invalid vLLM argument '8' in vllm_model_config.json family"},
        {{{"speculative_config", "ngram"}}, "speculative_config in the family entry must be a JSON object, got string"},
        {{{"args", "--trust-remote-code"}}, "allow_backend_remote_code"},
    };
    for (const auto& [fault, message] : broken) {
        // The family matches and sorts before "good", so it would win if it were not skipped. The
        // fault is merged in below.
        json bad = {{"match", {{{"checkpoint_regex", "Qwen3"}}}}};
        bad.update(fault);
        const json document = {
            {"families",
             {{"bad", bad}, {"good", {{"match", {{{"checkpoint_regex", "8B"}}}}, {"args", "--from good"}}}}}};
        const size_t before = warnings().size();
        // Matching moves on to the next family by name, so one broken family does not leave the
        // model without arguments.
        EXPECT_EQ(resolved(document).args, (Tokens{"--from", "good"})) << fault;
        ASSERT_EQ(warnings().size(), before + 1) << fault;
        EXPECT_TRUE(warnings().back().starts_with("Skipping family 'bad' of vllm_model_config.json: ")) << fault;
        EXPECT_NE(warnings().back().find(message), std::string::npos) << warnings().back();
        expect_file_untouched();
    }
}

TEST_F(VllmModelConfig, TheAdminSettingLetsTheFileRunRemoteCode) {
    // Held for the whole test, since the setting must be in force while the file is resolved.
    // Without it the same flag makes a family be skipped, as the test above shows.
    testing::ScopedConfig config(testing::with_defaults({{"allow_backend_remote_code", true}}));
    const json document = {{"models", {{"m", {{"args", "--trust-remote-code"}}}}}};
    EXPECT_EQ(resolved(document).args, Tokens{"--trust-remote-code"});
    EXPECT_TRUE(warnings().empty());
}

TEST_F(VllmModelConfig, ModelEntriesLayerOverTheirFamily) {
    const json families = {
        {"qwen",
         {{"match", {{{"checkpoint_regex", "Qwen3"}}}},
          {"args", "--max-num-seqs 8 --enforce-eager --quantization awq"},
          {"speculative_config", {{"num_speculative_tokens", 2}, {"method", "ngram"}}}}},
        {"other", {{"args", "--from other"}}},
    };
    // "m" relies on pattern matching, "named" asks for a family directly, and "off" opts out of
    // matching.
    const json models = {
        {"m", {{"args", "--max-num-seqs 16 --dtype half"}, {"speculative_config", {{"model", "d"}, {"Ünï", 1}}}}},
        {"named", {{"family", "other"}, {"disable_family_match", true}}},
        {"off", {{"disable_family_match", true}, {"args", "--own"}}},
    };
    const ResolvedVllmConfig m = resolved(json{{"families", families}, {"models", models}}, "m");
    // The model's 16 replaces the family's 8 and moves behind --quantization. --enforce-eager is
    // taken out of the list and reported through its own field below.
    EXPECT_EQ(m.args, (Tokens{"--quantization", "awq", "--max-num-seqs", "16", "--dtype", "half"}));
    EXPECT_TRUE(m.enforce_eager);
    EXPECT_TRUE(m.has_quantization);
    EXPECT_EQ(m.quantization, "awq");
    EXPECT_TRUE(m.has_dtype);
    EXPECT_FALSE(m.has_memory_budget);
    // The model's object replaces the family's whole: neither num_speculative_tokens nor method
    // survives. Non-ASCII keys are written as they are, not escaped.
    EXPECT_EQ(m.speculative_config, R"({"model":"d","Ünï":1})");

    // "other" has no patterns, and disable_family_match stops only pattern matching, so a family
    // named outright still applies.
    EXPECT_EQ(resolved(json{{"families", families}, {"models", models}}, "named").args, (Tokens{"--from", "other"}));
    // The "qwen" pattern would match this checkpoint, so the result shows that the opt-out works.
    EXPECT_EQ(resolved(json{{"families", families}, {"models", models}}, "off").args, Tokens{"--own"});
    // Without any families a named family is simply absent.
    EXPECT_EQ(resolved(json{{"models", models}}, "named").args, Tokens{});
    const ResolvedVllmConfig budget = resolved(json::object(), "m", "--kv-cache-memory-bytes 2G --quantization");
    EXPECT_TRUE(budget.has_memory_budget);
    // A flag given without a value still counts as present, so has_quantization has to be read
    // separately from the value.
    EXPECT_TRUE(budget.has_quantization);
    EXPECT_EQ(budget.quantization, "");
    EXPECT_TRUE(warnings().empty());
}

TEST_F(VllmModelConfig, ABadModelEntryIsSkippedAndThePatternsApply) {
    const json families = {{"qwen", {{"match", {{{"checkpoint_regex", "Qwen3"}}}}, {"args", "--from qwen"}}},
                           {"broken", {{"args", 5}}}};
    // Several entries also carry "--own", which must vanish with the rest: a faulty entry is
    // dropped whole, not argument by argument.
    const std::vector<std::pair<json, std::string>> entries = {
        {{{"family", "missing"}, {"args", "--own"}}, "references unknown family 'missing'"},
        {{{"family", "broken"}, {"args", "--own"}}, "names family 'broken', which is skipped"},
        {{{"family", 1}}, "vllm_model_config.json model 'm' family must be a string"},
        {{{"disable_family_match", "yes"}}, "disable_family_match must be a boolean"},
        {{{"args", "--served-model-name x"}}, "--served-model-name"},
        {{{"speculative_config", json::array()}},
         "speculative_config in the model entry must be a JSON object, got array"},
    };
    for (const auto& [entry, message] : entries) {
        const size_t before = warnings().size();
        // With its entry gone, the model is treated like one that was never listed, so the "qwen"
        // pattern selects its family.
        EXPECT_EQ(resolved(json{{"families", families}, {"models", {{"m", entry}}}}).args, (Tokens{"--from", "qwen"}))
            << entry;
        // At least one new warning, not exactly one, because the "broken" family may be reported
        // as well. The entry's own warning is expected last.
        ASSERT_GT(warnings().size(), before) << entry;
        EXPECT_TRUE(warnings().back().starts_with("Skipping model entry 'm' of vllm_model_config.json: ")) << entry;
        EXPECT_NE(warnings().back().find(message), std::string::npos) << warnings().back();
        expect_file_untouched();
    }
}

TEST_F(VllmModelConfig, OnlyTheUsersArgumentsFailTheLoad) {
    const std::string file = R"({"families": {"q": {"match": [{"checkpoint_regex": "Qwen"}], "args": "--x"}}})";
    try {
        // The same managed flag inside a family only gets that family skipped. In the user's text
        // it ends the load with an exception.
        resolved(file, "m", "--port 9000");
        FAIL() << "resolved";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "vLLM argument '--port' in vllm_args is managed by Nimbari and cannot be overridden");
    }
    // A value with no flag before it is a parse error, and it too reaches the caller.
    EXPECT_THROW(resolved(file, "m", "4096"), std::runtime_error);
    expect_file_untouched();
    // Passing an array straight to the resolver throws. The loader path differs: a file holding []
    // is ignored with a warning.
    EXPECT_THROW(resolve_vllm_model_config("m", kCheckpoint, json::array(), ""), std::runtime_error);
}

}  // namespace
}  // namespace nimbo::backends::vllm
