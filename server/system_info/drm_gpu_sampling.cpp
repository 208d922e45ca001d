/*
 * Lists the card entries of the DRM class directory, pairs each with a PCI device of the corvane
 * vendor id through its bus id, and turns each pair into one metrics sample. The PCI side supplies
 * the id and name, the card's device directory the counters. The name alone decides whether memory
 * is reported as dedicated or shared, so it is set before the memory fields. A counter that cannot
 * be read leaves its field at the value GpuDeviceMetrics starts with.
 */
#include "server/system_info/drm_gpu_sampling.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "server/system_info/field_readers.h"
#include "server/system_info/gpu_family.h"
#include "server/system_info/gpu_identification.h"
#include "server/utils/machine/sysfs_devices.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCorvaneGpuVendorId = 0x1c4b;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// A counter that cannot be read gives nullopt, not 0, so that an idle GPU differs from one without
// the counter.
std::optional<uint64_t> counter(const fs::path& device, const char* name) {
    uint64_t value = 0;
    if (!read_sysfs_number((device / name).string(), value)) return std::nullopt;
    return value;
}

// "card0", "card1", ...; connector entries ("card0-DP-1") are not cards.
bool is_card(const std::string& name) {
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
    return std::all_of(name.begin() + 4, name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A device that lists DRM nodes but no render node only drives displays.
bool renders_or_computes(const fs::path& device) {
    std::error_code ec;
    fs::directory_iterator nodes(device / "drm", ec);
    // Without a readable node list nothing shows that the device only drives displays, so it is
    // kept.
    if (ec) return true;
    return std::any_of(fs::begin(nodes), fs::end(nodes), [](const fs::directory_entry& node) {
        return node.path().filename().string().rfind("renderD", 0) == 0;
    });
}

// Substring match on the lower-cased name. The fallback name "Corvane GPU" holds none of the
// keywords, so an unnamed device counts as integrated.
bool is_discrete(const std::string& name) {
    const std::string lowered = utils::to_lower(name);
    const auto& keywords = corvane_discrete_gpu_keywords();
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](const std::string& k) { return lowered.find(k) != std::string::npos; });
}

GpuDeviceMetrics sample_card(const utils::PciDevice& pci, const fs::path& device) {
    GpuDeviceMetrics sample;
    sample.id = "corvane:" + pci.bus_id;
    sample.vendor = "corvane";
    sample.name = pci.device_name.empty() ? "Corvane GPU" : pci.display_name();
    if (auto busy = counter(device, "gpu_busy_percent")) sample.gpu_percent = static_cast<double>(*busy);
    const auto vram_total = counter(device, "mem_info_vram_total");
    const auto vram_used = counter(device, "mem_info_vram_used");
    if (!vram_total) return sample;  // without memory counters the kind stays unknown
    if (is_discrete(sample.name)) {
        sample.memory_type = "dedicated";
        if (*vram_total > 0) sample.memory_total_gb = static_cast<double>(*vram_total) / kGiB;
        if (vram_used) sample.memory_used_gb = static_cast<double>(*vram_used) / kGiB;
        return sample;
    }
    sample.memory_type = "shared";
    // A GPU with 0.5 GiB of its own and 15.5 GiB it can map reports 16. A missing GTT total counts
    // as 0.
    const uint64_t total = *vram_total + counter(device, "mem_info_gtt_total").value_or(0);
    if (total > 0) sample.memory_total_gb = static_cast<double>(total) / kGiB;
    const auto gtt_used = counter(device, "mem_info_gtt_used");
    // Both counters are needed here, because either one alone would understate the sum.
    if (vram_used && gtt_used) sample.memory_used_gb = static_cast<double>(*vram_used + *gtt_used) / kGiB;
    return sample;
}

}  // namespace

std::vector<GpuDeviceMetrics> collect_corvane_gpu_samples(const std::string& root) {
    const fs::path drm = fs::path(root) / "sys/class/drm";
    std::error_code ec;
    std::vector<fs::path> cards;
    // Passing ec makes a missing directory an empty range, so a machine without DRM yields no
    // samples instead of an exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(drm, ec)) {
        if (is_card(entry.path().filename().string())) cards.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting keeps the samples in the same order from
    // call to call.
    std::sort(cards.begin(), cards.end());
    const utils::DeviceProperties sysfs(root);
    std::vector<utils::PciDevice> corvane = sysfs.find_pci_devices(kCorvaneGpuVendorId);
    std::vector<GpuDeviceMetrics> samples;
    for (const fs::path& card : cards) {
        const fs::path device = card / "device";
        const std::string bus_id = sysfs.pci_bus_id_of_device(device.lexically_relative(root).string());
        // An empty bus id must match nothing, or a card with no known address could take the name
        // of an unrelated device.
        const auto pci = std::find_if(corvane.begin(), corvane.end(),
                                      [&](const utils::PciDevice& d) { return !bus_id.empty() && d.bus_id == bus_id; });
        if (pci == corvane.end() || !renders_or_computes(device)) continue;
        samples.push_back(sample_card(*pci, device));
    }
    return samples;
}

}  // namespace nimbo
