/*
 * Checks the NVIDIA helpers from tool output to backend choice: parsing nvidia-smi text, comparing
 * driver versions, turning a missing or old driver into a backend state, choosing the GPUs a
 * backend may see, and measuring memory use. Most tests pass text or JSON straight to a function.
 * Those that go through the tool or the cached document first set up a FakeNvidiaSmi or a
 * ScopedSystemInfo, which must stay alive during the calls. Families such as sm_89, made from
 * compute capability 8.9, link device entries to backend rows.
 */
#include "server/system_info/nvidia_gpus.h"

#include <gtest/gtest.h>

#include "tests/support/fixed_system_info.h"
#include "tests/system_info/machine_tree.h"

namespace nimbo {
namespace {

using nlohmann::json;
using testing::FakeNvidiaSmi;
using testing::MachineTree;

TEST(NvidiaSmiOutput, FieldsSplitFromTheRight) {
    // The last four fields are counted from the end of the line, so a comma inside the name stays
    // part of the name.
    const auto gpus = parse_nvidia_smi_gpus(
        "0, GPU-1234, NVIDIA GeForce RTX 4090, 8.9, 566.14, 24564, 1320\n"
        "1, GPU-5678, NVIDIA RTX, with a comma, 8.6, 566.14, [N/A], [N/A]\r\n"
        "x, NVIDIA A10, 8.6, 550.1, 23028, 0\n"
        "NVIDIA T4, 7.5, 550.1, 15360, 1\n"
        "3, GPU-9, too, few\n"
        "\n");
    // Six lines give four GPUs: the line with too few fields and the blank line are dropped.
    ASSERT_EQ(gpus.size(), 4u);
    EXPECT_EQ(gpus[0].index, 0);
    EXPECT_EQ(gpus[0].uuid, "GPU-1234");
    EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(gpus[0].compute_cap, "8.9");
    EXPECT_EQ(gpus[0].driver_version, "566.14");
    // The tool's figures are divided by 1024, so 24564 becomes about 23.99 GB.
    EXPECT_DOUBLE_EQ(gpus[0].memory_total_gb, 24564 / 1024.0);
    EXPECT_DOUBLE_EQ(gpus[0].memory_used_gb, 1320 / 1024.0);
    EXPECT_EQ(gpus[1].name, "NVIDIA RTX, with a comma");
    // An unreadable total becomes 0 but an unreadable use becomes -1, which keeps it distinct from
    // a GPU using no memory.
    EXPECT_DOUBLE_EQ(gpus[1].memory_total_gb, 0.0);
    EXPECT_DOUBLE_EQ(gpus[1].memory_used_gb, -1.0);
    // Without a UUID the name is the second field; an index that is not a
    // number becomes the line's position.
    EXPECT_EQ(gpus[2].index, 2);
    EXPECT_EQ(gpus[2].uuid, "");
    EXPECT_EQ(gpus[2].name, "NVIDIA A10");
    EXPECT_EQ(gpus[3].index, 3);
    EXPECT_EQ(gpus[3].name, "NVIDIA T4");
}

TEST(NvidiaSmiOutput, ToolThatFailsGivesNoGpus) {
    FakeNvidiaSmi smi;
    smi.gpus("0, GPU-1, NVIDIA GeForce RTX 4090, 8.9, 566.14, 24564, 1320\n");
    EXPECT_EQ(query_nvidia_smi_gpus().size(), 1u);
    // Once the tool fails, the list set above yields no GPU, and the total drops to 0 instead of
    // keeping the last reading.
    smi.status(6);
    EXPECT_TRUE(query_nvidia_smi_gpus().empty());
    EXPECT_DOUBLE_EQ(nvidia_smi_total_memory_gb(), 0.0);
}

TEST(DriverVersions, OlderThan) {
    EXPECT_TRUE(version_older_than("528.24", "528.33"));
    EXPECT_FALSE(version_older_than("528.33", "528.33"));
    // Parts are compared as numbers from the left, so 530 against 528 decides and the missing
    // second part does not matter.
    EXPECT_FALSE(version_older_than("530", "528.33"));
    EXPECT_TRUE(version_older_than("525.60", "525.60.13"));
    // A version that cannot be parsed is not reported as older.
    EXPECT_FALSE(version_older_than("52x.1", "525.60.13"));
    // A trailing dot is accepted, but an empty part in the middle or a ten-digit part empties the
    // whole result.
    EXPECT_EQ(parse_version_numbers("1.2."), (std::vector<unsigned>{1, 2}));
    EXPECT_TRUE(parse_version_numbers("1..2").empty());
    EXPECT_TRUE(parse_version_numbers("1234567890.1").empty());
}

// Optional keys are left out rather than set to false or empty, so the code under test also meets
// entries without them.
json gpu(bool available, const std::string& family, bool driver_missing, const std::string& driver = "") {
    json entry = {{"available", available}, {"family", family}, {"name", "NVIDIA GPU"}};
    if (driver_missing) entry["driver_missing"] = true;
    if (!driver.empty()) entry["driver_version"] = driver;
    return entry;
}

// The row needs a single device type. Tests change the recipe or add a second type to step outside
// the driver check.
RecipeBackendRow cuda_row(const std::string& recipe = "llamacpp") {
    RecipeBackendRow row;
    row.recipe = recipe;
    row.backend = "cuda";
    row.devices = {{"nvidia_gpu", {"sm_89"}}};
    return row;
}

TEST(NvidiaDriverProblem, MissingOrOldDriver) {
    const json missing = {{"nvidia_gpu", json::array({gpu(true, "", true)})}};
    auto problem = nvidia_driver_problem(cuda_row(), missing, "linux", false);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->state, "unsupported");
    EXPECT_EQ(problem->message,
              "NVIDIA GPU found, but the NVIDIA driver is not installed or not loaded; restart Nimbari after "
              "installing it");
    // An unsupported backend keeps its own message when the GPU's family is known.
    EXPECT_FALSE(
        nvidia_driver_problem(cuda_row(), {{"nvidia_gpu", json::array({gpu(true, "sm_61", true)})}}, "linux", false));

    const json old = {{"nvidia_gpu", json::array({gpu(true, "sm_89", false, "520.61.05")})}};
    // 520 is below 525 in the first part, so the driver is too old. The user can cure that, hence
    // action_required and a non-empty action.
    problem = nvidia_driver_problem(cuda_row(), old, "linux", true);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->state, "action_required");
    EXPECT_EQ(problem->message,
              "NVIDIA driver 520.61.05 is too old; 525.60.13 or newer is required. Restart Nimbari after updating");
    EXPECT_FALSE(problem->action.empty());
    // The same GPU and driver raise no problem for sd-cpp, so the check depends on the recipe as
    // well as the backend.
    EXPECT_FALSE(nvidia_driver_problem(cuda_row("sd-cpp"), old, "linux", true));
    EXPECT_FALSE(nvidia_driver_problem(cuda_row(), {{"nvidia_gpu", json::array({gpu(true, "sm_89", false, "550.1")})}},
                                       "linux", true));

    RecipeBackendRow two_kinds = cuda_row();
    // A row that also lists the CPU is not held back by the NVIDIA driver.
    two_kinds.devices["cpu"] = {};
    EXPECT_FALSE(nvidia_driver_problem(two_kinds, missing, "linux", true));
    // An unavailable GPU raises no driver problem, even with driver_missing set.
    EXPECT_FALSE(
        nvidia_driver_problem(cuda_row(), {{"nvidia_gpu", json::array({gpu(false, "", true)})}}, "linux", true));
}

// The selection functions take the whole document with its "devices" key, whereas
// nvidia_driver_problem takes the devices object itself.
json document_with(json gpus) { return {{"devices", {{"nvidia_gpu", std::move(gpus)}}}}; }

TEST(NvidiaSelection, HighestArchAndVisibleGpus) {
    const json mixed = document_with({{{"available", true}, {"family", "sm_86"}, {"uuid", "GPU-a"}},
                                      {{"available", true}, {"family", "sm_89"}, {"uuid", "GPU-b"}},
                                      {{"available", false}, {"family", "sm_120"}, {"uuid", "GPU-c"}}});
    // sm_120 is higher, but its GPU is unavailable and does not count.
    EXPECT_EQ(highest_nvidia_arch_in(mixed), "sm_89");
    NvidiaGpuSelection selection = available_nvidia_gpu_uuids_in(mixed, "sm_89");
    EXPECT_EQ(selection.restriction, NvidiaRestriction::Uuids);
    EXPECT_EQ(selection.uuids, "GPU-b");

    const json same = document_with({{{"available", true}, {"family", "sm_89"}, {"uuid", "GPU-a"}},
                                     {{"available", true}, {"family", "sm_89"}, {"uuid", "GPU-b"}}});
    // Both available GPUs already match, so there is nothing to hide and no UUID list is needed.
    EXPECT_EQ(available_nvidia_gpu_uuids_in(same, "sm_89").restriction, NvidiaRestriction::None);

    // An older card without a supported architecture is never the highest but
    // is kept out of the visible GPUs.
    const json with_old = document_with({{{"available", true}, {"family", "sm_61"}, {"name", "GTX 1080"}},
                                         {{"available", true}, {"family", "sm_86"}, {"uuid", "GPU-x"}}});
    EXPECT_EQ(highest_nvidia_arch_in(with_old), "sm_86");
    EXPECT_EQ(available_nvidia_gpu_uuids_in(with_old, "sm_86").uuids, "GPU-x");
    // With no architecture to match, the GPUs are left unrestricted.
    EXPECT_EQ(available_nvidia_gpu_uuids_in(with_old, "").restriction, NvidiaRestriction::None);
    EXPECT_EQ(highest_nvidia_arch_in(json::object()), "");
}

TEST(NvidiaSelection, MatchingGpusWithoutUuidsDoNotLiftTheRestriction) {
    const json no_uuid = document_with(
        {{{"available", true}, {"family", "sm_86"}}, {{"available", true}, {"family", "sm_89"}, {"uuid", "GPU-b"}}});
    const NvidiaGpuSelection selection = available_nvidia_gpu_uuids_in(no_uuid, "sm_86");
    // The sm_86 card matches but has no UUID to list. Answering None here would also expose the
    // sm_89 card, so the result is Unavailable.
    EXPECT_EQ(selection.restriction, NvidiaRestriction::Unavailable);
    EXPECT_EQ(selection.uuids, "");
}

TEST(NvidiaSelection, ReadsTheCachedDevices) {
    testing::ScopedSystemInfo scope(
        [] {
            auto info = std::make_unique<testing::FixedSystemInfo>();
            GpuInfo a;
            a.name = "NVIDIA GeForce RTX 4090";
            a.available = true;
            a.compute_capability = "8.9";
            a.uuid = "GPU-4090";
            GpuInfo b = a;
            b.name = "NVIDIA GeForce RTX 3090";
            b.compute_capability = "8.6";
            b.uuid = "GPU-3090";
            // The lower card comes first, so taking the first GPU instead of the highest would
            // fail the checks below.
            info->nvidia = {b, a};
            return info;
        },
        [](const json&) { return json::object(); });
    EXPECT_EQ(highest_nvidia_arch(), "sm_89");
    EXPECT_EQ(available_nvidia_gpu_uuids("sm_89").uuids, "GPU-4090");
}

TEST(NvidiaMemory, FullestGpuFromTheToolElseDrmCounters) {
    // The fullest GPU counts, not the average: 2400/24000 is 0.1 and 18000/24000 is 0.75.
    EXPECT_DOUBLE_EQ(parse_nvidia_memory_fraction("2400, 24000\n18000, 24000\n"), 0.75);
    // 30000/24000 would be 1.25 and is capped at 1.
    EXPECT_DOUBLE_EQ(parse_nvidia_memory_fraction("30000, 24000\n"), 1.0);
    // -1 means no line gave a usable pair of numbers.
    EXPECT_DOUBLE_EQ(parse_nvidia_memory_fraction("[N/A], [N/A]\nnonsense\n"), -1.0);

    MachineTree tree;
    tree.add_pci("0000:03:00.0", "0x1c4b", "0x7790", "0x030000", "corvanegpu");
    tree.add_drm_card("card0", "0000:03:00.0", true);
    // The counters sit with the PCI device while the function is given sys/class/drm, so it has to
    // get from the card to its device; 250/1000 gives 0.25.
    tree.write("sys/bus/pci/devices/0000:03:00.0/mem_info_vram_total", "1000\n");
    tree.write("sys/bus/pci/devices/0000:03:00.0/mem_info_vram_used", "250\n");
    EXPECT_DOUBLE_EQ(drm_vram_usage_fraction((tree.path() / "sys/class/drm").string()), 0.25);
    EXPECT_DOUBLE_EQ(drm_vram_usage_fraction((tree.path() / "absent").string()), -1.0);

    FakeNvidiaSmi smi;
    smi.memory("2400, 24000\n18000, 24000\n");
    EXPECT_DOUBLE_EQ(query_nvidia_memory(), 0.75);
}

}  // namespace
}  // namespace nimbo
