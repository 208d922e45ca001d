// The model card of a GGUF file: the facts read from hand-built files, broken
// ones refused, and the names and short figures made of them.

#include "server/gguf/gguf_model_card.h"

#include <gtest/gtest.h>

#include "tests/support/gguf_writer.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nimbo::testing::GgufWriter;

// Gives each test its own directory, since gtest builds a new fixture for every TEST_F. Headers
// are built in memory and read back through a real file, because the reader takes a path.
class GgufModelCardTest : public ::testing::Test {
protected:
    // The counter gives every call a new name (f0.gguf, f1.gguf), so one test can read several
    // files without overwriting an earlier one. An empty optional means the file was refused.
    std::optional<GgufModelCard> read(const std::string& bytes) {
        const std::string path = (dir_ / ("f" + std::to_string(files_++) + ".gguf")).string();
        nimbo::testing::write_file(path, bytes);
        return read_gguf_model_card(path);
    }

    nimbo::testing::ScopedTempDir dir_;
    int files_ = 0;
};

TEST_F(GgufModelCardTest, ReadsTheFactsAndCountsTheTensorsElements) {
    GgufWriter w;
    // The context length before the architecture that names it, and another architecture's.
    w.add_u32("qwen2.context_length", 32768)
        .add_u32("llama.context_length", 4096)
        .add_string("general.architecture", "llama")
        .add_u32("general.file_type", 15)
        .add_u32("general.quantization_version", 2)
        .add_string_array("tokenizer.ggml.tokens", {"a", "b", "c"})
        .add_string("tokenizer.chat_template", "{{ messages }}")
        .add_tensor("token_embd.weight", {4, 3}, std::vector<float>(12, 0.5f))
        .add_tensor("output_norm.weight", {4}, std::vector<float>(4, 1.0f));
    const auto card = read(w.bytes());
    // Stops the test here on a refused file, as the lines below dereference the optional.
    ASSERT_TRUE(card);
    EXPECT_EQ(card->architecture, "llama");
    // The qwen2 length comes first in the file, so a reader that took the first context length it
    // met would give 32768.
    EXPECT_EQ(card->context_length, 4096);
    // 4 × 3 elements of token_embd.weight plus 4 of output_norm.weight.
    EXPECT_EQ(card->parameter_count, 16);
    EXPECT_EQ(card->file_type, 15);
    EXPECT_EQ(card->quantization_version, 2);
    EXPECT_EQ(card->chat_template, "{{ messages }}");

    // A stated parameter count wins over the tensors' elements; no file type reads as -1.
    GgufWriter stated;
    stated.add_string("general.architecture", "bert").add_u64("general.parameter_count", 33000000);
    // Two elements only, so a count of 33000000 can come from nothing but the stated key.
    stated.add_tensor("w", {2}, {1.0f, 2.0f});
    const auto other = read(stated.bytes());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->parameter_count, 33000000);
    EXPECT_EQ(other->file_type, -1);
    EXPECT_EQ(other->context_length, 0);
    EXPECT_EQ(other->chat_template, "");
}

TEST_F(GgufModelCardTest, RefusesWhatIsNoWholeHeader) {
    GgufWriter w;
    w.add_string("general.architecture", "llama").add_tensor("w", {2, 2}, std::vector<float>(4, 1.0f));
    const std::string whole = w.bytes();
    GgufWriter more_pairs;
    // The header announces five pairs but one follows, so the reader runs out of bytes looking for
    // the second.
    more_pairs.add_string("general.architecture", "llama").claim_pairs(5);
    // In order: an empty file, a wrong magic before otherwise intact bytes, a cut inside the first
    // key (24 bytes of fixed header, 8 of key length, then 8 of the key's 20 characters), and the
    // overstated pair count.
    for (const std::string& bytes :
         {std::string(), std::string("GGML") + whole.substr(4), whole.substr(0, 40), more_pairs.bytes()}) {
        EXPECT_FALSE(read(bytes)) << bytes.size();
    }
    EXPECT_FALSE(read_gguf_model_card((dir_ / "missing.gguf").string()));
}

TEST(GgufModelCardNames, FileTypesAndParameterSizes) {
    // Numbers without a name give an empty string, among them the -1 that a card holds when the
    // file states no type.
    const std::pair<int64_t, const char*> types[] = {{0, "F32"},   {1, "F16"}, {2, "Q4_0"}, {7, "Q8_0"}, {15, "Q4_K_M"},
                                                     {32, "BF16"}, {4, ""},    {-1, ""},    {1024, ""}};
    for (const auto& [type, name] : types) EXPECT_EQ(gguf_file_type_name(type), name) << type;
    // Millions keep two decimals and billions one (8030261248 is 8.03 billion, so 8.0B), but an
    // exact multiple drops them, as in 7B and 33M. Thousands show none: 12400 gives 12K. Below
    // 1000 the number stands as it is, and zero gives no text.
    const std::pair<int64_t, const char*> sizes[] = {{0, ""},
                                                     {900, "900"},
                                                     {4170048, "4.17M"},
                                                     {494032768, "494.03M"},
                                                     {8030261248, "8.0B"},
                                                     {7000000000, "7B"},
                                                     {33000000, "33M"},
                                                     {12400, "12K"}};
    for (const auto& [count, text] : sizes) EXPECT_EQ(gguf_parameter_size(count), text) << count;
}

}  // namespace
