#include "server/utils/machine/process_budget.h"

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

// One hierarchy holding a controller: where it is mounted, which of its
// cgroups the mount shows as its root, and this process's cgroup in it.
struct Hierarchy {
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

bool names(const std::string& list, const std::string& controller) {
    const std::vector<std::string> items = split(list, ',');
    return std::find(items.begin(), items.end(), controller) != items.end();
}

// The cgroups of this process that can hold the controller: v2's one
// ("0::path") and v1's whose controller list names it.
std::vector<Hierarchy> process_cgroups(const fs::path& root, const std::string& controller) {
    std::vector<Hierarchy> found;
    std::ifstream in(root / "proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first == std::string::npos ? first : first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
        if (v2 || names(controllers, controller)) found.push_back({.v2 = v2, .cgroup = line.substr(second + 1)});
    }
    return found;
}

// Fills in where each hierarchy is mounted; those without a mount are dropped.
void find_mounts(const fs::path& root, const std::string& controller, std::vector<Hierarchy>& hierarchies) {
    std::ifstream in(root / "proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string& type = dash[1];
        const bool v1 = type == "cgroup" && names(dash[3], controller);
        for (Hierarchy& h : hierarchies) {
            if (!h.mount_point.empty() || (h.v2 ? type != "cgroup2" : !v1)) continue;
            h.mount_point = root / fs::path(fields[4]).relative_path();
            h.mount_root = fields[3];
        }
    }
    std::erase_if(hierarchies, [](const Hierarchy& h) { return h.mount_point.empty(); });
}

// The quota of one cgroup directory in CPUs, rounded up; 0 when it sets none.
int quota_cpus(const Hierarchy& h, const fs::path& dir) {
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

// A field of a memory.stat file; 0 when absent.
long long stat_field(const fs::path& file, const std::string& wanted) {
    std::ifstream in(file);
    for (std::string key, value; in >> key >> value;)
        if (key == wanted) return std::max(read_number(value).value_or(0), 0LL);
    return 0;
}

// What the limit of one cgroup directory leaves, in bytes; empty when it sets none.
std::optional<uint64_t> memory_left(const Hierarchy& h, const fs::path& dir) {
    // v1 shows "no limit" as the largest page count in bytes; no machine has 2^62 bytes.
    constexpr long long kNoLimit = 1LL << 62;
    const std::optional<long long> limit =
        read_number(first_line(dir / (h.v2 ? "memory.max" : "memory.limit_in_bytes")));
    if (!limit || *limit < 0 || *limit >= kNoLimit) return std::nullopt;
    const long long used =
        read_number(first_line(dir / (h.v2 ? "memory.current" : "memory.usage_in_bytes"))).value_or(0);
    const long long cache = stat_field(dir / "memory.stat", h.v2 ? "inactive_file" : "total_inactive_file");
    const long long held = std::max(used - cache, 0LL);
    return static_cast<uint64_t>(std::max(*limit - held, 0LL));
}

// The directories from the process's cgroup up to the mount's root. A cgroup
// outside the mount's root (a container's namespace shows its own as "/") is
// read from the mount's root.
std::vector<fs::path> levels(const Hierarchy& h) {
    std::string inside = h.cgroup;
    if (h.mount_root != "/") {
        const bool under = inside == h.mount_root || inside.starts_with(h.mount_root + "/");
        inside = under ? inside.substr(h.mount_root.size()) : std::string();
    }
    const fs::path below = fs::path(inside).relative_path();
    std::vector<fs::path> dirs;
    for (fs::path dir = below.empty() ? h.mount_point : h.mount_point / below;; dir = dir.parent_path()) {
        dirs.push_back(dir);
        if (dir == h.mount_point || dir == dir.parent_path()) break;
    }
    return dirs;
}

}  // namespace

int affinity_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int cgroup_cpu_limit(const std::string& root) {
    std::vector<Hierarchy> hierarchies = process_cgroups(root, "cpu");
    find_mounts(root, "cpu", hierarchies);
    int limit = 0;
    for (const Hierarchy& h : hierarchies)
        for (const fs::path& dir : levels(h))
            if (const int cpus = quota_cpus(h, dir); cpus > 0) limit = limit == 0 ? cpus : std::min(limit, cpus);
    return limit;
}

int usable_cpu_count() {
    const int affinity = affinity_cpu_count();
    const int quota = cgroup_cpu_limit();
    return quota > 0 ? std::min(affinity, quota) : affinity;
}

std::optional<uint64_t> cgroup_memory_headroom(const std::string& root) {
    std::vector<Hierarchy> hierarchies = process_cgroups(root, "memory");
    find_mounts(root, "memory", hierarchies);
    std::optional<uint64_t> tightest;
    for (const Hierarchy& h : hierarchies)
        for (const fs::path& dir : levels(h))
            if (const std::optional<uint64_t> left = memory_left(h, dir); left && (!tightest || *left < *tightest))
                tightest = left;
    return tightest;
}

}  // namespace nimbo::utils
