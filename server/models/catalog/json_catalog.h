#pragma once
// Catalog rows and the catalogs made of them. Every model a JSON catalog
// describes is one row: a member of a JSON object whose key is the row key
// and whose value is an object of row keys. The built-in catalog, the user's
// registrations and every configured catalog use this one format. A type
// error in a consumed key rejects the row; a failing enrichment hook is
// logged and the row is kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/device_type.h"
#include "server/models/catalog/catalog_locator.h"
#include "server/models/catalog/model_catalog.h"
#include "server/recipes/model_info.h"

namespace nimbo::models {

// How one catalog's rows are parsed. Every hook may be empty.
struct RowParseOptions {
    std::string prefix{};            // before every row key: "" built-in, "user." registrations
    bool default_suggested = false;  // `suggested` of rows without "suggested"
    std::string kind{};              // noun of rejection lines: "built-in model", "user model" ...
    std::string file{};              // the rows' file, named in rejection lines when not empty
    std::function<DeviceType(const std::string& recipe)> device_of_recipe{};
    // Empty text accepts the row (the hook may complete its labels); other
    // text is the rejection message.
    std::function<std::string(ModelInfo&)> check_labels{};
    // Chooses `registry_source` for a record that names none.
    std::function<void(ModelInfo&)> select_source{};
    // Fills `components` of a collection from its manifest.
    std::function<void(ModelInfo&)> expand_collection{};
    // Carries a previous registry choice over and resolves local files.
    std::function<void(ModelInfo&)> resolve{};
    // Receives the row's own recipe options.
    std::function<void(const std::string& name, const nlohmann::json& options)> collect_recipe_options{};
};

// The built-in and the user catalog documents of one moment. Either may be
// null; a document that is not an object has no rows.
struct RegistryDocuments {
    struct Pin {
        std::shared_ptr<const nlohmann::json> builtin;
        std::shared_ptr<const nlohmann::json> user;
    };
};

enum class RowDocument : int32_t { Builtin = 0, User = 1 };

// The row behind a model name.
struct UserModelEntry {
    RowDocument kind = RowDocument::Builtin;
    std::string key{};   // the row key in that document
    std::string name{};  // the key for built-in rows, "user." + key for user rows
};

// The record of an accepted row; nothing for a row refused by the source
// rules or by check_labels (both logged here). Other faults of the row throw.
std::optional<ModelInfo> parse_registry_row(const std::string& key, const nlohmann::json& row,
                                            const RowParseOptions& options);

// The first key the parser reads whose value has the wrong type, as a clause
// ("'recipe' must be a string, not an object"); empty when every one fits.
// A null value counts as absent.
std::string row_field_problem(const nlohmann::json& row);

// "checkpoint" as "main" (empty when absent), "mmproj" as the main
// repository with that variant, then every member of "checkpoints" over them.
// A non-string member throws std::invalid_argument.
void parse_checkpoints(ModelInfo& model, const nlohmann::json& row);
// Appends the string elements of "components".
void parse_components(ModelInfo& model, const nlohmann::json& row);
// "source" and "registry_source": a source naming a registry becomes the
// registry token; throws std::invalid_argument for an unknown registry or two
// different ones.
void parse_row_source(ModelInfo& model, const nlohmann::json& row);
// Copies every key the parser does not consume into `extra`.
void collect_extra_row_fields(ModelInfo& model, const nlohmann::json& row);
// The row's recipe options with "audio_defaults" and then "image_defaults"
// filling keys it lacks; null when the row has none of the three objects.
nlohmann::json parse_row_recipe_options(const nlohmann::json& row);
// "custom", the row's labels and those its "reasoning", "vision",
// "embedding" and "reranking" flags imply, then the recipe's mode labels, as
// a sorted set. When problem is given it receives the label check of the
// labels before the recipe's were added (empty when acceptable).
std::set<std::string> derive_labels(const nlohmann::json& row, std::string* problem);
// The name without a leading "user." (user_models.json rows are keyed by it).
std::string strip_user_prefix(const std::string& name);
// "Model '<name>': <message>".
std::string model_error_message(const std::string& name, const std::string& message);
// The repository part of the checkpoint, ':' and the variant.
std::string with_checkpoint_variant(const std::string& checkpoint, const std::string& variant);
// A built-in row of exactly that key; else "builtin."+key of a built-in row
// or "user."+key of a user row. Nothing otherwise.
std::optional<UserModelEntry> find_user_model_entry(const RegistryDocuments::Pin& documents, const std::string& name);

// A catalog over a JSON document of rows, given either the document itself
// or a locator that reads it on each enumeration.
class JsonCatalog final : public ModelCatalog {
public:
    JsonCatalog(CatalogDescriptor descriptor, std::shared_ptr<const nlohmann::json> document, RowParseOptions options);
    JsonCatalog(CatalogDescriptor descriptor, std::shared_ptr<CatalogLocator> locator, RowParseOptions options);

    const CatalogDescriptor& descriptor() const override { return descriptor_; }
    // Adds every accepted row; a rejected row is logged and skipped.
    void enumerate(CatalogAccumulator& accumulator) const override;
    // The located document. Without a document, or when reading fails, a
    // required catalog throws and an optional one logs and gives {}.
    nlohmann::json read_located() const;

private:
    CatalogDescriptor descriptor_;
    std::shared_ptr<const nlohmann::json> document_;
    std::shared_ptr<CatalogLocator> locator_;
    RowParseOptions options_;
};

std::shared_ptr<JsonCatalog> make_json_catalog(CatalogDescriptor descriptor,
                                               std::shared_ptr<const nlohmann::json> document, RowParseOptions options);

}  // namespace nimbo::models
