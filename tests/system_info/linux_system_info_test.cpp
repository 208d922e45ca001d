/*
 * Points the Linux probes at fixture copies of /proc, /sys and /etc and checks the records and
 * JSON built from them. A LinuxSystemInfo takes the tree's root and, optionally, a GPU probe
 * runner; build_devices_info then turns its CPU, GPU and NPU answers into one JSON object. NVIDIA
 * details come from nvidia-smi on PATH when it gives output and from sysfs otherwise, so tests
 * also control PATH. The last test uses the real machine and holds just where no supported GPU or
 * NPU is present.
 */
#include "server/system_info/linux_system_info.h"

#include <gtest/gtest.h>

#include "server/system_info/host_probes.h"
#include "server/utils/paths/path_utils.h"
#include "tests/support/log_capture.h"
#include "tests/system_info/machine_tree.h"

namespace nimbo {
namespace {

using nlohmann::json;
using testing::FakeNvidiaSmi;
using testing::MachineTree;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::write_script;

// PATH without any nvidia-smi.
struct NoTools {
    // Must stay declared before path: members are initialized in declaration order, and path takes
    // its value from this directory.
    ScopedTempDir empty;
    ScopedEnv path{"PATH", empty.str()};
};

TEST(HostProbes, CpuMemoryAndSystemTexts) {
    MachineTree tree;
    tree.add_host();
    // The fixture pads the model name with spaces, which must be trimmed. Its four processors
    // carry core ids 0, 0, 1, 1, hence two cores.
    const CpuIdentity cpu = probe_cpu(tree.root());
    EXPECT_EQ(cpu.name, "Test Processor 9000");
    EXPECT_EQ(cpu.cores, 2);
    EXPECT_EQ(cpu.logical_processors, 4);
    EXPECT_EQ(format_processor(cpu), "Test Processor 9000 (2 cores, 4 logical processors)");
    // With a logical count of zero the name stands alone, without the bracketed counts. Without a
    // name, the counts are not used at all.
    EXPECT_EQ(format_processor({"Solo", 1, 0}), "Solo");
    EXPECT_EQ(format_processor({"", 4, 2}), "Processor information not found.");
    // Bytes are divided by 1024 three times although the label says GB: 34028975964 / 1073741824
    // is 31.692, shown with two decimals.
    EXPECT_EQ(format_physical_memory(34028975964ull), "31.69 GB");
    EXPECT_EQ(format_physical_memory(2ull * 16 * 1024 * 1024 * 1024), "32.00 GB");
    EXPECT_EQ(format_physical_memory(0), "Physical memory information not found.");
    EXPECT_EQ(read_os_version(tree.root()), "Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-18-amd64)");
    EXPECT_EQ(current_os_name(), "linux");
}

TEST(HostProbes, FallbacksWithoutTopologyOrOsRelease) {
    MachineTree tree;
    // This tree has no sysfs topology, so cores come from distinct pairs of physical id and core
    // id. Both processors have the pair 0/0, giving one core and two logical processors.
    tree.write("proc/cpuinfo",
               "processor\t: 0\nmodel name\t: X\nphysical id\t: 0\ncore id\t: 0\n\n"
               "processor\t: 1\nmodel name\t: X\nphysical id\t: 0\ncore id\t: 0\n\n");
    // Covers two fallbacks: the file under usr/lib when etc has none, and NAME joined with VERSION
    // when PRETTY_NAME is absent. No kernel release exists here, so the bracketed kernel part is
    // dropped.
    tree.write("usr/lib/os-release", "NAME=Arch\nVERSION=rolling\n");
    const CpuIdentity cpu = probe_cpu(tree.root());
    EXPECT_EQ(cpu.logical_processors, 2);
    EXPECT_EQ(cpu.cores, 1);
    EXPECT_EQ(read_os_version(tree.root()), "Arch rolling");
    MachineTree empty;
    EXPECT_EQ(read_os_version(empty.root()), "Linux");
    EXPECT_EQ(probe_cpu(empty.root()).name, "");
}

TEST(LinuxSystemInfo, NoGpuMachine) {
    // Hides any real nvidia-smi on the test machine, whose GPUs would otherwise end up in the
    // fixture's result.
    NoTools tools;
    MachineTree tree;
    tree.add_host();
    LinuxSystemInfo info(tree.root());
    const json base = info.base_info();
    EXPECT_EQ(base["Processor"], "Test Processor 9000 (2 cores, 4 logical processors)");
    EXPECT_EQ(base["Physical Memory"], "16.00 GB");
    const json devices = build_devices_info(info);
    // The two vendors report absence differently: Corvane gives an empty array, NVIDIA an array
    // with one unavailable entry that carries the error.
    EXPECT_EQ(devices["corvane_gpu"], json::array());
    EXPECT_EQ(devices["nvidia_gpu"],
              json::array({{{"name", ""}, {"available", false}, {"error", "No NVIDIA discrete GPU found"}}}));
    EXPECT_EQ(devices["corvane_npu"]["error"], "No Fennic NPU hardware detected");
    // The NPU entry uses the processor's name, even when no NPU is found.
    EXPECT_EQ(devices["corvane_npu"]["name"], "Test Processor 9000");
}

TEST(LinuxSystemInfo, NvidiaMachineThroughNvidiaSmi) {
    FakeNvidiaSmi smi;
    // The fourth column becomes the family by dropping its dot, so 8.9 gives sm_89. The last two
    // are total and used memory in MiB; "[N/A]" there must lead to a missing vram_gb key, not a
    // zero.
    smi.gpus(
        "0, GPU-1234, NVIDIA GeForce RTX 4090, 8.9, 566.14, 24564, 1320\n"
        "1, GPU-5678, NVIDIA RTX A6000, 8.6, 566.14, [N/A], [N/A]\n");
    MachineTree tree;
    tree.add_host();
    tree.add_nvidia_gpus();
    LinuxSystemInfo info(tree.root());
    const std::vector<GpuInfo> gpus = info.nvidia_gpu_info();
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].uuid, "GPU-1234");
    EXPECT_DOUBLE_EQ(gpus[0].vram_gb, 24564 / 1024.0);
    EXPECT_DOUBLE_EQ(gpus[0].vram_used_gb, 1320 / 1024.0);
    const json entries = build_devices_info(info)["nvidia_gpu"];
    EXPECT_EQ(entries[0]["family"], "sm_89");
    EXPECT_EQ(entries[1]["family"], "sm_86");
    EXPECT_FALSE(entries[1].contains("vram_gb"));
}

TEST(LinuxSystemInfo, NvidiaMachineWithoutWorkingNvidiaSmiFallsBackToSysfs) {
    FakeNvidiaSmi smi;
    // nvidia-smi still exits with 0 but lists nothing, and empty output alone must trigger the
    // sysfs fallback.
    smi.gpus("");
    MachineTree tree;
    tree.add_host();
    tree.add_nvidia_gpus();
    const std::vector<GpuInfo> gpus = LinuxSystemInfo(tree.root()).nvidia_gpu_info();
    // The tree holds two NVIDIA cards, and just the one bound to the nvidia driver is returned.
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].name, "NVIDIA Corporation GA102 [GeForce RTX 3090]");
    EXPECT_EQ(gpus[0].driver_version, "550.54.14");
    // The total still comes from the fake nvidia-smi, which answers the memory.total query: 24564
    // / 1024 is 23.988, rounded to 24.0. The list query in the previous test keeps the unrounded
    // value.
    EXPECT_DOUBLE_EQ(gpus[0].vram_gb, 24.0);  // 24564 MiB, one decimal
    EXPECT_FALSE(gpus[0].driver_missing);
}

TEST(LinuxSystemInfo, NvidiaGpuWithoutItsDriverIsMarked) {
    NoTools tools;
    MachineTree tree;
    // A card bound to nouveau counts as lacking its driver but is still reported as available. The
    // tree has no pci.ids, so the name is built from the device id, 0x2684 becoming [2684].
    tree.add_pci("0000:02:00.0", "0x10de", "0x2684", "0x030000", "nouveau");
    const std::vector<GpuInfo> gpus = LinuxSystemInfo(tree.root()).nvidia_gpu_info();
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].name, "NVIDIA GPU [2684]");
    EXPECT_TRUE(gpus[0].available);
    EXPECT_TRUE(gpus[0].driver_missing);
    EXPECT_EQ(gpus[0].driver_version, "Unknown");
}

TEST(LinuxSystemInfo, CorvaneMachineWithProbeNumbersAndNpu) {
    NoTools tools;
    ScopedTempDir bin;
    // The probe numbers the cards in the opposite order to the device list and writes one bus id
    // in capitals without a domain, so a match by position or raw text would give wrong indexes.
    write_script(bin / "probe", "printf '0\\t0000:03:00.0\\tBrevik RX 7790 Ultra\\n1\\tC3:00.0\\tBrevik 780M\\n'\n");
    GpuProbeRunner probe((bin / "probe").string());
    MachineTree tree;
    tree.add_host();
    tree.add_corvane_devices(true);
    // The runner is passed by pointer, so it is declared before info and outlives it.
    LinuxSystemInfo info(tree.root(), &probe);
    const json devices = build_devices_info(info);
    ASSERT_EQ(devices["corvane_gpu"].size(), 2u);
    // The integrated GPU comes first although its bus address is the higher one. Its 536870912
    // bytes of VRAM are 0.5 GB, and its 17179869184 bytes of GTT appear separately as
    // virtual_mem_gb.
    EXPECT_EQ(devices["corvane_gpu"][0], (json{{"name", "Corvane Brevik 780M Graphics"},
                                               {"available", true},
                                               {"integrated", true},
                                               {"vram_gb", 0.5},
                                               {"virtual_mem_gb", 16.0},
                                               {"family", "kv501"},
                                               {"vexa_index", 1},
                                               {"pci_bus_id", "0000:c3:00.0"}}));
    // A discrete entry has driver_version, read from the module's version file, where the
    // integrated one has virtual_mem_gb. The comparison covers the whole object, so an extra key
    // fails too.
    EXPECT_EQ(devices["corvane_gpu"][1], (json{{"name", "Corvane Brevik RX 7790 Ultra"},
                                               {"available", true},
                                               {"integrated", false},
                                               {"vram_gb", 24.0},
                                               {"driver_version", "7.1.2"},
                                               {"family", "kv40X"},
                                               {"vexa_index", 0},
                                               {"pci_bus_id", "0000:03:00.0"}}));
    EXPECT_EQ(
        devices["corvane_npu"],
        (json{{"name", "Test Processor 9000"}, {"available", true}, {"family", "Fennic2"}, {"utilization", 0.0}}));
}

TEST(LinuxSystemInfo, NpuWithoutDriverAndProbeThatFails) {
    NoTools tools;
    ScopedTempDir bin;
    write_script(bin / "probe", "exit 2\n");
    GpuProbeRunner probe((bin / "probe").string());
    MachineTree tree;
    tree.add_corvane_devices(false);
    // Created after the runner yet still sees its failure message, since the script does not run
    // until GPU details are requested.
    testing::LogCapture logs;
    LinuxSystemInfo info(tree.root(), &probe);
    const std::vector<GpuInfo> discrete = info.discrete_gpu_info();
    ASSERT_EQ(discrete.size(), 1u);
    // A failed probe does not hide the GPU; it just leaves it without an index, shown as -1.
    EXPECT_EQ(discrete[0].vexa_index, -1);
    EXPECT_TRUE(logs.contains("Vexa probe exited with 2"));
    EXPECT_EQ(info.npu_info().error, "NPU hardware found but driver not installed");
}

TEST(LinuxSystemInfo, MissingKindGivesItsNotFoundRecord) {
    MachineTree tree;
    tree.add_host();
    LinuxSystemInfo info(tree.root());
    EXPECT_EQ(info.integrated_gpu_info().error, "No Corvane integrated GPU found");
    // The list holds a not-found record instead of being empty, which is what makes front() valid
    // here.
    EXPECT_EQ(info.discrete_gpu_info().front().error, "No Corvane discrete GPU found");
}

// The machine the tests run on: its own CPU, no GPU, no NPU.
TEST(ThisMachine, DescribesItsCpuAndFindsNoGpuOrNpu) {
    if (!utils::find_executable_in_path("nvidia-smi").empty()) GTEST_SKIP() << "an NVIDIA tool is installed here";
    // Without a root argument the real /proc and /sys are read.
    LinuxSystemInfo info;
    const json base = info.base_info();
    EXPECT_NE(base["Processor"].get<std::string>().find("logical processors)"), std::string::npos) << base;
    EXPECT_NE(base["Physical Memory"].get<std::string>().find(" GB"), std::string::npos);
    const json devices = build_devices_info(info);
    // Ties this test to x86-64 machines.
    EXPECT_EQ(devices["cpu"]["family"], "x86_64");
    EXPECT_TRUE(devices["cpu"]["available"]);
    EXPECT_GT(devices["cpu"]["threads"].get<int>(), 0);
    EXPECT_GT(devices["cpu"]["cores"].get<int>(), 0);
    EXPECT_EQ(devices["corvane_gpu"], json::array());
    ASSERT_EQ(devices["nvidia_gpu"].size(), 1u);
    EXPECT_FALSE(devices["nvidia_gpu"][0]["available"]);
    EXPECT_EQ(devices["corvane_npu"]["error"], "No Fennic NPU hardware detected");
}

}  // namespace
}  // namespace nimbo
