#include "tests/support/otlp_collector.h"

#include <chrono>
#include <thread>

#include "server/utils/json/json_file.h"

namespace nimbo::testing {

OtlpCollector::OtlpCollector(bool plain_http) : process_("otlp_collector.py", {}, plain_http, "/_collector") {}

void OtlpCollector::script(const nlohmann::json& answers) { process_.control("POST", "script", answers.dump()); }

void OtlpCollector::set_default(const nlohmann::json& answer) { process_.control("POST", "default", answer.dump()); }

void OtlpCollector::release() { process_.control("POST", "release"); }

std::vector<CollectorRequest> OtlpCollector::requests() const {
    std::vector<CollectorRequest> out;
    for (const nlohmann::json& seen : nlohmann::json::parse(process_.control("GET", "requests")))
        out.push_back({seen.at("method").get<std::string>(), seen.at("path").get<std::string>(), seen.at("headers"),
                       utils::base64_decode(seen.at("body").get<std::string>()), seen.at("received_at").get<double>()});
    return out;
}

void OtlpCollector::clear_requests() { process_.control("DELETE", "requests"); }

std::vector<CollectorRequest> OtlpCollector::wait_for_requests(size_t count, int timeout_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        std::vector<CollectorRequest> seen = requests();
        if (seen.size() >= count || std::chrono::steady_clock::now() > until) return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace nimbo::testing
