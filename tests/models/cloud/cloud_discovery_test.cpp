/*
 * Follows a provider's model listing on its way to ModelInfo records. The helpers that judge a
 * single JSON entry and read its name, prices and limits are tested first on literal JSON, then
 * discover_models runs against a fake provider. That fake is switched on and configured before
 * discovery, and the requests it recorded show what was really sent.
 */
#include "server/models/cloud/cloud_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cloud_provider.h"

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

std::vector<std::string> names(const std::vector<nimbo::ModelInfo>& models) {
    std::vector<std::string> out;
    for (const nimbo::ModelInfo& model : models) out.push_back(model.name);
    return out;
}

}  // namespace

TEST(CloudDiscovery, ListingEntriesBecomeChatModelsWithLabelsLimitsAndPrices) {
    // Declared fields outrank guesses from the id: "gpt-4o-mini" alone yields vision, but "gpt-4o"
    // with a supported_parameters list yields just tool-calling. Likewise a base-model kind beats
    // supports_chat. Id matching heeds case, so "tts-1" is refused while "TTS-big" passes, and an
    // entry without an id is no chat model.
    const struct {
        const char* entry;
        bool chat;
        std::vector<std::string> labels;
    } cases[] = {
        {R"({"id": "gpt-4o-mini"})", true, {"vision", "tool-calling"}},
        {R"({"id": "o3-mini"})", true, {"tool-calling", "reasoning"}},
        {R"({"id": "gpt-4o", "supported_parameters": ["tools"]})", true, {"tool-calling"}},
        {R"({"id": "llama", "kind": "FLUMINA_BASE_MODEL", "supports_chat": true})", false, {}},
        {R"({"id": "gpt-4o", "supports_chat": false})", false, {}},
        {R"({"id": "x", "capabilities": ["embeddings"]})", false, {}},
        {R"({"id": "tts-1"})", false, {}},
        {R"({"id": "TTS-big"})", true, {}},
        {R"({"id": "m", "architecture": {"modality": "text+image->text", "input_modalities": ["image"]}})",
         true,
         {"vision"}},
        {R"({"object": "model"})", false, {}},
    };
    for (const auto& c : cases) {
        const json entry = json::parse(c.entry);
        EXPECT_EQ(nimbo::is_chat_model(entry), c.chat) << c.entry;
        // Labels are compared for chat entries only, so the empty lists in the other rows assert
        // nothing.
        if (c.chat) {
            EXPECT_EQ(nimbo::capability_labels(entry), c.labels) << c.entry;
        }
    }
    // The account path and a leading provider segment are both cut, so the provider appears once
    // in the listed name.
    EXPECT_EQ(nimbo::listed_model_name("fw", "accounts/fw/models/llama-x"), "fw.llama-x");
    EXPECT_EQ(nimbo::listed_model_name("acme", "acme/gpt-4o"), "acme.gpt-4o");
    // Prompt and completion prices are scaled by a million, whether given as number or string:
    // 0.000002 becomes 2.0.
    EXPECT_EQ(nimbo::provider_pricing(json::parse(R"({"pricing": {"prompt": 0.000002, "completion": "0.000008"}})")),
              std::make_pair(2.0, 8.0));
    // Zero for both prices counts as no price, which is reported as -1.0.
    EXPECT_EQ(nimbo::provider_pricing(json::parse(R"({"pricing": {"prompt": "0", "completion": 0}})")),
              std::make_pair(-1.0, -1.0));
    // The "input" spelling is taken unscaled, so 3 stays 3.0, and the absent second price becomes
    // -1.0.
    EXPECT_EQ(nimbo::provider_pricing(json::parse(R"({"pricing": {"input": 3}})")), std::make_pair(3.0, -1.0));
    // The output limit comes from per_request_limits (4096) although max_tokens says 8192.
    EXPECT_EQ(nimbo::provider_limits(json::parse(R"({"context_length": "131072", "max_tokens": 8192,
                                                     "per_request_limits": {"completion_tokens": 4096}})")),
              std::make_pair(int64_t{131072}, int64_t{4096}));
    // "131072k" is rejected whole, not read up to the k, so the context length falls back to
    // top_provider. An absent output limit is 0.
    EXPECT_EQ(nimbo::provider_limits(json::parse(R"({"context_length": "131072k",
                                                     "top_provider": {"context_length": 9000}})")),
              std::make_pair(int64_t{9000}, int64_t{0}));
}

TEST(CloudDiscovery, ListsTheProvidersChatModelsWithItsKey) {
    nimbo::testing::FakeCloudProvider provider;
    provider.use_in_this_process();
    provider.configure({{"models", json::parse(R"([{"id": "gpt-4o-mini"}, {"id": "text-embedding-3-small"},
                                                   {"id": "acme/reasoner", "supports_reasoning": true,
                                                    "context_length": 32768}])")}});
    const auto models = nimbo::discover_models({.name = "acme", .base_url = provider.base_url()}, provider.key());
    // The embedding model is filtered out and the rest keep the listing's order, which makes the
    // reasoner index 1 below. Its checkpoint keeps the provider's own id, slash included, while
    // the name uses a dot.
    EXPECT_THAT(names(models), ElementsAre("acme.gpt-4o-mini", "acme.reasoner"));
    EXPECT_EQ(models[1].checkpoint("main"), "acme/reasoner");
    EXPECT_EQ(models[1].cloud_provider, "acme");
    EXPECT_EQ(models[1].recipe, "cloud");
    EXPECT_EQ(models[1].max_context_window, 32768);
    EXPECT_THAT(models[1].labels, ElementsAre("cloud", "chat", "reasoning"));

    // Failure shows as an empty list; an exception would fail the test.
    EXPECT_THAT(nimbo::discover_models({.name = "acme", .base_url = provider.base_url()}, "wrong-key"), IsEmpty());
}

TEST(CloudDiscovery, AKeyInACustomHeaderIsNotSentToTheHostARedirectNames) {
    nimbo::testing::FakeCloudProvider provider;
    provider.use_in_this_process();
    // With an empty prefix the header value is the bare key, as the comparison below expects.
    provider.configure({{"header", "X-Provider-Key"}, {"prefix", ""}});
    provider.script({{"path", "/v1/models"}, {"redirect", "other-host"}});
    nimbo::discover_models({.name = "acme",
                            .base_url = provider.base_url(),
                            .auth_header_name = "X-Provider-Key",
                            .auth_header_prefix = ""},
                           provider.key());

    const json seen = provider.requests();
    // Two requests prove that the redirect was followed; otherwise the missing key would show
    // nothing. The assertion also guards the indexing of seen[1].
    ASSERT_EQ(seen.size(), 2u) << seen.dump();
    EXPECT_EQ(seen[0]["headers"].value("X-Provider-Key", ""), provider.key());
    EXPECT_THAT(seen[1]["host"].get<std::string>(), ::testing::StartsWith("localhost:"));
    EXPECT_FALSE(seen[1]["headers"].contains("X-Provider-Key")) << seen[1].dump();
}
