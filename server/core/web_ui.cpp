/*
 * Answers browsers with the status page, the web app and their asset files. The routes bound here
 * lead either to a template read from disk on each request and changed in memory before it is
 * sent, or to a file looked up inside one resource directory. The status page gets its data as
 * script assignments; the models part is kept and reused until the model set or the loaded servers
 * change, which requests on several threads share through an atomic pointer and a mutex. A request
 * without the API key gets the same page with empty data and a script that asks for the key.
 */
#include "server/core/web_ui.h"

#include <httplib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "server/core/request_middleware.h"
#include "server/front/byte_range.h"
#include "server/front/http_listener.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/server_context.h"
#include "server/services/model_json_view.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/utf8.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

void plain(httplib::Response& response, int status, const char* text) {
    response.status = status;
    response.set_content(text, "text/plain");
}

// Files are served with the type their extension names; browsers must not guess another.
void no_sniffing(httplib::Response& response) { response.set_header("X-Content-Type-Options", "nosniff"); }

void json_error(httplib::Response& response, int status, const char* message) {
    response.status = status;
    // The inner pair starting with a string makes the JSON library build an object, giving
    // {"error":"..."}. dump() throws on text that is not valid UTF-8, so message has to be valid
    // UTF-8; the callers here pass literals.
    response.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

}  // namespace

// The script that gives the web app its window.api object in a plain browser. serve_web_app_index
// puts it at the end of the head, so the object exists before scripts in the body run. Settings
// live in the browser's localStorage, and stored text that does not parse falls back to the
// defaults.
const std::string& WebUi::web_api_shim() {
    static const std::string shim = R"JS(
<script>
(function () {
  var SETTINGS_KEY = "nimbari-settings";
  function defaults() {
    return {
      layout: {
        isChatVisible: true,
        isModelManagerVisible: true,
        isCenterPanelVisible: true,
        isLogsVisible: false,
        modelManagerWidth: 280,
        chatWidth: 350,
        logsHeight: 200
      },
      theme: "dark",
      apiUrl: window.location.origin,
      apiKey: { value: "" }
    };
  }
  function load() {
    try {
      var stored = window.localStorage.getItem(SETTINGS_KEY);
      if (stored) return JSON.parse(stored);
    } catch (e) {}
    return defaults();
  }
  function zoom(delta) {
    var current = parseFloat(document.body.style.zoom) || 1;
    document.body.style.zoom = current + delta;
  }
  var noop = function () {};
  window.api = {
    isWebApp: true,
    platform: navigator.platform || "web",
    minimizeWindow: noop,
    maximizeWindow: noop,
    closeWindow: noop,
    onMaximizeChange: noop,
    updateMinWidth: noop,
    onSettingsUpdated: noop,
    onServerPortUpdated: noop,
    openExternal: function (url) { window.open(url, "_blank"); },
    zoomIn: function () { zoom(0.1); },
    zoomOut: function () { zoom(-0.1); },
    getSettings: async function () { return load(); },
    saveSettings: async function (settings) {
      window.localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
      return settings;
    },
    getServerPort: function () {
      var port = parseInt(window.location.port, 10);
      return isNaN(port) ? 13305 : port;
    },
    getServerAPIKey: async function () {
      var settings = load();
      return (settings && settings.apiKey && settings.apiKey.value) || "";
    },
    restartApp: function () { window.location.reload(); },
    writeClipboard: async function (text) {
      if (navigator.clipboard && navigator.clipboard.writeText) {
        try { await navigator.clipboard.writeText(text); return; } catch (e) {}
      }
      var area = document.createElement("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.style.position = "fixed";
      area.style.left = "-9999px";
      document.body.appendChild(area);
      try {
        area.select();
        if (!document.execCommand("copy")) throw new Error("Legacy clipboard copy failed");
      } finally {
        document.body.removeChild(area);
      }
    }
  };
})();
</script>
)JS";
    return shim;
}

// The script serve_status_page adds when a request came without the API key. It fetches the page
// again with the typed key and replaces the whole document with the answer. It depends on the
// template's element ids: without an element "models" it shows no form. The key is kept in
// sessionStorage, so it lasts as long as the tab, and a failed load forgets it.
const std::string& WebUi::api_key_prompt() {
    static const std::string prompt = R"JS(
<script>
(function () {
  // This server wants an API key: the page came without its models, downloads and platform.
  var STORED = "nimbari-status-page-key";
  function remember(key) {
    try {
      if (key) window.sessionStorage.setItem(STORED, key);
      else window.sessionStorage.removeItem(STORED);
    } catch (e) {}
  }
  function stored() {
    try { return window.sessionStorage.getItem(STORED) || ""; } catch (e) { return ""; }
  }
  // A header value carries bytes, one per character up to U+00FF: the key goes as its UTF-8 bytes, as the
  // server holds it, so that a key of any characters can be given.
  function utf8_bytes(text) {
    return Array.from(new TextEncoder().encode(text), function (byte) { return String.fromCharCode(byte); }).join("");
  }
  function load(key, note) {
    return fetch("api/v1", { headers: { Authorization: "Bearer " + utf8_bytes(key) } }).then(function (response) {
      if (!response.ok) throw new Error("HTTP " + response.status);
      return response.text();
    }).then(function (page) {
      remember(key);
      document.open();
      document.write(page);
      document.close();
    }, function () {
      remember("");
      note.textContent = "The key was refused.";
    });
  }
  document.addEventListener("DOMContentLoaded", function () {
    var table = document.getElementById("models");
    if (!table) return;
    ["no-models", "no-downloads"].forEach(function (id) {
      var element = document.getElementById(id);
      if (element) element.hidden = true;
    });
    var form = document.createElement("form");
    form.id = "api-key-form";
    var text = document.createElement("p");
    text.textContent = "This server wants its API key to show its models and downloads.";
    var label = document.createElement("label");
    label.textContent = "API key ";
    var input = document.createElement("input");
    input.type = "password";
    input.name = "key";
    input.autocomplete = "current-password";
    label.appendChild(input);
    var button = document.createElement("button");
    button.type = "submit";
    button.textContent = "Show";
    var note = document.createElement("span");
    note.className = "note";
    form.appendChild(text);
    form.appendChild(label);
    form.appendChild(document.createTextNode(" "));
    form.appendChild(button);
    form.appendChild(document.createTextNode(" "));
    form.appendChild(note);
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      note.textContent = "";
      load(input.value, note);
    });
    table.parentNode.insertBefore(form, table);
    // The key given before, on a reload of this tab.
    if (stored()) load(stored(), note);
  });
})();
</script>
)JS";
    return prompt;
}

// The path is UTF-8 text. The reason for a failure is dropped here, so a caller that wants it in
// the log has to write its own line.
bool WebUi::read_whole_file(const std::string& path, std::string& out) {
    std::string error;
    return utils::read_whole_file(utils::utf8_to_path(path), out, error);
}

// To be called once per response: the library's set_header adds a header rather than replacing
// one, so a second call would send each of the three twice.
void WebUi::set_no_cache_headers(httplib::Response& response) {
    response.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
    response.set_header("Pragma", "no-cache");
    response.set_header("Expires", "0");
}

const char* WebUi::content_type_for(const std::string& relative) {
    static const std::map<std::string, const char*> types = {
        {".js", "text/javascript"}, {".css", "text/css"},    {".html", "text/html"},        {".woff", "font/woff"},
        {".woff2", "font/woff2"},   {".ttf", "font/ttf"},    {".svg", "image/svg+xml"},     {".png", "image/png"},
        {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"}, {".json", "application/json"}, {".ico", "image/x-icon"},
    };
    // The lookup uses everything from the last dot, dot included and case kept: "a/app.min.js"
    // gives ".js" and text/javascript, while "LOGO.PNG" gives ".PNG", which is not in the table,
    // and so application/octet-stream.
    const size_t dot = relative.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    const auto it = types.find(relative.substr(dot));
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::string WebUi::platform_name() {
    utsname info{};
    if (::uname(&info) == 0 && info.sysname[0] != '\0') return info.sysname;
    return "Linux";
}

namespace {

// "<script>window.<name> = ...;</script>" with every '<' escaped.
std::string script_assignment(const char* name, const nlohmann::json& value) {
    // The replace handler turns bytes that are not UTF-8 into U+FFFD; the default handler would
    // throw, and one oddly named model would cost the whole page.
    const std::string json = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string escaped;
    escaped.reserve(json.size());
    for (char c : json) {
        if (c == '<') {
            escaped += "\\u003c";
        } else {
            escaped += c;
        }
    }
    return std::string("<script>window.") + name + " = " + escaped + ";</script>";
}

}  // namespace

std::string WebUi::models_script(const nlohmann::json& models) { return script_assignment("SERVER_MODELS", models); }

// For callers that hold the models as JSON. serve_status_page uses fill_page directly when it has
// the kept script, which saves building that text again.
std::string WebUi::fill_status_page(const std::string& page, int port, const nlohmann::json& models,
                                    const std::string& platform, const nlohmann::json& downloads) {
    return fill_page(page, port, models_script(models), platform, downloads);
}

// Fills the template in one pass from left to right. Inserted values are not searched again, so a
// model named "{{SERVER_PORT}}" appears under that name instead of turning into a number.
std::string WebUi::fill_page(const std::string& page, int port, const std::string& models_js,
                             const std::string& platform, const nlohmann::json& downloads) {
    // The platform name is ours, but keep it from breaking out of the quotes.
    std::string safe_platform;
    for (char c : platform) {
        // The cast matters because isalnum is undefined for negative values, which plain char
        // gives for bytes above 127. Characters outside the list are dropped, not replaced: "a'b"
        // becomes "ab".
        if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '_' || c == '.') {
            safe_platform += c;
        }
    }
    // The port goes in as a bare number, the other three as complete script elements. Each name
    // includes its closing braces, so none is the beginning of another and their order does not
    // matter.
    const std::pair<std::string, std::string> replacements[] = {
        {"{{SERVER_PORT}}", std::to_string(port)},
        {"{{SERVER_MODELS_JS}}", models_js},
        {"{{SERVER_DOWNLOADS_JS}}", script_assignment("SERVER_DOWNLOADS", downloads)},
        {"{{PLATFORM_JS}}", "<script>window.PLATFORM = '" + safe_platform + "';</script>"},
    };
    std::string out;
    out.reserve(page.size() + 1024);
    size_t pos = 0;
    while (pos < page.size()) {
        const size_t open = page.find("{{", pos);
        // pos still marks the start of the uncopied text here; the append after the loop writes
        // that tail.
        if (open == std::string::npos) break;
        out.append(page, pos, open - pos);
        bool replaced = false;
        for (const auto& [placeholder, value] : replacements) {
            if (page.compare(open, placeholder.size(), placeholder) == 0) {
                out += value;
                pos = open + placeholder.size();
                replaced = true;
                break;
            }
        }
        // Braces that open no known name are copied as they are, so "{{OTHER}}" comes out
        // unchanged. Stepping over both braces keeps the loop moving, but it also means that in
        // "{{{SERVER_PORT}}" the first two are used up and the port is not filled in.
        if (!replaced) {
            out += "{{";
            pos = open + 2;
        }
    }
    if (pos < page.size()) out.append(page, pos, std::string::npos);
    return out;
}

// Gives 0 while there is no context or no listener, and the page is then filled with 0 as its
// port.
int WebUi::listener_port() const {
    if (context_ && context_->listener) return context_->listener->port();
    return 0;
}

// Lists the models as a script for the page. When the listing throws halfway, the rows made so far
// are still returned and complete is false, which tells models_script_now not to keep the text.
std::string WebUi::status_page_models_script(bool& complete) const {
    // One member per model of the model manager's current set, keyed by name.
    nlohmann::json models = nlohmann::json::object();
    complete = true;
    const ModelManager* manager = context_ ? context_->model_manager : nullptr;
    if (!manager) return models_script(models);
    try {
        for (const auto& [name, info] : manager->get_models()) {
            // row refers to the member just stored in models, so the two fields set below land in
            // the listing itself and not in a copy.
            nlohmann::json& row = models[name] = model_summary_json(*manager, name, info);
            row["downloaded"] = info.downloaded;
            row["loaded"] = context_->router && context_->router->is_model_loaded(name);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Server") << "Could not list the models for the status page: " << e.what();
        complete = false;
    }
    return models_script(models);
}

// What the models script depends on, read without listing the models. Two equal values mean a kept
// script still holds. A models value of 0 stands for no basis: models_script_now neither reuses
// nor keeps a script under it.
WebUi::ScriptBasis WebUi::script_basis() const {
    const ModelManager* manager = context_ ? context_->model_manager : nullptr;
    if (!manager) return {};
    try {
        return {.models = manager->current_model_set_generation(),
                .loaded = context_->router ? context_->router->loaded_servers_stamp() : LoadedServersStamp{}};
    } catch (const std::exception&) {
        return {};  // the listing tells why
    }
}

std::shared_ptr<const std::string> WebUi::models_script_now() const {
    // Hands out the kept text only when it was written for exactly this basis. The shared pointer
    // keeps the text alive for this request even if another one stores a newer script meanwhile.
    const auto kept = [this](const ScriptBasis& basis) -> std::shared_ptr<const std::string> {
        if (basis.models == 0) return nullptr;
        const std::shared_ptr<const KeptScript> script = script_.load();
        return script && script->basis == basis ? script->text : nullptr;
    };
    // The usual case ends here without taking the lock.
    if (auto text = kept(script_basis())) return text;
    // Lets one request at a time write the script. Those that waited look again below and normally
    // find it done, so a burst after a change does not list the models once per request.
    std::lock_guard lock(script_mutex_);
    // Read before the models it vouches for; another request may have written the script meanwhile.
    const ScriptBasis basis = script_basis();
    if (auto text = kept(basis)) return text;
    bool complete = false;
    auto text = std::make_shared<const std::string>(status_page_models_script(complete));
    // If generation 7 was read and the set moves to 8 during the listing, the text is stored under
    // 7; the next request reads 8, finds no match and writes it anew. With the basis read after
    // the listing, an old list could be stored under 8 and stay until the next change.
    if (complete && basis.models != 0) script_.store(std::make_shared<const KeptScript>(KeptScript{basis, text}));
    return text;
}

// Sends the filled template, or 404 when it cannot be read. Failures in listing models or
// downloads only empty or shorten those parts; the page is still sent.
void WebUi::serve_status_page(const std::string& static_dir, const httplib::Request& request,
                              httplib::Response& response) const {
    const std::string path = static_dir + "/index.html";
    std::string page;
    if (!read_whole_file(path, page)) {
        LOG_ERROR("Server") << "Could not open index.html at: " << path;
        json_error(response, 404, "index.html not found");
        return;
    }
    // What the API routes refuse without the key, the page does not carry without it.
    if (context_ && context_->middleware && !context_->middleware->carries_api_key(request)) {
        // The page is filled even without data, so that no placeholder is left in it and its
        // scripts find their variables, here an empty model object and an empty platform name.
        std::string filled = fill_status_page(page, listener_port(), nlohmann::json::object(), "");
        const size_t head = filled.find("</head>");
        // Inserted after the filling, so the script's own text is not searched for placeholders. A
        // template without a closing head tag is sent without the prompt.
        if (head != std::string::npos) filled.insert(head, api_key_prompt());
        set_no_cache_headers(response);
        response.status = 200;
        response.set_content(filled, "text/html");
        return;
    }
    nlohmann::json downloads = nlohmann::json::array();
    try {
        // Without a callback, or when it throws before the assignment, downloads stays the empty
        // array.
        if (download_jobs_) downloads = download_jobs_();
    } catch (const std::exception& e) {
        LOG_ERROR("Server") << "Could not list the downloads for the status page: " << e.what();
    }
    // The pointer returned by models_script_now lives until the end of this statement, which is
    // long enough for fill_page to read the text by reference.
    const std::string filled = fill_page(page, listener_port(), *models_script_now(), platform_name(), downloads);
    set_no_cache_headers(response);
    response.status = 200;
    response.set_content(filled, "text/html");
}

void WebUi::serve_web_app_index(const std::string& app_dir, httplib::Response& response) {
    std::string page;
    if (!read_whole_file(app_dir + "/index.html", page)) {
        json_error(response, 404, "Web app not found");
        return;
    }
    const size_t head = page.find("</head>");
    if (head != std::string::npos) page.insert(head, web_api_shim());
    set_no_cache_headers(response);
    response.status = 200;
    response.set_content(page, "text/html");
}

// Answers paths no earlier route took, judged by the last segment. "/settings/models" gets the
// index, so the app can route it itself; "/assets/gone.js" gets 404, since HTML in place of a
// script would only fail later in the browser. Any other dotted ending counts as an extension too:
// "/model-3.1" ends in ".1" and gets 404.
void WebUi::serve_spa_route(const std::string& app_dir, const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    const size_t slash = path.rfind('/');
    const std::string segment = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = segment.rfind('.');
    if (dot != std::string::npos) {
        const std::string extension = segment.substr(dot);
        if (extension != ".html" && extension != ".htm") {
            response.status = 404;
            return;
        }
    }
    serve_web_app_index(app_dir, response);
}

// Sends one file from inside directory. Both paths are resolved to real locations first and
// compared afterwards, so ".." and symbolic links are judged by where they lead, not by how they
// are written.
void WebUi::serve_file(const std::string& directory, const std::string& relative, httplib::Response& response,
                       const std::optional<ByteRange>& range) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(utils::utf8_to_path(directory), ec), ec);
    if (ec) {
        plain(response, 500, "Internal server error");
        return;
    }
    // A name that is not UTF-8 (from a request path) names no file.
    if (!utils::is_valid_utf8(relative)) {
        plain(response, 404, "File not found");
        return;
    }
    // An absolute relative replaces base when joined: "/web-app//etc/hosts" arrives here as
    // "/etc/hosts" and leaves base altogether. The ".." parts found below then turn it into 403. A
    // missing file is no error at this step; it shows when the file is opened.
    const fs::path target = fs::weakly_canonical(base / utils::utf8_to_path(relative), ec);
    if (ec) {
        plain(response, 404, "File not found");
        return;
    }
    const fs::path rel = fs::relative(target, base, ec);
    if (ec || rel.empty() || rel.is_absolute()) {
        plain(response, 403, "Forbidden");
        return;
    }
    // Compared part by part, not as a text prefix: "../x" is refused, while a file called "..x" is
    // an ordinary name.
    for (const auto& part : rel) {
        if (part == "..") {
            plain(response, 403, "Forbidden");
            return;
        }
    }
    struct stat info {};
    utils::UniqueFd file = utils::open_regular_file(target, info);
    if (!file) {
        plain(response, 404, "File not found");
        return;
    }
    // A large file goes out in pieces as the client takes them; a small one whole.
    if (static_cast<uint64_t>(info.st_size) > kFileAnswerHeldBytes) {
        no_sniffing(response);
        // The descriptor is shared because it has to outlive this function: the pieces are read
        // while the answer goes out. Only this branch looks at range.
        answer_file(range, std::make_shared<const utils::UniqueFd>(std::move(file)),
                    static_cast<uint64_t>(info.st_size), content_type_for(relative), response, ClientProbe::serving());
        return;
    }
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t held = 0;
    // read may return fewer bytes than asked for, or be interrupted by a signal, so it is repeated
    // until the size taken at opening is reached. Bytes added to the file after that are not sent.
    while (held < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + held, bytes.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            plain(response, 404, "File not found");
            return;
        }
        // The file became shorter after its size was taken; the resize below drops the unread zero
        // bytes.
        if (n == 0) break;
        held += static_cast<size_t>(n);
    }
    bytes.resize(held);
    response.status = 200;
    no_sniffing(response);
    // The type follows the requested name, not the target of a symbolic link.
    response.set_content(bytes, content_type_for(relative));
}

void WebUi::serve_static_favicon(const std::string& static_dir, httplib::Response& response) {
    std::string bytes;
    if (!read_whole_file(static_dir + "/favicon.ico", bytes)) {
        plain(response, 404, "Favicon not found.");
        return;
    }
    response.status = 200;
    no_sniffing(response);
    response.set_content(bytes, "image/x-icon");
}

void WebUi::docs_not_found(httplib::Response& response) {
    json_error(response, 404, "Not Found. For API documentation, use /v1/docs.");
}

// Whether a /static path leads to the status page's template, which has to be filled before it is
// sent. "/static", "/static/" and "/static/css/../index.html" do; "/static/css/" means
// css/index.html and does not.
bool WebUi::names_status_template(const std::string& static_dir, const std::string& request_path) {
    constexpr std::string_view kMount = "/static";
    // This prefix test alone would also accept "/staticx.css"; the route's pattern keeps such
    // paths from getting here.
    if (!request_path.starts_with(kMount)) return false;
    std::string relative = request_path.substr(kMount.size());
    if (relative.empty() || relative.back() == '/') relative += "index.html";
    if (!utils::is_valid_utf8(relative)) return false;
    const fs::path dir = utils::utf8_to_path(static_dir);
    std::error_code served_ec;
    std::error_code page_ec;
    // relative_path() removes the leading slash. Joined with it, "/index.html" would replace dir
    // and never equal the template.
    const fs::path served = fs::weakly_canonical(dir / utils::utf8_to_path(relative).relative_path(), served_ec);
    const fs::path page = fs::weakly_canonical(dir / "index.html", page_ec);
    // Both errors are checked because a failed call returns an empty path, and two empty paths
    // would compare equal.
    return !served_ec && !page_ec && served == page;
}

// Handlers are tried in the order they are added, so the web app's catch-all follows the specific
// routes. Several handlers hold this object's pointer, so it must outlive the server.
void WebUi::register_routes(httplib::Server& server) {
    const std::string static_dir = utils::get_resource_path("resources/static");
    const std::string app_dir = utils::get_resource_path("resources/web-app");
    // True only for the first call on this object, so registering on further servers does not
    // repeat the log lines.
    const bool report = !reported_.exchange(true);

    server.Get("/api/v1", [this, static_dir](const httplib::Request& req, httplib::Response& res) {
        serve_status_page(static_dir, req, res);
    });
    // A route rather than the library's mount: the mount matches "/static" as a
    // bare prefix ("/staticx.css") and leaves HEAD without this handler's page
    // and headers.
    if (!fs::is_directory(utils::utf8_to_path(static_dir)) && report) {
        LOG_WARNING("Server") << "Could not mount static files from: " << static_dir;
        LOG_WARNING("Server") << "Status page assets will not be available";
    }
    // The pattern has to match the whole path. Its group is empty for "/static" and otherwise
    // begins with a slash.
    server.Get(R"(/static(/.*)?)", [this, static_dir](const httplib::Request& req, httplib::Response& res) {
        if (names_status_template(static_dir, req.path)) {
            serve_status_page(static_dir, req, res);
            // serve_status_page sets the no-cache headers on a filled page itself, so this leaves
            // before the call below would add them again.
            return no_sniffing(res);
        }
        // "/static/css/a.css" gives "/css/a.css", passed on as "css/a.css". The slash has to go,
        // or joining would discard the directory.
        const std::string relative = req.matches[1];
        serve_file(static_dir, relative.empty() ? relative : relative.substr(1), res, requested_range(req));
        set_no_cache_headers(res);
    });
    // Anything but a plain absence is a real fault and goes to the caller.
    const fs::path app_path = utils::utf8_to_path(app_dir);
    const fs::file_status app_status = fs::status(app_path);
    // Decided once, at registration: a web app directory that appears later is not served by this
    // server until routes are registered anew.
    if (fs::is_directory(app_status)) {
        auto index = [app_dir](const httplib::Request&, httplib::Response& res) { serve_web_app_index(app_dir, res); };
        server.Get("/", index);
        server.Get("/web-app/?", index);
        server.Get("/favicon.ico", [app_dir](const httplib::Request& req, httplib::Response& res) {
            serve_file(app_dir, "favicon.ico", res, requested_range(req));
        });
        // Takes only files directly in the app directory: "/app.js" matches, "/assets/app.js" does
        // not and ends as a 404 in serve_spa_route.
        server.Get(R"(/([^/]+\.(js|css|woff|woff2|ttf|svg|png|jpg|jpeg|json|ico)))",
                   [app_dir](const httplib::Request& req, httplib::Response& res) {
                       serve_file(app_dir, req.matches[1], res, requested_range(req));
                   });
        server.Get("/web-app/(.+)", [app_dir](const httplib::Request& req, httplib::Response& res) {
            serve_file(app_dir, req.matches[1], res, requested_range(req));
        });
        // The excluded names are plain prefixes, so "/apiary" is left out along with "/api". Only
        // "/docs" must end there or be followed by a slash: "/docsify" goes to the app, "/docs/x"
        // to the handlers at the end.
        server.Get(
            "^(?!/api|/v0|/v1|/static|/live|/status|/internal|/docs(/|$)).*",
            [app_dir](const httplib::Request& req, httplib::Response& res) { serve_spa_route(app_dir, req, res); });
    } else {
        if (report) {
            LOG_INFO("Server") << "Web app directory not found at: " << app_dir;
            LOG_INFO("Server") << "Falling back to static status page at root";
        }
        server.Get("/", [this, static_dir](const httplib::Request& req, httplib::Response& res) {
            serve_status_page(static_dir, req, res);
        });
        server.Get("/favicon.ico", [static_dir](const httplib::Request&, httplib::Response& res) {
            serve_static_favicon(static_dir, res);
        });
    }
    server.Get("/docs", [](const httplib::Request&, httplib::Response& res) { docs_not_found(res); });
    server.Get("/docs/(.*)", [](const httplib::Request&, httplib::Response& res) { docs_not_found(res); });
}

}  // namespace nimbo
