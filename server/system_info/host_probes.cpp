#include "server/system_info/host_probes.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "server/recipes/recipe_catalog.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

std::string under(const std::string& root, const std::string& relative) {
    return (fs::path(root) / fs::path(relative).relative_path()).string();
}

std::string trim(const std::string& text, const char* blanks) {
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return text;  // only blanks stays as it is
    const size_t end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return trim(line, " \t\r\n");
}

std::string cpuid_brand_string() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int regs[12] = {};
    unsigned int max_leaf = __get_cpuid_max(0x80000000, nullptr);
    if (max_leaf < 0x80000004) return "";
    for (unsigned int i = 0; i < 3; ++i) {
        __get_cpuid(0x80000002 + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3]);
    }
    char text[49] = {};
    std::memcpy(text, regs, 48);
    return text;
#else
    return "";
#endif
}

// "0-3,8-11" to the CPU numbers it lists; empty when malformed.
std::vector<int> parse_cpu_list(const std::string& text) {
    std::vector<int> cpus;
    std::stringstream ranges(text);
    std::string range;
    auto number = [](std::string_view digits, int& out) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return ec == std::errc() && end == digits.data() + digits.size();
    };
    while (std::getline(ranges, range, ',')) {
        const size_t dash = range.find('-');
        int first = 0, last = 0;
        if (!number(std::string_view(range).substr(0, dash), first)) return {};
        last = first;
        if (dash != std::string::npos && !number(std::string_view(range).substr(dash + 1), last)) return {};
        if (first < 0 || last < first || last - first > 65536) return {};
        for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
    }
    return cpus;
}

struct CpuinfoFacts {
    std::string model_name;
    int processors = 0;
    std::set<std::pair<std::string, std::string>> cores;  // (physical id, core id)
};

CpuinfoFacts read_cpuinfo(const std::string& root) {
    CpuinfoFacts facts;
    std::ifstream in(under(root, "proc/cpuinfo"));
    std::string line, physical, core;
    auto finish_block = [&] {
        if (!core.empty()) facts.cores.insert({physical, core});
        physical.clear();
        core.clear();
    };
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            finish_block();
            continue;
        }
        const std::string key = trim(line.substr(0, colon), " \t");
        const std::string value = trim(line.substr(colon + 1), " \t");
        if (key == "processor") ++facts.processors;
        if (key == "model name" && facts.model_name.empty()) facts.model_name = value;
        if (key == "physical id") physical = value;
        if (key == "core id") core = value;
    }
    finish_block();
    return facts;
}

int count_topology_cores(const std::string& root, const std::vector<int>& cpus) {
    std::set<std::pair<std::string, std::string>> cores;
    for (int cpu : cpus) {
        const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        const std::string core = read_first_line(under(root, dir + "core_id"));
        if (core.empty()) continue;
        cores.insert({read_first_line(under(root, dir + "physical_package_id")), core});
    }
    return static_cast<int>(cores.size());
}

}  // namespace

CpuIdentity probe_cpu(const std::string& root) {
    const CpuinfoFacts facts = read_cpuinfo(root);
    CpuIdentity cpu;
    cpu.name = facts.model_name;
    if (cpu.name.empty() && fs::path(root) == fs::path("/")) cpu.name = cpuid_brand_string();
    cpu.name = trim(cpu.name, " \t");

    const std::vector<int> online = parse_cpu_list(read_first_line(under(root, "sys/devices/system/cpu/online")));
    cpu.logical_processors = online.empty() ? facts.processors : static_cast<int32_t>(online.size());
    cpu.cores = count_topology_cores(root, online);
    if (cpu.cores == 0) cpu.cores = static_cast<int32_t>(facts.cores.size());
    return cpu;
}

std::string format_processor(const CpuIdentity& cpu) {
    if (cpu.name.empty()) return "Processor information not found.";
    if (cpu.cores <= 0) return cpu.name;
    return cpu.name + " (" + std::to_string(cpu.cores) + " cores, " + std::to_string(cpu.logical_processors) +
           " logical processors)";
}

std::string format_physical_memory(uint64_t bytes) {
    if (bytes == 0) return "Physical memory information not found.";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return buf;
}

std::string read_os_version(const std::string& root) {
    std::ifstream in(under(root, "etc/os-release"));
    if (!in) in.open(under(root, "usr/lib/os-release"));
    std::string line, pretty, name, version;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = trim(line.substr(eq + 1), " \t\r");
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        const std::string key = line.substr(0, eq);
        if (key == "PRETTY_NAME") pretty = value;
        if (key == "NAME") name = value;
        if (key == "VERSION") version = value;
    }
    std::string text = pretty;
    if (text.empty()) text = version.empty() ? name : name + " " + version;
    if (text.empty()) text = "Linux";
    const std::string kernel = read_first_line(under(root, "proc/sys/kernel/osrelease"));
    if (!kernel.empty()) text += " (Kernel " + kernel + ")";
    return text;
}

std::string current_os_name() { return std::string(backends::host_os_name()); }

}  // namespace nimbo
