// GET system-stats: the host's resource use as the server measures it, for
// clients that want light telemetry without a Prometheus scrape.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/routes/nimbari/system/system_routes.h"
#include "server/services/host_usage.h"

namespace nimbo {

namespace {

// Written by hand apart from system_stats_json, which builds the actual answer, so a member added,
// renamed or dropped there has to be changed here too. The list of names that closes each of the
// two objects repeats all of its properties: a figure that cannot be measured is described as
// present and null, not as left out. Among the top-level figures memory_gb is the one that does
// not admit null. In a device entry the three measured figures admit null, while id, vendor, name
// and memory_type do not.
json system_stats_schema() {
    return object_schema(
        {{"cpu_percent",
          described(types_schema({"number", "null"}), "System CPU utilization percentage, or `null` when unavailable")},
         {"memory_gb", described(kNumberSchema, "System RAM currently in use, in GiB")},
         {"gpu_percent",
          described(types_schema({"number", "null"}), "GPU utilization percentage, or `null` when unavailable")},
         {"vram_gb", described(types_schema({"number", "null"}),
                               "GPU memory currently in use, in GiB, or `null` when unavailable")},
         {"primary_gpu_id",
          described(types_schema({"string", "null"}),
                    "`id` of the GPU that `gpu_percent` and `vram_gb` describe, or `null` when no GPU is enumerated")},
         {"gpus",
          described(
              array_schema(object_schema(
                  {{"id",
                    described(kStringSchema,
                              "A device ID stable across ordinary telemetry failures, such as `corvane:0000:c1:00.0`")},
                   {"vendor", described(kStringSchema, "`corvane` or `nvidia`")},
                   {"name", described(kStringSchema, "Device name")},
                   {"memory_type", described(enum_schema({"dedicated", "shared", "unknown"}),
                                             "Whether the GPU's memory is its own or shared with the system")},
                   {"gpu_percent", described(types_schema({"number", "null"}),
                                             "GPU utilization percentage, or `null` when unavailable")},
                   {"memory_total_gb", described(types_schema({"number", "null"}),
                                                 "GPU-accessible memory capacity in GiB, or `null` when unavailable")},
                   {"memory_used_gb", described(types_schema({"number", "null"}),
                                                "GPU memory in use in GiB, or `null` when unavailable")}},
                  {"id", "vendor", "name", "memory_type", "gpu_percent", "memory_total_gb", "memory_used_gb"})),
              "Every enumerated host GPU, primary first")},
         {"npu_percent",
          described(types_schema({"number", "null"}), "NPU utilization percentage, or `null` when unavailable")}},
        {"cpu_percent", "memory_gb", "gpu_percent", "vram_gb", "primary_gpu_id", "gpus", "npu_percent"});
}

// Runs only for requests other than HEAD, because monitoring_route wraps it. The figures are
// gathered by system_stats_json anew for each such request, and nothing is kept here between two
// polls.
void answer_system_stats(ServerContext& ctx, httplib::Response& response) {
    response.status = 200;
    response.set_content(system_stats_json(ctx).dump(), "application/json");
}

}  // namespace

// Error format, request format and the quiet log flag are not set here, since monitoring_route
// fills them in. The failure reply stays at its default.
RouteRecord make_system_stats_route() {
    return monitoring_route({.id = "nimbari.system_stats",
                             .methods = {"GET"},
                             .paths = {"system-stats"},
                             .responses = {{ResponseFormat::Json, system_stats_schema()}}},
                            answer_system_stats);
}

}  // namespace nimbo
