/*
 * Pins how a quantization token is read out of a GGUF file name and how a flat list of names is
 * grouped into variants, projector files and draft files. Most tests hand group_gguf_variants the
 * names plus a map of known sizes and compare the returned set by index, so the order of the
 * variants is checked as well. The names are plain strings; no such file is created on disk. Shard
 * suffixes are also tested directly through parse_shard_suffix.
 */
#include "server/gguf/gguf_variants.h"

#include <gtest/gtest.h>

#include "server/models/artifacts/model_files.h"

using namespace nimbo::models;

namespace {

TEST(GgufVariants, QuantTokens) {
    // Tokens come back in upper case with any "UD-" prefix, and a folder can supply one when the
    // file name has none. A token must end at a boundary: in "Q4_K_Mx" the x rules out Q4_K_M, so
    // the shorter Q4_K is returned.
    const std::pair<const char*, const char*> cases[] = {
        {"Qwen3-4B-Q4_K_M.gguf", "Q4_K_M"},
        {"model-ud-q4_k_xl.gguf", "UD-Q4_K_XL"},
        {"x.IQ3_XXS.gguf", "IQ3_XXS"},
        {"folder/BF16/file.gguf", "BF16"},
        {"nomic-embed-text-v1.5.f16.gguf", "F16"},
        {"Q4_K_Mx.gguf", "Q4_K"},
        {"mxfp4_moe-model.gguf", "MXFP4_MOE"},
        {"plain.gguf", ""},
    };
    for (const auto& [name, token] : cases) EXPECT_EQ(gguf_quant_of(name), token) << name;
    EXPECT_EQ(quant_bits_of("UD-Q2_K_XL"), 2);
    EXPECT_EQ(quant_bits_of("x-F32.gguf"), 32);
    EXPECT_EQ(quant_bits_of("plain.gguf"), 0);
}

TEST(GgufVariants, GroupingNamingAndOrder) {
    const GgufVariantSet set = group_gguf_variants(
        {"m-Q8_0.gguf", "m-Q4_K_M-00001-of-00002.gguf", "m-Q4_K_M-00002-of-00002.gguf", "Q5_K_M/a.gguf",
         "Q5_K_M/b.gguf", "mmproj-F16.gguf", "mtp-Q8_0.gguf", "README.md"},
        {{"m-Q8_0.gguf", 8}, {"m-Q4_K_M-00001-of-00002.gguf", 2}, {"m-Q4_K_M-00002-of-00002.gguf", 3}});
    ASSERT_EQ(set.variants.size(), 3u);
    // Neither the input order nor the bit count decides: Q4_K_M is listed after Q8_0 yet comes
    // first, and Q5_K_M comes last.
    EXPECT_EQ(set.variants[0].name, "Q4_K_M");
    EXPECT_TRUE(set.variants[0].sharded);
    // The sizes of both shards are added: 2 + 3 = 5.
    EXPECT_EQ(set.variants[0].size_bytes, 5u);
    EXPECT_EQ(set.variants[0].primary_file, "m-Q4_K_M-00001-of-00002.gguf");
    // The only draft is paired even though its token, Q8_0, differs from the variant's.
    EXPECT_EQ(set.variants[0].draft_file, "mtp-Q8_0.gguf");
    EXPECT_EQ(set.variants[1].name, "Q8_0");
    EXPECT_EQ(set.variants[2].name, "Q5_K_M");
    EXPECT_EQ(set.variants[2].files, (std::vector<std::string>{"Q5_K_M/a.gguf", "Q5_K_M/b.gguf"}));
    EXPECT_EQ(set.mmproj_files, std::vector<std::string>{"mmproj-F16.gguf"});

    const GgufVariantSet plain = group_gguf_variants({"b.gguf", "a.gguf"}, {});
    ASSERT_EQ(plain.variants.size(), 2u);
    EXPECT_EQ(plain.variants[0].name, "a.gguf");

    // Two files share the token Q4_0, so the token cannot name either one and the file name
    // without its extension is used.
    const GgufVariantSet twins = group_gguf_variants({"x-Q4_0.gguf", "y-Q4_0.gguf"}, {});
    EXPECT_EQ(twins.variants[0].name, "x-Q4_0");
}

TEST(GgufVariants, FoldersFallbacksProjectorsAndDraftPairing) {
    EXPECT_EQ(gguf_quant_of("Qwen3-0.6B-Q4_K_M.gguf"), "Q4_K_M");  // "Q" must be followed by a digit
    EXPECT_EQ(gguf_quant_of("x-Q4_0_4_4.gguf"), "Q4_0");
    EXPECT_EQ(quant_preference_rank(gguf_quant_of("m-ud-q4_k_xl.gguf")), 2);
    EXPECT_EQ(quant_preference_rank(gguf_quant_of("m-UD_Q4_K_XL.gguf")), 100);

    const GgufVariantSet folders =
        group_gguf_variants({"weights/model-Q4_K_M.gguf", "Q6_K/only.gguf", "vision/MMPROJ.gguf", "top-Q8_0.gguf"}, {});
    ASSERT_EQ(folders.variants.size(), 3u);
    EXPECT_EQ(folders.variants[0].name, "Q8_0");
    EXPECT_EQ(folders.variants[1].name, "Q6_K");
    EXPECT_TRUE(folders.variants[1].sharded);  // a folder is sharded even with one file
    // The folder name wins over the token in the file name, which leaves quant empty.
    EXPECT_EQ(folders.variants[2].name, "weights");
    EXPECT_EQ(folders.variants[2].quant, "");
    EXPECT_EQ(folders.mmproj_files, std::vector<std::string>{"MMPROJ.gguf"});

    // A token-less file is a variant only while no file carries a token.
    EXPECT_EQ(group_gguf_variants({"model.gguf"}, {}).variants.at(0).name, "model.gguf");
    const GgufVariantSet mixed = group_gguf_variants({"model.gguf", "model-Q4_0.gguf"}, {});
    ASSERT_EQ(mixed.variants.size(), 1u);
    EXPECT_EQ(mixed.variants[0].name, "Q4_0");

    // Drafts: the shared folder wins, then the exact token; two kinds pair nothing.
    const GgufVariantSet drafts =
        group_gguf_variants({"Q4_K_M/m.gguf", "Q4_K_M/mtp-Q4_K_M.gguf", "mtp-Q8_0.gguf", "m-Q8_0.gguf"}, {});
    ASSERT_EQ(drafts.variants.size(), 2u);
    EXPECT_EQ(drafts.variants[0].draft_file, "Q4_K_M/mtp-Q4_K_M.gguf");
    EXPECT_EQ(drafts.variants[1].draft_file, "mtp-Q8_0.gguf");
    // The mtp draft matches Q8_0 exactly, but the dflash file beside it is a second kind, so
    // neither is paired.
    const GgufVariantSet both = group_gguf_variants({"m-Q8_0.gguf", "mtp-model-Q8_0.gguf", "dflash.gguf"}, {});
    EXPECT_EQ(both.variants.at(0).draft_file, "");
    EXPECT_THROW(group_gguf_variants({"m-Q8_0.gguf", "mtp-Q99999999999_0.gguf"}, {}), std::out_of_range);
}

// A listing is the registry's word: a name that climbs out of the repository
// or is no plain relative path never becomes a variant or a file of one.
TEST(GgufVariants, NamesThatAreNoPlainRelativePathOfferNothing) {
    const GgufVariantSet set =
        group_gguf_variants({"../x-Q4_0.gguf", "./y-Q5_0.gguf", "/abs-Q6_K.gguf", "a//b-Q2_K.gguf", "win\\z-Q3_K.gguf",
                             "../../Q8_0/m.gguf", "ok/../m-F16.gguf", "Q4_K_M/m.gguf", "m-Q8_0.gguf"},
                            {});
    std::vector<std::string> names;
    for (const GgufVariant& variant : set.variants) {
        names.push_back(variant.name);
        // "../../Q8_0/m.gguf" shares its token with the accepted "m-Q8_0.gguf", so the file paths
        // are checked as well as the names.
        for (const std::string& file : variant.files) EXPECT_EQ(file.find(".."), std::string::npos) << file;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Q4_K_M", "Q8_0"}));
    EXPECT_TRUE(group_gguf_variants({"../m.gguf", "../../x.gguf"}, {}).variants.empty());
}

TEST(ShardNames, TheShardRule) {
    std::string base;
    int count = 0;
    int index = 0;
    EXPECT_TRUE(parse_shard_suffix("Qwen3-30B-Q4_K_M-00001-of-00003.gguf", &base, &count, &index));
    EXPECT_EQ(base, "Qwen3-30B-Q4_K_M");
    EXPECT_EQ(count, 3);
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(parse_shard_suffix("a.2-of-2.GGUF", nullptr, nullptr, nullptr));
    // Shard indexes run from 1 to the count, so 0 of 2 and 3 of 2 are both refused.
    EXPECT_FALSE(parse_shard_suffix("model-00000-of-00002.gguf", nullptr, nullptr, nullptr));
    EXPECT_FALSE(parse_shard_suffix("model-00003-of-00002.gguf", nullptr, nullptr, nullptr));
    EXPECT_FALSE(parse_shard_suffix("model-99999999999-of-99999999999.gguf", nullptr, nullptr, nullptr));
    EXPECT_FALSE(parse_shard_suffix("model.gguf", nullptr, nullptr, nullptr));
}

}  // namespace
