#pragma once
// The loopback OTLP/HTTP trace collector (tests/support/otlp_collector.py,
// described in tests/support/README.md) for C++ tests: records every request
// and answers 200 unless told to answer another status (429 with
// Retry-After, 503 ...), a redirect, or to hang. Plain HTTP on a
// kernel-chosen port of 127.0.0.1 unless HTTPS is asked for; stopped with the
// object.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/stand_in.h"

namespace nimbo::testing {

// One request the collector received.
struct CollectorRequest {
    std::string method;
    std::string path;
    nlohmann::json headers;  // name to value, as sent
    std::string body;        // the raw bytes
    double received_at = 0;  // seconds since the epoch
};

class OtlpCollector {
public:
    explicit OtlpCollector(bool plain_http = true);

    // "http://127.0.0.1:PORT/v1/traces", the endpoint to configure.
    std::string endpoint() const { return process_.url() + "/v1/traces"; }
    const std::string& url() const { return process_.url(); }
    const std::string& ca_file() const { return process_.ca_file(); }

    // One answer or a list, for the next requests (otlp_collector.py lists the forms).
    void script(const nlohmann::json& answers);
    // The answer for requests no script matches.
    void set_default(const nlohmann::json& answer);
    // Ends every hang now.
    void release();
    std::vector<CollectorRequest> requests() const;
    void clear_requests();
    // Polls until at least `count` requests arrived or `timeout_ms` passed; the requests seen.
    std::vector<CollectorRequest> wait_for_requests(size_t count, int timeout_ms = 10000) const;

private:
    StandInProcess process_;
};

}  // namespace nimbo::testing
