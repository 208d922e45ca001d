/*
 * Runs the GPU probe's parser on literal text, then its runner on throwaway shell scripts. Parsed
 * entries carry an index, a PCI bus id and a name, and the lookup turns a bus id into that index.
 * The runner tests drive a missing, a failing and a hanging script, and expect an empty list plus
 * a log line for each.
 */
#include "server/system_info/gpu_probe.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/system_info/machine_tree.h"

namespace nimbo {
namespace {

using testing::LogCapture;
using testing::ScopedTempDir;
using testing::write_script;

TEST(GpuProbeOutput, ParsesTabSeparatedLinesAndSkipsTheRest) {
    // Three of the seven lines survive. A carriage return is trimmed, "  7junk" yields 7, and tabs
    // after the second belong to the name. A line is dropped for a non-numeric index, fewer than
    // two tabs, or an index too large for an int; a blank bus id is accepted.
    const auto gpus = parse_gpu_probe_output(
        "0\t0000:c3:00.0\tBrevik 780M\r\n"
        "  7junk\tc4:00.0\tname\twith tab\n"
        "x\t0000:01:00.0\tnot a number\n"
        "3\tonly one tab\n"
        "4\t\n"
        "99999999999\t0000:02:00.0\ttoo large\n"
        "5\t\tno bus id\n");
    ASSERT_EQ(gpus.size(), 3u);
    EXPECT_EQ(gpus[0].index, 0);
    EXPECT_EQ(gpus[0].pci_bus_id, "0000:c3:00.0");
    EXPECT_EQ(gpus[0].name, "Brevik 780M");
    EXPECT_EQ(gpus[1].index, 7);
    EXPECT_EQ(gpus[1].name, "name\twith tab");
    EXPECT_EQ(gpus[2].index, 5);
    EXPECT_EQ(gpus[2].pci_bus_id, "");
}

TEST(GpuProbeOutput, BusIdsMatchWithOrWithoutDomain) {
    EXPECT_EQ(normalize_pci_bus_id("0000:C3:00.0"), "c3:00.0");
    EXPECT_EQ(normalize_pci_bus_id("c3:00.0"), "c3:00.0");
    // One entry has the domain and capitals, the other neither, so both sides must be normalized
    // before comparing.
    const std::vector<ProbedGpu> gpus = {{2, "0000:C3:00.0", "a"}, {5, "04:00.0", "b"}};
    EXPECT_EQ(find_vexa_index(gpus, "0000:c3:00.0"), 2);
    EXPECT_EQ(find_vexa_index(gpus, "0000:04:00.0"), 5);
    EXPECT_EQ(find_vexa_index(gpus, "0000:05:00.0"), -1);
    EXPECT_EQ(find_vexa_index(gpus, ""), -1);
}

TEST(GpuProbeRunner, RunsOnceAndLogsFailures) {
    ScopedTempDir bin;
    // Each run appends a line to "runs" beside the script, so two calls leaving one line prove the
    // result is cached.
    write_script(bin / "probe", "echo run >> \"$(dirname \"$0\")/runs\"\nprintf '0\\t0000:c3:00.0\\tBrevik\\n'\n");
    GpuProbeRunner runner((bin / "probe").string());
    EXPECT_EQ(runner.probed_gpus().size(), 1u);
    EXPECT_EQ(runner.probed_gpus().size(), 1u);
    EXPECT_EQ(testing::read_file(bin / "runs"), "run\n");

    LogCapture logs;
    GpuProbeRunner missing((bin / "absent").string());
    EXPECT_TRUE(missing.probed_gpus().empty());
    EXPECT_TRUE(logs.contains("Vexa probe not found: " + (bin / "absent").string()));

    // The script prints a well-formed GPU line before exiting with 3, so a non-zero status must
    // discard output that would otherwise parse.
    write_script(bin / "status3", "printf '0\\tx\\ty\\n'\nexit 3\n");
    GpuProbeRunner failing((bin / "status3").string());
    EXPECT_TRUE(failing.probed_gpus().empty());
    EXPECT_TRUE(logs.contains("Vexa probe exited with 3"));
}

TEST(GpuProbeRunner, AProbeThatHangsIsStoppedAtItsLimit) {
    ScopedTempDir bin;
    // exec turns the shell itself into sleep, so stopping the started process leaves no sleeping
    // child behind. The line printed beforehand must not be returned.
    write_script(bin / "hang", "printf '0\\tx\\ty\\n'\nexec sleep 60\n");
    LogCapture logs;
    GpuProbeRunner runner((bin / "hang").string(), 1);
    EXPECT_TRUE(runner.probed_gpus().empty());
    EXPECT_TRUE(logs.contains("Vexa probe exited with -1"));
}

}  // namespace
}  // namespace nimbo
