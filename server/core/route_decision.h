#pragma once
// The decision a routing collection made for one request, as the route
// framework hands it back to the client: the decision document in the reply
// member "x_nimbari_route", the response header "x-nimbari-route", and the
// same member added to the first JSON event of a streamed reply.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/call_record.h"

namespace httplib {
class DataSink;
struct Response;
}  // namespace httplib

namespace nimbo {

// One evaluated leaf condition of a routing policy.
struct RouteTraceEntry {
    std::string condition{};        // the leaf's key, or "classifier:" + the classifier id
    std::optional<double> score{};  // the score a classifier band compared
    bool result = false;
    std::string label{};      // the label a band names; empty when none
    std::string rationale{};  // a classifier's stated reason; empty when none
    std::string error{};      // why the classifier failed; empty when it did not
    std::optional<bool> truncated{};
};

struct RouteDecision {
    std::string route_to{};
    std::string matched_rule{};  // empty when the default model was used
    bool default_used = false;
    nlohmann::json outputs = nlohmann::json::object();
    std::vector<RouteTraceEntry> trace{};  // evaluation order; empty unless traced or failed
};

// What routing one request produced, kept with the bound request.
struct RouterDispatchResult {
    std::string collection{};  // the collection model the client named
    std::string target{};      // the candidate it chose
    RouteDecision decision{};
};

inline constexpr const char* kRouteHeader = "x-nimbari-route";
inline constexpr const char* kRouteField = "x_nimbari_route";

// The schema of the reply member, as route descriptions publish it.
nlohmann::json route_field_schema();

// {"default_used", "matched_rule", "outputs", "route_to", "trace"?, "version": "1"};
// "trace" only when there are entries, "outputs" {} when not an object.
nlohmann::json route_decision_json(const RouteDecision& decision);

// "x-nimbari-route": the matched rule, or "default" when none matched.
void set_route_header(httplib::Response& response, const RouteDecision& decision);

// The event text with the decision set as "x_nimbari_route" of the JSON object
// on its first data line, when that line carries an object and nothing was
// injected before (then `injected` becomes true). Anything else passes unchanged.
std::string inject_route_field(const std::string& text, const nlohmann::json& decision, bool& injected);

// A producer writes a whole streamed response into a sink and ends it with
// done; `call` is the stream's call record, for the router's calls it makes.
using StreamProducer = std::function<void(const std::string& body, httplib::DataSink& sink, CallRecord& call)>;

// Stands between a stream writer and the response's sink: cuts the written
// bytes into server-sent events (an event ends with an empty line, lines end
// with CR LF, LF or CR) and adds the decision to the first event whose data
// line is a JSON object. One writer thread uses it.
class RouteFieldSink {
public:
    RouteFieldSink(httplib::DataSink& sink, nlohmann::json decision);
    // False when the wrapped write answered false; what is pending stays.
    bool write(const char* data, std::size_t length);
    // False only when the wrapped sink has is_writable and it answers false.
    bool is_writable() const;
    // Flushes what is pending (injected when it qualifies), then ends the
    // wrapped stream. The HTTP library's sink has no trailer operation.
    void done();

private:
    // The length of the first complete event in pending_, 0 when there is none yet.
    std::size_t complete_event_length() const;
    void flush();

    httplib::DataSink& sink_;
    nlohmann::json decision_;
    bool injected_ = false;
    std::string pending_;
};

// Runs the producer on the client's sink, or, when the decision document is
// not null, on a RouteFieldSink in front of it.
void stream_with_route_field(httplib::DataSink& sink, nlohmann::json decision, const std::string& body,
                             const StreamProducer& producer, CallRecord& call);

}  // namespace nimbo
