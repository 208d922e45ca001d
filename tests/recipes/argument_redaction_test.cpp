/*
 * Pins how secrets are masked before launch commands and recipe options are shown. One test feeds
 * argument vectors to redact_launch_command, the other a JSON object to redact_recipe_options, and
 * both compare with the exact expected form: the flag or key stays readable and its value becomes
 * ***. The two functions are exercised independently and share no state here.
 */
#include "server/recipes/argument_redaction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nimbo {
namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

TEST(ArgumentRedactionTest, SecretFlagValuesInTheLaunchCommandAreHidden) {
    struct Case {
        Args command;
        Args shown;
    };
    // The masked flags end in key or token, whatever the case and with either - or _ before the
    // word.
    const std::vector<Case> cases = {
        {{"llama-server", "--api-key", "sk-1", "--port", "8001"},
         {"llama-server", "--api-key", "***", "--port", "8001"}},
        {{"llama-server", "--api-key=sk-1"}, {"llama-server", "--api-key=***"}},
        {{"llama-server", "--hf-token", "hf_x", "-m", "model.gguf"},
         {"llama-server", "--hf-token", "***", "-m", "model.gguf"}},
        {{"srv", "--HF_TOKEN=abc", "--Service-Key", "k"}, {"srv", "--HF_TOKEN=***", "--Service-Key", "***"}},
        // A secret flag used as a switch does not hide the next flag.
        {{"srv", "--use-key", "--verbose"}, {"srv", "--use-key", "--verbose"}},
        // The program and plain values are never touched, nor flags that merely contain the words.
        {{"/opt/token", "--keyfile", "a.pem", "--tokens-max", "5"},
         {"/opt/token", "--keyfile", "a.pem", "--tokens-max", "5"}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_launch_command(c.command), c.shown);
}

TEST(ArgumentRedactionTest, SecretsInsideArgumentOptionsAndSecretNamedOptionsAreHidden) {
    // The quoted 'a b' has to vanish as one value, since a cut at the space would leave b' in the
    // shown text. The numeric extra_args shows that such a key need not hold a string.
    const json options = {{"llamacpp_args", "--api-key sk-1 --ctx-size 4096 --hf-token='a b'"},
                          {"llamacpp_backend", "vulkan"},
                          {"ctx_size", 4096},
                          {"api_key", "sk-2"},
                          {"extra_args", 3}};
    const json shown = redact_recipe_options(options);
    EXPECT_EQ(shown["llamacpp_args"], "--api-key *** --ctx-size 4096 --hf-token=***");
    EXPECT_EQ(shown["llamacpp_backend"], "vulkan");
    EXPECT_EQ(shown["ctx_size"], 4096);
    EXPECT_EQ(shown["api_key"], "***");
    EXPECT_EQ(shown["extra_args"], 3);
    EXPECT_EQ(redact_recipe_options(json()), json());
}

}  // namespace
}  // namespace nimbo
