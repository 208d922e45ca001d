#pragma once
// Where a configured catalog's document comes from. A FileCatalogLocator
// reads a local file; an HttpCatalogLocator fetches a URL with a conditional
// request, keeps the last good body and its validators in the cache, and
// serves that body when the server answers 304, fails or cannot be reached,
// and without asking at all for a minute after a good fetch.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::models {

inline constexpr int64_t kCatalogFreshSeconds = 60;
inline constexpr uint64_t kCatalogMaxBodyBytes = 8 * 1024 * 1024;

// What is known about a stored body. A reset state is all zero and empty.
struct CatalogCacheState {
    bool exists = false;
    int64_t size = 0;      // bytes; -1 when unknown
    int64_t modified = 0;  // the file's last write time; INT64_MIN when unknown
    std::string etag{};
    std::string last_modified{};
};

// When each catalog's body was last fetched or confirmed. Shared by all HTTP
// locators; every operation takes the mutex.
class CatalogFetchClock {
public:
    void clear();
    // False when seconds is not above 0 or the id was never marked.
    bool is_fresh(const std::string& id, int64_t seconds) const;
    void mark(const std::string& id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> times_;  // guarded by mutex_
};

class CatalogLocator {
public:
    virtual ~CatalogLocator() = default;
    virtual const std::string& id() const = 0;
    // The catalog's document (a JSON object of rows), or nothing. When out is
    // given it is reset, then filled with the state of the body returned.
    virtual std::optional<nlohmann::json> read(CatalogCacheState* out) const = 0;
};

// A missing or unopenable file gives nothing; a syntax error or a document
// that is not an object passes to the caller as an exception.
class FileCatalogLocator final : public CatalogLocator {
public:
    FileCatalogLocator(std::string id, const std::string& path);
    const std::string& id() const override { return id_; }
    std::optional<nlohmann::json> read(CatalogCacheState* out) const override;

private:
    std::string id_;
    std::string path_;
};

struct HttpCatalogSettings {
    std::string url{};
    // The last good body; its validators lie beside it with ".validators" appended.
    std::string body_path{};
    // A plain "http://" URL may be used.
    bool allow_insecure_http = false;
    int64_t fresh_seconds = kCatalogFreshSeconds;
    std::shared_ptr<CatalogFetchClock> fetch_clock{};  // may be null
    uint64_t max_body_bytes = kCatalogMaxBodyBytes;
};

// Never throws for a remote or cache failure: each costs a warning, and the
// last good body (or nothing) is returned. The rows it returns never carry
// backend arguments (recipe option keys ending in "_args"): a remote document
// must not change a backend child's command line.
class HttpCatalogLocator final : public CatalogLocator {
public:
    HttpCatalogLocator(std::string id, HttpCatalogSettings settings);
    const std::string& id() const override { return id_; }
    std::optional<nlohmann::json> read(CatalogCacheState* out) const override;

private:
    std::optional<nlohmann::json> fetch(CatalogCacheState* out) const;
    std::optional<nlohmann::json> serve_cache(CatalogCacheState* out, const CatalogCacheState& cached) const;
    void write_cache(const std::string& body, const std::string& etag, const std::string& last_modified) const;
    void drop_backend_args(nlohmann::json& document) const;

    std::string id_;
    HttpCatalogSettings settings_;
};

std::shared_ptr<CatalogLocator> make_file_catalog_locator(const std::string& id, const std::string& path);
std::shared_ptr<CatalogLocator> make_http_catalog_locator(const std::string& id, HttpCatalogSettings settings);

// Strict JSON (no comments); a syntax error is the parser's exception, and a
// document that is not an object fails with
// "Catalog '<id>' is not a JSON object of model rows".
nlohmann::json parse_catalog_body(const std::string& id, const std::string& text);

}  // namespace nimbo::models
