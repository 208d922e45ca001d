/*
 * Reads model catalogs, JSON objects of rows, from a local file or over HTTP with a cached copy on
 * disk. Both locators parse through parse_catalog_body, but the file locator lets a malformed
 * catalog throw, while the HTTP one falls back on its cache. An HTTP read first tries a copy the
 * fetch clock calls fresh, then a conditional request, then the cache again if the request brings
 * nothing usable. Backend arguments are stripped from HTTP results only.
 */
#include "server/models/catalog/catalog_locator.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "server/utils/http/http_client.h"
#include "server/utils/json/json_file.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "CatalogLocator";
// The smallest value marks a time that could not be read, keeping it apart from 0, which is a
// valid tick count.
constexpr int64_t kUnknownTime = std::numeric_limits<int64_t>::min();

// Row sections whose members become recipe options.
constexpr const char* kOptionSections[] = {"recipe_options", "audio_defaults", "image_defaults"};

// The count uses the file clock's own epoch and tick length, so it serves to compare write times
// and is not a Unix time.
int64_t write_time_of(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    return ec ? kUnknownTime : static_cast<int64_t>(time.time_since_epoch().count());
}

// state is filled only after a complete read, so a failure leaves it as the caller passed it. The
// size is the number of bytes actually read and therefore always fits text.
bool read_file_with_stats(const fs::path& path, std::string& text, CatalogCacheState& state) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    state.exists = true;
    state.size = static_cast<int64_t>(text.size());
    state.modified = write_time_of(path);
    return true;
}

std::string header_or_empty(const utils::HttpResponse& response, const char* name) {
    const auto it = response.headers.find(name);
    return it == response.headers.end() ? std::string() : it->second;
}

std::string joined(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

}  // namespace

void CatalogFetchClock::clear() {
    std::lock_guard lock(mutex_);
    times_.clear();
}

// An id never marked in this process is not fresh, so the first read after a start asks the server
// even when a cached body exists. With seconds = 60, a fetch 59 seconds old is fresh and one
// exactly 60 seconds old is not. The steady clock keeps changes of the system time out of this.
bool CatalogFetchClock::is_fresh(const std::string& id, int64_t seconds) const {
    if (seconds <= 0) return false;
    std::lock_guard lock(mutex_);
    const auto it = times_.find(id);
    if (it == times_.end()) return false;
    const auto age = std::chrono::steady_clock::now() - it->second;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(age) < std::chrono::seconds(seconds);
}

void CatalogFetchClock::mark(const std::string& id) {
    std::lock_guard lock(mutex_);
    times_[id] = std::chrono::steady_clock::now();
}

json parse_catalog_body(const std::string& id, const std::string& text) {
    // Checked on the raw text, so input nested too deeply is refused before a JSON value is built
    // from it.
    if (!utils::json_nesting_within(text, utils::kMaxJsonNesting))
        throw std::runtime_error("Catalog '" + id + "' is no JSON it reads: " + utils::kJsonNestingRefusal);
    json document = json::parse(text);
    if (!document.is_object()) throw std::runtime_error("Catalog '" + id + "' is not a JSON object of model rows");
    return document;
}

FileCatalogLocator::FileCatalogLocator(std::string id, const std::string& path) : id_(std::move(id)), path_(path) {}

// A missing or unreadable file gives nullopt, while bad JSON throws. out is reset first and filled
// last, so after either outcome it holds the default state.
std::optional<json> FileCatalogLocator::read(CatalogCacheState* out) const {
    if (out) *out = {};
    std::string text;
    CatalogCacheState state;
    if (!read_file_with_stats(utils::utf8_to_path(path_), text, state)) return std::nullopt;
    json document = parse_catalog_body(id_, text);
    if (out) *out = state;
    return document;
}

HttpCatalogLocator::HttpCatalogLocator(std::string id, HttpCatalogSettings settings)
    : id_(std::move(id)), settings_(std::move(settings)) {}

std::optional<json> HttpCatalogLocator::read(CatalogCacheState* out) const {
    if (out) *out = {};
    std::optional<json> document = fetch(out);
    // Applied here because the cache stores the body as received: fresh and cached documents alike
    // pass this point before they reach the caller.
    if (document) drop_backend_args(*document);
    return document;
}

// Returns nullopt when neither the server nor the cache yields a readable document. Only a 304 or
// a parsed 2xx answer marks the clock; after a failure the next read may try the server again.
std::optional<json> HttpCatalogLocator::fetch(CatalogCacheState* out) const {
    const fs::path body_path = utils::utf8_to_path(settings_.body_path);
    CatalogCacheState cached;
    std::error_code ec;
    const auto status = fs::status(body_path, ec);
    if (!ec && fs::exists(status)) {
        cached.exists = true;
        const auto size = fs::file_size(body_path, ec);
        // -1 marks a size that could not be read, as an empty file already has size 0.
        cached.size = ec ? -1 : static_cast<int64_t>(size);
        cached.modified = write_time_of(body_path);
        try {
            fs::path validators = body_path;
            validators += ".validators";
            std::ifstream in(validators, std::ios::binary);
            if (in) {
                const json v = utils::parse_json_file_text(
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                    utils::path_to_utf8(validators));
                cached.etag = v.value("etag", "");
                cached.last_modified = v.value("last_modified", "");
            }
        } catch (const std::exception&) {
            // Both are cleared together, since the etag may have been read before the second
            // member failed; without validators the request simply asks for the full body.
            cached.etag.clear();
            cached.last_modified.clear();
        }
    }

    // The cache must both exist and be fresh. If its body proves unusable, control falls through
    // to the request instead of giving up.
    if (cached.exists && settings_.fetch_clock && settings_.fetch_clock->is_fresh(id_, settings_.fresh_seconds)) {
        if (auto document = serve_cache(out, cached)) return document;
    }

    // rfind with position 0 is a prefix test. An https URL keeps HttpsOnly even when the setting
    // allows plain HTTP.
    const bool plain_allowed = settings_.allow_insecure_http && settings_.url.rfind("http://", 0) == 0;
    const auto policy = plain_allowed ? utils::HttpAndHttps : utils::HttpsOnly;
    utils::HttpHeaders headers;
    // Validators are loaded only when the body file exists, so the server is not invited to answer
    // 304 while there is no body to serve.
    if (!cached.etag.empty()) headers["If-None-Match"] = cached.etag;
    if (!cached.last_modified.empty()) headers["If-Modified-Since"] = cached.last_modified;

    utils::HttpResponse response;
    try {
        response = utils::HttpClient::get(settings_.url, {.headers = headers,
                                                          .timeout_s = 0,
                                                          .policy = policy,
                                                          .max_body_bytes = settings_.max_body_bytes,
                                                          .follow_redirects = true});
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "'" << id_ << "' did not answer: " << e.what();
        return serve_cache(out, cached);
    }

    // Not an error: the server confirms the cached body, so a new fresh period begins without a
    // download. It must be tested before the 2xx check, which would log it as a failure.
    if (response.status_code == 304) {
        if (settings_.fetch_clock) settings_.fetch_clock->mark(id_);
        return serve_cache(out, cached);
    }
    if (response.status_code < 200 || response.status_code > 299) {
        LOG_WARNING(kTag) << "'" << id_ << "' answered " << response.status_code;
        return serve_cache(out, cached);
    }

    json document;
    try {
        // Parsed before anything is written, so a broken answer cannot replace a good cached body.
        document = parse_catalog_body(id_, response.body);
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "'" << id_ << "' answered with " << e.what();
        return serve_cache(out, cached);
    }
    const std::string etag = header_or_empty(response, "etag");
    const std::string last_modified = header_or_empty(response, "last-modified");
    // A failed write only logs a warning; the document just parsed is still returned.
    write_cache(response.body, etag, last_modified);
    if (settings_.fetch_clock) settings_.fetch_clock->mark(id_);
    if (out) {
        out->exists = true;
        out->size = static_cast<int64_t>(response.body.size());
        out->etag = etag;
        out->last_modified = last_modified;
        out->modified = write_time_of(body_path);
    }
    return document;
}

// The last resort of fetch(), so an unusable body gives nullopt and a warning where the file
// locator would throw. Size and time come from this reading, the validators from what fetch()
// loaded earlier.
std::optional<json> HttpCatalogLocator::serve_cache(CatalogCacheState* out, const CatalogCacheState& cached) const {
    std::string text;
    CatalogCacheState state;
    if (!read_file_with_stats(utils::utf8_to_path(settings_.body_path), text, state)) return std::nullopt;
    json document;
    try {
        document = parse_catalog_body(id_, text);
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "'" << id_ << "' cached body is unusable: " << e.what();
        return std::nullopt;
    }
    if (out) {
        *out = state;
        out->etag = cached.etag;
        out->last_modified = cached.last_modified;
    }
    return document;
}

void HttpCatalogLocator::write_cache(const std::string& body, const std::string& etag,
                                     const std::string& last_modified) const {
    try {
        const fs::path body_path = utils::utf8_to_path(settings_.body_path);
        fs::path validators = body_path;
        validators += ".validators";
        // The body goes first. If saving stops in between, old validators sit beside a new body
        // and at worst cost another full download; the other order could pair a new etag with an
        // old body, which a 304 would then keep in use.
        utils::save_bytes_atomic(settings_.body_path, body, "catalog");
        utils::save_bytes_atomic(utils::path_to_utf8(validators),
                                 json{{"etag", etag}, {"last_modified", last_modified}}.dump(), "catalog validators");
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "'" << id_ << "' could not cache its body: " << e.what();
    }
}

// Looks only at the members of the three option sections, one level deep. "x_args" in
// recipe_options is removed while "ctx_size" stays; rows and sections that are not objects are
// passed over.
void HttpCatalogLocator::drop_backend_args(json& document) const {
    std::set<std::string> dropped;
    for (json& row : document) {
        if (!row.is_object()) continue;
        for (const char* section : kOptionSections) {
            auto it = row.find(section);
            if (it == row.end() || !it->is_object()) continue;
            // No increment in the loop head: erase already returns the next option, and advancing
            // again would skip one.
            for (auto option = it->begin(); option != it->end();) {
                const std::string& name = option.key();
                if (name.size() >= 5 && name.compare(name.size() - 5, 5, "_args") == 0) {
                    // name refers to the key inside the row, so it has to be copied into the set
                    // before erase destroys it.
                    dropped.insert(name);
                    option = it->erase(option);
                } else {
                    ++option;
                }
            }
        }
    }
    // One warning per document, with each name listed once in sorted order however many rows used
    // it.
    if (!dropped.empty())
        LOG_WARNING(kTag) << "'" << id_ << "' is a remote catalog, so its rows may not set backend arguments; ignored "
                          << joined(dropped);
}

std::shared_ptr<CatalogLocator> make_file_catalog_locator(const std::string& id, const std::string& path) {
    return std::make_shared<FileCatalogLocator>(id, path);
}

std::shared_ptr<CatalogLocator> make_http_catalog_locator(const std::string& id, HttpCatalogSettings settings) {
    return std::make_shared<HttpCatalogLocator>(id, std::move(settings));
}

}  // namespace nimbo::models
