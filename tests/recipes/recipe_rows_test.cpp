// Pins the whole recipe table: every field of every row, and what the table derives from it, against
// a document each backend checks in beside its tests: tests/<the folder of its description>/<x>_row.json
// for the backend_list.def line NIMBO_BACKEND(x), so that a new backend brings its own. A change to a
// row shows here as a diff; when the change is intended, the failure names the file holding the new
// document to check in.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/recipes/recipe_catalog.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo::backends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The backends in the table's order, as backend_list.def names them.
const std::vector<std::string> kListed = {
#define NIMBO_BACKEND(x) #x,
#include "server/backends/backend_list.def"
#undef NIMBO_BACKEND
};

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
    row["server_folder_flags"] = def.server_folder_flags;
    return row;
}

json backend_names(const RecipeDef& def, std::string_view os) {
    json names = json::array();
    for (const BackendVariant* variant : backends_for_os(def, os)) names.push_back(variant->name);
    return names;
}

// What the configuration, the router and the system information read of the row through the table.
json derived_document(const RecipeDef& def) {
    return {{"section_key", recipe_section_key(def)},
            {"default_section", recipe_default_section(def)},
            {"backends_in_preference_order",
             {{"linux", backend_names(def, "linux")}, {"windows", backend_names(def, "windows")}}},
            {"default_mode", RecipeDef::default_mode(def.name)}};
}

// The text form keeps what a value comparison would blur: 7.0 stays a float, 20 an integer.
std::string row_text(const RecipeDef& def) {
    json document = row_document(def);
    document["derived"] = derived_document(def);
    return document.dump(2) + "\n";
}

fs::path source_root() { return nimbo::testing::source_dir(); }

// tests/ + the folder of server/backends/ that holds x_description.cpp; empty when none does.
fs::path test_folder_of(const std::string& listed) {
    for (const auto& entry : fs::recursive_directory_iterator(source_root() / "server/backends"))
        if (entry.path().filename() == listed + "_description.cpp")
            return source_root() / "tests" / entry.path().parent_path().lexically_relative(source_root() / "server");
    return {};
}

TEST(RecipeRows, EachRowMatchesTheDocumentItsBackendChecksIn) {
    const auto& defs = recipe_defs();
    ASSERT_EQ(defs.size(), kListed.size()) << "one row per line of backend_list.def";
    for (size_t i = 0; i < kListed.size(); ++i) {
        SCOPED_TRACE(kListed[i]);
        const fs::path folder = test_folder_of(kListed[i]);
        ASSERT_FALSE(folder.empty()) << "no " << kListed[i] << "_description.cpp under server/backends";
        const fs::path expected_path = folder / (kListed[i] + "_row.json");
        const std::string actual = row_text(*defs[i]);
        const std::string expected = nimbo::testing::read_file(expected_path);
        if (actual == expected) continue;
        const fs::path actual_path =
            fs::path(nimbo::testing::test_binary_dir()) / "recipe_rows" / expected_path.filename();
        nimbo::testing::write_file(actual_path, actual);
        EXPECT_EQ(actual, expected) << "the row as built is in " << actual_path << ", to check in as " << expected_path;
    }
}

// A backend that goes takes its document along.
TEST(RecipeRows, NoDocumentOutlivesItsBackend) {
    const std::set<std::string> listed(kListed.begin(), kListed.end());
    for (const auto& entry : fs::recursive_directory_iterator(source_root() / "tests/backends")) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with("_row.json")) continue;
        EXPECT_TRUE(listed.contains(file.substr(0, file.size() - 9)) &&
                    entry.path().parent_path() == test_folder_of(file.substr(0, file.size() - 9)))
            << entry.path() << " belongs to no backend of backend_list.def";
    }
}

}  // namespace
}  // namespace nimbo::backends
