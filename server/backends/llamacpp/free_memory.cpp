/*
 * Works out how many GB of memory a model load can use, on a GPU or on the host. A request first
 * has its GPU records read, then one reading (total, used, unified or not) is picked by vendor,
 * device text and CUDA_VISIBLE_DEVICES, and that reading is turned into free memory. If no vendor
 * was named and no GPU reading is found, the host's RAM figures answer instead. A result of 0 has
 * two meanings, told apart by the reliable flag in the details: set, the memory is full; unset,
 * the numbers could not be trusted. Unknown usage travels as a negative number until it is
 * checked.
 */
#include "server/backends/llamacpp/free_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo::backends::llamacpp {

namespace {

std::string fixed2(double value) {
    // snprintf cuts a very large number to the buffer and still ends the text, so the result is at
    // most 63 characters.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// Zero is a valid amount here, while the negative "unknown" mark, NaN and infinity fail.
bool finite_at_least_zero(double v) { return std::isfinite(v) && v >= 0; }
bool finite_above_zero(double v) { return std::isfinite(v) && v > 0; }

// Keeps empty pieces: "0,,1" gives "0", "" and "1", and an empty text gives one empty piece. The
// callers rely on this to notice a malformed list.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // At the last piece comma is npos, and the huge length that results is clamped by substr
        // to the end of the text.
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// A non-negative decimal integer that fits an int, with nothing else in the text.
std::optional<int> parse_index(const std::string& text) {
    // Ten digits are enough for the largest int and cannot overflow the int64_t sum, so the range
    // check can wait until after the loop.
    if (text.empty() || text.size() > 10) return std::nullopt;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// A device whose usage is unknown counts as having nothing free, so among several selected devices
// it is picked ahead of one with known free memory.
double free_of(const GpuMemoryReading& r) { return r.used_gb >= 0 ? r.total_gb - r.used_gb : 0.0; }

// Of several selected devices, the one with the least free memory; ties keep the earlier.
GpuMemoryReading most_constrained(const std::vector<GpuMemoryReading>& readings) {
    // With no readings this default is returned, and found() is how the callers recognise it.
    GpuMemoryReading chosen;
    for (const auto& r : readings)
        if (!chosen.found() || free_of(chosen) > free_of(r)) chosen = r;
    return chosen;
}

bool usable_nvidia(const GpuInfo& g) { return g.available && g.vram_gb > 0; }

// The GPUs that CUDA_VISIBLE_DEVICES names, in its order, up to the first piece that names none.
std::vector<GpuInfo> visible_nvidia(const std::vector<GpuInfo>& nvidia, const std::string& visible) {
    std::vector<GpuInfo> out;
    for (const auto& piece : split_commas(visible)) {
        std::vector<const GpuInfo*> matches;
        if (const auto index = parse_index(piece)) {
            for (const auto& g : nvidia)
                if (usable_nvidia(g) && g.index == *index) {
                    matches.push_back(&g);
                    break;
                }
        } else if (piece.size() >= 4 && piece.rfind("GPU-", 0) == 0) {
            // A UUID may be shortened to a prefix, so every match is collected. A prefix that fits
            // two GPUs is ambiguous and ends the list below, just like one that fits none.
            for (const auto& g : nvidia)
                if (usable_nvidia(g) && g.uuid.rfind(piece, 0) == 0) matches.push_back(&g);
        }
        if (matches.size() != 1) break;
        out.push_back(*matches.front());
    }
    return out;
}

GpuMemoryReading tessar_reading(const GpuInfo& g, bool integrated, const std::string& label) {
    if (!integrated) return {g.vram_gb, g.vram_used_gb, label, GpuVendor::Tessar, false, 0};
    // An integrated GPU's total is the sum of two pools, so its usage is known only when both
    // parts are; adding a -1 to a real number would give a plausible but wrong figure.
    const bool known = g.vram_used_gb >= 0 && g.virtual_mem_used_gb >= 0;
    return {g.vram_gb + g.virtual_mem_gb,
            known ? g.vram_used_gb + g.virtual_mem_used_gb : -1.0,
            label,
            GpuVendor::Tessar,
            true,
            0};
}

// Free RAM as far as the process's cgroup limits let it take it: a server in
// a container may have far less than the machine has free.
double within_process_limit(SystemMetricsPlatform* metrics, double free_gb) {
    // A null metrics object, a negative headroom or a non-finite one means no limit. A headroom of
    // 0 does count and brings the answer down to 0.
    const double headroom = metrics ? metrics->memory_headroom_gb() : -1.0;
    return std::isfinite(headroom) && headroom >= 0 ? std::min(free_gb, headroom) : free_gb;
}

void log_answer(const std::string& prefix, double total, double used, double available) {
    LOG_DEBUG("AutoTune") << prefix << fixed2(total) << " GB, used=" << fixed2(used) << " GB → " << fixed2(available)
                          << " GB available ";
}

// A separate GPU gives total less used. A unified one shares RAM with the system, so its answer is
// also capped by free RAM: total 16, used 4, system 32 and RAM used 26 give min(12, 6) = 6 GB, and
// a process headroom of 3 GB lowers that to 3.
double gpu_answer(const GpuMemoryReading& r, SystemMetricsPlatform* metrics, FreeMemoryDetails& out) {
    out.unified = r.unified;
    double used = r.used_gb;
    // The platform's own GPU figure stands in when the record has no usage. Unified memory skips
    // this step, as it is judged by RAM usage.
    if (!r.unified && !finite_at_least_zero(used)) used = metrics ? metrics->gpu_memory_used_gb() : -1.0;
    double system = r.system_total_gb;
    double ram_used = -1;
    if (r.unified) {
        ram_used = used_memory_gb(metrics, false);
        // For Tessar the reading carries no system total, and a Metal reading may lack one, so the
        // platform's RAM total fills in.
        if (r.vendor == GpuVendor::Tessar || system <= 0) system = metrics ? metrics->memory_total_gb() : 0.0;
    }
    const bool ram_usable = finite_above_zero(system) && finite_above_zero(ram_used);
    // Unified memory needs sound RAM figures and can do without the GPU's own usage; a separate
    // GPU needs its usage. Returning here leaves reliable unset, unlike a GPU that is simply full.
    if (r.unified ? !ram_usable : !finite_at_least_zero(used)) {
        LOG_DEBUG("AutoTune") << "get_available_memory_gb: no reliable GPU/RAM usage; using context fallback";
        return 0;
    }
    double available = r.total_gb;
    // With unified memory the usage may still be unknown here; the whole total then stands until
    // the RAM cap below.
    if (finite_at_least_zero(used)) available = std::max(r.total_gb - used, 0.0);
    if (r.unified) available = std::min(available, within_process_limit(metrics, std::max(system - ram_used, 0.0)));

    out.reliable = true;
    // Free RAM is reported beside the GPU figure as an extra. If its numbers are unusable,
    // ram_free_gb stays as it was reset and the GPU answer remains reliable.
    if (!r.unified || r.vendor == GpuVendor::Tessar) {
        if (system <= 0) system = metrics ? metrics->memory_total_gb() : 0.0;
        if (!r.unified) ram_used = used_memory_gb(metrics, false);
        if (finite_above_zero(system) && finite_above_zero(ram_used))
            out.ram_free_gb = within_process_limit(metrics, std::max(system - ram_used, 0.0));
    }
    log_answer("get_available_memory_gb: GPU (" + r.label + ") total=", r.total_gb, used, available);
    return available;
}

// Tries sources in a fixed order: Metal unified memory, physical RAM, then the memory an
// integrated or discrete GPU record reports. The first with a positive total wins; for physical
// RAM the usage must be positive too. With 64 GB of RAM, 20 used and a headroom of 8, the answer
// is min(44, 8) = 8.
double host_answer(const GpuRecords& gpus, SystemMetricsPlatform* metrics, bool gpu_first, FreeMemoryDetails& out) {
    const double used = used_memory_gb(metrics, gpu_first);
    const auto answer = [&](const char* source, double total, double in_use) {
        const double available = within_process_limit(metrics, std::max(total - in_use, 0.0));
        out.reliable = true;
        log_answer(std::string("get_available_memory_gb: CPU/NPU (") + source + ") total=", total, in_use, available);
        return available;
    };
    if (gpus.metal.available && gpus.metal.unified_memory && gpus.metal.virtual_mem_gb > 0)
        return answer("Apple Silicon unified", gpus.metal.virtual_mem_gb, used);
    if (metrics) {
        const double total = metrics->memory_total_gb();
        const double in_use = metrics->memory_used_gb();
        if (total > 0 && in_use > 0) return answer("physical RAM", total, in_use);
    }
    const GpuInfo& igpu = gpus.integrated;
    if (igpu.available && igpu.vram_gb + igpu.virtual_mem_gb > 0)
        return answer("Corvane iGPU proxy", igpu.vram_gb + igpu.virtual_mem_gb, used);
    for (const auto& d : gpus.discrete)
        if (d.available && d.virtual_mem_gb > 0) return answer("Corvane dGPU GTT proxy", d.virtual_mem_gb, used);
    LOG_DEBUG("AutoTune") << "get_available_memory_gb: could not determine memory, returning 0.0";
    return 0;
}

}  // namespace

// Cuda is tested before Tessar and Metal, and either argument can decide: backend "cuda" with
// device "Tessar0" is Cuda, while an unrelated backend with device "tessar1" is Tessar. The
// comparison ignores case.
GpuVendor detect_gpu_vendor(const std::string& backend, const std::string& device) {
    const std::string b = utils::to_lower(backend);
    const std::string d = utils::to_lower(device);
    if (b == "cuda" || d.rfind("cuda", 0) == 0) return GpuVendor::Cuda;
    if (b.rfind("tessar", 0) == 0 || d.rfind("tessar", 0) == 0) return GpuVendor::Tessar;
    if (b == "metal" || d.rfind("metal", 0) == 0) return GpuVendor::Metal;
    return GpuVendor::None;
}

// The results are, in order: prefix matched, text valid, indices. For prefix "CUDA", "cuda0,CUDA2"
// gives 0 and 2, and "CUDA" alone is valid without indices. "cuda0,2" is invalid, since every
// piece needs the prefix, and another vendor's device is valid but unmatched.
DeviceSelection parse_device_selection(const std::string& device, const std::string& prefix) {
    const std::string d = utils::to_lower(device);
    const std::string p = utils::to_lower(prefix);
    if (d.rfind(p, 0) != 0) return {false, true, {}};
    if (d == p) return {true, true, {}};
    DeviceSelection out{true, true, {}};
    for (const auto& piece : split_commas(d)) {
        const auto index =
            piece.size() > p.size() && piece.rfind(p, 0) == 0 ? parse_index(piece.substr(p.size())) : std::nullopt;
        if (!index) return {true, false, {}};
        out.indices.push_back(*index);
    }
    return out;
}

GpuMemoryReading query_cuda_gpu_memory(const std::vector<GpuInfo>& nvidia, const std::string& device,
                                       bool honour_visible, const std::optional<std::string>& cuda_visible) {
    const DeviceSelection sel = parse_device_selection(device, "CUDA");
    std::vector<GpuInfo> candidates;
    // A malformed CUDA selection ignores the visible list and, having no indices, takes the first
    // usable GPU.
    if ((!sel.matches_prefix || sel.valid) && honour_visible && cuda_visible) {
        candidates = visible_nvidia(nvidia, *cuda_visible);
    } else {
        for (const auto& g : nvidia)
            if (usable_nvidia(g)) candidates.push_back(g);
    }
    if (sel.indices.empty()) {
        if (candidates.empty()) return {};
        const GpuInfo& g = candidates.front();
        return {g.vram_gb, g.vram_used_gb, "NVIDIA", GpuVendor::Cuda, false, 0};
    }
    std::vector<GpuMemoryReading> readings;
    for (const int index : sel.indices) {
        // An index is a position among the candidates, not the GPU's own number: with
        // CUDA_VISIBLE_DEVICES=2,0, "CUDA0" means GPU 2. Positions past the end are skipped, and
        // if none remain the result is a reading that is not found.
        if (index >= static_cast<int>(candidates.size())) continue;
        const GpuInfo& g = candidates[index];
        readings.push_back(
            {g.vram_gb, g.vram_used_gb, "NVIDIA CUDA" + std::to_string(index), GpuVendor::Cuda, false, 0});
    }
    return most_constrained(readings);
}

GpuMemoryReading query_tessar_gpu_memory(const GpuInfo& integrated, const std::vector<GpuInfo>& discrete,
                                         const std::string& device) {
    const bool igpu = integrated.available && integrated.vram_gb + integrated.virtual_mem_gb > 0;
    // The integrated GPU takes position 0 when present, so "Tessar1" is then the first discrete
    // one; without it, "Tessar0" is. The pointers refer to the caller's records and live no longer
    // than this call.
    std::vector<std::pair<const GpuInfo*, bool>> devices;  // (record, integrated)
    if (igpu) devices.push_back({&integrated, true});
    for (const auto& d : discrete)
        if (d.available && d.vram_gb > 0) devices.push_back({&d, false});

    const DeviceSelection sel = parse_device_selection(device, "Tessar");
    if (sel.matches_prefix && !sel.valid) return {};
    if (sel.indices.empty()) {
        // Without indices a discrete GPU is preferred, even though the integrated one comes first
        // in the list.
        for (const auto& [g, is_integrated] : devices)
            if (!is_integrated) return tessar_reading(*g, false, "Corvane dGPU");
        if (igpu) return tessar_reading(integrated, true, "Corvane iGPU");
        return {};
    }
    std::vector<GpuMemoryReading> readings;
    for (const int index : sel.indices) {
        if (index >= static_cast<int>(devices.size())) continue;
        const auto& [g, is_integrated] = devices[index];
        readings.push_back(tessar_reading(*g, is_integrated, "Corvane Tessar" + std::to_string(index)));
    }
    return most_constrained(readings);
}

GpuMemoryReading query_metal_gpu_memory(const GpuInfo& metal) {
    if (!metal.available || metal.vram_gb <= 0) return {};
    // The system total is filled only for unified memory; the 0 otherwise makes gpu_answer ask the
    // platform for it.
    return {metal.vram_gb,    metal.vram_used_gb,   "Metal",
            GpuVendor::Metal, metal.unified_memory, metal.unified_memory ? metal.virtual_mem_gb : 0.0};
}

GpuMemoryReading query_gpu_memory(GpuVendor vendor, const GpuRecords& gpus, const std::string& device,
                                  const std::optional<std::string>& cuda_visible) {
    switch (vendor) {
    case GpuVendor::Tessar:
        return query_tessar_gpu_memory(gpus.integrated, gpus.discrete, device);
    case GpuVendor::Cuda:
        return query_cuda_gpu_memory(gpus.nvidia, device, true, cuda_visible);
    case GpuVendor::Metal:
        return query_metal_gpu_memory(gpus.metal);
    case GpuVendor::None:
        break;
    }
    // With no vendor named, the first family that yields a reading wins, and CUDA_VISIBLE_DEVICES
    // is not applied. A named vendor above gets no such second try.
    if (auto r = query_tessar_gpu_memory(gpus.integrated, gpus.discrete, device); r.found()) return r;
    if (auto r = query_cuda_gpu_memory(gpus.nvidia, device, false, cuda_visible); r.found()) return r;
    return query_metal_gpu_memory(gpus.metal);
}

// Returns 0 for "unknown" as well as for a null platform, which is why gpu_answer accepts just
// values above zero as RAM usage.
double used_memory_gb(SystemMetricsPlatform* metrics, bool gpu_first) {
    if (!metrics) return 0;
    if (gpu_first) {
        if (const double gpu = metrics->gpu_memory_used_gb(); gpu > 0) return gpu;
    }
    const double ram = metrics->memory_used_gb();
    return ram > 0 ? ram : 0;
}

namespace {

// The answer over records already read; `nvidia` reads the NVIDIA records
// (which carry the memory in use) when a GPU is asked for, null for none.
double available_memory_from(GpuRecords gpus, const std::function<std::vector<GpuInfo>()>& nvidia,
                             SystemMetricsPlatform* metrics, const MemoryRequest& request, FreeMemoryDetails* details) {
    FreeMemoryDetails scratch;
    FreeMemoryDetails& out = details ? *details : scratch;
    // Clears what an earlier call left in the caller's details, so every early return below
    // reports reliable as unset.
    out = FreeMemoryDetails{};
    const bool gpu = (request.devices & DEVICE_GPU) != 0;
    if (gpu) {
        if (nvidia) gpus.nvidia = nvidia();
        std::optional<std::string> visible;
        // An unset variable stays nullopt and restricts nothing, while one set to an empty text
        // hides every GPU.
        if (const char* v = std::getenv("CUDA_VISIBLE_DEVICES")) visible = v;
        const GpuMemoryReading reading = query_gpu_memory(request.vendor, gpus, request.device, visible);
        if (reading.found()) return gpu_answer(reading, metrics, out);
        if (request.vendor != GpuVendor::None) {
            LOG_DEBUG("AutoTune") << "get_available_memory_gb: selected GPU vendor unavailable";
            // A named vendor without a reading does not fall back to host RAM, which would
            // overstate what that GPU can hold.
            return 0;
        }
    }
    return host_answer(gpus, metrics, gpu, out);
}

// What this machine's GPUs are does not change while the server runs, so
// their records (names, totals) are read once; what the NVIDIA ones hold
// does, so theirs are read at every call, on a machine that has any.
struct HostGpus {
    GpuRecords records;
    std::vector<GpuInfo> nvidia_at_start;
    bool nvidia = false;
};

const HostGpus& host_gpus(SystemInfo& system) {
    // The first call fills this once, even with several threads, and later calls ignore their
    // argument.
    static const HostGpus gpus = [&] {
        HostGpus read{.records = {system.integrated_gpu_info(), system.discrete_gpu_info(), {}, system.metal_info()},
                      .nvidia_at_start = system.nvidia_gpu_info()};
        // A card whose driver is missing also counts, so it is asked about again at each call.
        read.nvidia = std::any_of(read.nvidia_at_start.begin(), read.nvidia_at_start.end(),
                                  [](const GpuInfo& g) { return g.available || g.driver_missing; });
        return read;
    }();
    return gpus;
}

}  // namespace

double available_memory_gb(SystemInfo& system, SystemMetricsPlatform* metrics, const MemoryRequest& request,
                           FreeMemoryDetails* details) {
    // Reads all records afresh from the given system, without the copy kept for the whole process,
    // so different systems can be passed in.
    const GpuRecords gpus{system.integrated_gpu_info(), system.discrete_gpu_info(), {}, system.metal_info()};
    return available_memory_from(
        gpus, [&system] { return system.nvidia_gpu_info(); }, metrics, request, details);
}

double get_available_memory_gb(DeviceType devices, GpuVendor vendor, const std::string& device,
                               FreeMemoryDetails* details) {
    const auto system = create_system_info();
    const auto metrics = create_metrics_platform();
    const HostGpus& host = host_gpus(*system);
    std::function<std::vector<GpuInfo>()> nvidia;
    // The lambda refers to the local system object, so it must be called before this function
    // returns, as it is below.
    if (host.nvidia) nvidia = [&system] { return system->nvidia_gpu_info(); };
    // Works on a copy, because the shared records must stay unchanged when the NVIDIA part is
    // filled in.
    GpuRecords gpus = host.records;
    // Without NVIDIA devices the records say so without asking again.
    if (!host.nvidia) gpus.nvidia = host.nvidia_at_start;
    return available_memory_from(std::move(gpus), nvidia, metrics.get(), {devices, vendor, device}, details);
}

}  // namespace nimbo::backends::llamacpp
