// Cache layouts, the local artifact sources with their presence, and the
// binder that turns checkpoint texts into sources.

#include "server/models/artifacts/artifact_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "server/models/artifacts/registry_repository.h"
#include "server/recipes/backend_ops.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::models {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::write_file;

// A commit-shaped name, used both as the snapshot directory and as the content expected in the
// main ref.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

TEST(CacheLayouts, HubAndSiblingPlacement) {
    // A placement is given as repository directory, commit and path of the main file. The hub
    // layout builds on the first two, the sibling layout on the third alone.
    const ArtifactLayout& hub = *hf_hub_layout();
    EXPECT_EQ(hub.snapshot_dir({"/c/models--o--r", kSha, ""}), "/c/models--o--r/snapshots/" + kSha);
    // The commit has to be a single plain path component. Texts such as "..", "a/b" or "a:b" give
    // an empty path, so a commit cannot lead out of the snapshots directory.
    for (const char* commit : {"..", "a/b", "a:b", ""}) {
        EXPECT_EQ(hub.snapshot_dir({"/c/r", commit, ""}), "") << commit;
        EXPECT_EQ(hub.file_path({"/c/r", commit, ""}, "x.gguf"), "") << commit;
    }
    EXPECT_EQ(hub.snapshot_dir({"", kSha, ""}), "");
    // Subdirectories inside the snapshot are kept, while a name that climbs with ".." is refused.
    EXPECT_EQ(hub.file_path({"/c/r", "abc", ""}, "Q4_0/sub/x.gguf"), "/c/r/snapshots/abc/Q4_0/sub/x.gguf");
    EXPECT_EQ(hub.file_path({"/c/r", "abc", ""}, "../x.gguf"), "");
    EXPECT_EQ(hub.file_path({"/c/r", "abc", ""}, ""), "");

    const ArtifactLayout& sibling = *sibling_layout();
    // Only the last component counts: "npu/cache.bin" lands directly beside main.gguf as
    // /m/dir/cache.bin.
    EXPECT_EQ(sibling.file_path({"/ignored", kSha, "/m/dir/main.gguf"}, "npu/cache.bin"), "/m/dir/cache.bin");
    EXPECT_EQ(sibling.file_path({"/ignored", kSha, ""}, "cache.bin"), "");
    // Refused although the last component alone would be harmless, so the check covers the whole
    // name before it is shortened.
    EXPECT_EQ(sibling.file_path({"", "", "/m/dir/main.gguf"}, "a/../cache.bin"), "");

    ScopedTempDir dir;
    // Preparing the hub layout records the commit as the main ref.
    hub.prepare({dir.str(), kSha, ""});
    EXPECT_EQ(backends::read_hf_ref_main(dir.path()), kSha);
    hub.prepare({"", "other", ""});  // no repository directory: nothing written
    // The sibling layout keeps no refs. Had it written one, the next line would read "other"
    // instead of the commit.
    sibling.prepare({dir.str(), "other", ""});
    EXPECT_EQ(backends::read_hf_ref_main(dir.path()), kSha);
}

TEST(ArtifactSourcesPresence, LocalSelfManagedAndEmptySources) {
    ScopedTempDir dir;
    const std::string file = (dir.path() / "m.gguf").string();
    write_file(file, "GGUF");
    // Builds a source for a single query, so each call looks at the disk anew and later calls
    // notice the .partial file.
    const auto local = [&](const std::string& path, PathProbe probe = {}) {
        return LocalPathArtifactSource({}, path, LocalPathOrigin::LocalPath, std::move(probe)).presence();
    };
    EXPECT_TRUE(local(file).present);
    // The text a probe returns becomes the reason for absence, even though the file exists.
    EXPECT_EQ(local(file, [](const std::string&) { return "not a model"; }).reason, "not a model");
    write_file(file + ".partial", "");
    // A .partial file beside the model outranks both the file and the probe. The path is still
    // filled in here, unlike for a missing file, where it stays empty.
    const Presence busy = local(file, [](const std::string&) { return "not a model"; });
    EXPECT_FALSE(busy.present);
    EXPECT_EQ(busy.path, file);
    EXPECT_EQ(busy.reason, "download in progress: " + file + ".partial");  // before the probe's refusal
    const Presence missing = local("/no/such.gguf");
    EXPECT_EQ(missing.path, "");
    EXPECT_EQ(missing.reason, "no file at /no/such.gguf");
    EXPECT_EQ(local("").reason, "no file at ");
    EXPECT_EQ(probe_path_presence("/no/such", {}, "").reason, "no bytes at /no/such");

    // Ownership follows the origin: an upload belongs to the store, a file from the extra models
    // directory to the user, and a self-managed model further down to its backend.
    EXPECT_EQ(LocalPathArtifactSource({}, file, LocalPathOrigin::LocalUpload, {}).ownership().owner,
              ArtifactOwnership::Store);
    EXPECT_EQ(LocalPathArtifactSource({}, file, LocalPathOrigin::ExtraModelsDir, {}).ownership().owner,
              ArtifactOwnership::User);
    // Without a probe a self-managed source cannot tell whether it is installed, so it reports
    // absence and names the backend.
    const SelfManagedArtifactSource unprobed({}, "quillon", {});
    EXPECT_EQ(unprobed.presence().reason, "no presence probe for quillon");
    EXPECT_EQ(unprobed.acquisition_plan().backend, "quillon");
    EXPECT_EQ(unprobed.ownership().owner, ArtifactOwnership::Backend);
    EXPECT_TRUE(NoArtifactsSource().presence().present);
    EXPECT_EQ(NoArtifactsSource().acquisition_plan().kind, AcquisitionPlan::NoFiles);
}

ModelInfo model_with(const std::string& checkpoint, const std::string& source = "",
                     const std::string& registry_source = "") {
    ModelInfo model;
    model.name = "m";
    model.recipe = "llamacpp";
    model.checkpoints["main"] = checkpoint;
    model.source = source;
    model.registry_source = registry_source;
    return model;
}

// "<kind> <host> <repository> <variant>", or "error: " and the message.
std::string bound(const ArtifactSourceBinder& binder, const ModelInfo& model) {
    try {
        const auto source = binder.bind(model, "main");
        // The kind is printed as its number, so reordering the enum changes the expected texts. In
        // the table 0 is a registry repository and 2 a local path, and "-" stands for a reference
        // without a host.
        std::string out = std::to_string(static_cast<int>(source->kind())) + " " + source->ref.host.value_or("-") +
                          " " + source->ref.repository + " " + source->ref.variant;
        return out;
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(ArtifactSourceBinding, EachCheckpointFormFindsItsSource) {
    ScopedTempDir dir;
    write_file(dir.path() / "abs.gguf", "x");
    const std::string abs = (dir.path() / "abs.gguf").string();
    const ArtifactSourceBinder none;
    ArtifactSourceBinder defaulted;
    // The short form "ms" is resolved like a full name: the row that uses this binder expects
    // modelscope.
    defaulted.default_registry = [] { return "ms"; };
    const struct {
        // Held by reference, so both binders must outlive the table.
        const ArtifactSourceBinder& binder;
        ModelInfo model;
        std::string expected;
    } cases[] = {
        {none, model_with("hf://org/r:Q4:x", "", "modelscope"), "0 huggingface org/r Q4:x"},
        {none, model_with("ms://org/r"), "0 modelscope org/r "},
        {none, model_with("file:///no/such.gguf"), "2 - /no/such.gguf "},
        {none, model_with("org/r:Q4_0", "local_path"), "2 - org/r:Q4_0 "},
        {none, model_with("org/r:Q4_0", "", "modelscope"), "0 modelscope org/r Q4_0"},
        {none, model_with("org/r:Q4_0", "huggingface"), "0 huggingface org/r Q4_0"},
        {defaulted, model_with("org/r:Q4_0"), "0 modelscope org/r Q4_0"},
        {none, model_with("org/r:Q4_0"),
         "error: Model 'm' checkpoint 'main' names no host and no default registry is configured"},
        {none, model_with(abs), "2 - " + abs + " "},
        {none, model_with("nothing-here.gguf"),
         "error: Model 'm' checkpoint 'main' binds to no artifact source: 'nothing-here.gguf' is neither a "
         "repository, a host scheme nor a file on disk"},
    };
    for (const auto& c : cases) EXPECT_EQ(bound(c.binder, c.model), c.expected) << c.model.checkpoint("main");

    // For an upload the resolved path is used, and the checkpoint text that looks like a
    // repository is ignored.
    ModelInfo upload = model_with("org/r:Q4_0", "local_upload");
    upload.resolved_paths["main"] = abs;
    EXPECT_EQ(bound(none, upload), "2 - " + abs + " ");
}

TEST(ArtifactSourceBinding, ARelativeTextIsNeverLookedUpInTheWorkingDirectory) {
    ScopedTempDir dir;
    // Both names really exist in the directory the test switches to, so a lookup relative to it
    // would succeed and change the results.
    fs::create_directories(dir.path() / "org" / "r");
    write_file(dir.path() / "local.gguf", "x");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const ArtifactSourceBinder none;
    const std::string repo = bound(none, model_with("org/r", "", "huggingface"));
    const std::string file = bound(none, model_with("local.gguf"));
    // Restored before the checks and before the temporary directory goes away. bound() turns
    // standard exceptions into text, so a refusal does not skip this line.
    fs::current_path(previous);
    EXPECT_EQ(repo, "0 huggingface org/r ");  // the directory org/r beside us is not the checkpoint
    // Comparing from position 0 tests for a prefix; the rest of the message depends on the file
    // name.
    EXPECT_EQ(file.rfind("error: Model 'm' checkpoint 'main' binds to no artifact source", 0), 0u) << file;
}

TEST(ArtifactSourceBinding, PoliciesAndRegistryArtifacts) {
    ArtifactSourceBinder binder;
    DownloadPolicy policy = DownloadPolicy::None;
    // The lambda reads the local variable by reference, so assigning policy later changes the
    // binder's answer.
    binder.download_policy = [&](const ModelInfo&) { return policy; };
    ModelInfo model = model_with("org/r:Q4_0", "", "huggingface");
    // When nothing is to be downloaded the role is not looked up, so even one the model does not
    // have binds.
    EXPECT_EQ(binder.bind(model, "anything")->kind(), ArtifactSourceKind::NoArtifacts);
    policy = DownloadPolicy::Backend;
    model.recipe = "quillon";
    const auto self = binder.bind(model, "main");
    EXPECT_EQ(self->kind(), ArtifactSourceKind::SelfManaged);
    EXPECT_EQ(self->presence().reason, "quillon reports the model as not installed");

    model.checkpoints["mmproj"] = "org/r:mmproj.gguf";
    // The policy is still Backend here, yet the references are collected from the checkpoint
    // texts, and both take the model's registry as their host.
    const std::vector<ArtifactRef> refs = binder.collect_checkpoint_artifacts(model);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].role, "main");
    EXPECT_EQ(refs[1].variant, "mmproj.gguf");
    EXPECT_EQ(*refs[1].host, "huggingface");
    const auto refusal = [&](const std::string& role, const std::string& checkpoint) {
        // Works on a copy, so one broken checkpoint does not carry over into the next call.
        ModelInfo changed = model;
        changed.checkpoints[role] = checkpoint;
        try {
            binder.collect_checkpoint_artifacts(changed);
        } catch (const RegistrationError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(refusal("mmproj", "org/r"), "Additional checkpoints must contain an exact repository variant");
    EXPECT_EQ(refusal("main", ":Q4_0"), "model checkpoint does not contain a repository id");
    EXPECT_EQ(refusal("draft", "hf://org/d:x.gguf"),
              "the 'draft' checkpoint 'hf://org/d:x.gguf' keeps its registry scheme; register it as "
              "'org/repo:file' with that registry as its source");

    // An unknown default registry is an error even though this reference names its own host.
    binder.default_registry = [] { return "nowhere"; };
    EXPECT_THROW(binder.repository_for({.host = "huggingface", .repository = "org/r"}, {}), std::invalid_argument);
    binder.default_registry = {};
    // A factory that yields nothing must end in a refusal, not in a null repository handed to the
    // caller.
    binder.repository_factory = [](const RegistryId&, ArtifactRef, SourcePlacement) { return nullptr; };
    try {
        // With neither a host nor a default, repository_for falls back to huggingface, as the
        // message shows, whereas bind() refuses such a checkpoint.
        binder.repository_for({.repository = "org/r"}, {});
        FAIL() << "no refusal";
    } catch (const RegistrationError& e) {
        EXPECT_STREQ(e.what(), "no repository for host 'huggingface' repository 'org/r'");
    }
}

}  // namespace
}  // namespace nimbo::models
