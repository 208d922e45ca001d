// Where a prompt-router encoder's rule head comes from, and the refusals of
// registrations whose head cannot be found.

#include "server/backends/llamacpp/rulehead_checkpoint.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using namespace nimbo::backends::llamacpp;

TEST(RuleHeadCheckpoint, LocalMeansOnDiskNeverInARepository) {
    struct Case {
        std::string checkpoint;
        bool from_local_source;
        bool local;
    } cases[] = {
        {"/models/enc.gguf", false, true},       {"file://models/enc.gguf", false, true},
        {"models/enc.gguf", false, false},  // relative paths and repository names are remote
        {"org/encoder-GGUF:Q8_0", false, false}, {"hf://org/enc:Q4", false, false},
        {"https:///abs", false, false},          {"", false, false},
        {"org/encoder-GGUF:Q8_0", true, true},  // the model's own source decides
        {"hf://org/enc:Q4", true, true},
    };
    // The streamed values name the failing row, since these checks sit in one loop.
    for (const auto& c : cases)
        EXPECT_EQ(is_local_checkpoint(c.checkpoint, c.from_local_source), c.local)
            << c.checkpoint << " " << c.from_local_source;
}

TEST(RuleHeadCheckpoint, TheMainCheckpointImpliesTheHead) {
    struct Case {
        std::string main;
        bool from_local_source;
        std::string head;
    } cases[] = {
        {"/models/enc/model.gguf", false, "/models/enc/rulehead.bin"},
        {"model.gguf", true, "rulehead.bin"},
        {"file:///models/enc/model.gguf", false, "file:///models/enc/rulehead.bin"},
        {"file://model.gguf", false, "file://rulehead.bin"},
        {"org/encoder-GGUF:Q8_0", false, "org/encoder-GGUF:rulehead.bin"},
        {"org/encoder-GGUF", false, "org/encoder-GGUF:rulehead.bin"},
        {"hf://org/enc:Q4", false, "hf://org/enc:rulehead.bin"},  // the scheme's ':' is skipped
        {"hf://org/enc", false, "hf://org/enc:rulehead.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_rulehead_checkpoint(c.main, c.from_local_source), c.head) << c.main;
}

// An empty string means the pair is accepted. Both checkpoints are classified as local or remote,
// and a message comes back when the two differ.
TEST(RuleHeadCheckpoint, GgufAndHeadMustComeFromTheSameKindOfPlace) {
    // With no head named there is nothing to compare, so the registration passes.
    EXPECT_EQ(rulehead_placement_error("enc", "/m/enc.gguf", "", false), "");
    EXPECT_EQ(rulehead_placement_error("enc", "/m/enc.gguf", "/m/rulehead.bin", false), "");
    EXPECT_EQ(rulehead_placement_error("enc", "org/enc:Q8_0", "org/enc:rulehead.bin", false), "");
    // The flag makes both names local, so they agree even though the repositories differ.
    EXPECT_EQ(rulehead_placement_error("enc", "org/enc:Q8_0", "org/other:rulehead.bin", true), "");
    EXPECT_EQ(rulehead_placement_error("enc", "/m/enc.gguf", "org/enc:rulehead.bin", false),
              "model 'enc' has a local GGUF but a remote 'rulehead' checkpoint 'org/enc:rulehead.bin'. Nimbari reads "
              "both from the same place: put rulehead.bin on disk, beside the GGUF or at a path named as the "
              "'rulehead' checkpoint");
    // The advice depends on the direction of the mismatch: a remote GGUF needs its head in a
    // repository, while the local GGUF above needs it on disk.
    EXPECT_EQ(rulehead_placement_error("enc", "org/enc:Q8_0", "/m/rulehead.bin", false),
              "model 'enc' has a remote GGUF but a local 'rulehead' checkpoint '/m/rulehead.bin'. Nimbari reads both "
              "from the same place: put rulehead.bin in a repository, named as `<repo>:rulehead.bin`");
}

TEST(RuleHeadCheckpoint, MissingHeadAndFolderCheckpointsAreNamed) {
    EXPECT_EQ(missing_rulehead_message("enc", "org/enc:rulehead.bin"),
              "model 'enc' is labelled 'zero-shot', but its rule head file 'org/enc:rulehead.bin' is missing. A "
              "llama.cpp prompt-router GGUF holds only the encoder; put the head file in the GGUF's repository, or "
              "name it as the 'rulehead' checkpoint");

    // A real folder and file are needed, because the folder check looks at the disk and not at the
    // spelling of the path.
    nimbo::testing::ScopedTempDir dir;
    const std::string file = (dir / "enc.gguf").string();
    nimbo::testing::write_file(file, "GGUF");
    const std::string expected = "model 'enc' names the folder '" + dir.str() +
                                 "' as its checkpoint, but llama-server loads one .gguf file. Name the file, such as "
                                 "the .gguf in a Hugging Face cache's snapshots/<revision>/ folder; its rulehead.bin "
                                 "goes beside it";
    EXPECT_EQ(checkpoint_folder_error("enc", dir.str()), expected);
    EXPECT_EQ(checkpoint_folder_error("enc", "file://" + dir.str()), expected);
    EXPECT_EQ(checkpoint_folder_error("enc", file), "");
    EXPECT_EQ(checkpoint_folder_error("enc", (dir / "missing").string()), "");
    EXPECT_EQ(checkpoint_folder_error("enc", "file://"), "");
    EXPECT_EQ(checkpoint_folder_error("enc", "org/enc:Q8_0"), "");
}

}  // namespace
