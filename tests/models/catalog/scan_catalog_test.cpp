/*
 * Builds small directory trees in temporary folders, scans them with ScanCatalog and checks the
 * names, sizes and labels of the models found. Files are mostly filler, because the rules under
 * test work on names, folders and byte counts. The trees cover loose files, shard sets, category
 * folders, quantisation variants and hub cache layouts. Two tests look at how names are kept
 * unique, by direct calls and by the time spent on many clashes, and the last one calls the shard
 * helpers directly.
 */
#include "server/models/catalog/scan_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/thread_cpu_time.h"

using nimbo::ModelInfo;
using nimbo::testing::LogCapture;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using namespace nimbo::models;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path, size_t bytes = 0) { write_file(path, std::string(bytes, 'x')); }

// The map iterates in key order, so expected lists are sorted by byte value: "extra.MODEL" comes
// before "extra.a".
std::vector<std::string> names_of(const std::map<std::string, ModelInfo>& models) {
    std::vector<std::string> names;
    for (const auto& [name, model] : models) names.push_back(name);
    return names;
}

std::map<std::string, ModelInfo> scan(const ScopedTempDir& dir, const std::set<fs::path>& exclusions = {}) {
    return ScanCatalog(dir.str()).enumerate(exclusions);
}

bool has_label(const ModelInfo& m, const std::string& label) {
    return std::find(m.labels.begin(), m.labels.end(), label) != m.labels.end();
}

TEST(ScanCatalog, LooseFilesAndShardSets) {
    ScopedTempDir dir;
    touch(dir / "a-00001-of-00002.gguf", 10);
    touch(dir / "a-00002-of-00002.gguf", 20);
    touch(dir / "b.gguf");
    // The extension is matched in either case and removed, while the name keeps its own case.
    touch(dir / "MODEL.GGUF");
    // None of these may be listed: the mtp and dflash name patterns are skipped, the former in
    // upper case too, and so is whatever does not end in .gguf.
    for (const char* ignored :
         {"MTP-head.gguf", "x-mtp-ud-y.gguf", "dflash.gguf", "dflash-small.gguf", "README.md", "model.bin"})
        touch(dir / ignored);
    const auto models = scan(dir);
    EXPECT_EQ(names_of(models), (std::vector<std::string>{"extra.MODEL", "extra.a", "extra.b"}));
    const ModelInfo& a = models.at("extra.a");
    // The size is the sum of both shards, 10 + 20 bytes, expressed in units of 2^30 bytes.
    EXPECT_DOUBLE_EQ(a.size, 30.0 / 1073741824.0);
    EXPECT_EQ(a.checkpoint("main"), (dir / "a-00001-of-00002.gguf").string());
    EXPECT_EQ(a.recipe, "llamacpp");
    EXPECT_EQ(a.source, "extra_models_dir");
    EXPECT_TRUE(a.downloaded);
    EXPECT_TRUE(a.suggested);
    EXPECT_EQ(a.labels.front(), "custom");
    EXPECT_TRUE(has_label(a, "chat"));

    ScopedTempDir lone;
    // A single shard forms no set, so the file is listed under its full name instead of as
    // "extra.a".
    touch(lone / "a-00001-of-00002.gguf");
    EXPECT_EQ(names_of(scan(lone)), std::vector<std::string>{"extra.a-00001-of-00002"});
}

TEST(ScanCatalog, CategoryFoldersPairAProjectorAndAnswerToTheirName) {
    ScopedTempDir dir;
    touch(dir / "embeddings" / "embed.gguf");
    touch(dir / "embeddings" / "mmproj-embed.gguf");
    touch(dir / "chat" / "chat.gguf");
    touch(dir / "chat.gguf");
    touch(dir / "reranking" / "r1.gguf");
    touch(dir / "reranking" / "r2.gguf");
    touch(dir / "reranking" / "mmproj.gguf");
    const auto models = scan(dir);
    const ModelInfo& embed = models.at("extra.embed");
    // The checkpoint entry holds the bare file name; the full path is kept in resolved_paths. The
    // projector also adds the vision label.
    EXPECT_EQ(embed.checkpoint("mmproj"), "mmproj-embed.gguf");
    EXPECT_EQ(embed.resolved_paths.at("mmproj"), (dir / "embeddings" / "mmproj-embed.gguf").string());
    EXPECT_EQ(embed.labels, (std::vector<std::string>{"custom", "embeddings", "vision"}));
    // As the folder's only model it can also be reached by the folder's name, with and without the
    // prefix.
    EXPECT_EQ(embed.additional_names, (std::vector<std::string>{"embeddings", "extra.embeddings"}));
    EXPECT_TRUE(models.count("extra.chat"));  // the loose root file
    // The root file already took "extra.chat", so the one in the folder gets the folder name in
    // front.
    EXPECT_TRUE(models.count("extra.chat-chat"));
    // With two models in a folder it is unclear whose projector this is, so it is given to
    // neither. The folder name goes to the first model by name alone.
    EXPECT_FALSE(models.at("extra.r1").checkpoints.count("mmproj"));
    EXPECT_EQ(models.at("extra.r1").additional_names, (std::vector<std::string>{"reranking", "extra.reranking"}));
    EXPECT_TRUE(models.at("extra.r2").additional_names.empty());
}

TEST(ScanCatalog, NamesAreMadeUniqueWithTheFolderName) {
    TakenNames taken;
    const std::set<std::string> none;
    // The plain name is tried first, then folder-name, then folder-name with a number from 2
    // upwards.
    EXPECT_EQ(unique_model_name(taken, none, "m", "f"), "m");
    EXPECT_EQ(unique_model_name(taken, none, "m", "f"), "f-m");
    EXPECT_EQ(unique_model_name(taken, none, "m", "f"), "f-m-2");
    // This model brings the name "f-m-3" itself, so the next clash on "m" has to skip 3 and
    // becomes "f-m-4".
    EXPECT_EQ(unique_model_name(taken, none, "f-m-3", "g"), "f-m-3");
    EXPECT_EQ(unique_model_name(taken, none, "m", "f"), "f-m-4");
    EXPECT_EQ(unique_model_name(taken, none, "m-2", "f"), "m-2");
    // "m-2" and "f-m-2" are both gone by now, so a number is added to the latter.
    EXPECT_EQ(unique_model_name(taken, none, "m-2", "f"), "f-m-2-2");
    // The second argument holds names taken elsewhere, in their prefixed form, and blocks "chat"
    // although nothing in this round used it.
    EXPECT_EQ(unique_model_name(taken, {"extra.chat"}, "chat", "chat"), "chat-chat");
}

// Shard sets of one prefix with different counts all ask for one name: five times the sets within ten times
// the CPU, the least of a few runs each, where trying every number from 2 for each new set took twenty-five.
TEST(ScanCatalog, ManyModelsAskingForOneNameCostInProportionToTheirCount) {
    const auto cost = [](int sets) {
        ScopedTempDir dir;
        for (int count = 2; count < sets + 2; ++count) {
            // Two shards per set are enough to be listed as one model, even where the name
            // promises more.
            for (int index : {1, 2}) {
                char name[64];
                std::snprintf(name, sizeof name, "a-%05d-of-%05d.gguf", index, count);
                touch(dir / name);
            }
        }
        auto least = std::chrono::nanoseconds::max();
        for (int run = 0; run < 3; ++run) {
            // CPU time of this thread, so waiting for the disk and the load of other processes do
            // not count.
            const auto start = nimbo::testing::thread_cpu_time();
            const auto models = scan(dir);
            least = std::min(least, nimbo::testing::thread_cpu_time() - start);
            EXPECT_EQ(models.size(), static_cast<size_t>(sets));
            EXPECT_TRUE(models.count("extra.a"));
            // The first set gets "a", the second the folder name in front and the third the number
            // 2, so the last of 1000 sets carries 999.
            EXPECT_TRUE(models.count("extra." + dir.path().filename().string() + "-a-" + std::to_string(sets - 1)));
        }
        return least;
    };
    const auto small = cost(1000), large = cost(5000);
    EXPECT_LT(large, 10 * small) << small.count() << " ns, then " << large.count() << " ns";
}

TEST(ScanCatalog, QuantisationVariantsOfOneFolder) {
    ScopedTempDir dir;
    touch(dir / "Qwen" / "Qwen-Q8_0.gguf", 8);
    touch(dir / "Qwen" / "Qwen-Q4_K_M.gguf", 4);
    touch(dir / "Qwen" / "mmproj-Qwen-F16.gguf", 2);
    const auto models = scan(dir);
    // Files that differ only in quantisation are separate models, each with its own size. The
    // folder name goes to the first one in order, Q4_K_M.
    EXPECT_EQ(names_of(models), (std::vector<std::string>{"extra.Qwen-Q4_K_M", "extra.Qwen-Q8_0"}));
    const ModelInfo& q4 = models.at("extra.Qwen-Q4_K_M");
    EXPECT_EQ(q4.additional_names, (std::vector<std::string>{"Qwen", "extra.Qwen"}));
    EXPECT_TRUE(models.at("extra.Qwen-Q8_0").additional_names.empty());
    EXPECT_EQ(q4.checkpoint("mmproj"), "mmproj-Qwen-F16.gguf");
    EXPECT_DOUBLE_EQ(q4.size, 4.0 / 1073741824.0);

    // One file that is no variant turns the whole folder into a single model: its main checkpoint
    // is the folder, and the size is 8 + 4 + 2 + 0 = 14 bytes with the projector included.
    touch(dir / "Qwen" / "notes-extra.gguf");
    const auto single = scan(dir);
    EXPECT_EQ(names_of(single), std::vector<std::string>{"extra.Qwen"});
    EXPECT_EQ(single.at("extra.Qwen").checkpoint("main"), (dir / "Qwen").string());
    EXPECT_DOUBLE_EQ(single.at("extra.Qwen").size, 14.0 / 1073741824.0);
}

TEST(ScanCatalog, HubCacheTreesAreNamedAfterTheirRepository) {
    ScopedTempDir dir;
    const fs::path repo = dir / "models--org--repo";
    // The line ending must be trimmed from the ref, or it would not match the snapshot folder
    // "c1".
    write_file(repo / "refs" / "main", "c1\r\n");
    touch(repo / "snapshots" / "c1" / "model.gguf");
    touch(repo / "snapshots" / "c0" / "model.gguf");
    const auto models = scan(dir);
    // The snapshot that refs/main points to takes the repository's name; the other is called after
    // its own folder with the repository name behind it.
    EXPECT_EQ(names_of(models), (std::vector<std::string>{"extra.c0-repo", "extra.repo"}));

    // Without the ref no snapshot is the main one, so both fall back to their folder names.
    fs::remove(repo / "refs" / "main");
    EXPECT_EQ(names_of(scan(dir)), (std::vector<std::string>{"extra.c0", "extra.c1"}));
}

TEST(ScanCatalog, ExclusionsMissingDirectoriesAndFiles) {
    ScopedTempDir dir;
    touch(dir / "keep.gguf");
    touch(dir / "skip.gguf");
    touch(dir / "claimed" / "x.gguf");
    // An exclusion can be a file or a folder, and a folder covers what lies in it.
    EXPECT_EQ(names_of(scan(dir, {dir / "skip.gguf", dir / "claimed"})), std::vector<std::string>{"extra.keep"});

    LogCapture log;
    EXPECT_TRUE(ScanCatalog((dir / "missing").string()).enumerate({}).empty());
    EXPECT_TRUE(ScanCatalog((dir / "keep.gguf").string()).enumerate({}).empty());
    EXPECT_TRUE(ScanCatalog("").enumerate({}).empty());
    // A missing directory, or a file in its place, gives an empty result without a log line.
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(names_of(ScanCatalog(dir.str() + "/").enumerate({})).size(), 3u);
}

TEST(GgufShards, SetsPathsAndSizes) {
    ScopedTempDir dir;
    touch(dir / "m-00001-of-00002.gguf", 3);
    touch(dir / "m-00002-of-00002.gguf", 4);
    touch(dir / "m-00001-of-00003.gguf", 5);
    touch(dir / "single.gguf", 6);
    const std::string first = (dir / "m-00002-of-00002.gguf").string();
    const auto paths = gguf_shard_paths(first);
    ASSERT_EQ(paths.size(), 2u);
    // The file asked for comes first, even when it is not shard 1; the shard of the three-part set
    // is left out.
    EXPECT_EQ(paths[0], first);
    EXPECT_EQ(paths[1], (dir / "m-00001-of-00002.gguf").string());
    EXPECT_EQ(gguf_total_size(dir / "m-00001-of-00002.gguf"), 7u);
    // A file without a shard suffix answers 0 and not its 6 bytes, so callers have to size such
    // files themselves.
    EXPECT_EQ(gguf_total_size(dir / "single.gguf"), 0u);
    EXPECT_EQ(gguf_shard_paths((dir / "single.gguf").string()).size(), 1u);
    EXPECT_EQ(variant_model_name("Big-Q4_K_M-00001-of-00003.gguf", true), "Big-Q4_K_M");
    EXPECT_EQ(variant_model_name("Big-Q4_K_M.gguf", false), "Big-Q4_K_M");
}

}  // namespace
