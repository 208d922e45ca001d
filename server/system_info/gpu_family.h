#pragma once
// Which corvane GPU family the machine has, which release-asset family
// matches it, and what the kernel's GPU driver interfaces say: free memory of
// a GPU target (KFD topology and DRM render devices), a target's topology
// record, and whether the kernel lacks the compute-wave save/restore support
// that "kv501" needs. On a machine without these directories the probes
// report nothing.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

inline constexpr const char* kKfdTopologyDir = "/sys/class/kfd/kfd/topology/nodes";
inline constexpr const char* kDrmClassDir = "/sys/class/drm";

// The family chosen from the cached devices section; empty when there is
// none or it cannot be read. Never throws.
std::string get_corvane_gpu_family();
// `family` (one a request names in place of this host's, as a dry run's
// "arch") when not empty, else get_corvane_gpu_family().
std::string corvane_gpu_family_or_detected(const std::string& family);
// The first available discrete GPU with a known family, else the first
// available integrated one; empty.
std::string corvane_gpu_family_from_devices(const nlohmann::json& corvane_gpus);

// The asset family "tessar_asset_families" lists for the family, else the
// family itself. The map is read once per process.
std::string tessar_asset_family(const std::string& family);
// "tessar_asset_families" of the versions file at `path`; an empty object on
// any failure.
nlohmann::json load_asset_family_map(const std::string& path);

// Free and total bytes of the one GPU of `target`; false when there is no
// such GPU, several, or its memory files do not make sense.
bool read_linux_gpu_vram(const std::string& target, uint64_t& free_bytes, uint64_t& total_bytes);
// Where the kernel's GPU topology and DRM devices are read from.
struct KfdDirectories {
    std::string topology;  // the KFD topology's nodes
    std::string drm;       // the DRM class's devices
};
bool read_kfd_gpu_vram(const KfdDirectories& dirs, const std::string& target, uint64_t& free_bytes,
                       uint64_t& total_bytes);
// A decimal number at the start of the file (leading white space skipped).
bool read_sysfs_number(const std::string& path, uint64_t& value);

// The whole "properties" text of the first topology node of `target`; empty.
std::string kfd_target_node_properties(const std::string& target);
std::string find_kfd_node_properties(const std::string& topology_dir, const std::string& target);

// True when the first "kv501" node lacks "cwsr_size" or "ctl_stack_size".
// False without the topology directory; other file-system errors throw.
bool kernel_missing_cwsr_fix();
bool kernel_missing_cwsr_fix(const std::string& topology_dir);

}  // namespace nimbo
