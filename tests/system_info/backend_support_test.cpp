/*
 * Checks how the recipes document is turned into usable backends, reasons for refusal, status rows
 * and the NPU state, and how single backends are judged for the running system. The functions
 * ending in _in take a document built by hand, so those tests touch no host. The later tests set
 * up a private cache directory, a substitute container host or a fixed system info first, because
 * the functions they call read process-wide state. Each of those helpers must stay alive until the
 * last call that depends on it.
 */
#include "server/system_info/backend_support.h"

#include <gtest/gtest.h>

#include "tests/support/fake_container_host.h"
#include "tests/support/fixed_system_info.h"
#include "tests/system_info/backend_host.h"

namespace nimbo {
namespace {

using nlohmann::json;

// An empty message leaves the key out altogether, so these entries also cover readers that meet no
// "message". The tier "guest" marks backends that are treated apart from the "core" ones.
json entry(const std::string& state, const std::string& message = "", const std::string& tier = "core") {
    json e = {{"state", state}, {"tier", tier}};
    if (!message.empty()) e["message"] = message;
    return e;
}

// The double braces matter: nlohmann::json reads a list of pairs that start with a string as an
// object, so this gives {"recipes": ...}.
json document(json recipes) { return {{"recipes", std::move(recipes)}}; }

// Installed and installable backends both count as supported, and cuda drops out. nlohmann::json
// sorts object keys, so the order in which the backends are written here never reaches the
// function.
TEST(SupportedBackends, DefaultFirstThenTableOrder) {
    const json doc = document({{"llamacpp",
                                {{"default_backend", "cpu"},
                                 {"backends",
                                  {{"cpu", entry("installed")},
                                   {"vulkan", entry("installable")},
                                   {"cuda", entry("unsupported", "Requires NVIDIA GPU")},
                                   {"system", entry("installed")}}}}}});
    const SupportedBackends supported = supported_backends_in(doc, "llamacpp");
    EXPECT_EQ(supported.backends, (std::vector<std::string>{"cpu", "system", "vulkan"}));
}

TEST(SupportedBackends, Reasons) {
    EXPECT_EQ(supported_backends_in(document(json::object()), "x").reason, "Recipe 'x' not found");
    // A recipe that exists without a "backends" key gets a different reason from one that is
    // absent.
    EXPECT_EQ(supported_backends_in(document({{"x", json::object()}}), "x").reason, "No backends found for recipe 'x'");
    // With nothing usable, the reason is borrowed from one backend's message. The default's
    // message is passed over, and cpu does not win either although its key sorts before cuda.
    const json unsupported = document({{"llamacpp",
                                        {{"default_backend", "vulkan"},
                                         {"backends",
                                          {{"vulkan", entry("unsupported", "default's own")},
                                           {"cuda", entry("unsupported", "Requires NVIDIA GPU")},
                                           {"cpu", entry("unsupported", "Requires CPU")}}}}}});
    SupportedBackends supported = supported_backends_in(unsupported, "llamacpp");
    EXPECT_TRUE(supported.backends.empty());
    EXPECT_EQ(supported.reason, "Requires NVIDIA GPU");
    // An entry with neither state nor message counts as not supported and has no text to lend, so
    // the general sentence is used.
    const json silent = document({{"llamacpp", {{"backends", {{"cpu", {{"tier", "core"}}}}}}}});
    EXPECT_EQ(supported_backends_in(silent, "llamacpp").reason, "No supported backend found for recipe 'llamacpp'");
}

TEST(SupportedBackends, GuestOnlyModelsAndStatusRows) {
    // The unsupported core backend does not count as a way to run the model, which leaves the two
    // guest backends. Neither is installed, and the message proposes the first, kerrow.
    json doc = document({{"llamacpp",
                          {{"backends",
                            {{"kerrow", entry("installable", "", "guest")},
                             {"cpu", entry("unsupported")},
                             {"lumbrabox", entry("installable", "", "guest")}}}}}});
    EXPECT_EQ(recipe_model_availability("llamacpp", doc),
              "This model runs only on the guest backend llamacpp:kerrow, which is not installed. Install it with "
              "`POST /v1/install {\"recipe\": \"llamacpp\", \"backend\": \"kerrow\"}` to use this model.");
    // One installed guest backend is enough to clear the message, even though kerrow, the one it
    // proposed, is still not installed.
    doc["recipes"]["llamacpp"]["backends"]["lumbrabox"]["state"] = "installed";
    EXPECT_EQ(recipe_model_availability("llamacpp", doc), "");
    EXPECT_EQ(recipe_model_availability("missing", doc), "");

    doc["recipes"]["llamacpp"]["backends"]["cpu"]["version"] = "b1";
    // A recipe whose value is not an object still gets its row, with an empty backend list,
    // instead of being dropped or throwing.
    doc["recipes"]["whispercpp"] = "not an object";
    const auto rows = backend_status_rows_in(doc);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "llamacpp");
    ASSERT_EQ(rows[0].second.size(), 3u);
    EXPECT_EQ(rows[0].second[0].backend, "cpu");  // table order
    EXPECT_EQ(rows[0].second[0].version, "b1");
    EXPECT_EQ(rows[0].second[1].backend, "kerrow");
    EXPECT_EQ(rows[1].first, "whispercpp");
    EXPECT_TRUE(rows[1].second.empty());
}

TEST(SupportedBackends, NpuBackendState) {
    const NpuBackendState missing = npu_backend_state_in(document(json::object()));
    EXPECT_EQ(missing.state, "unsupported");
    EXPECT_EQ(missing.message, "RVB recipe not found in system info");
    // The entry has a version but no state: the state falls back to "unsupported" while the
    // version is still passed on.
    const NpuBackendState present =
        npu_backend_state_in(document({{"rvb", {{"backends", {{"npu", {{"version", "1.0"}}}}}}}}));
    EXPECT_EQ(present.state, "unsupported");
    EXPECT_EQ(present.version, "1.0");
}

TEST(BackendRows, IncompatibleDescriptionsAndSupportHere) {
    // Three forms of the text: with the devices the backend requires, without that part for metal,
    // and a separate sentence for a pair that is not in the table.
    EXPECT_EQ(describe_incompatible_backend("llamacpp", "cpu"),
              "No compatible device detected for llamacpp (cpu backend). Requires: ARM64 processors, x86-64 "
              "processors.");
    EXPECT_EQ(describe_incompatible_backend("llamacpp", "metal"),
              "No compatible device detected for llamacpp (metal backend).");
    EXPECT_EQ(describe_incompatible_backend("llamacpp", "nope"),
              "Unsupported recipe/backend combination: llamacpp/nope");

    // The family must be one that the backend lists: kv501 and kv405 pass for tessar, while kv999
    // does not. A cpu backend does not match a Corvane family, and an unknown recipe gives false.
    EXPECT_TRUE(is_backend_supported_here("llamacpp", "tessar", "kv501"));
    EXPECT_TRUE(is_backend_supported_here("llamacpp", "tessar", "kv405"));
    EXPECT_FALSE(is_backend_supported_here("llamacpp", "tessar", "kv999"));
    EXPECT_FALSE(is_backend_supported_here("llamacpp", "cpu", "kv501"));
    // kv213 is offered on Linux for the stable channel only.
    EXPECT_TRUE(is_backend_supported_here("llamacpp", "tessar-stable", "kv213"));
    EXPECT_FALSE(is_backend_supported_here("llamacpp", "tessar-nightly", "kv213"));
    EXPECT_FALSE(is_backend_supported_here("nope", "tessar", "kv501"));
}

TEST(BackendRows, VariantForThisSystemMustBeInstalled) {
    // The cache starts empty and PATH holds no programs, so a llama-server installed on the
    // developer's machine cannot make the first check pass.
    testing::BackendHost host;
    EXPECT_FALSE(is_backend_variant_for_this_os("llamacpp", "cpu"));
    // No version record is written: the program file by itself makes the variant count as
    // installed.
    host.install("llamacpp", "cpu", "llama-server");
    EXPECT_TRUE(is_backend_variant_for_this_os("llamacpp", "cpu"));
    EXPECT_FALSE(is_backend_variant_for_this_os("llamacpp", "metal"));
    EXPECT_FALSE(is_backend_variant_for_this_os("nope", "cpu"));
}

TEST(BackendRows, ContainerStatesWithoutFailuresStayAsTheyAre) {
    testing::FakeHost host = testing::passing_podman_host();
    testing::ScopedContainerHost scope(host);
    json recipes = {{"llamacpp", {{"backends", {{"kerrow", entry("installable")}}}}}};
    // The refresh edits the document in place, so a copy is needed to show that nothing was
    // touched.
    const json before = recipes;
    EXPECT_FALSE(refresh_container_setup_states(recipes));
    EXPECT_EQ(recipes, before);
    // The host passes every check, so this state is out of date, and true reports that. The result
    // does not mean "something changed": in the next test the refresh rewrites kerrow and returns
    // false.
    recipes["llamacpp"]["backends"]["kerrow"]["state"] = "action_required";
    EXPECT_TRUE(refresh_container_setup_states(recipes));
}

TEST(BackendRows, ContainerStatesShowTheHostsFailures) {
    testing::FakeHost host;  // no container engine
    testing::ScopedContainerHost scope(host);
    json recipes = {{"llamacpp", {{"backends", {{"kerrow", entry("installable")}, {"cpu", entry("installable")}}}}}};
    EXPECT_FALSE(refresh_container_setup_states(recipes));
    const json& kerrow = recipes["llamacpp"]["backends"]["kerrow"];
    EXPECT_EQ(kerrow["state"], "action_required");
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces. Two plain strings in braces make a JSON array, not an object.
    EXPECT_EQ(kerrow["setup_checks"], (json{"container_tool", "device_groups"}));
    EXPECT_EQ(recipes["llamacpp"]["backends"]["cpu"]["state"], "installable") << "not a container backend";
}

TEST(BackendRows, QueriesReadTheCachedDocument) {
    // The first function supplies the machine, the second the recipes. The second returns the
    // recipes without the outer "recipes" key, and the queries below still find them.
    testing::ScopedSystemInfo scope(
        [] { return std::make_unique<testing::FixedSystemInfo>(); },
        [](const json&) {
            return json{
                {"llamacpp", {{"default_backend", "cpu"}, {"backends", {{"cpu", {{"state", "installable"}}}}}}}};
        });
    EXPECT_EQ(get_supported_backends("llamacpp").backends, (std::vector<std::string>{"cpu"}));
    // An empty reason means that at least one backend can be used.
    EXPECT_EQ(recipe_unsupported_reason("llamacpp"), "");
    EXPECT_EQ(recipe_unsupported_reason("whispercpp"), "Recipe 'whispercpp' not found");
    EXPECT_EQ(get_npu_backend_state().message, "RVB recipe not found in system info");
    EXPECT_EQ(collect_backend_status_rows().size(), 1u);
}

}  // namespace
}  // namespace nimbo
