#pragma once
// Origins as the browser sends them, allow-list entries and Host headers, in
// one parsed form, and the names under which this machine is reached.

#include <string>
#include <string_view>
#include <unordered_map>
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

// The "allowed_origins" setting, parsed once: a comma-separated list whose
// entries are trimmed of blanks and line breaks; "*" alone allows every
// origin, an entry "null" (any case) the opaque origin, and each other entry
// with a scheme and a host is a pattern of ParsedOrigin::matches. A lookup
// costs the origin's length, not the list's.
class OriginAllowList {
public:
    explicit OriginAllowList(std::string_view setting);
    bool empty() const { return empty_; }
    bool allows_any() const { return any_; }
    bool allows_null() const { return null_; }
    // Whether a pattern of the list matches `origin`.
    bool matches(const ParsedOrigin& origin) const;

private:
    struct Ports {
        bool any = false;
        std::unordered_set<int> ports;  // effective ports
    };
    bool allowed_port(const std::string& key, const ParsedOrigin& origin) const;

    bool empty_ = true;
    bool any_ = false;
    bool null_ = false;
    // By "<scheme>://<host>" for an exact host, "<scheme>:*" and "<scheme>:*.<domain>" for the wildcards.
    std::unordered_map<std::string, Ports> patterns_;
};
bool parse_origin_port(const std::string& text, ParsedOrigin& origin);
bool is_local_origin(const ParsedOrigin& origin);

// Cached for a minute per configured host.
std::unordered_set<std::string> local_host_names(const std::string& server_host, bool force_refresh);
std::unordered_set<std::string> collect_local_host_names(const std::string& server_host);

}  // namespace nimbo
