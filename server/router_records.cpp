// The router's statistics entry points and its snapshots: usage by model
// identity, routing decisions, and the records the health, statistics and
// metrics pages read.

#include "server/model_manager.h"
#include "server/router.h"

using nlohmann::json;

namespace nimbo {

void Router::record_model_usage(const std::string& model_name, const StreamingProxy::TelemetryData& usage) {
    TelemetryIdentity identity;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const ServerPtr server = model_name.empty() ? most_recent_server_locked()
                                                    : find_server_locked(resolve_model_name_locked(model_name));
        identity = telemetry_identity(server.get());
    }
    record_model_metrics(identity, usage);
}

void Router::record_model_metrics(const TelemetryIdentity& identity, const StreamingProxy::TelemetryData& usage) {
    stats_.record_model_metrics(identity, usage);
}

void Router::record_routing_decision(uint64_t conversation_key, const std::string& model_name) {
    stats_.record_routing_decision(conversation_key, model_name);
}

json Router::stats_json() const {
    std::vector<LoadedServerRow> rows;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rows.reserve(servers_.size());
        for (const ServerPtr& server : servers_)
            rows.push_back(
                {.identity = telemetry_identity(server.get()), .backend_url = server->v1_url(), .pid = server->pid()});
    }
    return stats_.stats_json(rows, [this](const std::string& name) { return model_manager_.display_name(name); });
}

json Router::performance_stats_json() const { return stats_.performance_stats_json(); }

}  // namespace nimbo
