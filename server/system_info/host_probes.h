#pragma once
// The host itself: processor, installed memory and operating system, read
// from /proc, /sys and /etc under a root directory ("/" on the live machine,
// a fixture tree in tests). The probes answer with fixed fallback texts
// instead of failing, and keep no state.

#include <cstdint>
#include <string>

namespace nimbo {

struct CpuIdentity {
    std::string name;  // processor brand string
    int32_t logical_processors = 0;
    int32_t cores = 0;  // physical cores; 0 when the topology is unknown
};

// The brand string is /proc/cpuinfo's "model name", else (on the live root
// only) the CPUID brand string; spaces and tabs trimmed. Logical processors
// are the online CPUs; cores the distinct (package, core) pairs among them.
CpuIdentity probe_cpu(const std::string& root);

// "<name> (16 cores, 32 logical processors)", the name alone without a core
// count, or "Processor information not found." without a name.
std::string format_processor(const CpuIdentity& cpu);

// Installed memory in GiB with two decimals and " GB" ("31.69 GB"), or
// "Physical memory information not found." for 0.
std::string format_physical_memory(uint64_t bytes);

// PRETTY_NAME of os-release (else NAME and VERSION, else "Linux"), followed by
// " (Kernel <release>)" when the kernel release is known.
std::string read_os_version(const std::string& root);

// The running system as the recipe table names it: "linux" here.
std::string current_os_name();

}  // namespace nimbo
