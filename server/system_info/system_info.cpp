/*
 * Collects the machine's hardware into one JSON document through a set of probes and keeps it in a
 * cache shared by the process. The first request probes the devices and builds the recipes section
 * from them; later requests share an immutable snapshot until something changes. Invalidating
 * affects only the recipes, so the devices are probed once per cache. Failures become warnings,
 * error members or omitted entries, so a request still gets a document. One mutex guards a cache's
 * contents and another the slot holding the current cache.
 */
#include "server/system_info/system_info.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "server/system_info/field_readers.h"
#include "server/system_info/gpu_identification.h"
#include "server/system_info/recipe_availability.h"
#include "server/utils/log/log.h"
#include "server/utils/text/utf8.h"

namespace nimbo {

using json = nlohmann::json;

namespace {

// Set while this thread builds the recipes section of that cache.
// Per-thread guard, no request's state: only the builder's own call, on this thread, may pass the held mutex.
thread_local const SystemInfoCache* t_building_recipes = nullptr;

json cpu_entry(const CpuInfo& cpu) {
    json entry = {{"name", cpu.name},
                  {"cores", cpu.cores},
                  {"threads", cpu.threads},
                  {"available", cpu.available},
                  {"family", "x86_64"}};
    if (!cpu.error.empty()) entry["error"] = cpu.error;
    return entry;
}

// Sizes that are not positive and empty texts are omitted instead of being written as values. An
// integrated GPU never shows a driver version, even if the probe supplied one.
json corvane_entry(const GpuInfo& gpu, bool integrated) {
    json entry = {{"name", gpu.name}, {"available", gpu.available}, {"integrated", integrated}};
    if (gpu.vram_gb > 0) entry["vram_gb"] = gpu.vram_gb;
    if (gpu.virtual_mem_gb > 0) entry["virtual_mem_gb"] = gpu.virtual_mem_gb;
    if (!integrated && !gpu.driver_version.empty()) entry["driver_version"] = gpu.driver_version;
    entry["family"] = corvane_gpu_family_from_name(gpu.name);
    add_gpu_identifiers(entry, gpu);
    if (!gpu.error.empty()) entry["error"] = gpu.error;
    return entry;
}

// Unavailable GPUs are written too, unlike in corvane_gpus, so that an error or a missing driver
// is visible. They get no family.
json nvidia_entry(const GpuInfo& gpu) {
    json entry = {{"name", gpu.name}, {"available", gpu.available}};
    if (gpu.index >= 0) entry["index"] = gpu.index;
    if (!gpu.uuid.empty()) entry["uuid"] = gpu.uuid;
    if (gpu.available) {
        std::string family;
        // The reported capability takes precedence and the name is only a fallback: "8.9" gives
        // the family "sm_89".
        if (!gpu.compute_capability.empty()) {
            entry["compute_capability"] = gpu.compute_capability;
            family = cuda_arch_from_compute_capability(gpu.compute_capability);
        } else if (!gpu.name.empty()) {
            family = nvidia_cuda_arch_from_name(gpu.name);
        }
        entry["family"] = family;
    }
    if (gpu.vram_gb > 0) entry["vram_gb"] = gpu.vram_gb;
    if (!gpu.driver_version.empty()) entry["driver_version"] = gpu.driver_version;
    if (gpu.driver_missing) entry["driver_missing"] = true;
    if (!gpu.error.empty()) entry["error"] = gpu.error;
    return entry;
}

// One odd record drops that device, never the whole section.
template <typename Build>
void append_device(json& list, const char* kind, const GpuInfo& gpu, Build build) {
    // build runs inside the try, so an exception from it, such as std::stoi failing on a
    // capability that is not a number, skips just this device.
    try {
        list.push_back(build(gpu));
    } catch (const std::exception& e) {
        LOG_WARNING("SystemInfo") << "Skipping " << kind << " GPU '" << gpu.name << "': " << e.what();
    }
}

// A probe that fails leaves its kind of device out, with a warning.
template <typename Probe>
auto guarded_probe(const char* what, Probe probe) -> std::optional<decltype(probe())> {
    // Catches std::exception only; anything else travels on to the catch-all in probe_devices,
    // which replaces the whole document.
    try {
        return probe();
    } catch (const std::exception& e) {
        LOG_WARNING("SystemInfo") << what << " probe failed: " << e.what();
        return std::nullopt;
    }
}

json corvane_gpus(SystemInfo& info) {
    json list = json::array();
    if (auto integrated = guarded_probe("Integrated GPU", [&] { return info.integrated_gpu_info(); })) {
        if (integrated->available) {
            append_device(list, "Corvane", *integrated, [](const GpuInfo& g) { return corvane_entry(g, true); });
        }
    }
    if (auto discrete = guarded_probe("Discrete GPU", [&] { return info.discrete_gpu_info(); })) {
        for (const GpuInfo& gpu : *discrete) {
            if (!gpu.available) continue;
            append_device(list, "Corvane", gpu, [](const GpuInfo& g) { return corvane_entry(g, false); });
        }
    }
    return list;
}

json nvidia_gpus(SystemInfo& info) {
    json list = json::array();
    std::vector<GpuInfo> gpus;
    try {
        gpus = info.nvidia_gpu_info();
    } catch (const std::exception& e) {
        LOG_WARNING("SystemInfo") << "NVIDIA GPU probe failed: " << e.what();
        // The failed probe is turned into an entry with the error text, so the document shows the
        // reason instead of an empty list.
        GpuInfo failed;
        failed.error = e.what();
        gpus = {failed};
    }
    for (const GpuInfo& gpu : gpus) append_device(list, "NVIDIA", gpu, nvidia_entry);
    return list;
}

// Returns an entry even when the probe fails, with the error in it. The NPU is listed under the
// CPU's name if that is known.
json npu_entry(SystemInfo& info, const std::string& cpu_name) {
    NpuInfo npu;
    try {
        npu = info.npu_info();
    } catch (const std::exception& e) {
        LOG_WARNING("SystemInfo") << "NPU probe failed: " << e.what();
        npu.error = e.what();
    }
    // Asked for separately, so a failure here costs the family and not the rest of the entry.
    std::string family = guarded_probe("NPU family", [&] { return info.npu_family(); }).value_or("");
    json entry = {{"name", cpu_name.empty() ? npu.name : cpu_name}, {"available", npu.available}};
    entry["family"] = family;
    if (npu.tops_max_int != 0) entry["tops_max_int"] = npu.tops_max_int;
    entry["utilization"] = npu.utilization;
    if (!npu.power_mode.empty()) entry["power_mode"] = npu.power_mode;
    if (!npu.error.empty()) entry["error"] = npu.error;
    return entry;
}

// Texts from tools and kernel files may hold broken UTF-8 (a name cut inside
// a character); the cached document must stay serialisable for the life of
// the process.
void repair_texts(json& value) {
    if (value.is_string()) {
        value = utils::valid_utf8(value.get_ref<const std::string&>());
        return;
    }
    // Descends to any depth, but repairs values only; object keys stay as they are.
    if (value.is_structured()) {
        for (json& member : value) repair_texts(member);
    }
}

}  // namespace

void add_gpu_identifiers(json& entry, const GpuInfo& gpu) {
    // Index 0 is valid, so only a negative value is treated as absent.
    if (gpu.vexa_index >= 0) entry["vexa_index"] = gpu.vexa_index;
    if (!gpu.pci_bus_id.empty()) entry["pci_bus_id"] = gpu.pci_bus_id;
    if (!gpu.uuid.empty()) entry["uuid"] = gpu.uuid;
}

std::string cuda_arch_from_compute_capability(const std::string& compute_capability) {
    const size_t dot = compute_capability.find('.');
    // Text without a dot, or with nothing on one side of it, gives an empty family: "8", ".9" and
    // "8." all end here.
    if (dot == std::string::npos || dot == 0 || dot + 1 == compute_capability.size()) return "";
    const int major = std::stoi(compute_capability.substr(0, dot));
    const int minor = std::stoi(compute_capability.substr(dot + 1));
    // "12.0" gives 12 * 10 + 0, hence "sm_120".
    return "sm_" + std::to_string(major * 10 + minor);
}

// The CPU has to be probed before the NPU, whose entry takes over its name.
json build_devices_info(SystemInfo& info) {
    json devices = json::object();
    CpuInfo cpu;
    if (auto probed = guarded_probe("CPU", [&] { return info.cpu_info(); })) {
        cpu = *probed;
    } else {
        cpu.error = "No CPU information found";
    }
    devices["cpu"] = cpu_entry(cpu);
    devices["corvane_gpu"] = corvane_gpus(info);
    devices["nvidia_gpu"] = nvidia_gpus(info);
    devices["corvane_npu"] = npu_entry(info, cpu.name);
    return devices;
}

SystemInfoCache::SystemInfoCache(ProbeFactory probes, RecipesBuilder recipes)
    : probes_(std::move(probes)), recipes_(std::move(recipes)) {}

// Returns a full copy that the caller may change; snapshot() avoids that cost for readers.
json SystemInfoCache::get() { return *snapshot(); }

std::shared_ptr<const json> SystemInfoCache::snapshot() {
    // The recipes builder asks for the document on this thread while the
    // mutex is held; it sees the devices and the previous recipes.
    if (t_building_recipes == this) return std::make_shared<const json>(document_);
    // Held during probing and building, so callers arriving together wait and the work is done
    // once.
    std::lock_guard lock(mutex_);
    if (!devices_done_) probe_devices();
    if (!recipes_valid_) build_recipes();
    // One copy per change: readers such as the model list ask for every
    // option of every model, and a copy each under the mutex serialised them.
    if (!published_) published_ = std::make_shared<const json>(document_);
    // Holders of an older snapshot keep it unchanged and alive, since a later change only drops
    // the cache's own reference.
    return published_;
}

void SystemInfoCache::invalidate() {
    std::lock_guard lock(mutex_);
    // The rebuild waits for the next snapshot; until then document_ keeps the previous recipes.
    recipes_valid_ = false;
}

// Requires mutex_ to be held, as does build_recipes.
void SystemInfoCache::probe_devices() {
    try {
        std::unique_ptr<SystemInfo> info = probes_();
        json document;
        try {
            // A failure here costs only the base fields; the device probes still run.
            document = info->base_info();
        } catch (...) {
            document = {{"OS Version", "Unknown"}};
        }
        document["devices"] = build_devices_info(*info);
        repair_texts(document);
        // Assigned once complete, so an exception on the way leaves no half-filled document.
        document_ = std::move(document);
    } catch (const std::exception& e) {
        // An exception with an empty text would give a blank error member, hence the substitute.
        const std::string message = *e.what() ? e.what() : "Unknown error";
        LOG_ERROR("Server") << "System info failed: " << message;
        document_ = {{"OS Version", "Unknown"}, {"devices", json::object()}, {"error", message}};
    } catch (...) {
        LOG_ERROR("Server") << "System info failed with unknown error";
        document_ = {{"OS Version", "Unknown"}, {"devices", json::object()}, {"error", "Unknown error"}};
    }
    // Set after a failure as well: the error document then stays, and this cache does not probe
    // again.
    devices_done_ = true;
    published_.reset();
}

void SystemInfoCache::build_recipes() {
    struct Flag {
        explicit Flag(const SystemInfoCache* cache) { t_building_recipes = cache; }
        // Clears the mark on every way out. A mark left behind would let later calls on this
        // thread bypass the mutex.
        ~Flag() { t_building_recipes = nullptr; }
    } flag(this);
    try {
        json devices = json::object();
        if (document_.is_object() && document_.contains("devices")) devices = document_["devices"];
        json recipes = recipes_(devices);
        // Reached only if the builder returned. After an exception the document keeps its earlier
        // recipes, or has none if this was the first build.
        document_["recipes"] = std::move(recipes);
    } catch (const std::exception& e) {
        LOG_ERROR("Server") << "Recipe detection failed: " << e.what();
    } catch (...) {
        LOG_ERROR("Server") << "Recipe detection failed with unknown error";
    }
    // Set even when the build failed, so a failing builder runs again after invalidate() and not
    // on each request.
    recipes_valid_ = true;
    published_.reset();
}

namespace {

std::mutex& cache_slot_mutex() {
    // Created on first use, which C++ makes thread-safe, so callers in other static initialisers
    // find it ready.
    static std::mutex m;
    return m;
}

// The reference may be used only with cache_slot_mutex() held, since a reset replaces the pointer.
std::shared_ptr<SystemInfoCache>& cache_slot() {
    static std::shared_ptr<SystemInfoCache> cache =
        std::make_shared<SystemInfoCache>(create_system_info, build_recipes_info);
    return cache;
}

// Holds the slot lock just long enough to copy the pointer. Slow probes therefore do not block a
// reset, and a replaced cache lives until the calls using it finish.
std::shared_ptr<SystemInfoCache> current_cache() {
    std::lock_guard lock(cache_slot_mutex());
    return cache_slot();
}

}  // namespace

// The new cache has probed nothing yet, so the next request starts from the beginning with the
// given functions.
void reset_system_info_cache(SystemInfoCache::ProbeFactory probes, SystemInfoCache::RecipesBuilder recipes) {
    auto fresh = std::make_shared<SystemInfoCache>(std::move(probes), std::move(recipes));
    std::lock_guard lock(cache_slot_mutex());
    cache_slot() = std::move(fresh);
}

json get_system_info_with_cache() { return current_cache()->get(); }

std::shared_ptr<const json> system_info_snapshot() { return current_cache()->snapshot(); }

void invalidate_system_info_cache() { current_cache()->invalidate(); }

}  // namespace nimbo
