#pragma once
// The browser front end on the API port: the status page, its static assets,
// the optional single-page web application and the /docs pointer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <optional>

#include <nlohmann/json.hpp>

#include "server/front/byte_range.h"
#include "server/router/published_servers.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace nimbo {

struct ServerContext;

class WebUi {
public:
    explicit WebUi(ServerContext* context) : context_(context) {}

    // Adds the web UI handlers after every API route, so the API wins. Called
    // once per listening address; what it reports is logged the first time.
    void register_routes(httplib::Server& server);

    // The server-owned download jobs the status page lists, as GET /v1/downloads
    // answers them; without it the page lists none.
    void set_download_jobs(std::function<nlohmann::json()> list) { download_jobs_ = std::move(list); }

    // The status page template with its placeholders replaced in one pass
    // over the template: inserted text is never searched again.
    static std::string fill_status_page(const std::string& page, int port, const nlohmann::json& models,
                                        const std::string& platform,
                                        const nlohmann::json& downloads = nlohmann::json::array());
    // "<script>window.SERVER_MODELS = ...;</script>" with every '<' escaped
    // and invalid UTF-8 replaced, so model text cannot end the element.
    static std::string models_script(const nlohmann::json& models);
    // The models script of the page a request with the key gets: one member
    // per model of the current set, keyed by name, with its summary and
    // whether it is downloaded and loaded. Handed out shared while the model
    // set and the router's loaded servers stay as they were when it was
    // written: such a request takes no lock.
    std::shared_ptr<const std::string> models_script_now() const;
    // The running system's name, as uname reports it.
    static std::string platform_name();

    // `range`: the request's one byte range, which a file sent in pieces answers itself.
    static void serve_file(const std::string& directory, const std::string& relative, httplib::Response& response,
                           const std::optional<ByteRange>& range = std::nullopt);
    static bool read_whole_file(const std::string& path, std::string& out);
    static void set_no_cache_headers(httplib::Response& response);
    static const char* content_type_for(const std::string& relative);
    static const std::string& web_api_shim();
    // The script a status page filled without its data gets before "</head>":
    // it asks for the API key and shows the page /api/v1 answers with it.
    static const std::string& api_key_prompt();

private:
    // The status page; while an API key is set, a request without it gets the
    // page without its models, downloads and platform, and api_key_prompt.
    void serve_status_page(const std::string& static_dir, const httplib::Request& request,
                           httplib::Response& response) const;
    static void serve_web_app_index(const std::string& app_dir, httplib::Response& response);
    static void serve_spa_route(const std::string& app_dir, const httplib::Request& request,
                                httplib::Response& response);
    static void serve_static_favicon(const std::string& static_dir, httplib::Response& response);
    static void docs_not_found(httplib::Response& response);
    // True when the request path of the static mount names the page template.
    static bool names_status_template(const std::string& static_dir, const std::string& request_path);
    // The models_script of the page's models; `complete` false when the
    // models could not all be listed (the error is logged).
    std::string status_page_models_script(bool& complete) const;
    // fill_status_page with the models script already written.
    static std::string fill_page(const std::string& page, int port, const std::string& models_js,
                                 const std::string& platform, const nlohmann::json& downloads);
    int listener_port() const;

    // What a models script was written from; while it stays, so does the script.
    struct ScriptBasis {
        uint64_t models = 0;  // the model set's generation; 0: nothing is kept
        LoadedServersStamp loaded{};
        bool operator==(const ScriptBasis&) const = default;
    };
    struct KeptScript {
        ScriptBasis basis;
        std::shared_ptr<const std::string> text;
    };
    ScriptBasis script_basis() const;

    ServerContext* context_;
    std::function<nlohmann::json()> download_jobs_;
    mutable std::mutex script_mutex_;                                // one writer of the script at a time
    mutable std::atomic<std::shared_ptr<const KeptScript>> script_;  // written under script_mutex_
    std::atomic<bool> reported_{false};  // the start-up lines of register_routes were logged
};

}  // namespace nimbo
