#pragma once
// What the host-fit filter needs to know about this machine before a model set
// is published: the two filtering settings, system RAM and the largest GPU
// memory pool, processor and OS names, and per recipe why it or its models
// cannot run here. The probe hides nothing itself. The first probe of the
// process that reads the machine logs a summary of it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/recipes/model_info.h"

namespace nimbo::models {

struct RecipeHostFit {
    std::string unsupported_reason{};   // why no backend of the recipe runs here; empty when one does
    std::string availability_reason{};  // why its models cannot run although it is supported; left
                                        // empty while unsupported_reason is set
    bool streams_from_disk = false;     // only a resident part must fit in memory
};

struct HostAvailability {
    bool disable_model_filtering = false;  // when true every other field keeps its default
    bool enable_dgpu_gtt = false;          // GPU memory counts dedicated plus shared
    double system_ram_gb = 0;              // 0 when unknown
    double largest_memory_pool_gb = 0;     // 0 when there is no GPU
    std::string processor = "Unknown";
    std::string os_version = "Unknown";
    std::map<std::string, RecipeHostFit> recipes{};  // one per recipe of the candidates
};

// The machine as the probe reads it; the default is the system-information
// service (its cached document and its backend support queries).
class HostSystemFacts {
public:
    virtual ~HostSystemFacts() = default;
    // The system-information document: "Physical Memory" (a size text such as
    // "31.8 GB"), "Processor", "OS Version", and "devices" by device kind.
    virtual nlohmann::json system_info() = 0;
    // Why no backend of the recipe can run here; empty when one can or the
    // recipe lists none.
    virtual std::string recipe_unsupported_reason(const std::string& recipe) = 0;
    // Why the recipe's models cannot run here although it is supported; empty
    // when they can.
    virtual std::string recipe_model_availability(const std::string& recipe, const nlohmann::json& system_info) = 0;
};

// The facts of the system-information service, made once.
std::shared_ptr<HostSystemFacts> host_system_facts();
// The facts of the system-information service.
std::shared_ptr<HostSystemFacts> make_linux_host_system_facts();

// The settings come from the process-wide configuration (both off without one).
HostAvailability probe_backend_availability(const std::map<std::string, ModelInfo>& models);
HostAvailability probe_backend_availability(const std::map<std::string, ModelInfo>& models, HostSystemFacts& facts);

enum class DeviceMemoryRule : int32_t {
    Dedicated = 0,     // "vram_gb"
    LargerOfBoth = 1,  // an integrated GPU: the larger of "vram_gb" and "virtual_mem_gb"
    DedicatedPlusShared = 2,
};
// GB of one device object; missing figures count 0.
double device_memory_gb(const nlohmann::json& device, DeviceMemoryRule rule);

// "<number> <unit>" with unit gb, mb (/1024) or tb (*1024), any letter case,
// blanks optional; 0 for anything else.
double parse_memory_size_gb(const std::string& text);

// The lines of the machine summary, without the once-per-process rule.
std::vector<std::string> host_summary_lines(const nlohmann::json& devices, double system_ram_gb,
                                            double largest_memory_pool_gb);

}  // namespace nimbo::models
