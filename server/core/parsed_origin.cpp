/*
 * Turns origins, allow-list entries and Host headers into ParsedOrigin values, then decides which
 * match each other or belong to this machine. parse_origin reports failure through an empty host,
 * so callers test host before using the rest. OriginAllowList runs its entries through the same
 * parser and files them under string keys, which its lookups rebuild from an origin. The local
 * names are collected in the spelling parse_origin produces: lower case, no trailing dot, IPv6
 * also in brackets. Calls share only the cached name set, which a mutex guards.
 */
#include "server/core/parsed_origin.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "server/front/request_context.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

bool is_web_scheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// A host of just "." is kept, so a nonempty name never becomes empty here.
std::string drop_trailing_dot(std::string host) {
    if (host.size() > 1 && host.back() == '.' && host.front() != '[') host.pop_back();
    return host;
}

ParsedOrigin invalid() { return {}; }

}  // namespace

// On "*" the port stays -1 and only the flag is set; on failure the origin is left unchanged.
bool parse_origin_port(const std::string& text, ParsedOrigin& origin) {
    if (text == "*") {
        origin.any_port = true;
        return true;
    }
    // At most five characters reach std::stoi, so it cannot overflow: "99999" converts and then
    // fails the range check.
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const int port = std::stoi(text);
    if (port > 65535) return false;
    origin.port = port;
    return true;
}

ParsedOrigin parse_origin(const std::string& raw) {
    const std::string text = utils::trim(raw);
    if (text.empty()) return invalid();
    if (text.find_first_of("@?#") != std::string::npos) return invalid();
    if (utils::to_lower(text) == "null") {
        // The empty scheme tells the opaque origin apart from a host named "null" that follows a
        // scheme.
        ParsedOrigin opaque;
        opaque.host = "null";
        return opaque;
    }
    ParsedOrigin origin;
    std::string rest = text;
    const size_t sep = text.find("://");
    if (sep != std::string::npos) {
        origin.scheme = utils::to_lower(text.substr(0, sep));
        rest = text.substr(sep + 3);
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        const std::string tail = rest.substr(slash + 1);
        // A web origin may end in a bare slash but not carry a path; for other schemes the path is
        // cut off.
        if (!tail.empty() && is_web_scheme(origin.scheme)) return invalid();
        rest = rest.substr(0, slash);
    }
    if (rest.empty()) {
        if (origin.scheme.empty()) return invalid();
        origin.host = origin.scheme;
        return origin;
    }
    if (rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return invalid();
        std::string literal = rest.substr(1, close - 1);
        // Drops an IPv6 zone: "fe80::1%eth0" becomes "fe80::1". Without a '%', find returns npos
        // and substr keeps everything.
        literal = literal.substr(0, literal.find('%'));
        origin.host = "[" + utils::to_lower(literal) + "]";
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':' || !parse_origin_port(after.substr(1), origin)) return invalid();
        }
    } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
        const size_t colon = rest.find(':');
        origin.host = utils::to_lower(rest.substr(0, colon));
        if (!parse_origin_port(rest.substr(colon + 1), origin)) return invalid();
    } else {
        // No colon, or several: a bare IPv6 address such as "::1" is kept whole, without brackets
        // or port.
        origin.host = utils::to_lower(rest);
    }
    origin.host = drop_trailing_dot(origin.host);
    return origin;
}

// Other schemes without a port give -1, so two such origins still agree on the port.
int ParsedOrigin::effective_port() const {
    if (port != -1) return port;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

// Wildcards count only in the pattern; this origin's own any_port is not consulted.
bool ParsedOrigin::matches(const ParsedOrigin& pattern) const {
    if (scheme != pattern.scheme) return false;
    if (pattern.host != "*") {
        if (pattern.host.size() > 2 && pattern.host.compare(0, 2, "*.") == 0) {
            const std::string suffix = pattern.host.substr(1);  // ".domain"
            // For the suffix ".example.com", "a.example.com" passes, while "example.com" is too
            // short and "badexample.com" ends differently.
            if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
                return false;
            }
        } else if (pattern.host != host) {
            return false;
        }
    }
    return pattern.any_port || effective_port() == pattern.effective_port();
}

// empty() reflects the raw setting: one of only commas is not empty, yet matches nothing. With "*"
// no patterns are stored and matches() returns false, so callers must ask allows_any() first.
OriginAllowList::OriginAllowList(std::string_view setting) : empty_(setting.empty()), any_(setting == "*") {
    if (any_) return;
    // A setting, not a field value: line breaks around an entry are blanks too.
    for (std::string_view rest = setting; !rest.empty();) {
        const size_t comma = std::min(rest.find(','), rest.size());
        const std::string entry = utils::trim(rest.substr(0, comma), " \t\r\n");
        // The last entry has no comma, so comma + 1 would run past the end; the clamp empties rest
        // and ends the loop.
        rest.remove_prefix(std::min(comma + 1, rest.size()));
        if (entry.empty()) continue;
        if (utils::to_lower(entry) == "null") null_ = true;
        const ParsedOrigin pattern = parse_origin(entry);
        // A "null" entry also stops here, since it parses without a scheme.
        if (pattern.host.empty() || pattern.scheme.empty()) continue;
        const bool wildcard = pattern.host == "*" || (pattern.host.size() > 2 && pattern.host.starts_with("*."));
        // Entries for the same scheme and host share one Ports: under "http", an entry with port
        // 80 and one without both insert 80.
        Ports& ports = patterns_[pattern.scheme + (wildcard ? ":" : "://") + pattern.host];
        if (pattern.any_port)
            ports.any = true;
        else
            ports.ports.insert(pattern.effective_port());
    }
}

bool OriginAllowList::allowed_port(const std::string& key, const ParsedOrigin& origin) const {
    const auto it = patterns_.find(key);
    return it != patterns_.end() && (it->second.any || it->second.ports.count(origin.effective_port()) > 0);
}

bool OriginAllowList::matches(const ParsedOrigin& origin) const {
    if (patterns_.empty()) return false;
    if (allowed_port(origin.scheme + "://" + origin.host, origin) || allowed_port(origin.scheme + ":*", origin))
        return true;
    // "*.domain" matches a host that ends with ".domain" and is longer.
    for (size_t dot = origin.host.find('.', 1); dot != std::string::npos; dot = origin.host.find('.', dot + 1)) {
        // "a.b.example.com" tries ".b.example.com", ".example.com" and ".com". The search starts
        // at index 1, so something must precede the suffix.
        if (allowed_port(origin.scheme + ":*" + origin.host.substr(dot), origin)) return true;
    }
    return false;
}

bool is_local_origin(const ParsedOrigin& origin) {
    const std::string& h = origin.host;
    if (h == "localhost" || h == "127.0.0.1" || h == "[::1]" || h == "::1" || h == "tauri.localhost") return true;
    // Without a scheme only the names above count, so the opaque "null" is not local.
    if (origin.scheme.empty() || is_web_scheme(origin.scheme)) return false;
    return true;
}

std::unordered_set<std::string> collect_local_host_names(const std::string& server_host) {
    std::unordered_set<std::string> names = {"localhost", "127.0.0.1", "::1", "[::1]"};
    // The two bind-all addresses name no particular host, so they are not added.
    if (!server_host.empty() && server_host != "0.0.0.0" && server_host != "::") {
        const std::string host = drop_trailing_dot(utils::to_lower(server_host));
        names.insert(host);
        if (host.front() != '[' && host.find(':') != std::string::npos) names.insert("[" + host + "]");
    }
    char buffer[257] = {0};
    // The size passed is one less than the buffer's, so a truncated name still ends in a zero
    // byte.
    if (::gethostname(buffer, 256) == 0) {
        const std::string name = drop_trailing_dot(utils::to_lower(buffer));
        if (!name.empty()) {
            names.insert(name);
            // A single label is also reachable through mDNS: "box" adds "box.local".
            if (name.find('.') == std::string::npos) names.insert(name + ".local");
        }
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // An interface may have no address at all, so the null check must precede reading
            // sa_family.
            if (entry->ifa_addr == nullptr || !(entry->ifa_flags & IFF_UP)) continue;
            char text[INET6_ADDRSTRLEN] = {0};
            if (entry->ifa_addr->sa_family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
                if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text))) names.insert(utils::to_lower(text));
            } else if (entry->ifa_addr->sa_family == AF_INET6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr);
                if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text))) {
                    const std::string address = utils::to_lower(text);
                    names.insert(address);
                    // parse_origin keeps brackets when a header has them, so both spellings are
                    // needed.
                    names.insert("[" + address + "]");
                }
            }
        }
        ::freeifaddrs(list);
    }
    return names;
}

// Returns a copy, because another thread may replace the cached set once the lock is released.
std::unordered_set<std::string> local_host_names(const std::string& server_host, bool force_refresh) {
    static std::mutex mutex;
    static std::unordered_set<std::string> cached;
    static std::string cached_host;
    static std::chrono::steady_clock::time_point built_at;
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    // Only the latest server_host is kept; a call with a different one rebuilds the set at once.
    if (!force_refresh && !cached.empty() && cached_host == server_host && now - built_at < std::chrono::seconds(60)) {
        return cached;
    }
    cached = collect_local_host_names(server_host);
    cached_host = server_host;
    built_at = now;
    return cached;
}

}  // namespace nimbo
