#include "server/core/route_decision.h"

#include <httplib.h>

namespace nimbo {

nlohmann::json route_decision_json(const RouteDecision& decision) {
    return nlohmann::json{{"version", decision.version},           {"route_to", decision.route_to},
                          {"matched_rule", decision.matched_rule}, {"default_used", decision.default_used},
                          {"outputs", decision.outputs},           {"trace", decision.trace}};
}

void set_route_header(httplib::Response& response, const RouteDecision& decision) {
    response.set_header(kRouteHeader, decision.default_used ? std::string("default") : decision.matched_rule);
}

RouteFieldSink::RouteFieldSink(httplib::DataSink& wrapped, nlohmann::json decision)
    : wrapped_(wrapped), decision_(std::move(decision)) {}

bool RouteFieldSink::emit(const std::string& block) {
    std::string out;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\n', start);
        const bool has_newline = end != std::string::npos;
        if (!has_newline) end = block.size();
        std::string line = block.substr(start, end - start);
        if (line.rfind("data:", 0) == 0) {
            std::size_t offset = 5;
            if (offset < line.size() && line[offset] == ' ') ++offset;
            auto data = nlohmann::json::parse(line.substr(offset), nullptr, false);
            if (!data.is_discarded() && data.is_object()) {
                data[kRouteField] = decision_;
                line = "data: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
        }
        out += line;
        if (has_newline) out += '\n';
        start = end + 1;
    }
    if (out.empty()) return true;
    ok_ = wrapped_.write(out.data(), out.size()) && ok_;
    return ok_;
}

bool RouteFieldSink::write(const char* data, std::size_t length) {
    pending_.append(data, length);
    std::size_t end;
    while ((end = pending_.find("\n\n")) != std::string::npos) {
        const std::string block = pending_.substr(0, end + 2);
        pending_.erase(0, end + 2);
        if (!emit(block)) return false;
    }
    return ok_;
}

bool RouteFieldSink::is_writable() const { return ok_ && wrapped_.is_writable(); }

void RouteFieldSink::done() {
    if (!pending_.empty()) {
        const std::string rest = std::move(pending_);
        pending_.clear();
        emit(rest);
    }
    wrapped_.done();
}

void stream_with_route_field(httplib::DataSink& sink, nlohmann::json decision, const std::string& body,
                             const StreamProducer& producer) {
    if (decision.is_null()) {
        producer(body, sink);
        return;
    }
    RouteFieldSink field_sink(sink, std::move(decision));
    httplib::DataSink wrapper;
    wrapper.write = [&](const char* data, std::size_t length) { return field_sink.write(data, length); };
    wrapper.is_writable = [&] { return field_sink.is_writable(); };
    wrapper.done = [&] { field_sink.done(); };
    producer(body, wrapper);
}

}  // namespace nimbo
