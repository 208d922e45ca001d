/*
 * Finds NVML with dlopen and turns the devices it lists into GPU samples. NvmlCollector::collect
 * drives the path: acquire supplies a library, enumerate_nvml_devices makes one init-to-shutdown
 * pass over it, and nvml_device_to_metrics converts the results. The cached library and the retry
 * time are shared between threads under the collector's mutex, while the NVML calls themselves run
 * outside it. A shared_ptr held for the whole query keeps the code mapped even if another thread
 * drops the cache meanwhile.
 */
#include "server/system_info/nvidia_gpu_sampling.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>

namespace nimbo {

namespace nvidia_metrics_detail {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr unsigned int kTextBufferSize = 96;

// Tries the newer name first and the fallback only if that is absent. A symbol found under neither
// name gives a null pointer, which must be tested before it is called.
template <typename Fn>
Fn symbol(void* handle, const char* name, const char* fallback = nullptr) {
    void* address = dlsym(handle, name);
    if (address == nullptr && fallback != nullptr) address = dlsym(handle, fallback);
    return reinterpret_cast<Fn>(address);
}

// Stops at the buffer's end, so text that fills it without a terminating zero is still read within
// bounds.
std::string text_of(const char (&buffer)[kTextBufferSize]) {
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

}  // namespace

// A failed dlopen leaves the pointers null and `usable` false, with nothing thrown. The optional
// entry points do not count towards `usable`, so callers must test each of those before use.
NvmlLibrary::NvmlLibrary(const std::string& library) {
    handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    nvmlInit = symbol<NvmlInitFn>(handle, "nvmlInit_v2", "nvmlInit");
    nvmlShutdown = symbol<NvmlShutdownFn>(handle, "nvmlShutdown");
    nvmlDeviceGetCount = symbol<NvmlGetCountFn>(handle, "nvmlDeviceGetCount_v2", "nvmlDeviceGetCount");
    nvmlDeviceGetHandleByIndex =
        symbol<NvmlGetHandleFn>(handle, "nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex");
    nvmlDeviceGetName = symbol<NvmlGetTextFn>(handle, "nvmlDeviceGetName");
    nvmlDeviceGetUUID = symbol<NvmlGetTextFn>(handle, "nvmlDeviceGetUUID");
    nvmlDeviceGetUtilizationRates = symbol<NvmlGetUtilizationFn>(handle, "nvmlDeviceGetUtilizationRates");
    nvmlDeviceGetMemoryInfo = symbol<NvmlGetMemoryFn>(handle, "nvmlDeviceGetMemoryInfo");
    usable = nvmlInit && nvmlShutdown && nvmlDeviceGetCount && nvmlDeviceGetHandleByIndex && nvmlDeviceGetName;
}

NvmlLibrary::~NvmlLibrary() {
    if (handle != nullptr) dlclose(handle);
}

// An empty list means NVML worked but gave no readable device, while nullopt means NVML itself
// failed. query_devices drops the library only for the latter.
std::optional<std::vector<NvmlDeviceInfo>> enumerate_nvml_devices(const NvmlLibrary& library, bool want_utilisation) {
    if (!library.usable || library.nvmlInit() != 0) return std::nullopt;
    // Declared only after a successful init, so the later returns, and exceptions too, are matched
    // by one shutdown.
    struct Shutdown {
        const NvmlLibrary& library;
        ~Shutdown() { library.nvmlShutdown(); }
    } shutdown{library};
    unsigned int count = 0;
    if (library.nvmlDeviceGetCount(&count) != 0) return std::nullopt;
    std::vector<NvmlDeviceInfo> devices;
    for (unsigned int index = 0; index < count; ++index) {
        NvmlDevice device = nullptr;
        // A device that fails here or has no name is skipped without ending the walk. The others
        // keep their own NVML index, so the indices in the result may have gaps.
        if (library.nvmlDeviceGetHandleByIndex(index, &device) != 0 || device == nullptr) continue;
        char name[kTextBufferSize] = {};
        if (library.nvmlDeviceGetName(device, name, kTextBufferSize) != 0 || name[0] == '\0') continue;
        NvmlDeviceInfo info;
        info.index = index;
        info.name = text_of(name);
        char uuid[kTextBufferSize] = {};
        // The remaining readings are independent: one that is missing or fails leaves its default,
        // an empty uuid or -1, and the device is still reported.
        if (library.nvmlDeviceGetUUID && library.nvmlDeviceGetUUID(device, uuid, kTextBufferSize) == 0)
            info.uuid = text_of(uuid);
        NvmlUtilization rates{};
        if (want_utilisation && library.nvmlDeviceGetUtilizationRates &&
            library.nvmlDeviceGetUtilizationRates(device, &rates) == 0)
            info.gpu_percent = rates.gpu;
        NvmlMemory memory{};
        if (library.nvmlDeviceGetMemoryInfo && library.nvmlDeviceGetMemoryInfo(device, &memory) == 0) {
            info.memory_total_gb = static_cast<double>(memory.total) / kGiB;
            info.memory_used_gb = static_cast<double>(memory.used) / kGiB;
        }
        devices.push_back(std::move(info));
    }
    return devices;
}

// A device without a name gives a sample with an empty id, which collect takes as the sign to drop
// it.
GpuDeviceMetrics nvml_device_to_metrics(const NvmlDeviceInfo& device) {
    GpuDeviceMetrics sample;
    if (device.name.empty()) return sample;
    sample.id = device.uuid.empty() ? "nvidia:index:" + std::to_string(device.index) : "nvidia:" + device.uuid;
    sample.vendor = "nvidia";
    sample.name = device.name;
    sample.memory_type = "unknown";  // NVML does not say whether memory is dedicated or shared
    sample.gpu_percent = device.gpu_percent;
    sample.memory_total_gb = device.memory_total_gb;
    sample.memory_used_gb = device.memory_used_gb;
    return sample;
}

}  // namespace nvidia_metrics_detail

using nvidia_metrics_detail::NvmlDeviceInfo;
using nvidia_metrics_detail::NvmlLibrary;

namespace {

constexpr int64_t kRetryDelayNs = 30'000'000'000;

int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

NvmlCollector::NvmlCollector(std::string library, std::function<int64_t()> steady_now_ns)
    : library_(std::move(library)), now_(steady_now_ns ? std::move(steady_now_ns) : steady_now) {}

// The lock is held through the load, so threads arriving together wait for one attempt instead of
// each starting their own.
std::shared_ptr<NvmlLibrary> NvmlCollector::acquire() {
    std::lock_guard lock(mutex_);
    if (cached_) return cached_;
    if (now_() < retry_at_) return nullptr;
    ++load_attempts_;
    auto library = std::make_shared<NvmlLibrary>(library_);
    if (library->usable) {
        cached_ = library;
        retry_at_ = 0;
        return library;
    }
    // The clock is read again after the attempt, so a slow load does not eat into the delay.
    retry_at_ = now_() + kRetryDelayNs;
    return nullptr;
}

std::vector<NvmlDeviceInfo> NvmlCollector::query_devices(bool want_utilisation) {
    std::shared_ptr<NvmlLibrary> library = acquire();
    if (!library) return {};
    std::optional<std::vector<NvmlDeviceInfo>> devices =
        nvidia_metrics_detail::enumerate_nvml_devices(*library, want_utilisation);
    if (devices) return std::move(*devices);
    std::lock_guard lock(mutex_);
    // Another thread may already have replaced the library while this one was querying; only the
    // instance that failed is dropped. The local `library` outlives the lock, so an unload it
    // triggers happens after the mutex is released.
    if (cached_ == library) {
        cached_.reset();
        retry_at_ = now_() + kRetryDelayNs;
    }
    return {};
}

std::vector<GpuDeviceMetrics> NvmlCollector::collect() {
    std::vector<GpuDeviceMetrics> samples;
    for (const NvmlDeviceInfo& device : query_devices(true)) {
        GpuDeviceMetrics sample = nvidia_metrics_detail::nvml_device_to_metrics(device);
        if (!sample.id.empty()) samples.push_back(std::move(sample));
    }
    return samples;
}

int NvmlCollector::load_attempts() {
    std::lock_guard lock(mutex_);
    return load_attempts_;
}

std::vector<GpuDeviceMetrics> collect_nvidia_gpu_samples() {
    static NvmlCollector* collector = new NvmlCollector();  // never destroyed, like the library it holds
    return collector->collect();
}

}  // namespace nimbo
