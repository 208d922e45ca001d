// Pure helpers of the llama-server command line.

#include "server/backends/llamacpp/llamacpp_args.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/recipes/backend_args.h"
#include "server/router/router.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nimbo::backends::split_command_line;

// Checks the helpers that read, plan and rewrite llama-server arguments, without starting a
// process. Argument texts are cut into tokens by split_command_line, and find_flag_value and
// encoder_batch_plan work on those tokens. Redaction takes a whole text and is for display, while
// move_secrets_to_environment changes what the child really gets. The last test covers the step
// from a JSON option to a 32-bit context size.
TEST(LlamaCppArgs, PositiveIntsAndFlagValues) {
    EXPECT_EQ(parse_positive_int("512"), 512);
    EXPECT_EQ(parse_positive_int("000000001"), 1);
    // Besides signs, blanks and letters, ten digits are refused even where the number would fit an
    // int: nine is the longest accepted form.
    for (const std::string bad : {"", "0", "000", "-1", "12a", "1234567890", " 5"})
        EXPECT_FALSE(parse_positive_int(bad)) << bad;

    const FlagValue b = find_flag_value(split_command_line("-b 256 --batch-size=512", false), "-b", "--batch-size");
    EXPECT_TRUE(b.present);
    EXPECT_EQ(b.value, 512);  // the later one wins
    // A flag at the very end is reported as present without a value, so callers can tell it from
    // an absent one.
    const FlagValue bare = find_flag_value({"-t", "2", "-b"}, "-b", "--batch-size");
    EXPECT_TRUE(bare.present);
    EXPECT_FALSE(bare.value);
    // A longer flag that merely begins with the same letters is no match.
    EXPECT_FALSE(find_flag_value({"-bx", "--batch-size-x=3"}, "-b", "--batch-size").present);
    EXPECT_FALSE(find_flag_value({}, "-b", "--batch-size").present);
}

TEST(LlamaCppArgs, EncoderBatchPlanTable) {
    // The two bools say which flags the server has to add itself; `window` is the longest input a
    // slot can take. It is the smaller of the batch and the slot's share: with -np 4 that is 8192
    // / 4 = 2048, and with one unified cache the batch of 4096 is the limit.
    struct Case {
        int ctx;
        std::string args;
        bool set_batch, set_ubatch;
        int batch_size, window;
    } cases[] = {
        {2048, "", true, true, 2048, 2048},       // 4096 cut to the context
        {8192, "-b 512", false, true, 512, 512},  // -ub follows -b
        {8192, "-b=512 -ub 256", false, false, 512, 256},
        {8192, "-np 4", true, true, 4096, 2048},       // 8192 / 4 slots
        {8192, "-np 4 -kvu", true, true, 4096, 4096},  // one unified cache
        {8192, "-np 4 -kvu -no-kvu", true, true, 4096, 2048},
        {512, "-ub 100000", true, false, 512, 512},
    };
    for (const auto& c : cases) {
        const EncoderBatchPlan plan = encoder_batch_plan(c.ctx, split_command_line(c.args, false));
        EXPECT_EQ(plan.set_batch, c.set_batch) << c.args;
        EXPECT_EQ(plan.set_ubatch, c.set_ubatch) << c.args;
        EXPECT_EQ(plan.batch_size, c.batch_size) << c.args;
        EXPECT_EQ(plan.max_input_tokens, c.window) << c.args;
    }
}

TEST(LlamaCppArgs, DflashDraftsAndDeviceKinds) {
    // The name is what follows the last slash, backslash or colon. It must begin with "dflash" in
    // either case, so a repository folder of that name does not count.
    EXPECT_TRUE(is_dflash_draft("org/repo:DFlash-x.gguf"));
    EXPECT_TRUE(is_dflash_draft("C:\\models\\dflash.gguf"));
    EXPECT_TRUE(is_dflash_draft("dflash-small"));
    EXPECT_FALSE(is_dflash_draft("org/dflash-repo:model.gguf"));
    EXPECT_FALSE(is_dflash_draft("mydflash.gguf"));
    // Two variants map to the device kind they run on; "cuda" comes back unchanged.
    EXPECT_EQ(device_kind_for_variant("kerrow"), "vulkan");
    EXPECT_EQ(device_kind_for_variant("lumbrabox"), "tessar");
    EXPECT_EQ(device_kind_for_variant("cuda"), "cuda");
}

TEST(LlamaCppArgs, SecretsAreHiddenInLoggedArguments) {
    // The hidden values belong to flags ending in -key or -token, in either case; --keyfile and
    // --tokens only look similar. A flag without a value has nothing to hide.
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"--api-key sk-123 -t 4", "--api-key *** -t 4"},
        {"--hf-token=hf_abc", "--hf-token=***"},
        {"--my-service-key 'a b' --ctx-token x", "--my-service-key *** --ctx-token ***"},
        {"'--api-key=hidden too'", "--api-key=***"},
        {"--API-KEY z", "--API-KEY ***"},
        {"--prompt 'two words' --api-key", "--prompt \"two words\" --api-key"},
        {"--keyfile k --tokens 5 -t 2", "--keyfile k --tokens 5 -t 2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secret_args(c.text), c.shown) << c.text;
}

TEST(LlamaCppArgs, TheHfTokenMovesToTheEnvironmentAndOtherTokensStay) {
    using Tokens = std::vector<std::string>;
    struct Case {
        Tokens tokens, args;
        std::string hf_token;  // empty: no HF_TOKEN
    } cases[] = {
        {{"-t", "1", "--hf-token", "a"}, {"-t", "1"}, "a"},
        {{"-hft", "a", "--hf_token", "b", "-t", "1"}, {"-t", "1"}, "b"},  // the last one wins, as in llama-server
        {{"--hf-token=a", "-t", "1"}, {"--hf-token=a", "-t", "1"}, ""},   // llama-server refuses this spelling
        {{"-t", "1", "--hf-token"}, {"-t", "1", "--hf-token"}, ""},       // no value: llama-server says so
        {{"--my-service-key", "k"}, {"--my-service-key", "k"}, ""},       // no variable for it
    };
    for (const auto& c : cases) {
        const ChildArguments moved = move_secrets_to_environment(c.tokens);
        EXPECT_EQ(moved.args, c.args) << c.tokens.size();
        // Without a token the map must be empty; an HF_TOKEN set to "" would still override the
        // child's environment.
        if (c.hf_token.empty()) {
            EXPECT_TRUE(moved.env.empty());
        } else {
            // The whole map is compared, so an earlier, replaced token cannot remain in it.
            EXPECT_EQ(moved.env, (nimbo::utils::EnvironmentOverrides{{"HF_TOKEN", c.hf_token}}));
        }
    }
}

}  // namespace

namespace {

TEST(LlamaCppArgs, CtxSizeIsRangeCheckedBeforeNarrowing) {
    using nlohmann::json;
    EXPECT_EQ(ctx_size_from_option(4096), 4096);
    EXPECT_EQ(ctx_size_from_option(-1), -1);
    EXPECT_EQ(ctx_size_from_option(0), 0);
    // Fractions are cut toward zero before the range check, so -1.5 becomes -1 and is accepted.
    EXPECT_EQ(ctx_size_from_option(2048.9), 2048);
    EXPECT_EQ(ctx_size_from_option(-1.5), -1);
    EXPECT_EQ(ctx_size_from_option(true), 1);
    EXPECT_EQ(ctx_size_from_option(2147483647), 2147483647);
    // Some of these would turn into allowed values if narrowed first: 4294967296 would become 0
    // and 18446744073709551615 would become -1.
    for (const json& bad :
         {json(2147483648LL), json(-2), json(1e300), json(-1e300), json(18446744073709551615ULL), json(4294967296.0)})
        EXPECT_THROW(ctx_size_from_option(bad), nimbo::InvalidRequestException) << bad.dump();
    try {
        ctx_size_from_option(1e20);
        FAIL();
    } catch (const nimbo::InvalidRequestException& e) {
        EXPECT_EQ(e.message(), "Invalid request: ctx_size must be an integer from -1 to 2147483647");
    }
    // A wrong JSON type is a different error from a number out of range: the library's own
    // type_error comes through.
    EXPECT_THROW(ctx_size_from_option(nullptr), json::type_error);
    EXPECT_THROW(ctx_size_from_option("4096"), json::type_error);
}

}  // namespace
