/*
 * Checks the pure lookups that turn GPU names, version numbers and device entries into
 * architecture or family ids. No host state is read, so the tests need no setup and can run in any
 * order. Most lookups answer an unknown input with an empty string or zero, and the tables pin
 * which rule wins when several could match.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/system_info/gpu_identification.h"

namespace nimbo {
namespace {

using nlohmann::json;

struct NameCase {
    const char* name;
    const char* arch;
};

// GoogleTest finds this through the argument's namespace and prints the GPU name in place of the
// raw bytes of the struct, so it must stay beside NameCase.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class NvidiaNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(NvidiaNames, MapToTheirArchitecture) {
    EXPECT_EQ(nvidia_cuda_arch_from_name(GetParam().name), GetParam().arch) << GetParam().name;
}

// An empty architecture means the name is not recognised. "TeslaT4" is such a case: without the
// space, T4 is not a word of its own and must not match.
INSTANTIATE_TEST_SUITE_P(
    Table, NvidiaNames,
    ::testing::Values(NameCase{"NVIDIA GeForce RTX 4090", "sm_89"}, NameCase{"NVIDIA GeForce RTX 5090", "sm_120"},
                      NameCase{"NVIDIA RTX PRO 6000 Blackwell Workstation Edition", "sm_120"},
                      // The a100 row is tried before the a10 of the Ampere row.
                      NameCase{"NVIDIA A100-SXM4-80GB", "sm_80"}, NameCase{"NVIDIA A10", "sm_86"},
                      NameCase{"NVIDIA RTX A6000", "sm_86"}, NameCase{"NVIDIA L4", "sm_89"},
                      NameCase{"NVIDIA L40S", "sm_89"}, NameCase{"Tesla T4", "sm_75"}, NameCase{"TeslaT4", ""},
                      // "b100" wins over the gb10 row.
                      NameCase{"NVIDIA GB100", "sm_100"}, NameCase{"NVIDIA GB10", "sm_121"},
                      NameCase{"NVIDIA H200 NVL", "sm_90"}, NameCase{"Quadro RTX 6000", "sm_75"},
                      NameCase{"NVIDIA GeForce GTX 1080", ""}, NameCase{"Basic Display Adapter", ""}));

TEST(NvidiaEntryArch, SupportedFamilyWinsOverTheName) {
    // sm_61 is not a supported family, so the name is tried, and the GTX 1080 gives nothing. In
    // the next check sm_86 is supported and the name is ignored.
    EXPECT_EQ(nvidia_gpu_cuda_arch(json{{"family", "sm_61"}, {"name", "NVIDIA GeForce GTX 1080"}}), "");
    EXPECT_EQ(nvidia_gpu_cuda_arch(json{{"family", "sm_86"}, {"name", "NVIDIA GeForce GTX 1080"}}), "sm_86");
    EXPECT_EQ(nvidia_gpu_cuda_arch(json{{"family", "sm_61"}, {"name", "NVIDIA GeForce RTX 4090"}}), "sm_89");
    EXPECT_EQ(nvidia_gpu_cuda_arch(json::object()), "");
}

TEST(CudaArchNumber, ReadsTheLeadingNumber) {
    EXPECT_EQ(cuda_arch_number("sm_121"), 121);
    // Reading stops at the first character that is not a digit. A missing prefix, no digits or a
    // number too large for the result all give 0.
    EXPECT_EQ(cuda_arch_number("sm_8x"), 8);
    EXPECT_EQ(cuda_arch_number("sm_"), 0);
    EXPECT_EQ(cuda_arch_number("xx_86"), 0);
    EXPECT_EQ(cuda_arch_number(""), 0);
    EXPECT_EQ(cuda_arch_number("sm_99999999999"), 0);
}

TEST(GpuTargetFromVersion, FormatsMajorMinorAndSteppingInHex) {
    EXPECT_EQ(gpu_target_from_version("50001"), "kv501");
    EXPECT_EQ(gpu_target_from_version("100300"), "kv1030");
    // The last two digits are the stepping, the two before them the minor, the rest the major:
    // 90012 splits into 9, 00, 12 and gives 9, 0, c. The major stays decimal, as 100300 giving
    // kv1030 shows.
    EXPECT_EQ(gpu_target_from_version("90012"), "kv90c");
    // Parts above 15 take two hex digits: 9, 16, 16 becomes 9, 10, 10.
    EXPECT_EQ(gpu_target_from_version("91616"), "kv91010");
    EXPECT_EQ(gpu_target_from_version("5a001"), "");
    EXPECT_EQ(gpu_target_from_version(""), "");
    EXPECT_EQ(gpu_target_from_version("99999999999"), "");
}

TEST(CorvaneFamilyFromName, TargetIdNumericVersionOrProductName) {
    EXPECT_EQ(corvane_gpu_family_from_name("Corvane Brevik Graphics (KV501)"), "kv501");
    // When several target ids appear, the first one in the text is taken.
    EXPECT_EQ(corvane_gpu_family_from_name("kv1150 and kv501"), "kv1150");
    EXPECT_EQ(corvane_gpu_family_from_name("50002"), "kv502");
    EXPECT_EQ(corvane_gpu_family_from_name("Corvane Brevik 780M Graphics"), "kv501");
    EXPECT_EQ(corvane_gpu_family_from_name("Corvane Brevik RX 7790 Ultra"), "kv40X");
    EXPECT_EQ(corvane_gpu_family_from_name("Corvane Device 1586"), "kv501");
    // The product number alone is not enough: 780M counts only in a Corvane name.
    EXPECT_EQ(corvane_gpu_family_from_name("Other Vendor Integrated Graphics 780M"), "");
    // An all-digit name is read as a version, and one too large for that throws instead of giving
    // an empty family, so callers must be ready for it.
    EXPECT_THROW(corvane_gpu_family_from_name("12345678901"), std::runtime_error);
}

TEST(DisplayTexts, AbsentKeysShowThemselves) {
    EXPECT_EQ(display_text(device_type_names(), "nvidia_gpu"), "NVIDIA GPU");
    EXPECT_EQ(display_text(architecture_descriptions(), "sm_89"), "GeForce RTX 40 / L40 / L4 (Ada Lovelace)");
    EXPECT_EQ(display_text(architecture_descriptions(), "kv999"), "kv999");
    // The sizes are pinned, so adding or removing a table row means changing the number here too.
    EXPECT_EQ(architecture_descriptions().size(), 21u);
    EXPECT_EQ(supported_cuda_archs().size(), 8u);
    EXPECT_EQ(corvane_discrete_gpu_keywords().size(), 7u);
}

}  // namespace
}  // namespace nimbo
