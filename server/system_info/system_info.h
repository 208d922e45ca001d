#pragma once
// The machine the server runs on, as one JSON document: "OS Version",
// "Processor" and "Physical Memory" texts, the compute devices under
// "devices" and the availability of every recipe and backend under
// "recipes". The devices are probed once per process (probing costs seconds);
// the recipes section is rebuilt after each invalidation. Readers get copies.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbo {

struct CpuInfo {
    std::string name;        // processor brand string
    bool available = false;  // name is not empty
    std::string error;       // "No CPU information found" when name is empty
    int32_t cores = 0;       // physical cores
    int32_t threads = 0;     // logical processors
};

struct GpuInfo {
    std::string name;
    bool available = false;
    std::string error;   // why the GPU cannot be used
    int32_t index = -1;  // the NVIDIA driver's index
    std::string uuid;
    int32_t vexa_index = -1;  // device number in the corvane GPU runtime
    std::string pci_bus_id;   // "0000:c3:00.0"
    std::string driver_version;
    std::string compute_capability;   // NVIDIA "8.9"
    bool driver_missing = false;      // a display device without its driver
    double vram_gb = 0;               // dedicated memory, GiB
    double vram_used_gb = -1;         // -1: not measured
    double virtual_mem_gb = 0;        // system memory the GPU can use, GiB
    double virtual_mem_used_gb = -1;  // -1: not measured
    bool unified_memory = false;
};

struct NpuInfo {
    std::string name;
    bool available = false;
    std::string error;
    std::string power_mode;
    uint64_t tops_max_int = 0;  // 0: the probe gives none
    float utilization = 0;
};

// One probe of the host. Instances are short-lived; probes never throw for
// missing hardware, they answer with a record marked not available.
class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // "OS Version", "Processor", "Physical Memory".
    virtual nlohmann::json base_info() = 0;
    virtual CpuInfo cpu_info() = 0;
    virtual GpuInfo integrated_gpu_info() = 0;
    virtual std::vector<GpuInfo> discrete_gpu_info() = 0;
    // Never empty: a machine without NVIDIA GPUs gives one unavailable record.
    virtual std::vector<GpuInfo> nvidia_gpu_info() = 0;
    virtual NpuInfo npu_info() = 0;
    virtual GpuInfo metal_info() = 0;
    virtual std::string os_version() = 0;
    // "Fennic2" when the NPU hardware is present, else empty.
    virtual std::string npu_family() = 0;
};

// A probe of this machine (the Linux implementation), owned by the caller.
std::unique_ptr<SystemInfo> create_system_info();

// The "devices" object built from one probe instance.
nlohmann::json build_devices_info(SystemInfo& info);
// Adds "vexa_index", "pci_bus_id" and "uuid" when the record has them.
void add_gpu_identifiers(nlohmann::json& entry, const GpuInfo& gpu);
// "sm_" + major * 10 + minor from "8.6"; empty without a point or with an
// empty side. Throws std::invalid_argument when a side does not start with a
// number.
std::string cuda_arch_from_compute_capability(const std::string& compute_capability);

// The process-wide cache of the document. The mutex is held across the whole
// computation, probes included; calls made from inside the recipes builder on
// the same thread are answered from the cache without locking.
class SystemInfoCache {
public:
    using ProbeFactory = std::function<std::unique_ptr<SystemInfo>()>;
    using RecipesBuilder = std::function<nlohmann::json(const nlohmann::json& devices)>;

    SystemInfoCache(ProbeFactory probes, RecipesBuilder recipes);

    // A copy of the document, computed or completed first. Never throws.
    nlohmann::json get();
    // The same document, shared instead of copied: it stays unchanged while
    // held, and later calls get a new one once the document changed.
    std::shared_ptr<const nlohmann::json> snapshot();
    // Marks the "recipes" section stale; the devices stay.
    void invalidate();

private:
    void probe_devices();
    void build_recipes();

    ProbeFactory probes_;
    RecipesBuilder recipes_;
    std::mutex mutex_;  // guards the four below
    nlohmann::json document_;
    std::shared_ptr<const nlohmann::json> published_;  // document_ as handed out; null after a change
    bool devices_done_ = false;
    bool recipes_valid_ = false;
};

// Replaces the process-wide cache, which at first probes this machine and
// uses the real recipes builder, with a fresh one over the given sources.
void reset_system_info_cache(SystemInfoCache::ProbeFactory probes, SystemInfoCache::RecipesBuilder recipes);

// The process-wide cache's document and invalidation.
nlohmann::json get_system_info_with_cache();
std::shared_ptr<const nlohmann::json> system_info_snapshot();
void invalidate_system_info_cache();

}  // namespace nimbo
