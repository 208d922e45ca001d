#pragma once
// The decision a routing collection made for one request, as the route
// framework hands it back to the client: a reply field, a response header
// and a field injected into streamed events.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
class DataSink;
struct Response;
}  // namespace httplib

namespace nimbo {

struct RouteDecision {
    int version = 1;
    std::string route_to;
    std::string matched_rule;
    bool default_used = false;
    nlohmann::json outputs = nlohmann::json::object();
    nlohmann::json trace = nlohmann::json::array();
};

// What a routing collection's dispatch records on the request.
struct RoutingOutcome {
    std::string collection;  // the collection model the client named
    std::string target;      // the model it chose
    RouteDecision decision;
};

inline constexpr const char* kRouteHeader = "x-nimbari-route";
inline constexpr const char* kRouteField = "x_nimbari_route";

nlohmann::json route_decision_json(const RouteDecision& decision);

// "x-nimbari-route": the matched rule, or "default" when the default was used.
void set_route_header(httplib::Response& response, const RouteDecision& decision);

// A producer writes a whole streamed response into a sink and ends it with done.
using StreamProducer = std::function<void(const std::string& body, httplib::DataSink& sink)>;

// Passes server-sent events on to the wrapped sink with the decision set as a
// member of every event whose data line is a JSON object.
class RouteFieldSink {
public:
    RouteFieldSink(httplib::DataSink& wrapped, nlohmann::json decision);
    bool write(const char* data, std::size_t length);
    bool is_writable() const;
    void done();

private:
    bool emit(const std::string& block);

    httplib::DataSink& wrapped_;
    nlohmann::json decision_;
    std::string pending_;
    bool ok_ = true;
};

// Runs the producer on the client's sink, or, when a decision is given, on a
// sink that injects it into the stream.
void stream_with_route_field(httplib::DataSink& sink, nlohmann::json decision, const std::string& body,
                             const StreamProducer& producer);

}  // namespace nimbo
