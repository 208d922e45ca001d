/*
 * Runs changes to the cloud provider registry through change_cloud_providers and checks that
 * config.json and the registry in memory stay in step. The fixture ties a registry and a temporary
 * config directory to one server context; a test passes its change as a callback and then reads
 * the file back. The cases cover other settings staying in place, a write that fails, and a second
 * thread writing the same file.
 */
#include "server/services/cloud_provider_changes.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/server_context.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

using nimbo::CloudProviderRegistry;
using nlohmann::json;

namespace {

struct Fixture {
    nimbo::testing::ScopedTempDir dir;
    CloudProviderRegistry registry;
    nimbo::ServerContext context;
    Fixture() {
        // The context holds only the address, so the registry is declared before it and outlives
        // it.
        context.cloud_providers = &registry;
        context.config_dir = dir.str();
    }
    json stored() const { return json::parse(nimbo::testing::read_file(dir / "config.json")); }
};

}  // namespace

TEST(CloudProviderChanges, WritesOnlyTheProviderListIntoConfigJson) {
    Fixture f;
    nimbo::testing::write_file(f.dir / "config.json", R"({"port": 9000})");
    f.registry.upsert("old", "https://o", {});
    nimbo::change_cloud_providers(f.context, [](CloudProviderRegistry& r) {
        r.upsert("acme", "https://a/v1", {});
        r.set_api_key("acme", "sk-never-on-disk");
    });
    // Comparing the whole document shows three things at once: port survives, the new entry
    // follows the old one, and the API key set in the callback is nowhere in the file.
    EXPECT_EQ(f.stored(), json::parse(R"({"port": 9000, "cloud_providers": [
        {"name": "old", "base_url": "https://o", "allow_insecure_http": false},
        {"name": "acme", "base_url": "https://a/v1", "allow_insecure_http": false}]})"));
}

TEST(CloudProviderChanges, AFailedWriteIsAnErrorAndTheChangeIsUndone) {
    Fixture f;
    // Content that does not parse makes the merge into the file fail; the file must then keep its
    // exact bytes.
    nimbo::testing::write_file(f.dir / "config.json", "{ not json");
    f.registry.upsert("keep", "https://k", {});
    f.registry.set_api_key("keep", "sk-1");
    EXPECT_THROW(nimbo::change_cloud_providers(f.context, [](CloudProviderRegistry& r) { r.remove("keep"); }),
                 std::runtime_error);
    EXPECT_TRUE(f.registry.has_provider("keep"));
    // The key needs its own check: config.json does not hold it, so an undo that relied on the
    // stored fields would lose it.
    EXPECT_EQ(f.registry.api_key("keep"), "sk-1");
    EXPECT_EQ(nimbo::testing::read_file(f.dir / "config.json"), "{ not json");
}

TEST(CloudProviderChanges, LiveSettingsChangesAndProviderChangesDoNotLoseEachOther) {
    Fixture f;
    constexpr int kRounds = 20;
    std::thread settings([&] {
        // Both threads read, change and rewrite the same file. If the two paths did not exclude
        // each other, one could write back a stale copy and drop the other's update.
        for (int i = 0; i < kRounds; ++i) nimbo::ConfigFile::merge_user_settings(f.dir.str(), {{"port", 9100 + i}});
    });
    for (int i = 0; i < kRounds; ++i) {
        nimbo::change_cloud_providers(
            f.context, [i](CloudProviderRegistry& r) { r.upsert("p" + std::to_string(i), "https://p", {}); });
    }
    settings.join();
    const json stored = f.stored();
    // Each round adds a new name, p0 to p19, so a single lost update shows as fewer than 20
    // entries. The port must be the last one written, 9100 + 20 - 1 = 9119.
    EXPECT_EQ(stored["cloud_providers"].size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(stored["port"], 9100 + kRounds - 1);
}
