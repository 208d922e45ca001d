/*
 * Checks how build_devices_info turns probe results into JSON and how SystemInfoCache builds and
 * keeps its document. The device tests fill in a FixedSystemInfo and compare the resulting section
 * with literal JSON. The cache tests hand the cache two callables, one that makes the probe and
 * one that builds the recipes from the devices, and count their runs through captured variables.
 * The first get() uses both; after invalidate() the next one repeats only the recipes step.
 * Failures in either step are thrown on purpose to see which parts of the document survive.
 */
#include "server/system_info/system_info.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "server/system_info/field_readers.h"
#include "tests/support/fixed_system_info.h"
#include "tests/support/log_capture.h"

namespace nimbo {
namespace {

using nlohmann::json;
using testing::FixedSystemInfo;
using testing::LogCapture;

// Makes an available card with the same index and uuid each time, so a test that needs them to
// differ changes them afterwards. An empty cc leaves the family to be worked out from the name.
GpuInfo nvidia_gpu(const std::string& name, const std::string& cc) {
    GpuInfo gpu;
    gpu.name = name;
    gpu.available = true;
    gpu.index = 0;
    gpu.uuid = "GPU-1";
    gpu.compute_capability = cc;
    gpu.driver_version = "550.54";
    gpu.vram_gb = 24;
    return gpu;
}

TEST(DevicesSection, NoGpuMachine) {
    FixedSystemInfo info;
    const json devices = build_devices_info(info);
    // Whole objects are compared, so an extra member fails the test just as a missing one does.
    EXPECT_EQ(devices["cpu"],
              (json{{"name", "Test CPU"}, {"cores", 4}, {"threads", 8}, {"available", true}, {"family", "x86_64"}}));
    // The two GPU lists report absence differently: this one is empty, while the NVIDIA list holds
    // one placeholder entry with available set to false and an error text.
    EXPECT_EQ(devices["corvane_gpu"], json::array());
    ASSERT_EQ(devices["nvidia_gpu"].size(), 1u);
    EXPECT_EQ(devices["nvidia_gpu"][0],
              (json{{"name", ""}, {"available", false}, {"error", "No NVIDIA discrete GPU found"}}));
    // The NPU entry carries the name of the CPU even when no NPU was found.
    EXPECT_EQ(devices["corvane_npu"], (json{{"name", "Test CPU"},
                                            {"available", false},
                                            {"family", ""},
                                            {"utilization", 0.0},
                                            {"error", "No Fennic NPU hardware detected"}}));
}

TEST(DevicesSection, CorvaneEntriesIntegratedFirstAndOnlyAvailable) {
    FixedSystemInfo info;
    info.integrated.name = "Corvane Brevik 780M Graphics";
    info.integrated.available = true;
    info.integrated.pci_bus_id = "0000:c3:00.0";
    info.integrated.vexa_index = 1;
    info.integrated.vram_gb = 0.5;
    info.integrated.virtual_mem_gb = 15.5;
    info.integrated.driver_version = "6.1.0";
    GpuInfo discrete;
    discrete.name = "Corvane Brevik RX 7790 Ultra";
    discrete.available = true;
    discrete.driver_version = "6.1.0";
    discrete.vram_gb = 24;
    // The unavailable card stands first in the list, so a result of two entries with the RX 7790
    // second shows that it was filtered out and not merely placed last.
    info.discrete = {testing::unavailable_gpu("gone"), discrete};
    const json gpus = build_devices_info(info)["corvane_gpu"];
    ASSERT_EQ(gpus.size(), 2u);
    // The integrated entry has no driver_version although one was set above, while the discrete
    // entry below does show it. Code that reads this section cannot count on the same members in
    // both.
    EXPECT_EQ(gpus[0], (json{{"name", "Corvane Brevik 780M Graphics"},
                             {"available", true},
                             {"integrated", true},
                             {"vram_gb", 0.5},
                             {"virtual_mem_gb", 15.5},
                             {"family", "kv501"},
                             {"vexa_index", 1},
                             {"pci_bus_id", "0000:c3:00.0"}}));
    EXPECT_EQ(gpus[1], (json{{"name", "Corvane Brevik RX 7790 Ultra"},
                             {"available", true},
                             {"integrated", false},
                             {"vram_gb", 24.0},
                             {"driver_version", "6.1.0"},
                             {"family", "kv40X"}}));
}

TEST(DevicesSection, NvidiaFamilyFromComputeCapabilityOrName) {
    FixedSystemInfo info;
    GpuInfo by_name = nvidia_gpu("NVIDIA GeForce RTX 3090", "");
    by_name.index = 1;
    by_name.uuid = "";
    // One card for each way to a family: "8.9" gives sm_89, an empty capability falls back to the
    // name and gives sm_86 for the RTX 3090, and "12" has no point and gives an empty family.
    info.nvidia = {nvidia_gpu("NVIDIA GeForce RTX 4090", "8.9"), by_name, nvidia_gpu("NVIDIA X", "12")};
    const json gpus = build_devices_info(info)["nvidia_gpu"];
    ASSERT_EQ(gpus.size(), 3u);
    EXPECT_EQ(gpus[0], (json{{"name", "NVIDIA GeForce RTX 4090"},
                             {"available", true},
                             {"index", 0},
                             {"uuid", "GPU-1"},
                             {"compute_capability", "8.9"},
                             {"family", "sm_89"},
                             {"vram_gb", 24.0},
                             {"driver_version", "550.54"}}));
    EXPECT_EQ(gpus[1]["family"], "sm_86");
    // An empty uuid is left out of the entry, not written as an empty string.
    EXPECT_FALSE(gpus[1].contains("uuid"));
    // A capability without a point gives no family, and the name is not consulted.
    EXPECT_EQ(gpus[2]["family"], "");
}

TEST(DevicesSection, AnOddDeviceIsDroppedWithAWarningNotTheWholeSection) {
    FixedSystemInfo info;
    // "x.9" is the form for which cuda_arch_from_compute_capability throws. The exception may cost
    // only that card: the valid card after it and the CPU entry must still be there.
    info.nvidia = {nvidia_gpu("NVIDIA GeForce RTX 4090", "x.9"), nvidia_gpu("NVIDIA GeForce RTX 3090", "8.6")};
    LogCapture logs;
    const json devices = build_devices_info(info);
    ASSERT_EQ(devices["nvidia_gpu"].size(), 1u);
    EXPECT_EQ(devices["nvidia_gpu"][0]["name"], "NVIDIA GeForce RTX 3090");
    EXPECT_EQ(devices["cpu"]["name"], "Test CPU");
    EXPECT_TRUE(logs.contains("Skipping NVIDIA GPU 'NVIDIA GeForce RTX 4090'"));
}

TEST(CudaArchFromComputeCapability, Forms) {
    EXPECT_EQ(cuda_arch_from_compute_capability("8.6"), "sm_86");
    EXPECT_EQ(cuda_arch_from_compute_capability("12.0"), "sm_120");
    // Leading blanks and trailing characters are tolerated: " 8.9x" is read as 8 and 9 and gives
    // "sm_89".
    EXPECT_EQ(cuda_arch_from_compute_capability(" 8.9x"), "sm_89");
    // Without a point, or without a number on either side of it, the answer is an empty string and
    // not an error.
    EXPECT_EQ(cuda_arch_from_compute_capability("89"), "");
    EXPECT_EQ(cuda_arch_from_compute_capability(".9"), "");
    EXPECT_EQ(cuda_arch_from_compute_capability("8."), "");
    // Text in place of the major number throws, unlike the incomplete forms above, so callers have
    // to handle both outcomes.
    EXPECT_THROW(cuda_arch_from_compute_capability("x.9"), std::invalid_argument);
}

// A probe that counts its uses and can be made to fail.
struct CountingProbe : FixedSystemInfo {
    // The counter is taken by reference because the cache creates and owns the probe, so the test
    // needs a count that outlives it. The flags select which of the two overrides throws.
    explicit CountingProbe(int& probes, bool fail_base = false, bool fail_cpu = false)
        : probes_(probes), fail_base_(fail_base), fail_cpu_(fail_cpu) {}
    json base_info() override {
        // Counted before the possible throw, so a failed use counts too. Only base_info() counts;
        // the other readings leave the number alone.
        ++probes_;
        if (fail_base_) throw std::runtime_error("no registry");
        return FixedSystemInfo::base_info();
    }
    CpuInfo cpu_info() override {
        // std::bad_alloc is not a std::runtime_error, so a handler that caught only the latter
        // would let this one through.
        if (fail_cpu_) throw std::bad_alloc();
        return FixedSystemInfo::cpu_info();
    }
    int& probes_;
    bool fail_base_;
    bool fail_cpu_;
};

TEST(SystemInfoCache, ProbesOnceAndRebuildsOnlyRecipesAfterInvalidation) {
    int probes = 0, builds = 0;
    SystemInfoCache cache([&] { return std::make_unique<CountingProbe>(probes); },
                          [&](const json& devices) {
                              // The build number goes into the recipes, which lets the test tell
                              // from a document which build it came from.
                              ++builds;
                              return json{{"seen_cpu", devices["cpu"]["name"]}, {"build", builds}};
                          });
    const json first = cache.get();
    const json second = cache.get();
    EXPECT_EQ(first, second);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(first["OS Version"], "Test OS");
    EXPECT_EQ(first["recipes"]["seen_cpu"], "Test CPU");

    // Only the recipes become stale: the probe count stays at 1 while the build count goes to 2,
    // and the devices remain equal to those of the first document.
    cache.invalidate();
    const json third = cache.get();
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(third["recipes"]["build"], 2);
    EXPECT_EQ(third["devices"], first["devices"]);
}

TEST(SystemInfoCache, SnapshotsAreSharedUntilTheDocumentChanges) {
    int probes = 0, builds = 0;
    SystemInfoCache cache([&] { return std::make_unique<CountingProbe>(probes); },
                          [&](const json&) {
                              return json{{"build", ++builds}};
                          });
    const auto first = cache.snapshot();
    // The handles are compared here, not the documents behind them, so an equal copy would not do.
    EXPECT_EQ(cache.snapshot(), first);
    EXPECT_EQ(*first, cache.get());
    cache.invalidate();
    const auto rebuilt = cache.snapshot();
    // The rebuild must produce a new object. Changing the old one in place would also alter what
    // earlier holders see, which the last check rules out.
    EXPECT_NE(rebuilt, first);
    EXPECT_EQ((*rebuilt)["recipes"]["build"], 2);
    // A held snapshot does not change under its holder.
    EXPECT_EQ((*first)["recipes"]["build"], 1);
}

TEST(SystemInfoCache, ReentrantCallFromTheRecipesBuilderSeesDevicesWithoutDeadlock) {
    int probes = 0;
    // The builder has to name the cache before the cache exists, so it goes through this pointer.
    // It must be set before the first get(), which runs the builder.
    SystemInfoCache* self = nullptr;
    json seen;
    SystemInfoCache cache([&] { return std::make_unique<CountingProbe>(probes); },
                          [&](const json&) {
                              // This call comes from inside the build, on the same thread. It has
                              // to return the unfinished document, with devices but no recipes
                              // yet, because waiting for the build would mean waiting for itself.
                              seen = self->get();
                              return json{{"built", true}};
                          });
    self = &cache;
    cache.get();
    EXPECT_TRUE(seen.contains("devices"));
    EXPECT_FALSE(seen.contains("recipes"));

    // Another thread waits for a build instead of reading it half done.
    cache.invalidate();
    json from_thread;
    std::thread other([&] { from_thread = cache.get(); });
    // Joining first makes the thread's write to from_thread visible to the check below.
    other.join();
    EXPECT_EQ(from_thread["recipes"]["built"], true);
}

TEST(SystemInfoCache, FailedBaseInfoKeepsTheDevices) {
    int probes = 0;
    // The second argument makes base_info() throw. The version falls back to "Unknown", the other
    // base members are left out, and the devices still come from the remaining readings of the
    // probe.
    SystemInfoCache cache([&] { return std::make_unique<CountingProbe>(probes, true); },
                          [](const json&) { return json::object(); });
    const json document = cache.get();
    EXPECT_EQ(document["OS Version"], "Unknown");
    EXPECT_FALSE(document.contains("Processor"));
    EXPECT_FALSE(document.contains("Physical Memory"));
    EXPECT_EQ(document["devices"]["cpu"]["name"], "Test CPU");
}

TEST(SystemInfoCache, FailedDevicesStepIsKeptAndFailedRecipesKeepTheOldOnes) {
    int attempts = 0;
    LogCapture logs;
    bool fail_recipes = false;
    SystemInfoCache cache(
        [&]() -> std::unique_ptr<SystemInfo> {
            // The factory itself throws, so there is no probe at all and both the base values and
            // the devices are lost.
            ++attempts;
            throw std::runtime_error("probe gone");
        },
        [&](const json& devices) {
            if (fail_recipes) throw std::runtime_error("bad row");
            return json{{"devices_seen", devices}};
        });
    const json document = cache.get();
    EXPECT_EQ(document["OS Version"], "Unknown");
    EXPECT_EQ(document["devices"], json::object());
    EXPECT_EQ(document["error"], "probe gone");
    // The recipes builder still runs after the failure and is given an empty object as its
    // devices.
    EXPECT_EQ(document["recipes"]["devices_seen"], json::object());
    EXPECT_TRUE(logs.contains("System info failed: probe gone"));

    // The builder captured this flag by reference, so the change takes effect on its next run.
    fail_recipes = true;
    cache.invalidate();
    EXPECT_EQ(cache.get()["recipes"], document["recipes"]);
    EXPECT_TRUE(logs.contains("Recipe detection failed: bad row"));
    // The failed probe is remembered like a successful one: invalidate() does not cause a second
    // attempt.
    EXPECT_EQ(attempts, 1);
}

TEST(SystemInfoCache, AFailingProbeOfOneKindLeavesTheOthers) {
    int probes = 0;
    SystemInfoCache cache([&] { return std::make_unique<CountingProbe>(probes, false, true); },
                          [](const json&) { return json::object(); });
    const json devices = cache.get()["devices"];
    // The failed CPU reading becomes an entry with an error text, so readers still find the "cpu"
    // member.
    EXPECT_EQ(devices["cpu"]["error"], "No CPU information found");
    EXPECT_EQ(devices["nvidia_gpu"].size(), 1u);
    EXPECT_TRUE(devices.contains("corvane_npu"));
}

TEST(SystemInfoCache, NamesWithBrokenUtf8StaySerialisable) {
    int probes = 0;
    SystemInfoCache cache(
        [&] {
            auto info = std::make_unique<CountingProbe>(probes);
            // A name cut inside its last character, as a full 256-byte buffer leaves it.
            info->nvidia = {nvidia_gpu("NVIDIA Ger\xC3", "8.9")};
            // The byte 0xFF never occurs in valid UTF-8, so this covers a base value as well as a
            // device name.
            info->base["OS Version"] = "Distro \xFF";
            return info;
        },
        [](const json&) { return json::object(); });
    const json document = cache.get();
    std::string text;
    // By default dump() throws on invalid UTF-8, so the strings must have been repaired before
    // they entered the document.
    EXPECT_NO_THROW(text = document.dump());
    // The lone lead byte 0xC3 is replaced by U+FFFD, which is EF BF BD in UTF-8; the text before
    // it is kept.
    EXPECT_EQ(document["devices"]["nvidia_gpu"][0]["name"], "NVIDIA Ger\xEF\xBF\xBD");
    EXPECT_EQ(document["OS Version"], "Distro \xEF\xBF\xBD");
}

}  // namespace
}  // namespace nimbo
