#pragma once
// Origins as the browser sends them, allow-list entries and Host headers, in
// one parsed form, and the names under which this machine is reached.

#include <string>
#include <unordered_set>

namespace nimbo {

struct ParsedOrigin {
    std::string scheme;  // lower case; empty without "://"
    std::string host;    // lower case, IPv6 in brackets; empty when invalid
    int port = -1;
    bool any_port = false;

    bool matches(const ParsedOrigin& pattern) const;
    int effective_port() const;
};

ParsedOrigin parse_origin(const std::string& text);
bool parse_origin_port(const std::string& text, ParsedOrigin& origin);
bool is_local_origin(const ParsedOrigin& origin);

// Cached for a minute per configured host.
std::unordered_set<std::string> local_host_names(const std::string& server_host, bool force_refresh);
std::unordered_set<std::string> collect_local_host_names(const std::string& server_host);

}  // namespace nimbo
