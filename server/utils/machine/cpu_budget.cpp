#include "server/utils/machine/cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace nimbo::utils {

namespace fs = std::filesystem;

namespace {

// One hierarchy holding the cpu controller: where it is mounted, which of its
// cgroups the mount shows as its root, and this process's cgroup in it.
struct CpuHierarchy {
    bool v2 = false;
    std::string cgroup;
    fs::path mount_point{};
    std::string mount_root{};
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

std::optional<long long> read_number(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The cgroups of this process holding the cpu controller: v2's one ("0::path")
// and v1's whose controller list names "cpu".
std::vector<CpuHierarchy> process_cgroups(const fs::path& root) {
    std::vector<CpuHierarchy> found;
    std::ifstream in(root / "proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first == std::string::npos ? first : first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::vector<std::string> names = split(controllers, ',');
        const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
        if (v2 || std::find(names.begin(), names.end(), "cpu") != names.end())
            found.push_back({.v2 = v2, .cgroup = line.substr(second + 1)});
    }
    return found;
}

// Fills in where each hierarchy is mounted; those without a mount are dropped.
void find_mounts(const fs::path& root, std::vector<CpuHierarchy>& hierarchies) {
    std::ifstream in(root / "proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string& type = dash[1];
        const std::vector<std::string> options = split(dash[3], ',');
        const bool cpu_v1 = type == "cgroup" && std::find(options.begin(), options.end(), "cpu") != options.end();
        for (CpuHierarchy& h : hierarchies) {
            if (!h.mount_point.empty() || (h.v2 ? type != "cgroup2" : !cpu_v1)) continue;
            h.mount_point = root / fs::path(fields[4]).relative_path();
            h.mount_root = fields[3];
        }
    }
    std::erase_if(hierarchies, [](const CpuHierarchy& h) { return h.mount_point.empty(); });
}

// The quota of one cgroup directory in CPUs, rounded up; 0 when it sets none.
int quota_cpus(const CpuHierarchy& h, const fs::path& dir) {
    long long quota = 0;
    long long period = 0;
    if (h.v2) {
        const std::vector<std::string> max = split(first_line(dir / "cpu.max"), ' ');
        if (max.size() != 2) return 0;
        quota = read_number(max[0]).value_or(0);
        period = read_number(max[1]).value_or(0);
    } else {
        quota = read_number(first_line(dir / "cpu.cfs_quota_us")).value_or(0);
        period = read_number(first_line(dir / "cpu.cfs_period_us")).value_or(0);
    }
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<int>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// The tightest quota from the process's cgroup up to the mount's root. A
// cgroup outside the mount's root (a container's namespace shows its own as
// "/") is read from the mount's root.
int hierarchy_limit(const CpuHierarchy& h) {
    std::string inside = h.cgroup;
    if (h.mount_root != "/") {
        const bool under = inside == h.mount_root || inside.starts_with(h.mount_root + "/");
        inside = under ? inside.substr(h.mount_root.size()) : std::string();
    }
    const fs::path below = fs::path(inside).relative_path();
    int limit = 0;
    for (fs::path dir = below.empty() ? h.mount_point : h.mount_point / below;; dir = dir.parent_path()) {
        if (const int cpus = quota_cpus(h, dir); cpus > 0) limit = limit == 0 ? cpus : std::min(limit, cpus);
        if (dir == h.mount_point || dir == dir.parent_path()) break;
    }
    return limit;
}

}  // namespace

int affinity_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int cgroup_cpu_limit(const std::string& root) {
    std::vector<CpuHierarchy> hierarchies = process_cgroups(root);
    find_mounts(root, hierarchies);
    int limit = 0;
    for (const CpuHierarchy& h : hierarchies)
        if (const int cpus = hierarchy_limit(h); cpus > 0) limit = limit == 0 ? cpus : std::min(limit, cpus);
    return limit;
}

int usable_cpu_count() {
    const int affinity = affinity_cpu_count();
    const int quota = cgroup_cpu_limit();
    return quota > 0 ? std::min(affinity, quota) : affinity;
}

}  // namespace nimbo::utils
