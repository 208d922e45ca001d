#pragma once
// The GPU probe program: a second program delivered beside the server that
// lists the corvane GPU runtime's devices, one "index TAB bus-id TAB name"
// line each. It runs at most once per runner (the process-wide runner: once
// per process) with a 30-second limit; without a list every corvane GPU keeps
// its runtime device number at -1.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace nimbo {

struct ProbedGpu {
    int32_t index = -1;  // device number in the corvane GPU runtime
    std::string pci_bus_id;
    std::string name;
};

// Lines at "\n", one trailing "\r" dropped; a line needs two tabs and a
// decimal index before the first (leading blanks and trailing text allowed).
std::vector<ProbedGpu> parse_gpu_probe_output(const std::string& text);
// Lower-cased, without the PCI domain: "0000:C3:00.0" gives "c3:00.0".
std::string normalize_pci_bus_id(const std::string& bus_id);
// The runtime device number of the GPU at the bus id; -1 when not listed.
int32_t find_vexa_index(const std::vector<ProbedGpu>& gpus, const std::string& bus_id);

class GpuProbeRunner {
public:
    explicit GpuProbeRunner(std::string program_path, int timeout_seconds = 30);

    // Runs the program on the first call; later calls wait for it and share the list.
    const std::vector<ProbedGpu>& probed_gpus();

private:
    void run();

    std::string program_;
    int timeout_seconds_;
    std::once_flag once_;
    std::vector<ProbedGpu> gpus_;  // written once, inside once_
};

// "nimbari-vexa-probe" in the server executable's directory.
std::string default_gpu_probe_path();
// The process-wide runner of the default probe program.
GpuProbeRunner& process_gpu_probe();

}  // namespace nimbo
