/*
 * Builds the list of NVIDIA GPUs and answers driver, architecture and memory questions about them.
 * probe_nvidia_gpus produces the records from nvidia-smi or, failing that, from the PCI devices.
 * The later questions work on JSON device entries instead: nvidia_driver_problem is given the
 * devices object itself, while the architecture and UUID lookups take the whole document and go
 * through nvidia_array. Memory use is measured afresh on each call, not taken from the records.
 * Failures of the tool or of the cached document become empty or "unknown" results here rather
 * than exceptions.
 */
#include "server/system_info/nvidia_gpus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "server/recipes/recipe_catalog.h"
#include "server/system_info/field_readers.h"
#include "server/system_info/gpu_family.h"
#include "server/system_info/gpu_identification.h"
#include "server/system_info/tool_run.h"
#include "server/utils/machine/sysfs_devices.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace fs = std::filesystem;
using json = nlohmann::json;
using system_info_detail::json_text;
using system_info_detail::json_true;
using system_info_detail::leading_double;
using system_info_detail::leading_int32;

namespace {

constexpr uint32_t kNvidiaVendorId = 0x10de;
constexpr const char* kNvidiaDriverPage = "https://www.nvidia.com/Download/index.aspx";

double round_one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

// Up to four fields split off from the right at ", ".
std::vector<std::string> split_right(std::string& rest) {
    // Each field goes in at the front, so the result reads left to right although it is cut from
    // the right. What is left in `rest` is the identity part. Fewer than four fields means a
    // malformed line, which the caller rejects.
    std::vector<std::string> fields;
    for (int i = 0; i < 4 && rest.size() >= 2; ++i) {
        const size_t at = rest.rfind(", ");
        if (at == std::string::npos) break;
        fields.insert(fields.begin(), utils::trim(rest.substr(at + 2)));
        rest = rest.substr(0, at);
    }
    return fields;
}

// Reads what split_right left: "index, uuid, name", "index, name" or a bare name. Only the first
// two separators count, so for "0, GPU-1, A, B" the name is "A, B". `position` is the number of
// records accepted so far and stands in for an index that is absent or not a number.
void parse_identity(const std::string& rest, size_t position, NvidiaSmiGpu& gpu) {
    const size_t first = rest.find(", ");
    gpu.index = static_cast<int32_t>(position);
    if (first == std::string::npos) {
        gpu.name = utils::trim(rest);
        return;
    }
    gpu.index = leading_int32(utils::trim(rest.substr(0, first))).value_or(static_cast<int32_t>(position));
    const size_t second = rest.find(", ", first + 2);
    if (second == std::string::npos) {
        gpu.name = utils::trim(rest.substr(first + 2));
        return;
    }
    gpu.uuid = utils::trim(rest.substr(first + 2, second - first - 2));
    gpu.name = utils::trim(rest.substr(second + 2));
}

GpuInfo from_smi(const NvidiaSmiGpu& smi) {
    GpuInfo gpu;
    gpu.name = smi.name;
    gpu.index = smi.index;
    gpu.uuid = smi.uuid;
    gpu.driver_version = smi.driver_version;
    gpu.compute_capability = smi.compute_cap;
    gpu.available = true;
    gpu.vram_gb = smi.memory_total_gb;
    gpu.vram_used_gb = smi.memory_used_gb;
    return gpu;
}

std::string nvidia_smi_path() { return utils::find_executable_in_path("nvidia-smi"); }

// One record per NVIDIA display device: with the NVIDIA driver bound, or
// marked driver_missing. The driverless ones count only when no device has
// its driver.
std::vector<GpuInfo> nvidia_gpus_from_pci(const std::string& root) {
    // Used when nvidia-smi gave no records, so these carry no index, UUID or compute capability.
    const utils::DeviceProperties sysfs(root);
    std::vector<GpuInfo> with_driver, driverless;
    for (const utils::PciDevice& device : sysfs.find_pci_devices(kNvidiaVendorId)) {
        // The vendor id alone also matches functions of a card that are not displays.
        if (!device.is_display()) continue;
        GpuInfo gpu;
        gpu.available = true;
        // Any other bound driver, or none, puts the device among the driverless.
        if (device.driver == "nvidia") {
            gpu.name = device.display_name().empty() ? "NVIDIA GPU" : device.display_name();
            gpu.driver_version = sysfs.driver_version_of(device.driver);
            if (gpu.driver_version.empty()) gpu.driver_version = "Unknown";
            if (!nvidia_smi_path().empty()) gpu.vram_gb = nvidia_smi_total_memory_gb();
            with_driver.push_back(std::move(gpu));
        } else {
            char name[32];
            // The mask keeps the id to four hex digits, so 0x2684 gives "NVIDIA GPU [2684]", well
            // within the 32 bytes.
            std::snprintf(name, sizeof name, "NVIDIA GPU [%04X]", device.device_id & 0xffffu);
            gpu.name = name;
            // The record stays available as well: nvidia_driver_problem passes over unavailable
            // entries and could not report the missing driver otherwise.
            gpu.driver_missing = true;
            gpu.driver_version = "Unknown";
            driverless.push_back(std::move(gpu));
        }
    }
    return with_driver.empty() ? driverless : with_driver;
}

// Returns null unless devices.nvidia_gpu exists and is an array. The pointer refers into
// `document`, so it must not be kept beyond the document's life.
const json* nvidia_array(const json& document) {
    if (!document.is_object()) return nullptr;
    const auto devices = document.find("devices");
    if (devices == document.end() || !devices->is_object()) return nullptr;
    const auto gpus = devices->find("nvidia_gpu");
    if (gpus == devices->end() || !gpus->is_array()) return nullptr;
    return &*gpus;
}

// Keyed by the `os` string given to nvidia_driver_problem; a system not listed here has no minimum
// and is not checked.
const std::map<std::string, std::string>& minimum_cuda_driver() {
    static const std::map<std::string, std::string> minimum = {{"windows", "528.33"}, {"linux", "525.60.13"}};
    return minimum;
}

}  // namespace

std::vector<NvidiaSmiGpu> parse_nvidia_smi_gpus(const std::string& output) {
    std::vector<NvidiaSmiGpu> gpus;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::string rest = utils::trim(line);
        if (rest.empty()) continue;
        const std::vector<std::string> fields = split_right(rest);
        // Skipped lines do not advance the position passed on below, which is the count of records
        // kept.
        if (fields.size() != 4) continue;
        NvidiaSmiGpu gpu;
        parse_identity(rest, gpus.size(), gpu);
        gpu.compute_cap = fields[0];
        gpu.driver_version = fields[1];
        // The tool reports MiB, so 24576 becomes 24 GiB. An unparsable figure leaves the field's
        // default and keeps the GPU.
        if (auto total = leading_double(fields[2])) gpu.memory_total_gb = *total / 1024.0;
        if (auto used = leading_double(fields[3])) gpu.memory_used_gb = *used / 1024.0;
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

// A missing tool, a non-zero exit, no output and an exception all look the same to the caller: an
// empty list, which sends probe_nvidia_gpus on to the PCI devices.
std::vector<NvidiaSmiGpu> query_nvidia_smi_gpus() {
    const std::string tool = nvidia_smi_path();
    if (tool.empty()) return {};
    try {
        const ToolRun run = run_tool(tool,
                                     {"--query-gpu=index,uuid,name,compute_cap,driver_version,memory.total,memory.used",
                                      "--format=csv,noheader,nounits"},
                                     10);
        if (run.exit_code != 0 || run.output.empty()) return {};
        return parse_nvidia_smi_gpus(run.output);
    } catch (const std::exception&) {
        return {};
    }
}

double nvidia_smi_total_memory_gb() {
    const std::string tool = nvidia_smi_path();
    if (tool.empty()) return 0;
    try {
        const ToolRun run = run_tool(tool, {"--query-gpu=memory.total", "--format=csv,noheader,nounits"}, 5);
        if (run.exit_code != 0 || run.output.empty()) return 0;
        // With no newline, find returns npos and substr takes the whole output. For a first line
        // of 24564, 24564 / 1024 = 23.988, which rounds to 24.0.
        const auto mib = leading_double(run.output.substr(0, run.output.find('\n')));
        return mib ? round_one_decimal(*mib / 1024.0) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// The result is never empty. The PCI scan runs only when nvidia-smi yields nothing, so the two
// sources are not mixed, and the last resort is a single record that carries only an error.
std::vector<GpuInfo> probe_nvidia_gpus(const std::string& root) {
    std::vector<GpuInfo> gpus;
    for (const NvidiaSmiGpu& smi : query_nvidia_smi_gpus()) gpus.push_back(from_smi(smi));
    if (gpus.empty()) gpus = nvidia_gpus_from_pci(root);
    if (gpus.empty()) {
        GpuInfo none;
        none.error = "No NVIDIA discrete GPU found";
        gpus.push_back(none);
    }
    return gpus;
}

std::vector<unsigned> parse_version_numbers(const std::string& version) {
    std::vector<unsigned> parts;
    std::string text = version;
    // One trailing dot is tolerated, so "525.60." reads as 525, 60.
    if (!text.empty() && text.back() == '.') text.pop_back();
    std::istringstream pieces(text);
    std::string piece;
    while (std::getline(pieces, piece, '.')) {
        // Nine digits at most keep the value below 2^32, so neither stoul nor the cast can
        // overflow.
        if (piece.empty() || piece.size() > 9) return {};
        if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
        parts.push_back(static_cast<unsigned>(std::stoul(piece)));
    }
    // getline yields no empty piece after a final separator, so "525.." would pass the loop as
    // 525; this check rejects it.
    if (!text.empty() && text.back() == '.') return {};
    return parts;
}

bool version_older_than(const std::string& a, const std::string& b) {
    const std::vector<unsigned> left = parse_version_numbers(a);
    const std::vector<unsigned> right = parse_version_numbers(b);
    // A version that cannot be parsed, such as "Unknown", is not treated as older, so it does not
    // lead to a driver warning.
    if (left.empty() || right.empty()) return false;
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // Padding with zeros makes "525.60" older than "525.60.13" (0 < 13) and "525.60" equal to
        // "525.60.0".
        const unsigned x = i < left.size() ? left[i] : 0;
        const unsigned y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y;
    }
    return false;
}

// `devices` is the devices object itself, not the whole document that nvidia_array expects. A
// result replaces the row's state; nullopt leaves it as it was. The missing driver is handled
// first, because the version comparison needs a GPU that has one.
std::optional<BackendStateOverride> nvidia_driver_problem(const RecipeBackendRow& row, const json& devices,
                                                          const std::string& os, bool supported) {
    if (row.devices.size() != 1 || row.devices.begin()->first != "nvidia_gpu") return std::nullopt;
    if (!devices.is_object()) return std::nullopt;
    const auto gpus = devices.find("nvidia_gpu");
    if (gpus == devices.end() || !gpus->is_array()) return std::nullopt;
    bool any_available = false, any_family = false, any_with_driver = false;
    std::string driver;
    for (const json& entry : *gpus) {
        if (!entry.is_object() || !json_true(entry, "available")) continue;
        any_available = true;
        any_family = any_family || !json_text(entry, "family").empty();
        if (json_true(entry, "driver_missing")) continue;
        any_with_driver = true;
        // The first non-empty version among the GPUs with a driver stands for the machine.
        if (driver.empty()) driver = json_text(entry, "driver_version");
    }
    if (!any_available) return std::nullopt;
    if (!any_with_driver) {
        // With a family known, the row was found unsupported although the GPU was recognised, so
        // that verdict stands and the driver message is withheld.
        if (!supported && any_family) return std::nullopt;
        return BackendStateOverride{"unsupported",
                                    "NVIDIA GPU found, but the NVIDIA driver is not installed or not loaded; restart "
                                    "Nimbari after installing it",
                                    ""};
    }
    // The version matters only to a row that is otherwise supported, whose recipe asks for the
    // check and whose backend is "cuda".
    if (!supported || !backends::recipe_trait(row.recipe, &backends::RecipeDef::checks_cuda_driver) ||
        row.backend != "cuda")
        return std::nullopt;
    const auto minimum = minimum_cuda_driver().find(os);
    if (minimum == minimum_cuda_driver().end() || !version_older_than(driver, minimum->second)) return std::nullopt;
    return BackendStateOverride{"action_required",
                                "NVIDIA driver " + driver + " is too old; " + minimum->second +
                                    " or newer is required. Restart Nimbari after updating",
                                kNvidiaDriverPage};
}

std::string highest_nvidia_arch() {
    try {
        return highest_nvidia_arch_in(get_system_info_with_cache());
    } catch (const std::exception&) {
        return "";
    }
}

// Compares architectures by cuda_arch_number, not as text. Starting from 0 means an architecture
// without a positive number is never chosen, and on a tie the first GPU's is kept.
std::string highest_nvidia_arch_in(const json& document) {
    const json* gpus = nvidia_array(document);
    if (gpus == nullptr) return "";
    std::string best;
    int best_number = 0;
    for (const json& entry : *gpus) {
        if (!entry.is_object() || !json_true(entry, "available")) continue;
        const std::string arch = nvidia_gpu_cuda_arch(entry);
        const int number = cuda_arch_number(arch);
        if (number > best_number) {
            best = arch;
            best_number = number;
        }
    }
    return best;
}

// If the system information cannot be obtained, the default selection is returned, which is no
// restriction.
NvidiaGpuSelection available_nvidia_gpu_uuids(const std::string& arch) {
    try {
        return available_nvidia_gpu_uuids_in(get_system_info_with_cache(), arch);
    } catch (const std::exception&) {
        return {};
    }
}

// UUIDs are gathered for matching GPUs, but they matter only if an available GPU of another
// architecture turns up. With GPU-1 and GPU-2 matching and a third that does not, the result is
// Uuids with "GPU-1,GPU-2"; without the third it is None. An empty `arch` or a document without
// the GPU array also gives None.
NvidiaGpuSelection available_nvidia_gpu_uuids_in(const json& document, const std::string& arch) {
    const json* gpus = arch.empty() ? nullptr : nvidia_array(document);
    if (gpus == nullptr) return {};
    std::string uuids;
    bool other_arch = false;
    for (const json& entry : *gpus) {
        if (!entry.is_object() || !json_true(entry, "available")) continue;
        if (nvidia_gpu_cuda_arch(entry) != arch) {
            other_arch = true;
            continue;
        }
        const std::string uuid = json_text(entry, "uuid");
        // A matching GPU without a UUID cannot be named in the list, so it is left out when a
        // restriction applies.
        if (uuid.empty()) continue;
        if (!uuids.empty()) uuids += ",";
        uuids += uuid;
    }
    if (!other_arch) return {};
    // Lifting the restriction would hand the child GPUs it has no build for.
    if (uuids.empty()) return {NvidiaRestriction::Unavailable, ""};
    return {NvidiaRestriction::Uuids, uuids};
}

double parse_nvidia_memory_fraction(const std::string& output) {
    double best = -1;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t comma = line.find(',');
        if (line.empty() || comma == std::string::npos) continue;
        const auto used = leading_double(line.substr(0, comma));
        const auto total = leading_double(line.substr(comma + 1));
        // Rejecting a total of 0 or less keeps the division valid. A line "1024,4096" counts as
        // 0.25.
        if (!used || !total || *used < 0 || *total <= 0) continue;
        best = std::max(best, std::min(*used / *total, 1.0));
    }
    return best;
}

double drm_vram_usage_fraction(const std::string& drm_dir) {
    double best = -1;
    std::error_code ec;
    // With the error code passed, a directory that cannot be opened gives an empty iteration, and
    // the result stays -1.
    for (const fs::directory_entry& card : fs::directory_iterator(drm_dir, ec)) {
        const std::string name = card.path().filename().string();
        // Keeps "card0" but not its connectors, such as "card0-DP-1", nor render nodes, such as
        // "renderD128".
        if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) continue;
        uint64_t used = 0, total = 0;
        const fs::path device = card.path() / "device";
        // A card whose driver does not offer these counters is skipped, not counted as 0.
        if (!read_sysfs_number((device / "mem_info_vram_total").string(), total) || total == 0) continue;
        if (!read_sysfs_number((device / "mem_info_vram_used").string(), used)) continue;
        best = std::max(best, std::min(static_cast<double>(used) / static_cast<double>(total), 1.0));
    }
    return best;
}

// A tool that exits with an error, throws or prints no usable line is handled like a missing one:
// the DRM counters are tried next. A fraction of 0 is a valid answer and is returned at once.
double query_nvidia_memory() {
    const std::string tool = nvidia_smi_path();
    if (!tool.empty()) {
        try {
            const ToolRun run =
                run_tool(tool, {"--query-gpu=memory.used,memory.total", "--format=csv,noheader,nounits"}, 5);
            if (run.exit_code == 0) {
                const double fraction = parse_nvidia_memory_fraction(run.output);
                if (fraction >= 0) return fraction;
            }
        } catch (const std::exception&) {}
    }
    return drm_vram_usage_fraction(kDrmClassDir);
}

}  // namespace nimbo
