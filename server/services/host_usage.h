#pragma once
// The host's resource use as the server reports it: the CPU busy share
// measured against the Server's shared sample, and the host usage document
// that GET system-stats answers and the "system_stats" job step returns.

#include <nlohmann/json_fwd.hpp>

#include "server/server_context.h"

namespace nimbo {

// The system CPU busy percentage since the previous reading by any caller
// (0 for the first); -1 when the counters cannot be read or the context has
// no metrics platform or sample.
double cpu_usage_percent(const ServerContext& context);

// {"cpu_percent", "memory_gb", "gpu_percent", "vram_gb", "primary_gpu_id",
// "gpus", "npu_percent"}, members in that order (and each GPU's "id",
// "vendor", "name", "memory_type", "gpu_percent", "memory_total_gb",
// "memory_used_gb"): unknown readings are null, "memory_gb" is 0 then.
nlohmann::ordered_json system_stats_json(const ServerContext& context);

// A value of 0 or more as a JSON number; negative or NaN as null.
nlohmann::json number_or_null(double value);

}  // namespace nimbo
