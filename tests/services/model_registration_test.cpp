// The registration service over a real model manager: the refusals with
// their texts (nothing registered), canonical sources and resolved component
// names, the 400 and 403 answers, a client-given "local_upload" refused, and
// the local import of files already in the model cache, which a delete then
// removes again without touching the rest of the cache.

#include "server/services/model_registration.h"

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/server_context.h"
#include "tests/models/hub_model_manager.h"
#include "tests/support/model_hub.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::ScopedTempDir;
using testing::tiny_gguf;
using testing::write_file;
namespace fs = std::filesystem;

// Each test works on its own temporary directory, which holds both the user's model rows and the
// model cache. The member order matters: `dir` exists before the manager built on its path, and
// the manager is destroyed before the directory goes. `ctx` holds a plain pointer to the manager
// and does not own it.
class RegistrationTest : public ::testing::Test {
protected:
    RegistrationTest() : manager(testing::make_hub_model_manager(dir.path())) { ctx.model_manager = manager.get(); }

    // As an admin; the form with only a name requires a definition.
    std::string register_body(json body, Registration registration) {
        // `registration` is a copy, so the admin right set here never reaches the caller's value.
        // A test of an ordinary client has to call the service directly, as the 403 case does.
        registration.is_admin = true;
        return ModelRegistrationService::register_model_definition(ctx, body, registration);
    }
    std::string register_body(const std::string& name, json body) {
        return register_body(std::move(body), {.name = name, .require_definition = true});
    }

    json user_rows() const {
        // Reads the file anew on each call, so the tests compare what was written to disk and not
        // what the manager remembers. No file counts as an empty object. Rows are keyed by the
        // bare name: `user.Tiny` is found under `Tiny`.
        const fs::path file = dir.path() / "config" / "user_models.json";
        return fs::exists(file) ? json::parse(read_file(file)) : json::object();
    }

    ScopedTempDir dir;
    std::unique_ptr<CatalogModelManager> manager;
    ServerContext ctx;
};

TEST_F(RegistrationTest, RefusedDefinitionsRegisterNothing) {
    // A valid model comes first for two reasons: the router case needs its first component to
    // exist, so that the refusal is about the 5 after it, and a non-empty `before` also shows a
    // refused call that damages an existing row.
    const json tiny = {{"recipe", "llamacpp"}, {"checkpoint", "org/tiny-GGUF:Q4_0"}};
    register_body("user.Tiny", tiny);
    const json before = user_rows();
    struct Case {
        std::string name;
        json body;
        // False in two cases, `builtin.A` and `Tiny2`: their names are refused even when the body
        // need not define a model.
        bool require_definition;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"user.A", json::array(), true, "Request body must be a JSON object"},
        {"user.A", {{"recipe", 5}}, true, "`recipe` must be a string when provided"},
        {"user.A", {{"checkpoint", "org/x:Q4_0"}}, true, "A non-empty string `recipe` is required"},
        {"user.A",
         {{"recipe", "llamacpp"}, {"checkpoints", {{"mmproj", "org/x:m.gguf"}}}},
         true,
         "If present, `checkpoints` must be an object containing `main`"},
        {"user.A",
         {{"recipe", "llamacpp"}, {"checkpoints", {{"main", "org/x:Q4_0"}, {"mmproj", 3}}}},
         true,
         "Every `checkpoints` value must be a string; invalid role: mmproj"},
        {"builtin.A", json::object(), false,
         "Model names with 'extra.' / 'builtin.' prefixes are reserved, including as bare-name parts of a 'user.' "
         "alias. Received: builtin.A"},
        {"user.extra.A", tiny, true,
         "Model names with 'extra.' / 'builtin.' prefixes are reserved, including as bare-name parts of a 'user.' "
         "alias. Received: user.extra.A"},
        {"user.", tiny, true,
         "Registered model definitions must use a non-empty `user.*` name, for example `user.Phi-4-Mini-GGUF`. "
         "Received: user."},
        {"Tiny2",
         {{"checkpoint", "org/x:Q4_0"}},
         false,
         "Registered model definitions must use a non-empty `user.*` name, for example `user.Phi-4-Mini-GGUF`. "
         "Received: Tiny2"},
        {"user.A",
         {{"recipe", "collection.omni"}, {"components", json::array()}, {"models", json::array()}},
         true,
         "`models` embeds additional model definitions and is not accepted by the single-model registration "
         "endpoint; register components first"},
        {"user.A",
         {{"recipe", "llamacpp"}, {"checkpoint", "org/x:Q4_0"}, {"source", "hf"}, {"registry_source", "modelscope"}},
         true,
         "`source` and `registry_source` must identify the same registry"},
        {"user.A",
         {{"recipe", "llamacpp"}, {"checkpoint", "org/x:Q4_0"}, {"source", "ftp"}},
         true,
         "Unsupported model source 'ftp' (expected 'huggingface', 'modelscope', or a local source)"},
        // Only a local import may say its files are an upload in the cache.
        {"user.A",
         {{"recipe", "llamacpp"}, {"checkpoint", "."}, {"source", "local_upload"}},
         true,
         "Unsupported model source 'local_upload' (expected 'huggingface', 'modelscope', or a local source)"},
        {"user.R",
         {{"recipe", "collection.router"}, {"components", json::array({"user.Tiny", 5})}},
         true,
         "Every collection component must be a string model name"},
        {"user.R",
         {{"recipe", "collection.omni"}, {"components", json::array({"user.R"})}},
         true,
         "Collection cannot reference itself: user.R"},
    };
    for (const Case& c : cases) {
        try {
            register_body(c.body, {.name = c.name, .require_definition = c.require_definition});
            // A non-fatal failure, so one accepted body does not keep the later cases from
            // running.
            ADD_FAILURE() << c.name << " " << c.body.dump() << " was accepted";
        } catch (const std::invalid_argument& e) {
            // `message` is a std::string, so this compares the texts and not two char pointers.
            EXPECT_EQ(e.what(), c.message) << c.body.dump();
        }
    }
    EXPECT_EQ(user_rows(), before);
}

TEST_F(RegistrationTest, SourcesBecomeCanonicalAndComponentsScoped) {
    // The call returns the bare name, the same one that keys the row.
    EXPECT_EQ(register_body("user.Tiny",
                            {{"recipe", "llamacpp"}, {"checkpoint", "org/tiny-GGUF:Q4_0"}, {"source", "HuggingFace"}}),
              "Tiny");
    // One `source` in the body fills both members of the row, in the lower-case spelling.
    EXPECT_EQ(user_rows()["Tiny"]["source"], "huggingface");
    EXPECT_EQ(user_rows()["Tiny"]["registry_source"], "huggingface");

    // The inner braces hold a single string, which the JSON library reads as the array ["Tiny"].
    // The bare component name is stored with its scope, as `user.Tiny`.
    json body = {{"recipe", "collection.omni"}, {"components", {"Tiny"}}};
    register_body("user.Duo", body);
    EXPECT_EQ(user_rows()["Duo"]["components"], json::array({"user.Tiny"}));

    // A body that defines nothing names an existing model: nothing is written.
    const json rows = user_rows();
    // The bare name passes here because the body is empty; `Tiny2` above, with a checkpoint in its
    // body, is refused for lacking the `user.` prefix.
    EXPECT_EQ(register_body(json::object(), {.name = "Tiny", .allow_models = true}), "Tiny");
    EXPECT_EQ(user_rows(), rows);
}

TEST_F(RegistrationTest, RequestsAreAnsweredWith400And403) {
    httplib::Response refused;
    json body = {{"checkpoint", "org/x:Q4_0"}};
    // The request form reports a refusal by returning false and filling the response, where the
    // other form throws. The caller is an admin here, so the 400 comes from the body alone.
    EXPECT_FALSE(ModelRegistrationService::register_from_request(
        ctx, body, {.name = "user.A", .require_definition = true, .is_admin = true}, refused));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body), (json{{"error", "A non-empty string `recipe` is required"}}));

    httplib::Response forbidden;
    // A complete definition, so the lack of a recipe or checkpoint cannot be the cause:
    // `llamacpp_args` without `is_admin` is what turns the answer into a 403.
    json with_args = {
        {"recipe", "llamacpp"}, {"checkpoint", "org/x:Q4_0"}, {"recipe_options", {{"llamacpp_args", "--no-mmap"}}}};
    EXPECT_FALSE(ModelRegistrationService::register_from_request(
        ctx, with_args, {.name = "user.A", .require_definition = true}, forbidden));
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(json::parse(forbidden.body),
              (json{{"error", "Admin authorization is required to change registered backend arguments"},
                    {"code", "admin_required"}}));
    EXPECT_EQ(user_rows(), json::object());
}

TEST_F(RegistrationTest, ALocalImportRegistersTheCachedFilesAndADeleteRemovesThemAlone) {
    const fs::path cache = dir.path() / "hub";
    const fs::path folder = cache / "models--Mine";
    // The folder carries the bare model name after `models--`. The projector file lies one level
    // deeper and in upper case, so the import has to search subfolders and ignore case to find it.
    // The third file belongs to another model.
    write_file(folder / "mine-Q4_0.gguf", tiny_gguf(1));
    write_file(folder / "extras" / "MMPROJ-f16.gguf", tiny_gguf(2));
    write_file(cache / "models--org--other" / "keep.gguf", tiny_gguf(3));

    // The body gives no checkpoint; the import has to find the files itself.
    json body = {{"recipe", "llamacpp"}, {"vision", true}};
    EXPECT_EQ(register_body(body, {.name = "user.Mine", .allow_models = true, .local_import = true}), "Mine");
    const json row = user_rows()["Mine"];
    EXPECT_EQ(row["source"], "local_upload");
    // The checkpoint is a path relative to the cache, with its folder, while `mmproj` keeps the
    // file name alone, without `extras`.
    EXPECT_EQ(row["checkpoint"], "models--Mine/mine-Q4_0.gguf");
    EXPECT_EQ(row["mmproj"], "MMPROJ-f16.gguf");

    // The delete takes the name with its scope, although the row is keyed `Mine`.
    ModelRegistrationService::delete_model_files(ctx, "user.Mine");
    EXPECT_FALSE(fs::exists(folder / "mine-Q4_0.gguf"));
    // Comparing the bytes also catches a file that survived but was changed.
    EXPECT_EQ(read_file(cache / "models--org--other" / "keep.gguf"), tiny_gguf(3));
    EXPECT_FALSE(user_rows().contains("Mine"));
}

}  // namespace
}  // namespace nimbo
