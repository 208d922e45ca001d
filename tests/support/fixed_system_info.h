#pragma once
// A probe of an imaginary host with fixed answers, and a scope that makes the
// process-wide system-information cache use given devices and recipes.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/system_info/recipe_availability.h"
#include "server/system_info/system_info.h"

namespace nimbo::testing {

inline GpuInfo unavailable_gpu(std::string error) {
    GpuInfo gpu;
    gpu.error = std::move(error);
    return gpu;
}

struct FixedSystemInfo : SystemInfo {
    nlohmann::json base = {{"OS Version", "Test OS"}, {"Processor", "Test CPU"}, {"Physical Memory", "8.00 GB"}};
    CpuInfo cpu{"Test CPU", true, "", 4, 8};
    GpuInfo integrated;
    std::vector<GpuInfo> discrete;
    std::vector<GpuInfo> nvidia = {unavailable_gpu("No NVIDIA discrete GPU found")};
    NpuInfo npu = [] {
        NpuInfo none;
        none.name = "Corvane NPU";
        none.error = "No Fennic NPU hardware detected";
        return none;
    }();
    std::string family;

    nlohmann::json base_info() override { return base; }
    CpuInfo cpu_info() override { return cpu; }
    GpuInfo integrated_gpu_info() override { return integrated; }
    std::vector<GpuInfo> discrete_gpu_info() override { return discrete; }
    std::vector<GpuInfo> nvidia_gpu_info() override { return nvidia; }
    NpuInfo npu_info() override { return npu; }
    GpuInfo metal_info() override { return {}; }
    std::string os_version() override { return base.value("OS Version", ""); }
    std::string npu_family() override { return family; }
};

// For its lifetime the process-wide cache probes `make_probe` and builds its
// recipes with `recipes`; afterwards the real sources return.
class ScopedSystemInfo {
public:
    using ProbeMaker = std::function<std::unique_ptr<SystemInfo>()>;
    using Recipes = std::function<nlohmann::json(const nlohmann::json&)>;

    ScopedSystemInfo(ProbeMaker make_probe, Recipes recipes) {
        reset_system_info_cache(std::move(make_probe), [this, recipes = std::move(recipes)](const nlohmann::json& d) {
            ++recipe_builds;
            return recipes(d);
        });
    }
    ~ScopedSystemInfo() { reset_system_info_cache(create_system_info, build_recipes_info); }
    ScopedSystemInfo(const ScopedSystemInfo&) = delete;
    ScopedSystemInfo& operator=(const ScopedSystemInfo&) = delete;

    std::atomic<int> recipe_builds{0};
};

// For its lifetime the process-wide cache sees a host whose one GPU of the
// maker is a discrete one of `family` (named so, which detection reads as
// that family), and builds no recipes.
class ScopedGpuFamily {
public:
    explicit ScopedGpuFamily(const std::string& family)
        : info_(
              [family] {
                  auto info = std::make_unique<FixedSystemInfo>();
                  GpuInfo gpu;
                  gpu.name = family;
                  gpu.available = true;
                  info->discrete = {gpu};
                  return info;
              },
              [](const nlohmann::json&) { return nlohmann::json::object(); }) {}

private:
    ScopedSystemInfo info_;
};

}  // namespace nimbo::testing
