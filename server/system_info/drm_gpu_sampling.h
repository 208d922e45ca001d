#pragma once
// One metrics sample per corvane GPU from the kernel's DRM device files:
// utilisation from "gpu_busy_percent", dedicated memory from the
// "mem_info_vram_*" counters and, for an integrated GPU, the shared system
// memory it maps from "mem_info_gtt_*". Nothing is cached between calls.

#include <string>
#include <vector>

#include "server/system_info/metrics_platform.h"

namespace nimbo {

// Every DRM card below `root`/sys/class/drm whose PCI vendor is corvane's and
// that can render or compute, in card order; ids are "corvane:" + bus id.
std::vector<GpuDeviceMetrics> collect_corvane_gpu_samples(const std::string& root);

}  // namespace nimbo
