/*
 * Covers the small rules that model registries, collections and routing share. The JSON documents
 * describing registries and catalogs are compared field by field, and names typed by a user are
 * turned into registry tokens or told apart from file paths. Further tests derive routing facts
 * for a model, either from a registered record found through a callback or from a definition
 * written inline in a collection. The last one registers repository factories under a made-up
 * registry name and builds a repository through them.
 */
#include "server/models/catalog/registry_documents.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "server/model_registry/model_registry.h"
#include "server/models/artifacts/repository_factory.h"

using nimbo::ModelInfo;
using nimbo::ModelType;
using nlohmann::json;
using namespace nimbo::models;

namespace {

TEST(RegistryDocuments, DescribesRegistriesAndCatalogs) {
    // With no catalogs given, the registries and token lists are still filled in, since they do
    // not depend on the argument.
    const json empty = registry_documents({});
    EXPECT_EQ(empty["catalogs"], json::array());
    EXPECT_EQ(empty["source_tokens"], (json{"huggingface", "modelscope"}));
    EXPECT_EQ(empty["local_origin_tokens"], (json{"local_upload", "local_path", "extra_models_dir"}));
    // This list is the source tokens followed by the local origin tokens, so a token added to one
    // of those belongs here too.
    EXPECT_EQ(empty["pull_source_values"],
              (json{"huggingface", "modelscope", "local_upload", "local_path", "extra_models_dir"}));
    ASSERT_EQ(empty["registries"].size(), 2u);
    // The position matters: index 0 is the Hugging Face registry and index 1 is the other one.
    const json& hf = empty["registries"][0];
    EXPECT_EQ(hf["scheme"], "hf://");
    EXPECT_EQ(hf["aliases"], (json{"huggingface", "hf", ""}));
    EXPECT_EQ(hf["env"][0],
              (json{{"name", "HF_TOKEN"}, {"purpose", "read access to gated repositories"}, {"required", false}}));
    EXPECT_EQ(empty["registries"][1]["endpoint_default"], "");

    RegistryDescriptor plain = make_model_scope_descriptor();
    plain.scheme = "";
    EXPECT_EQ(registry_document_json(plain)["scheme"], "");

    const json catalog =
        catalog_descriptor_json({.id = "x", .required = true, .token = "t", .notes = {"n"}, .order = 3});
    // The comparison is of the whole object, so it also shows what is left out: token and order
    // were set above but do not appear in the document.
    EXPECT_EQ(catalog, (json{{"id", "x"},
                             {"title", ""},
                             {"summary", ""},
                             {"notes", {"n"}},
                             {"example", ""},
                             {"required", true},
                             {"config_key", ""},
                             {"host_specific", false}}));
}

TEST(RegistryIds, TokensAliasesAndCheckpoints) {
    EXPECT_EQ(parse_registry_id("").token, "huggingface");
    EXPECT_EQ(parse_registry_id("HF").token, "huggingface");
    EXPECT_EQ(parse_registry_id("MS").token, "modelscope");
    try {
        // The call has to throw; FAIL marks the case where it returns. The message repeats the
        // rejected text and names both accepted tokens.
        parse_registry_id("github");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unsupported model source 'github' (expected 'huggingface' or 'modelscope')");
    }
    EXPECT_FALSE(parse_registry_token("Hugging Face"));
    EXPECT_FALSE(is_registry_source(""));
    EXPECT_TRUE(is_registry_source("Hf"));
    // local_upload is a valid pull source in the documents above, but it names a local origin and
    // not a remote registry.
    EXPECT_FALSE(is_registry_source("local_upload"));
    EXPECT_EQ(registry_display_name({"modelscope"}), "ModelScope");
    // A registry id can be built with any token, so an unknown one is found out only when it is
    // used.
    EXPECT_THROW(registry_token({"other"}), std::invalid_argument);
    // This lookup does not fold case: the mixed spelling finds nothing, though parse_registry_id
    // takes "HF" for "hf".
    EXPECT_EQ(find_registry_descriptor("HuggingFace"), nullptr);

    // Rooted paths, a bare file name and a drive path are files. A repository checkpoint has the
    // form owner/name, with an optional variant after a colon.
    for (const char* path : {"/models/x.gguf", "\\models\\x.gguf", "model.gguf", "C:\\models\\a.gguf", ""})
        EXPECT_FALSE(is_repo_checkpoint(path)) << path;
    for (const char* repo : {"org/name", "org/name:Q4"}) EXPECT_TRUE(is_repo_checkpoint(repo)) << repo;
    // The cut is at the first colon, so everything from ":Q4" on is dropped.
    EXPECT_EQ(checkpoint_repo("org/name:Q4:x"), "org/name");
}

TEST(CollectionHooks, RegisteredModels) {
    // Stands in for the model lookup and throws for unknown names, as the hook has to turn that
    // exception into an empty answer.
    const GetModel get = [](const std::string& name) -> ModelInfo {
        if (name != "judge") throw std::runtime_error("Model not found: " + name);
        return {.name = "judge",
                .recipe = "llamacpp",
                .labels = {"classification", "systemone"},
                .type = ModelType::Classification};
    };
    const auto facts = collection_hook_model_facts(get, "judge");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->model_type, ModelType::Classification);
    EXPECT_TRUE(facts->systemone);
    // No zero-shot label is set on the record; the flag follows from systemone together with the
    // llamacpp recipe.
    EXPECT_TRUE(facts->zero_shot);
    EXPECT_EQ(facts->unavailable_reason, "");
    EXPECT_FALSE(collection_hook_model_facts(get, "nobody"));

    EXPECT_EQ(collection_hook_resolve_name([](const std::string& n) { return "user." + n; }, "m"), "user.m");
    // The resolver throws an int, so the hook must catch more than std::exception to answer with
    // nothing.
    EXPECT_FALSE(collection_hook_resolve_name([](const std::string&) -> std::string { throw 1; }, "m"));
}

TEST(CollectionHooks, InlineComponents) {
    // Three entries for three cases: one named by a prefixed id, one with both model_name and id,
    // and one with a flag of the wrong type.
    const json definition = {
        {"models",
         {{{"id", "user.fast"}, {"recipe", "llamacpp"}, {"labels", {"classification", "zero-shot"}}},
          {{"model_name", "named"}, {"id", "other"}, {"embedding", true}},
          {{"model_name", "bad"}, {"reasoning", "yes"}}}}};
    // The id "user.fast" is found with and without its prefix.
    for (const char* name : {"fast", "user.fast"}) {
        const auto facts = collection_hook_inline_facts(definition, name);
        ASSERT_TRUE(facts) << name;
        EXPECT_EQ(facts->model_type, ModelType::Classification);
        EXPECT_TRUE(facts->zero_shot);
        EXPECT_FALSE(facts->systemone);
    }
    EXPECT_EQ(collection_hook_inline_facts(definition, "named")->model_type, ModelType::Embedding);
    // "other" is the id of an entry that also has a model_name, and model_name takes precedence,
    // so the id does not match.
    EXPECT_FALSE(collection_hook_inline_facts(definition, "other"));
    // A string where a boolean is expected is not read as false; the JSON type error goes through
    // to the caller.
    EXPECT_THROW(collection_hook_inline_facts(definition, "bad"), json::type_error);
    // Here models is an object keyed by name instead of an array, and nothing is found in it.
    EXPECT_FALSE(collection_hook_inline_facts({{"models", {{"fast", {}}}}}, "fast"));

    EXPECT_FALSE(is_collection_manifest({{"components", json::array()}, {"models", json::array()}}));
    // A manifest needs a components list with at least one entry and a models key; the models list
    // itself may be empty.
    EXPECT_TRUE(is_collection_manifest({{"components", {"a"}}, {"models", json::array()}}));
    EXPECT_FALSE(is_collection_manifest({{"components", {"a"}}}));
}

TEST(RoutingFacts, ClassifierFlags) {
    const auto facts = [](ModelType type, std::vector<std::string> labels, const std::string& recipe) {
        const RoutingModelFacts f = make_routing_model_facts(type, labels, recipe);
        // Packs both flags into two characters, so "-Z" reads as zero-shot without systemone.
        return std::string(f.systemone ? "S" : "-") + (f.zero_shot ? "Z" : "-");
    };
    // The systemone label counts only with llamacpp, where it brings zero-shot along. With
    // whispercpp only an explicit zero-shot label counts, and a model that is not a classifier
    // gets neither flag.
    EXPECT_EQ(facts(ModelType::Classification, {"systemone"}, "llamacpp"), "SZ");
    EXPECT_EQ(facts(ModelType::Classification, {"systemone"}, "whispercpp"), "--");
    EXPECT_EQ(facts(ModelType::Classification, {"systemone", "zero-shot"}, "whispercpp"), "-Z");
    EXPECT_EQ(facts(ModelType::Embedding, {"zero-shot"}, "llamacpp"), "--");
}

// Answers nothing of its own; only the base class's search rule is asked of it.
class NamedRepository final : public FetchableRepository {
public:
    NamedRepository(std::string tag, ArtifactRef ref) : FetchableRepository(std::move(ref)), tag(std::move(tag)) {}
    ArtifactSourceKind kind() const override { return ArtifactSourceKind::Registry; }
    std::string location() const override { return {}; }
    Presence presence() const override { return {}; }
    AcquisitionPlan acquisition_plan() const override { return {}; }
    ArtifactOwnership ownership() const override { return {}; }
    // Dereferences an optional, so the ref must carry a host; the factory call below fills it with
    // the registry's name.
    std::string host() const override { return *ref.host; }
    RevisionRef default_revision() const override { return {}; }
    RepoListing list_files(const std::string&, const std::string&, const nimbo::utils::CancelToken&) const override {
        return {};
    }
    std::string download_url(const DownloadUrlRequest&) const override { return {}; }
    bool checks_updates() const override { return false; }
    RevisionRef local_revision(const std::string&) const override { return {}; }
    void record_revision(const std::string&, const std::string&) const override {}
    UpdateCheck check_update(const std::string&, const RepoListing&) const override { return {}; }
    void activate_revision(const std::string&, const std::string&) const override {}
    std::string cache_dir_name(const std::string&) const override { return {}; }
    std::string tag;
};

TEST(RepositoryFactories, FirstRegistrationWinsAndHostIsTheRegistry) {
    register_repository_factory("test-registry", [](ArtifactRef ref, SourcePlacement) {
        return std::make_unique<NamedRepository>("first", std::move(ref));
    });
    // The second registration for the same name is ignored without an error.
    register_repository_factory("test-registry", [](ArtifactRef ref, SourcePlacement) {
        return std::make_unique<NamedRepository>("second", std::move(ref));
    });
    // The host given here is deliberately wrong: the made repository must carry the registry's
    // name, while the repository field passes through unchanged.
    ArtifactRef ref{.host = "elsewhere", .role = "main", .repository = "org/name"};
    const auto repository = make_repository_for_registry({"test-registry"}, ref, {});
    const auto* named = dynamic_cast<const NamedRepository*>(repository.get());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->tag, "first");
    EXPECT_EQ(named->ref.host, "test-registry");
    EXPECT_EQ(named->ref.repository, "org/name");

    // A registry nobody registered a factory for gives a null pointer, so callers have to check
    // the result.
    EXPECT_EQ(make_repository_for_registry({"no-factory"}, ref, {}), nullptr);
    EXPECT_FALSE(repository->supports_search());
    try {
        // Calling search without asking supports_search first is a programming error, hence
        // logic_error.
        repository->search("q", 5, RegistrySearchFormat::Any);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "This artifact source does not search; ask supports_search() first");
    }
}

}  // namespace
