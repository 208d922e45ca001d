// Pins the whole recipe table: every field of every row, in table order, against a checked-in document.
// A change to a row shows here as a diff; when the change is intended, the failure names the file holding
// the new document to check in.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "server/recipes/recipe_catalog.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo::backends {
namespace {

using nlohmann::json;

json option_document(const RecipeOption& option) {
    return {{"name", option.name},
            {"cli_flag", option.cli_flag},
            {"default_value", option.default_value},
            {"type_name", option.type_name},
            {"help", option.help},
            {"group", option.group},
            {"user_configurable", option.user_configurable}};
}

json family_limits_document(const std::map<std::string, FamilyLimit>& limits) {
    json out = json::object();
    for (const auto& [family, limit] : limits) out[family] = {{"os", limit.os}, {"channels", limit.channels}};
    return out;
}

json variant_document(const BackendVariant& variant) {
    return {{"name", variant.name},
            {"tier", backend_tier_name(variant.tier)},
            {"format", backend_format_name(variant.format)},
            {"os", variant.os},
            {"devices", variant.devices},
            {"device_summary", variant.device_summary},
            {"family_limits", family_limits_document(variant.family_limits)}};
}

json metadata_document(const BackendMetadata& meta) {
    return {{"description", meta.description},
            {"author", meta.author},
            {"publisher", meta.publisher},
            {"license", meta.license},
            {"project_url", meta.project_url}};
}

json container_document(const ContainerSpec& spec) {
    return {{"image", spec.image},
            {"devices", spec.devices},
            {"capabilities", spec.capabilities},
            {"image_suffixes", spec.image_suffixes}};
}

template <typename T, typename F>
json list_document(const std::vector<T>& items, F document) {
    json out = json::array();
    for (const T& item : items) out.push_back(document(item));
    return out;
}

template <typename T, typename F>
json map_document(const std::map<std::string, T>& items, F document) {
    json out = json::object();
    for (const auto& [key, item] : items) out[key] = document(item);
    return out;
}

json label_set_document(const ModeLabelSet& set) { return {{"mode", set.mode}, {"labels", set.labels}}; }

// The scalar fields, as the row sets them.
json head_document(const RecipeDef& def) {
    return {{"name", def.name},
            {"display_name", def.display_name},
            {"executable", def.executable},
            {"config_section", def.config_section},
            {"device_type", def.device_type},
            {"slot_policy", slot_policy_name(def.slot_policy)},
            {"selectable_backend", def.selectable_backend},
            {"uses_ctx_size", def.uses_ctx_size},
            {"dynamic_models", def.dynamic_models},
            {"web_display_name", def.web_display_name},
            {"exposes_metrics", def.exposes_metrics},
            {"tessar_kernel_check", def.tessar_kernel_check},
            {"backend_downloads_models", def.backend_downloads_models},
            {"has_args_setting", def.has_args_setting},
            {"streams_from_disk", def.streams_from_disk},
            {"applies_device_env", def.applies_device_env}};
}

json row_document(const RecipeDef& def) {
    json row = head_document(def);
    row["options"] = list_document(def.options, option_document);
    row["backends"] = list_document(def.backends, variant_document);
    row["backend_metadata"] = map_document(def.backend_metadata, metadata_document);
    row["supported_modes"] = def.supported_modes;
    row["implied_labels"] = def.implied_labels;
    row["tessar_channels"] = def.tessar_channels;
    row["args_backends"] = def.args_backends;
    row["bin_backends"] = def.bin_backends;
    row["setting_defaults"] = def.setting_defaults;
    row["container_specs"] = map_document(def.container_specs, container_document);
    row["label_sets"] = list_document(def.label_sets, label_set_document);
    row["forbidden_flags"] = def.forbidden_flags;
    row["remote_code_flags"] = def.remote_code_flags;
    return row;
}

// The text form keeps what a value comparison would blur: 7.0 stays a float, 20 an integer.
std::string table_text() {
    json table = json::array();
    for (const RecipeDef* def : recipe_defs()) table.push_back(row_document(*def));
    return table.dump(2) + "\n";
}

TEST(RecipeRows, TableMatchesTheCheckedInDocument) {
    const std::filesystem::path expected_path =
        std::filesystem::path(nimbo::testing::source_dir()) / "tests/recipes/recipe_rows_expected.json";
    const std::string expected = nimbo::testing::read_file(expected_path);
    ASSERT_FALSE(expected.empty()) << "cannot read " << expected_path;
    const std::string actual = table_text();
    if (actual == expected) return;
    const std::filesystem::path actual_path =
        std::filesystem::path(nimbo::testing::test_binary_dir()) / "recipe_rows_actual.json";
    nimbo::testing::write_file(actual_path, actual);
    EXPECT_EQ(actual, expected) << "the table as built is in " << actual_path;
}

}  // namespace
}  // namespace nimbo::backends
