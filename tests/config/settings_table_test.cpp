/*
 * Holds the settings table to three promises: the checked-in defaults file matches the text
 * generated from it, its top-level defaults pass key validation, and a lookup of an unknown key
 * fails in a defined way.
 */
#include "server/config/settings_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "server/config/config_validation.h"
#include "tests/config/host_support_fixture.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo {
namespace {

using nlohmann::json;

// Compares whole texts, so a change in formatting or key order fails just as a changed value does.
TEST(SettingsTable, ShippedDefaultsFileIsGeneratedFromTheTable) {
    const std::string path = nimbo::testing::source_dir() + "/resources/defaults.json";
    EXPECT_EQ(nimbo::testing::read_file(path), shipped_defaults_text())
        << "resources/defaults.json differs from the settings table; regenerate it with "
           "`cmake --build <build dir> --target defaults_json`";
}

// The defaults that only the getters know (never shipped) must pass the row's own rules too.
TEST(SettingsTable, EveryDefaultPassesItsOwnRow) {
    config_test::ScopedHostSupport host({});
    json document = json::object();
    for (const SettingRow& row : settings_table()) {
        if (row.scope != SettingScope::TopLevel || row.default_value.is_null()) continue;
        // A dotted key becomes a nested path: "a.b.c" turns into "/a/b/c", so rows sharing a
        // prefix gather in one object, which is validated whole under "a".
        std::string pointer = "/" + row.key;
        std::replace(pointer.begin(), pointer.end(), '.', '/');
        document[json::json_pointer(pointer)] = row.default_value;
    }
    for (const auto& [key, value] : document.items()) {
        // setting_row throws for a name without a row, so the parent of a nested group needs a row
        // too.
        if (!setting_row(key).settable) continue;
        EXPECT_NO_THROW(validate_config_key(key, value)) << key;
    }
}

TEST(SettingsTable, MissingRowIsAProgrammingError) {
    EXPECT_EQ(find_setting("no_such_setting"), nullptr);
    EXPECT_THROW(setting_row("no_such_setting"), std::logic_error);
    EXPECT_EQ(setting_row("telemetry.otlp.endpoint").default_value, "http://localhost:4318/v1/traces");
}

}  // namespace
}  // namespace nimbo
