// Repository inspection against the loopback hub: the GGUF document with its
// variants and labels, an Omni collection (its manifest read under a 5 MiB
// cap whatever the listing claims), the refusals, and the llama.cpp
// architecture judgement.

#include "server/models/ingest/repository_inspection.h"

#include <gtest/gtest.h>

#include "server/models/artifacts/artifact_sources.h"
#include "tests/support/model_hub.h"

namespace nimbo::models {
namespace {

using nlohmann::json;
using testing::ModelHub;
using testing::tiny_gguf;

// One revision id serves all fixtures here, so files registered by separate calls sit under the
// same revision; the vis-GGUF facts also point the main ref at it.
const std::string kSha = "8888888888888888888888888888888888888888";

// An empty reason means the repository passes. The architecture has to match exactly, so neither a
// capital letter nor a trailing space is forgiven, while the repository task is matched whatever
// its case and echoed as it was spelled.
TEST(LlamacppSupport, ArchitecturesAndTasks) {
    // The token is the name of the source the facts came from. It matters to the verdict: the same
    // zonos4 facts are refused for huggingface and pass for modelscope.
    struct Case {
        json facts;
        std::string token;
        std::string reason;
    };
    // A blank or non-string architecture counts as undeclared and is refused, but facts with no
    // gguf entry pass, as does a JSON array in place of an object. In the text-to-speech row the
    // architecture is a supported one, so the task alone causes the refusal.
    const std::vector<Case> cases = {
        {{{"gguf", {{"architecture", "llama"}}}}, "huggingface", ""},
        {{{"gguf", {{"architecture", "afmoe"}}}}, "", ""},
        {{{"gguf", {{"architecture", "zonos3"}}}}, "hf", ""},
        {{{"gguf", {{"architecture", "zonos4"}}}},
         "huggingface",
         "GGUF architecture 'zonos4' is not supported by Nimbari's shipped llama.cpp backends"},
        {{{"gguf", {{"architecture", "Llama"}}}},
         "huggingface",
         "GGUF architecture 'Llama' is not supported by Nimbari's shipped llama.cpp backends"},
        {{{"gguf", {{"architecture", "llama "}}}},
         "huggingface",
         "GGUF architecture 'llama ' is not supported by Nimbari's shipped llama.cpp backends"},
        {{{"gguf", {{"architecture", "  "}}}}, "huggingface", "GGUF metadata does not declare a model architecture"},
        {{{"gguf", {{"architecture", 3}}}}, "huggingface", "GGUF metadata does not declare a model architecture"},
        {{{"pipeline_tag", "Text-To-Speech"}, {"gguf", {{"architecture", "llama"}}}},
         "huggingface",
         "repository task 'Text-To-Speech' requires a different backend"},
        {{{"pipeline_tag", "text-generation"}}, "huggingface", ""},
        {{{"gguf", {{"architecture", "zonos4"}}}}, "modelscope", ""},
        {json::array(), "huggingface", ""},
    };
    // Several rows expect the same reason, so the dumped facts are what identifies a failing row.
    for (const Case& c : cases)
        EXPECT_EQ(llamacpp_incompatibility_reason(c.facts, c.token), c.reason) << c.facts.dump();
}

// Members are built before the constructor body runs, so the hub exists by the time this process
// is pointed at it, and that happens before any test body makes a request.
class InspectionTest : public ::testing::Test {
protected:
    InspectionTest() { hub.use_in_this_process(); }

    // The flag starts as true so that the check below proves the call cleared it. When the
    // inspection throws, the check is skipped and the exception reaches the caller, which
    // refusal() relies on.
    json inspect(const std::string& checkpoint, const std::string& source = "huggingface") {
        json result;
        bool not_found = true;
        inspect_repository(result, binder, checkpoint, source, not_found);
        EXPECT_FALSE(not_found);
        return result;
    }

    // Turns a thrown refusal into its text. An inspection that does not throw yields "accepted",
    // so a missing refusal shows up as a plain string mismatch.
    std::string refusal(const std::string& checkpoint, const std::string& source = "huggingface") {
        try {
            inspect(checkpoint, source);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "accepted";
    }

    ModelHub hub;
    ArtifactSourceBinder binder;
};

TEST_F(InspectionTest, AGgufRepositoryListsItsVariantsAndLabels) {
    hub.fixtures()
        .file("org/vis-GGUF", kSha, "vis-Q4_0.gguf", tiny_gguf(1))
        .file("org/vis-GGUF", kSha, "vis-Q8_0.gguf", tiny_gguf(2))
        .file("org/vis-GGUF", kSha, "mmproj-F16.gguf", tiny_gguf(3))
        .facts("org/vis-GGUF", {{"refs", {{"main", kSha}}}});
    // Three files give two variants: the mmproj file is listed on its own and accounts for the
    // vision label. The suggested name is the part after the slash.
    const json document = inspect("org/vis-GGUF");
    EXPECT_EQ(document["recipe"], "llamacpp");
    EXPECT_EQ(document["repo_kind"], "gguf");
    EXPECT_EQ(document["source"], "huggingface");
    EXPECT_EQ(document["suggested_name"], "vis-GGUF");
    EXPECT_EQ(document["suggested_labels"], json::array({"vision", "chat"}));
    EXPECT_EQ(document["mmproj_files"], json::array({"mmproj-F16.gguf"}));
    // This has to be an ASSERT, because the document is const and indexing a const JSON array past
    // its end is undefined.
    ASSERT_EQ(document["variants"].size(), 2u);
    EXPECT_EQ(document["variants"][0]["name"], "Q8_0");  // by preference
    // Q8_0 was registered second but comes first, and its size has to be that of its own file.
    EXPECT_EQ(document["variants"][0]["size_bytes"], tiny_gguf(2).size());

    // The embeddings label stands alone here; chat is not added to it.
    hub.fixtures().file("org/nomic-embed-GGUF", kSha, "e-Q8_0.gguf", tiny_gguf(4));
    EXPECT_EQ(inspect("org/nomic-embed-GGUF")["suggested_labels"], json::array({"embeddings"}));
}

TEST_F(InspectionTest, AnOmniCollectionAndItsManifestCap) {
    const json manifest = {
        {"recipe", "collection.omni"}, {"components", {"a", "b"}}, {"models", json::array()}, {"size", 2.5}};
    // The manifest is named after the repository, Foo.json for org/Foo. Its empty models array is
    // accepted, and the two components become a count of 2.
    hub.fixtures().file("org/Foo", kSha, "Foo.json", manifest.dump());
    const json document = inspect("org/Foo");
    EXPECT_EQ(document["repo_kind"], "collection");
    EXPECT_EQ(document["recipe"], "collection.omni");
    EXPECT_EQ(document["component_count"], 2);
    EXPECT_EQ(document["size"], 2.5);

    // A listing that claims a small manifest does not let a large body through.
    hub.fixtures()
        .file("org/Big", kSha, "Big.json", manifest.dump() + std::string(5u << 20, ' '))
        .facts("org/Big", {{"listed_sizes", {{"Big.json", 100}}}});
    // The body is a valid manifest followed by 5,242,880 spaces, which JSON permits, so size is
    // the only ground for refusal. It exceeds the cap by just the length of the manifest.
    EXPECT_EQ(refusal("org/Big"),
              "Repository org/Big contains 'Big.json' but it is too large to be a Nimbari Omni collection manifest");
    // A body that does not parse gets the general description of a manifest, not a parser message.
    hub.fixtures().file("org/Bad", kSha, "Bad.json", "not json");
    EXPECT_EQ(refusal("org/Bad"),
              "Repository org/Bad contains 'Bad.json' but it is not a Nimbari Omni collection manifest (expected an "
              "exported collection JSON with recipe \"collection.omni\", a non-empty 'components' array, and a "
              "'models' array)");
}

TEST_F(InspectionTest, Refusals) {
    hub.fixtures().file("org/readme", kSha, "README.md", "hello");
    hub.fixtures()
        .file("org/tts-GGUF", kSha, "tts-Q4_0.gguf", tiny_gguf(5))
        .facts("org/tts-GGUF", {{"pipeline_tag", "text-to-speech"}});
    hub.fixtures().file("org/bundle", kSha, "model.json", "{}").file("org/bundle", kSha, "model.json.lock", "{}");
    EXPECT_EQ(refusal("Qwen3-8B-GGUF"), "checkpoint must be a repository id of the form 'owner/name'");
    // The manifest name in this message is built from the repository name, hence readme.json.
    EXPECT_EQ(refusal("org/readme"),
              "No supported model files found in repository org/readme. Supported repository types: GGUF models "
              "(*.gguf), ONNX TalvorAI models, and Nimbari Omni collections (a 'readme.json' manifest exported by "
              "'nimbari export')");
    EXPECT_EQ(refusal("org/tts-GGUF"),
              "Repository org/tts-GGUF is not compatible with llama.cpp: repository task 'text-to-speech' requires a "
              "different backend");
    EXPECT_EQ(refusal("org/bundle", "modelscope"), "Quillon bundles download from Hugging Face only");

    // This calls the function directly because inspect() expects the repository to exist. Both
    // outputs start with the opposite of the expected value, so the test proves that the flag is
    // set and the result is reset to null. A missing repository is reported this way and not by an
    // exception.
    json result = json::object();
    bool not_found = false;
    inspect_repository(result, binder, "org/missing", "huggingface", not_found);
    EXPECT_TRUE(not_found);
    EXPECT_TRUE(result.is_null());
}

}  // namespace
}  // namespace nimbo::models
