/*
 * Runs a helper program that lists GPUs as tab-separated lines and finds a GPU's probe index from
 * its PCI bus id. GpuProbeRunner starts the program on the first request and keeps the parsed
 * list; a probe that is absent, fails or exits non-zero leaves it empty.
 */
#include "server/system_info/gpu_probe.h"

#include <filesystem>
#include <optional>
#include <sstream>

#include "server/system_info/field_readers.h"
#include "server/system_info/tool_run.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace fs = std::filesystem;
using system_info_detail::leading_int32;

std::vector<ProbedGpu> parse_gpu_probe_output(const std::string& text) {
    std::vector<ProbedGpu> gpus;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find('\t');
        // A line needs two tabs: "0", "0000:03:00.0" and "Brevik RX 7790" become index, bus id and
        // name. Other output is skipped, and further tabs stay in the name.
        if (first == std::string::npos || first + 1 >= line.size()) continue;
        const size_t second = line.find('\t', first + 1);
        if (second == std::string::npos) continue;
        const std::optional<int32_t> index = leading_int32(line.substr(0, first));
        if (!index) continue;
        ProbedGpu gpu;
        gpu.index = *index;
        gpu.pci_bus_id = line.substr(first + 1, second - first - 1);
        gpu.name = line.substr(second + 1);
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

std::string normalize_pci_bus_id(const std::string& bus_id) {
    std::string id = utils::to_lower(bus_id);
    const size_t colon = id.find(':');
    // Two colons mean a domain prefix, which is dropped so that "0000:03:00.0" and "03:00.0"
    // compare equal.
    if (colon != std::string::npos && id.find(':', colon + 1) != std::string::npos) id.erase(0, colon + 1);
    return id;
}

int32_t find_vexa_index(const std::vector<ProbedGpu>& gpus, const std::string& bus_id) {
    const std::string wanted = normalize_pci_bus_id(bus_id);
    // Without this an empty id would match a probed GPU whose own bus id is empty.
    if (wanted.empty()) return -1;
    for (const ProbedGpu& gpu : gpus) {
        if (normalize_pci_bus_id(gpu.pci_bus_id) == wanted) return gpu.index;
    }
    return -1;
}

GpuProbeRunner::GpuProbeRunner(std::string program_path, int timeout_seconds)
    : program_(std::move(program_path)), timeout_seconds_(timeout_seconds) {}

const std::vector<ProbedGpu>& GpuProbeRunner::probed_gpus() {
    // Concurrent first callers wait for the single run. Since run() catches standard exceptions, a
    // failed probe also counts as done and is not retried. The list does not change afterwards, so
    // handing out a reference needs no lock.
    std::call_once(once_, [this] { run(); });
    return gpus_;
}

void GpuProbeRunner::run() {
    try {
        std::error_code ec;
        // The path is empty when default_gpu_probe_path finds no executable directory.
        if (program_.empty() || !fs::is_regular_file(utils::utf8_to_path(program_), ec)) {
            LOG_DEBUG("SystemInfo") << "Vexa probe not found: " << program_;
            return;
        }
        const ToolRun result = run_tool(program_, {}, timeout_seconds_);
        if (result.exit_code != 0) {
            LOG_DEBUG("SystemInfo") << "Vexa probe exited with " << result.exit_code;
            return;
        }
        gpus_ = parse_gpu_probe_output(result.output);
    } catch (const std::exception& e) {
        LOG_DEBUG("SystemInfo") << "Vexa probe failed: " << e.what();
    }
}

std::string default_gpu_probe_path() {
    const std::string dir = utils::get_executable_dir();
    if (dir.empty()) return "";
    return utils::path_to_utf8(utils::utf8_to_path(dir) / "nimbari-vexa-probe");
}

GpuProbeRunner& process_gpu_probe() {
    // One runner shared by the whole process, so its probe runs at most once however many callers
    // ask.
    static GpuProbeRunner runner(default_gpu_probe_path());
    return runner;
}

}  // namespace nimbo
