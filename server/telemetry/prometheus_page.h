#pragma once
// The Prometheus page: the text exposition (format 0.0.4, every name under
// "nimbari_") of the server, its models, requests, tokens, routing and failures, the
// host's CPU, memory, GPU and NPU use, and the metrics of each loaded
// llama.cpp-family backend renamed under "nimbari_llamacpp_" and labelled
// with their model. Built fresh on every call from what the caller hands in:
// the router's statistics and model limits, the host readings, and how to
// read each loaded backend's own page.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/telemetry/backend_metrics_page.h"
#include "server/telemetry/prometheus_text.h"

namespace nimbo::telemetry {

// Host readings for the page; a negative (or non-finite) field is not measured.
struct SystemUsage {
    double cpu_percent = -1;
    double gpu_percent = -1;
    double gpu_memory_used_gb = -1;
    double npu_percent = -1;
};

struct PrometheusPageInputs {
    // The router's statistics: "loaded_models", "model_metrics", "totals".
    nlohmann::json stats = nlohmann::json::object();
    // The loaded-model limit of each model type.
    nlohmann::json max_models = nlohmann::json::object();
    SystemUsage usage;
    // The failures raised of each error kind, in the kind table's order
    // (service_errors.h); a kind past the end counts 0.
    std::vector<std::uint64_t> raised_errors{};
    // How to read a loaded backend's page; none reads no backend.
    BackendPageSource backend_pages;
    // All backends' pages are read at once; those not in by then add nothing.
    std::chrono::milliseconds backend_deadline = kBackendPagesDeadline;
};

// The whole page. Loaded backends of a recipe that exposes metrics are read
// in parallel under one deadline; one that fails or is late adds nothing.
// A statistics member of an unexpected JSON type throws the JSON library's
// type error.
std::string render_prometheus_metrics(const PrometheusPageInputs& inputs);

}  // namespace nimbo::telemetry
