/*
 * Checks how a description of the machine becomes the availability record used to filter models,
 * from parsing memory texts up to the logged summary. Most probes run against FakeFacts, which
 * answers from a given JSON object and counts the questions per recipe. Settings come from the
 * process configuration, so a test that needs one holds a ScopedConfig while it probes. The last
 * test uses the real Linux facts and depends on the machine it runs on.
 */
#include "server/models/store/host_availability.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_config.h"

using nimbo::ModelInfo;
using nlohmann::json;
using namespace nimbo::models;
using nimbo::testing::LogCapture;
using nimbo::testing::ScopedConfig;

namespace {

// A machine described in full by the test.
class FakeFacts final : public HostSystemFacts {
public:
    explicit FakeFacts(json info) : info_(std::move(info)) {}
    json system_info() override { return info_; }
    // Only vllm is unsupported and only kokoro is unavailable, so a test can tell which of the two
    // questions produced a reason. The counters show whether a question was asked at all.
    std::string recipe_unsupported_reason(const std::string& recipe) override {
        ++unsupported_calls[recipe];
        return recipe == "vllm" ? "no ROCm here" : "";
    }
    std::string recipe_model_availability(const std::string& recipe, const json&) override {
        ++availability_calls[recipe];
        return recipe == "kokoro" ? "install it first" : "";
    }
    std::map<std::string, int> unsupported_calls, availability_calls;

private:
    json info_;
};

// Builds models with nothing but a name and a recipe, keyed by name; two names may share a recipe.
std::map<std::string, ModelInfo> models_of(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::map<std::string, ModelInfo> out;
    for (const auto& [name, recipe] : pairs) out[name] = ModelInfo{.name = name, .recipe = recipe};
    return out;
}

TEST(HostAvailability, MemorySizeTexts) {
    // Units step by 1024, so 32768 MB is 32 and 2 TB is 2048. Case and spacing do not matter. Text
    // without a unit, in KB, without a number or with a negative number gives 0.
    const std::pair<const char*, double> cases[] = {
        {"31.8 GB", 31.8}, {"32768 MB", 32}, {"2 TB", 2048}, {"32GB", 32}, {" 16 gb", 16},
        {"32", 0},         {"32 KB", 0},     {"", 0},        {"GB", 0},    {"-4 GB", 0},
    };
    for (const auto& [text, gb] : cases) EXPECT_DOUBLE_EQ(parse_memory_size_gb(text), gb) << text;
}

TEST(HostAvailability, DeviceMemoryRules) {
    // With 0.5 dedicated and 15.5 shared, the three rules give 15.5, 0.5 and their sum, 16.
    // Missing fields count as 0.
    const json igpu = {{"vram_gb", 0.5}, {"virtual_mem_gb", 15.5}};
    EXPECT_DOUBLE_EQ(device_memory_gb(igpu, DeviceMemoryRule::LargerOfBoth), 15.5);
    EXPECT_DOUBLE_EQ(device_memory_gb(igpu, DeviceMemoryRule::Dedicated), 0.5);
    EXPECT_DOUBLE_EQ(device_memory_gb(igpu, DeviceMemoryRule::DedicatedPlusShared), 16);
    EXPECT_DOUBLE_EQ(device_memory_gb(json::object(), DeviceMemoryRule::DedicatedPlusShared), 0);
}

TEST(HostAvailability, LargestPoolFollowsTheDeviceKind) {
    // Each call holds its own configuration, so the GTT setting of one case cannot carry over to
    // the next. No models are passed because only the memory pool is read.
    const auto pool_of = [](const json& devices, bool gtt) {
        ScopedConfig config(json{{"enable_dgpu_gtt", gtt}});
        FakeFacts facts(json{{"devices", devices}});
        return probe_backend_availability({}, facts).largest_memory_pool_gb;
    };
    const json integrated = {{"corvane_gpu", {{{"integrated", true}, {"vram_gb", 0.5}, {"virtual_mem_gb", 15.5}}}}};
    const json discrete = {{"corvane_gpu", {{{"integrated", false}, {"vram_gb", 0.5}, {"virtual_mem_gb", 15.5}}}}};
    const json unmarked = {{"corvane_gpu", {{{"vram_gb", 0.5}, {"virtual_mem_gb", 15.5}}}}};
    const json nvidia = {{"nvidia_gpu", {{{"vram_gb", 24}}}}, {"cpu", {{"cores", 8}}}};
    // An integrated device uses the larger of its two values, and a device that does not say which
    // kind it is gets the same treatment.
    EXPECT_DOUBLE_EQ(pool_of(integrated, false), 15.5);
    EXPECT_DOUBLE_EQ(pool_of(unmarked, false), 15.5);
    // A discrete device counts its dedicated memory alone, 0.5, until GTT is enabled, which adds
    // the shared 15.5 to make 16.
    EXPECT_DOUBLE_EQ(pool_of(discrete, false), 0.5);
    EXPECT_DOUBLE_EQ(pool_of(discrete, true), 16);
    // The cpu entry has no memory fields and adds nothing to the pool.
    EXPECT_DOUBLE_EQ(pool_of(nvidia, true), 24);
}

TEST(HostAvailability, DisabledFilteringReadsNothing) {
    ScopedConfig config(json{{"disable_model_filtering", true}, {"enable_dgpu_gtt", true}});
    // The facts do offer 64 GB, so the 0 expected below shows that they were not consulted.
    FakeFacts facts(json{{"Physical Memory", "64 GB"}});
    LogCapture log;
    const HostAvailability host = probe_backend_availability(models_of({{"m", "llamacpp"}}), facts);
    EXPECT_TRUE(host.disable_model_filtering);
    // Both settings are still copied into the result, but the GTT lines are not logged while
    // filtering is off.
    EXPECT_TRUE(host.enable_dgpu_gtt);
    EXPECT_EQ(host.system_ram_gb, 0);
    EXPECT_EQ(host.processor, "Unknown");
    EXPECT_EQ(host.os_version, "Unknown");
    EXPECT_TRUE(host.recipes.empty());
    EXPECT_TRUE(facts.unsupported_calls.empty());
    EXPECT_TRUE(log.messages().empty());
}

TEST(HostAvailability, RecipesProbedOncePerRecipe) {
    FakeFacts facts(json{{"Physical Memory", "32 GB"}, {"Processor", "Test CPU"}, {"OS Version", "Test OS"}});
    const HostAvailability host = probe_backend_availability(
        models_of({{"a", "llamacpp"}, {"b", "llamacpp"}, {"c", "vllm"}, {"d", "kokoro"}, {"e", "ds4"}, {"f", "nope"}}),
        facts);
    EXPECT_EQ(host.system_ram_gb, 32);
    EXPECT_EQ(host.processor, "Test CPU");
    EXPECT_EQ(host.os_version, "Test OS");
    // Six models name five recipes, since a and b share llamacpp, which is asked about once.
    ASSERT_EQ(host.recipes.size(), 5u);
    EXPECT_EQ(facts.unsupported_calls["llamacpp"], 1);
    EXPECT_EQ(host.recipes.at("vllm").unsupported_reason, "no ROCm here");
    // Once a recipe is unsupported, its availability is not asked for.
    EXPECT_EQ(facts.availability_calls.count("vllm"), 0u);
    EXPECT_EQ(host.recipes.at("kokoro").availability_reason, "install it first");
    EXPECT_TRUE(host.recipes.at("ds4").streams_from_disk);
    EXPECT_FALSE(host.recipes.at("llamacpp").streams_from_disk);
    // A recipe unknown to the probe still gets an entry, with default values.
    EXPECT_FALSE(host.recipes.at("nope").streams_from_disk);
}

TEST(HostAvailability, SummaryIsLoggedOncePerProcessGttLinesEveryTime) {
    FakeFacts facts(json{{"Physical Memory", "32 GB"}});
    // The summary is logged once per process, and tests may run in any order or alone. This call
    // uses it up before a capture is open.
    probe_backend_availability({}, facts);  // whichever probe came first logged the summary
    {
        LogCapture log;
        probe_backend_availability({}, facts);
        EXPECT_TRUE(log.messages().empty());
    }
    ScopedConfig config(json{{"enable_dgpu_gtt", true}});
    LogCapture log;
    probe_backend_availability({}, facts);
    // The whole list is compared, so it also shows that the summary does not appear again.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"enable_dgpu_gtt has been set to true.",
                                        "     Models are being filtered assuming GTT memory.",
                                        "     Using GTT on a dGPU will have a significant performance impact."}));
}

TEST(HostAvailability, SummaryLines) {
    // The GPU entries each lead to a different line: a compute capability without a known
    // architecture, a missing driver, a family without a name, a name without any details, and a
    // failed detection. The separate nvidia_gpu_error entry adds its own line at the end.
    const json devices = {{"corvane_npu", {{"available", true}}},
                          {"nvidia_gpu",
                           {{{"available", true}, {"name", "RTX"}, {"compute_capability", "8.9"}, {"family", ""}},
                            {{"available", true}, {"name", "Old"}, {"driver_missing", true}},
                            {{"available", true}, {"family", "Ampere"}},
                            {{"available", true}, {"name", "Mystery"}},
                            {{"available", false}, {"error", "probe failed"}}}},
                          {"nvidia_gpu_error", "smi missing"}};
    // The maximum model size is the larger of 80 percent of RAM and the memory pool: 32 * 0.8 =
    // 25.6 beats 16 here.
    EXPECT_EQ(host_summary_lines(devices, 32, 16),
              (std::vector<std::string>{
                  "Backend availability:", "  - NPU hardware: Yes", "  - System RAM: 32.0 GB (max model size: 25.6 GB)",
                  "  - Largest memory pool: 16.0", "  - NVIDIA GPU: RTX (compute 8.9, unsupported arch)",
                  "  - NVIDIA GPU: Old (NVIDIA driver not installed or not loaded)", "  - NVIDIA GPU: unknown (Ampere)",
                  "  - NVIDIA GPU: Mystery (arch unknown -- nvidia-smi may have failed)",
                  "  - NVIDIA GPU: detection error: probe failed", "  - NVIDIA GPU: detection error: smi missing"}));
    // With a pool of 48 the pool wins over 25.6. Index 2 is the RAM line, after the heading and
    // the NPU line.
    EXPECT_EQ(host_summary_lines(json::object(), 32, 48)[2], "  - System RAM: 32.0 GB (max model size: 48.0 GB)");
    // Null devices are accepted, and the RAM and pool lines are left out when their values are 0.
    EXPECT_EQ(host_summary_lines(nullptr, 0, 0),
              (std::vector<std::string>{"Backend availability:", "  - NPU hardware: No"}));
}

TEST(HostAvailability, DefaultFactsDescribeThisMachine) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kib = 0;
    // The first line of meminfo holds a key and a number of KiB; the ASSERT on the key guards
    // against reading some other field.
    meminfo >> key >> kib;
    ASSERT_EQ(key, "MemTotal:");
    const auto facts = make_linux_host_system_facts();
    const json info = facts->system_info();
    ASSERT_TRUE(info.contains("Physical Memory"));
    // Dividing KiB twice by 1024 gives the unit of the parsed text, and the tolerance allows for
    // rounding in that text.
    EXPECT_NEAR(parse_memory_size_gb(info["Physical Memory"].get<std::string>()), kib / 1024 / 1024, 0.01);
    // This ties the test to x86_64 machines, and the checks below need a host on which llamacpp is
    // usable.
    EXPECT_EQ(info["devices"]["cpu"]["family"], "x86_64");
    EXPECT_TRUE(info["recipes"].contains("llamacpp"));
    EXPECT_EQ(facts->recipe_model_availability("llamacpp", info), "");
    EXPECT_EQ(facts->recipe_unsupported_reason("llamacpp"), "");
}

}  // namespace
