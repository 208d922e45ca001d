// The GGUF header reader against the vocabulary-only files that llama.cpp
// ships and against hand-built headers, broken ones included.

#include "server/gguf/gguf_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "server/gguf/gguf_facts.h"
#include "server/gguf/gguf_model_card.h"
#include "server/utils/lifetime/unique_fd.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/llama_tools.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nimbo::GgufMetadata;
using nimbo::testing::gguf_le;
using nimbo::testing::gguf_str;
using nimbo::testing::GgufWriter;

class GgufReaderTest : public ::testing::Test {
protected:
    // Reads the bytes as a file into a fresh record; the result of the read.
    bool read(const std::string& bytes, GgufMetadata& meta) {
        const std::string path = (dir_ / ("f" + std::to_string(files_++) + ".gguf")).string();
        nimbo::testing::write_file(path, bytes);
        meta = GgufMetadata{};
        return read_gguf_metadata(meta, path);
    }
    bool read(const GgufWriter& w, GgufMetadata& meta) { return read(w.bytes(), meta); }
    bool reads(const GgufWriter& w) {
        GgufMetadata meta;
        return read(w, meta);
    }

    nimbo::testing::ScopedTempDir dir_;
    int files_ = 0;
};

GgufWriter llama_with(uint32_t blocks) {
    GgufWriter w;
    w.add_string("general.architecture", "llama").add_u32("llama.block_count", blocks);
    return w;
}

TEST_F(GgufReaderTest, ReadsTheVocabularyFilesThatLlamaCppShips) {
    if (const std::string why = nimbo::testing::llama_source_missing(); !why.empty()) GTEST_SKIP() << why;
    const auto models = std::filesystem::path(nimbo::testing::llama_vocab_path(""));
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(models)) {
        if (entry.path().extension() != ".gguf") continue;
        GgufMetadata meta;
        EXPECT_TRUE(read_gguf_metadata(meta, entry.path().string())) << entry.path();
        EXPECT_FALSE(meta.architecture.empty()) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 10);

    GgufMetadata llama;
    ASSERT_TRUE(read_gguf_metadata(llama, (models / "ggml-vocab-llama-spm.gguf").string()));
    EXPECT_EQ(llama.architecture, "llama");
    EXPECT_EQ(llama.context_length, 4096);
    EXPECT_EQ(llama.block_count, 32);
    EXPECT_EQ(llama.embedding_length, 4096);
    EXPECT_EQ(llama.head_count, 32);
    EXPECT_EQ(llama.head_count_kv, 32);
    EXPECT_EQ(llama.total_kv_heads, 32 * 32);
    EXPECT_EQ(llama.kv_heads_per_layer.size(), 32u);
    EXPECT_TRUE(llama.causal);

    GgufMetadata bert;
    ASSERT_TRUE(read_gguf_metadata(bert, (models / "ggml-vocab-bert-bge.gguf").string()));
    EXPECT_EQ(bert.architecture, "bert");
    EXPECT_EQ(bert.context_length, 512);
    EXPECT_FALSE(bert.causal);

    // Per-layer KV heads, a sliding-window pattern array and a tool-calling chat template.
    GgufMetadata gemma;
    ASSERT_TRUE(read_gguf_metadata(gemma, (models / "ggml-vocab-gemma-4.gguf").string()));
    EXPECT_EQ(gemma.architecture, "gemma4");
    EXPECT_EQ(gemma.context_length, 262144);
    EXPECT_EQ(gemma.kv_heads_per_layer.size(), 30u);
    EXPECT_EQ(gemma.total_kv_heads, 210);
    EXPECT_EQ(gemma.swa_layer_pattern.size(), 30u);
    EXPECT_EQ(gemma.swa_layers, 25u);
    EXPECT_EQ(gemma.sliding_window, 1024);
    EXPECT_EQ(gemma.key_length, 512);
    EXPECT_EQ(gemma.key_length_swa, 256);
    EXPECT_TRUE(gemma.geometry_valid);
    EXPECT_TRUE(gemma.swa_pattern_valid);
    EXPECT_TRUE(gemma.has_tool_calling);
    EXPECT_FALSE(gemma.has_vision);
}

TEST_F(GgufReaderTest, BrokenOrHostileHeadersAreRefused) {
    const std::string valid = llama_with(2).add_string("general.name", "x").bytes();
    GgufMetadata meta;
    EXPECT_TRUE(read(valid, meta));
    // Every cut inside the header and the pairs, the last value's bytes included.
    for (size_t cut = 0; cut < valid.size(); ++cut) EXPECT_FALSE(read(valid.substr(0, cut), meta)) << cut;

    std::string wrong_magic = valid;
    wrong_magic[0] = 'X';
    EXPECT_FALSE(read(wrong_magic, meta));

    const std::string mib(nimbo::backends::llamacpp::kGgufMaxString, 'a');
    EXPECT_TRUE(reads(GgufWriter().add_string("general.name", mib)));
    EXPECT_FALSE(reads(GgufWriter().add_string("general.name", mib + "a")));
    EXPECT_FALSE(reads(GgufWriter().add_string("general.description", mib + "a")));  // skipped, still bounded
    EXPECT_FALSE(reads(GgufWriter().add_u32(mib + "a", 1)));
    // A length that claims far more than the file holds.
    EXPECT_FALSE(reads(GgufWriter().add_raw("general.name", GgufString, gguf_le(1ULL << 62, 8) + "abc")));

    // Arrays: of arrays, of an unknown type, longer than the file, with a byte count past int64.
    const std::string inner = gguf_le(GgufUint8, 4) + gguf_le(1, 8) + "x";
    EXPECT_FALSE(reads(GgufWriter().add_raw("x.list", GgufArray, gguf_le(GgufArray, 4) + gguf_le(1, 8) + inner)));
    EXPECT_FALSE(reads(GgufWriter().add_raw("x.list", GgufArray, gguf_le(42, 4) + gguf_le(1, 8) + "x")));
    EXPECT_FALSE(reads(GgufWriter().add_raw("x.list", GgufArray, gguf_le(GgufUint32, 4) + gguf_le(1000, 8) + "x")));
    EXPECT_FALSE(reads(GgufWriter().add_raw("x.list", GgufArray, gguf_le(GgufUint64, 4) + gguf_le(1ULL << 61, 8))));
    EXPECT_FALSE(reads(GgufWriter().add_raw("x.value", 13, "")));
    // A header that claims more pairs than it holds.
    EXPECT_FALSE(reads(GgufWriter().add_u32("x.a", 1).claim_pairs(1ULL << 40)));

    // Per-layer arrays beyond 8192 entries, and a derived per-layer list beyond 8192 layers.
    EXPECT_FALSE(
        reads(llama_with(2).add_int_array("llama.attention.head_count_kv", GgufUint32, std::vector<int64_t>(8193, 1))));
    EXPECT_FALSE(reads(
        GgufWriter().add_int_array("llama.attention.sliding_window_pattern", GgufBool, std::vector<int64_t>(8193, 1))));
    EXPECT_FALSE(reads(llama_with(9000).add_u32("llama.attention.head_count_kv", 8)));
    EXPECT_FALSE(reads(llama_with(2).add_raw("llama.attention.head_count_kv", GgufArray,
                                             gguf_le(GgufArray, 4) + gguf_le(1, 8) + inner)));
}

TEST_F(GgufReaderTest, EmptyHeaderGivesDefaultsAndAnyVersionIsAccepted) {
    for (const uint32_t version : {1u, 2u, 3u, 77u}) {
        GgufMetadata meta;
        ASSERT_TRUE(read(GgufWriter().version(version), meta)) << version;
        EXPECT_TRUE(meta.architecture.empty());
        EXPECT_TRUE(meta.causal);
        EXPECT_TRUE(meta.geometry_valid);
        EXPECT_TRUE(meta.swa_pattern_valid);
        EXPECT_EQ(meta.context_length, 0);
    }
}

TEST_F(GgufReaderTest, ContextLengthBeforeOrWithoutTheArchitecture) {
    GgufMetadata meta;
    ASSERT_TRUE(
        read(GgufWriter().add_u32("llama.context_length", 2048).add_string("general.architecture", "llama"), meta));
    EXPECT_EQ(meta.context_length, 2048);

    ASSERT_TRUE(read(GgufWriter().add_u32("a.context_length", 100).add_u32("SOMETHING.CONTEXT_LENGTH", 300), meta));
    EXPECT_EQ(meta.context_length, 300);

    // Once the architecture is known only its own key counts.
    ASSERT_TRUE(read(llama_with(2).add_u32("clip.context_length", 77).add_u32("llama.context_length", 512), meta));
    EXPECT_EQ(meta.context_length, 512);

    // A uint64 of 2^63 is not a length; the read goes on.
    ASSERT_TRUE(
        read(llama_with(2).add_u64("llama.context_length", 1ULL << 63).add_u32("llama.embedding_length", 64), meta));
    EXPECT_EQ(meta.context_length, 0);
    EXPECT_EQ(meta.embedding_length, 64);
}

TEST_F(GgufReaderTest, KvHeadsScalarOrPerLayer) {
    GgufMetadata meta;
    ASSERT_TRUE(read(llama_with(32).add_u32("llama.attention.head_count_kv", 8), meta));
    EXPECT_EQ(meta.total_kv_heads, 256);
    EXPECT_EQ(meta.kv_heads_per_layer, std::vector<int64_t>(32, 8));

    ASSERT_TRUE(read(llama_with(3).add_int_array("llama.attention.head_count_kv", GgufInt32, {4, 2, 4}), meta));
    EXPECT_EQ(meta.total_kv_heads, 10);
    EXPECT_TRUE(meta.geometry_valid);

    // A float entry stays 0 and marks the geometry unusable; the read goes on.
    const std::string floats = gguf_le(GgufFloat32, 4) + gguf_le(2, 8) + gguf_le(0x40800000, 4) + gguf_le(0, 4);
    ASSERT_TRUE(read(
        llama_with(2).add_raw("llama.attention.head_count_kv", GgufArray, floats).add_u32("llama.embedding_length", 64),
        meta));
    EXPECT_EQ(meta.kv_heads_per_layer, (std::vector<int64_t>{0, 0}));
    EXPECT_FALSE(meta.geometry_valid);
    EXPECT_EQ(meta.embedding_length, 64);

    // Geometry keys below 1 clear geometry_valid; a shared-layer count of 0 does not.
    ASSERT_TRUE(read(llama_with(2).add_i32("llama.attention.shared_kv_layers", 0), meta));
    EXPECT_TRUE(meta.geometry_valid);
    ASSERT_TRUE(read(llama_with(2).add_i32("llama.attention.key_length", 0), meta));
    EXPECT_FALSE(meta.geometry_valid);
    ASSERT_TRUE(read(llama_with(2).add_string("llama.attention.head_count", "eight"), meta));
    EXPECT_FALSE(meta.geometry_valid);
}

TEST_F(GgufReaderTest, SlidingWindowPattern) {
    GgufMetadata meta;
    ASSERT_TRUE(
        read(llama_with(4).add_int_array("llama.attention.sliding_window_pattern", GgufUint8, {1, 2, 0, 1}), meta));
    EXPECT_FALSE(meta.swa_pattern_valid);
    EXPECT_EQ(meta.swa_layer_pattern, (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(meta.swa_layers, 2u);

    ASSERT_TRUE(read(llama_with(4)
                         .add_int_array("llama.attention.sliding_window_pattern", GgufBool, {1, 0})
                         .add_u32("other.Sliding_Window_Pattern", 6),
                     meta));
    EXPECT_FALSE(meta.swa_pattern_valid);  // a second pattern key

    ASSERT_TRUE(read(llama_with(4).add_u32("llama.attention.sliding_window_pattern", 6), meta));
    EXPECT_TRUE(meta.swa_pattern_seen);
    EXPECT_TRUE(meta.swa_pattern_period_set);
    EXPECT_EQ(meta.swa_pattern_period, 6u);
    EXPECT_TRUE(meta.swa_pattern_valid);

    ASSERT_TRUE(read(llama_with(4).add_i32("llama.attention.sliding_window_pattern", -1), meta));
    EXPECT_FALSE(meta.swa_pattern_period_set);
    EXPECT_FALSE(meta.swa_pattern_valid);

    // Strings as elements: unusable, skipped.
    ASSERT_TRUE(read(llama_with(4)
                         .add_string_array("llama.attention.sliding_window_pattern", {"a", "b"})
                         .add_u32("llama.embedding_length", 64),
                     meta));
    EXPECT_FALSE(meta.swa_pattern_valid);
    EXPECT_EQ(meta.embedding_length, 64);
}

TEST_F(GgufReaderTest, FlagsResolvedForTheArchitectureAtTheEnd) {
    GgufMetadata meta;
    ASSERT_TRUE(read(GgufWriter()
                         .add_bool("enc.attention.causal", false)
                         .add_string("enc.decision.type", "yes_no")
                         .add_i32("enc.decision.max_head_tokens", 16)
                         .add_bool("other.attention.causal", true)
                         .add_string("general.architecture", "enc")
                         .add_u32("enc.nextn_predict_layers", 1),
                     meta));
    EXPECT_FALSE(meta.causal);
    EXPECT_EQ(meta.decision_type, "yes_no");
    EXPECT_EQ(meta.max_head_tokens, 16);
    EXPECT_TRUE(meta.has_mtp);

    // A causal flag written as uint8 is not a bool: skipped, causal stays true.
    ASSERT_TRUE(read(GgufWriter()
                         .add_string("general.architecture", "enc")
                         .add_raw("enc.attention.causal", GgufUint8, gguf_le(0, 1)),
                     meta));
    EXPECT_TRUE(meta.causal);

    // A head limit that is not above 0 is not taken; a zero MTP layer count sets nothing.
    ASSERT_TRUE(read(GgufWriter()
                         .add_string("general.architecture", "enc")
                         .add_i32("enc.decision.max_head_tokens", -3)
                         .add_u32("enc.nextn_predict_layers", 0),
                     meta));
    EXPECT_EQ(meta.max_head_tokens, 0);
    EXPECT_FALSE(meta.has_mtp);
}

TEST_F(GgufReaderTest, CapabilityHintsFromNamesAndTemplates) {
    GgufMetadata meta;
    ASSERT_TRUE(read(GgufWriter()
                         .add_string("general.architecture", "llama")
                         .add_string("general.name", "Tiny VISION model")
                         .add_string("tokenizer.chat_template", "{% if tools %}<tool_call>{% endif %}"),
                     meta));
    EXPECT_TRUE(meta.has_vision);
    EXPECT_TRUE(meta.has_tool_calling);

    ASSERT_TRUE(read(GgufWriter()
                         .add_string("general.description", "a vision model")
                         .add_string_array("clip.vision.names", {"x", "Pixtral", "plain"})
                         .add_string("tokenizer.chat_template", "{{ messages }}"),
                     meta));
    EXPECT_TRUE(meta.has_vision);  // from the clip.vision array, not the description; a later value keeps it
    EXPECT_FALSE(meta.has_tool_calling);
}

TEST_F(GgufReaderTest, LoadLeavesTheRecordAloneOnFailure) {
    GgufMetadata meta;
    meta.architecture = "kept";
    const std::string path = (dir_ / "bad.gguf").string();
    nimbo::testing::write_file(path, "GGUF");
    EXPECT_FALSE(load_gguf_metadata(meta, path));
    EXPECT_FALSE(load_gguf_metadata(meta, (dir_ / "missing.gguf").string()));
    EXPECT_EQ(meta.architecture, "kept");

    nimbo::testing::write_file(path, llama_with(2).bytes());
    EXPECT_TRUE(load_gguf_metadata(meta, path));
    EXPECT_EQ(meta.architecture, "llama");
    EXPECT_EQ(meta.block_count, 2);
}

// A vocabulary far larger than one read block, with a string longer than a
// block, before the pairs that still have to be read.
GgufWriter with_large_vocabulary() {
    std::vector<std::string> tokens;
    for (int i = 0; i < 40000; ++i) tokens.push_back("tok" + std::to_string(i) + std::string(i % 13, 'x'));
    tokens[20000] = std::string(300 * 1024, 'y');
    GgufWriter w = llama_with(2);
    w.add_string_array("tokenizer.ggml.tokens", tokens)
        .add_u32("llama.context_length", 8192)
        .add_string("tokenizer.chat_template", "{% if tools %}{{ tools }}{% endif %}");
    return w;
}

TEST_F(GgufReaderTest, LargeVocabulariesAreSkippedAndCutsInsideThemAreRefused) {
    const std::string valid = with_large_vocabulary().bytes();
    GgufMetadata meta;
    ASSERT_TRUE(read(valid, meta));
    EXPECT_EQ(meta.context_length, 8192);
    EXPECT_TRUE(meta.has_tool_calling);

    const size_t array = valid.find("tokenizer.ggml.tokens");
    ASSERT_NE(array, std::string::npos);
    const size_t long_string = valid.find(std::string(64, 'y'));
    for (const size_t cut :
         {array + 40, array + 131072, array + 200001, long_string + 1000, long_string + 250000, valid.size() - 30})
        EXPECT_FALSE(read(valid.substr(0, cut), meta)) << cut;

    // One string of the array longer than the bound.
    const std::string element = gguf_le(kGgufMaxString + 1, 8) + "abc";
    EXPECT_FALSE(reads(
        llama_with(2).add_raw("tokenizer.ggml.tokens", GgufArray, gguf_le(GgufString, 4) + gguf_le(1, 8) + element)));
}

// A whole header that is hostile only by its reach: more pairs than any model
// holds, or an array of empty strings that runs past the header bound of a
// sparse file. Read through, either held the model set for hours.
TEST_F(GgufReaderTest, AHeaderBeyondThePairOrByteBoundIsRefused) {
    GgufWriter pairs;
    for (uint64_t i = 0; i <= kGgufMaxPairs; ++i) pairs.add_raw("", GgufUint8, std::string(1, '\0'));
    EXPECT_FALSE(reads(pairs));

    const std::string path = (dir_ / "sparse.gguf").string();
    const uint64_t strings = kGgufMaxHeader / 8;
    const std::string head = "GGUF" + gguf_le(3, 4) + gguf_le(0, 8) + gguf_le(2, 8) +
                             gguf_str("tokenizer.ggml.tokens") + gguf_le(GgufArray, 4) + gguf_le(GgufString, 4) +
                             gguf_le(strings, 8);
    const std::string tail = gguf_str("general.architecture") + gguf_le(GgufString, 4) + gguf_str("llama");
    nimbo::testing::write_file(path, head);
    std::filesystem::resize_file(path, head.size() + strings * 8);  // the empty strings, as a hole
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << tail;
    }
    GgufMetadata meta;
    EXPECT_FALSE(read_gguf_metadata(meta, path));
    EXPECT_TRUE(meta.architecture.empty());
}

// Paths that name no regular file: each reader answers at once that there is
// no header, without waiting for a pipe's writer or reading a device's bytes.
TEST_F(GgufReaderTest, APathToAPipeDeviceFolderOrLinkLoopHasNoHeaderAndNoReaderWaits) {
    const auto pipe = dir_ / "pipe.gguf";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir_ / "zero.gguf");
    std::filesystem::create_directory(dir_ / "folder.gguf");
    std::filesystem::create_symlink("loop.gguf", dir_ / "loop.gguf");
    struct Reader {
        const char* name;
        std::function<bool(const std::string&)> reads;
    };
    const Reader readers[] = {
        {"read",
         [](const std::string& p) {
             GgufMetadata m;
             return read_gguf_metadata(m, p);
         }},
        {"cached",
         [](const std::string& p) {
             GgufMetadata m;
             return cached_gguf_metadata(m, p);
         }},
        {"model card", [](const std::string& p) { return read_gguf_model_card(p).has_value(); }},
    };
    for (const char* name : {"pipe.gguf", "zero.gguf", "folder.gguf", "loop.gguf"}) {
        const std::string path = (dir_ / name).string();
        for (const Reader& reader : readers) {
            auto read = std::async(std::launch::async, reader.reads, path);
            if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << reader.name << " of " << name << " waits";
                const nimbo::utils::UniqueFd writer(::open(pipe.c_str(), O_WRONLY | O_CLOEXEC));  // lets it go
            }
            EXPECT_FALSE(read.get()) << reader.name << " of " << name;
        }
    }
}

TEST_F(GgufReaderTest, TheCacheReadsAFileAgainWhenReplacedAndForgetsItWhenRemoved) {
    const std::string path = (dir_ / "cached.gguf").string();
    nimbo::testing::write_file(path, llama_with(2).add_u32("llama.context_length", 1000).bytes());
    GgufMetadata meta;
    ASSERT_TRUE(cached_gguf_metadata(meta, path));
    EXPECT_EQ(meta.context_length, 1000);
    ASSERT_TRUE(cached_gguf_metadata(meta, path));
    EXPECT_EQ(meta.context_length, 1000);

    // Rewritten in place with the same size, the old modification time put back.
    const auto written = std::filesystem::last_write_time(path);
    nimbo::testing::write_file(path, llama_with(2).add_u32("llama.context_length", 2000).bytes());
    std::filesystem::last_write_time(path, written);
    ASSERT_TRUE(cached_gguf_metadata(meta, path));
    EXPECT_EQ(meta.context_length, 2000);

    // Replaced by a file of another size.
    nimbo::testing::write_file(path, llama_with(3).add_u32("llama.context_length", 3000).bytes());
    ASSERT_TRUE(cached_gguf_metadata(meta, path));
    EXPECT_EQ(meta.context_length, 3000);
    EXPECT_EQ(meta.block_count, 3);

    // Removed: no facts, and the record is left alone.
    std::filesystem::remove(path);
    EXPECT_FALSE(cached_gguf_metadata(meta, path));
    EXPECT_EQ(meta.context_length, 3000);
    // Back again, broken: refused rather than served from what was read before.
    nimbo::testing::write_file(path, "GGUF");
    EXPECT_FALSE(cached_gguf_metadata(meta, path));
}

// A file that is removed and never asked for again is dropped once the cache
// has grown enough to sweep, instead of being held for the process's life.
TEST_F(GgufReaderTest, TheCacheDropsFilesThatVanishedWithoutBeingAskedForAgain) {
    const std::string bytes = llama_with(2).bytes();
    GgufMetadata meta;
    const std::string gone = (dir_ / "gone.gguf").string();
    nimbo::testing::write_file(gone, bytes);
    ASSERT_TRUE(cached_gguf_metadata(meta, gone));
    const size_t before = cached_gguf_metadata_entries();
    std::filesystem::remove(gone);
    for (int i = 0; i < 2100; ++i) {
        const std::string path = (dir_ / ("kept-" + std::to_string(i) + ".gguf")).string();
        nimbo::testing::write_file(path, bytes);
        ASSERT_TRUE(cached_gguf_metadata(meta, path));
    }
    // Every kept file is still there; the removed one is not (other tests' files may be gone too).
    EXPECT_LT(cached_gguf_metadata_entries(), before + 2100);
    // What stays is served without a read: the kept files answer from the cache.
    ASSERT_TRUE(cached_gguf_metadata(meta, (dir_ / "kept-0.gguf").string()));
}

// The facts file: a restart (keep_gguf_metadata_in again) serves an
// unchanged file from it without reading the header, reads a rewritten one
// afresh, and a file that is not whole and ours is ignored, never trusted.
class GgufFactsFileTest : public GgufReaderTest {
protected:
    ~GgufFactsFileTest() override { keep_gguf_metadata_in(""); }
    std::string facts_file() const { return (dir_ / "cache" / "gguf_facts.bin").string(); }
    // The facts of `path` and whether its header had to be read for them.
    std::pair<GgufMetadata, bool> look_up(const std::string& path) {
        const size_t before = gguf_headers_read();
        GgufMetadata meta;
        EXPECT_TRUE(cached_gguf_metadata(meta, path)) << path;
        return {meta, gguf_headers_read() != before};
    }
};

TEST_F(GgufFactsFileTest, ARestartServesUnchangedFilesFromItAndReadsChangedOnesAfresh) {
    const std::string kept = (dir_ / "kept.gguf").string();
    const std::string rewritten = (dir_ / "rewritten.gguf").string();
    const std::string gone = (dir_ / "gone.gguf").string();
    GgufWriter rich = llama_with(3);
    rich.add_u32("llama.context_length", 1000)
        .add_u32("llama.embedding_length", 64)
        .add_int_array("llama.attention.head_count_kv", GgufUint32, {1, 2, 4})
        .add_int_array("llama.attention.sliding_window_pattern", GgufBool, {1, 0, 1})
        .add_string("tokenizer.chat_template", "{% if tools %}{{ tools }}{% endif %}")
        .add_string("general.name", "Some Vision Model");
    rich.write(kept);
    nimbo::testing::write_file(rewritten, llama_with(2).add_u32("llama.context_length", 2000).bytes());
    nimbo::testing::write_file(gone, llama_with(2).bytes());

    keep_gguf_metadata_in(facts_file());
    const auto [first, first_read] = look_up(kept);
    EXPECT_TRUE(first_read);
    look_up(rewritten);
    look_up(gone);
    ASSERT_TRUE(save_gguf_metadata());
    ASSERT_TRUE(std::filesystem::exists(facts_file()));

    // Rewritten in place, same size, the old modification time put back.
    const auto written = std::filesystem::last_write_time(rewritten);
    nimbo::testing::write_file(rewritten, llama_with(2).add_u32("llama.context_length", 3000).bytes());
    std::filesystem::last_write_time(rewritten, written);
    std::filesystem::remove(gone);

    keep_gguf_metadata_in(facts_file());
    const auto [again, again_read] = look_up(kept);
    EXPECT_FALSE(again_read);
    EXPECT_TRUE(again == first);
    EXPECT_EQ(again.context_length, 1000);
    EXPECT_EQ(again.kv_heads_per_layer, (std::vector<int64_t>{1, 2, 4}));
    EXPECT_TRUE(again.has_vision);
    EXPECT_TRUE(again.has_tool_calling);
    const auto [changed, changed_read] = look_up(rewritten);
    EXPECT_TRUE(changed_read);
    EXPECT_EQ(changed.context_length, 3000);
    GgufMetadata meta;
    EXPECT_FALSE(cached_gguf_metadata(meta, gone));
    ASSERT_TRUE(save_gguf_metadata());

    // The gone file's entry was not written again; both entries asked for and none read afresh: no write.
    keep_gguf_metadata_in(facts_file());
    EXPECT_FALSE(look_up(kept).second);
    EXPECT_FALSE(look_up(rewritten).second);
    EXPECT_EQ(cached_gguf_metadata_entries(), 2u);
    const auto stamp = std::filesystem::last_write_time(facts_file());
    ASSERT_TRUE(save_gguf_metadata());
    EXPECT_EQ(std::filesystem::last_write_time(facts_file()), stamp);
    // Written by rename: no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "cache"), std::filesystem::directory_iterator()),
              1);
}

TEST_F(GgufFactsFileTest, AFileThatIsNotWholeAndOursIsIgnoredAndWrittenAnew) {
    const std::string model = (dir_ / "model.gguf").string();
    nimbo::testing::write_file(model, llama_with(2).add_u32("llama.context_length", 1000).bytes());
    keep_gguf_metadata_in(facts_file());
    look_up(model);
    ASSERT_TRUE(save_gguf_metadata());
    const std::string good = nimbo::testing::read_file(facts_file());

    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cut in half", good.substr(0, good.size() / 2)},
        {"without its checksum", good.substr(0, good.size() - 8)},
        {"one bit flipped", flipped},
        {"a foreign file", "{\"kept.gguf\": {\"context_length\": 5}}"},
        {"one byte", "N"},
    };
    for (const auto& [name, bytes] : cases) {
        nimbo::testing::write_file(facts_file(), bytes);
        keep_gguf_metadata_in(facts_file());
        const auto [meta, read] = look_up(model);
        EXPECT_TRUE(read) << name;
        EXPECT_EQ(meta.context_length, 1000) << name;
        ASSERT_TRUE(save_gguf_metadata()) << name;
        EXPECT_EQ(nimbo::testing::read_file(facts_file()), good) << name;
    }
}

struct CapabilityCase {
    std::string key;
    std::string value;
    bool vision;
    bool tools;
};

TEST(GgufFactsTest, CapabilityScanTable) {
    const std::vector<CapabilityCase> cases = {
        {"general.name", "Some-Vision-7B", true, false},
        {"general.name", "qwen2.5-vl", false, false},
        {"general.basename", "Qwen2_5_VL", true, false},
        {"general.description", "vision", false, false},
        {"x.clip.vision.projector", "mmproj", true, false},
        {"tokenizer.chat_template", "{{ message.tool_calls }}", false, true},
        {"tokenizer.chat_template", "{% for t in [tools] %}", false, false},
        {"tokenizer.chat_template", "x.tools", false, false},
        {"tokenizer.chat_template", "use tools here", false, true},
        {"tokenizer.chat_template", "{{ 'tools' }}", false, true},
        {"tokenizer.rag.chat_template", "<tool>", false, true},
        {"general.name", "tool_call", false, false},
    };
    for (const auto& c : cases) {
        const CapabilityHints hints = scan_gguf_capabilities(c.key, c.value);
        EXPECT_EQ(hints.vision, c.vision) << c.key << " = " << c.value;
        EXPECT_EQ(hints.tool_calling, c.tools) << c.key << " = " << c.value;
    }
}

TEST(GgufFactsTest, CaseInsensitiveTests) {
    EXPECT_TRUE(ends_with_ignore_case("model.Q4.GGUF", ".gguf"));
    EXPECT_FALSE(ends_with_ignore_case("gguf", ".gguf"));
    EXPECT_TRUE(ends_with_ignore_case("x", ""));
    EXPECT_TRUE(contains_ignore_case("Hello World", "WORLD"));
    EXPECT_TRUE(contains_ignore_case("", ""));
    EXPECT_FALSE(contains_ignore_case("ab", "abc"));
    EXPECT_EQ(strip_suffix("bert.attention.causal", ".attention.causal"), "bert");
    EXPECT_EQ(strip_suffix(".attention.causal", ".attention.causal"), "");
    EXPECT_EQ(strip_suffix("bert.attention.Causal", ".attention.causal"), "");
}

}  // namespace
