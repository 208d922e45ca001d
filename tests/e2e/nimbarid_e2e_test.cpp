// Starts the real nimbarid binary on a free loopback port with private
// directories and talks HTTP to it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/front/http_listener.h"
#include "server/front/websocket/websocket_server.h"
#include "server/utils/process/process_manager.h"
#include "tests/e2e/nimbarid_child.h"
#include "tests/support/coded_bodies.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/proc_status.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace {

using namespace std::chrono_literals;
using nimbo::testing::kFreedMemoryReturned;
using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;

// The TCP sockets a process listens on, by port: the bound addresses, read
// from the kernel's tables by the inodes of the process's descriptors.
std::map<int, std::set<std::string>> listening_addresses(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::map<int, std::set<std::string>> found;
    for (const auto& [table, family] : {std::pair{"/proc/net/tcp", AF_INET}, std::pair{"/proc/net/tcp6", AF_INET6}}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: listening
            const size_t colon = local.find(':');
            // Each 32-bit word of the network-order address, as the host reads it.
            uint32_t words[4] = {0, 0, 0, 0};
            for (size_t i = 0; i * 8 < colon; ++i) words[i] = std::stoul(local.substr(i * 8, 8), nullptr, 16);
            char text[INET6_ADDRSTRLEN] = {0};
            ::inet_ntop(family, words, text, sizeof text);
            found[std::stoi(local.substr(colon + 1), nullptr, 16)].insert(text);
        }
    }
    return found;
}

class NimbaridTest : public ::testing::Test {
protected:
    std::vector<std::string> serve_args(int port) {
        return {
            "--no-broadcast",          "--port", std::to_string(port), "--host", "127.0.0.1", (dir_ / "cache").string(),
            (dir_ / "config").string()};
    }

    std::unique_ptr<Nimbarid> start(int port, std::map<std::string, std::string> env = {}) {
        auto server = std::make_unique<Nimbarid>(dir_, serve_args(port), std::move(env));
        EXPECT_TRUE(server->started());
        EXPECT_TRUE(server->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port)))
            << server->out() << server->err();
        return server;
    }

    ScopedTempDir dir_;
};

TEST_F(NimbaridTest, VersionHelpAndUsageErrors) {
    const std::string unresolvable = std::string(70, 'a') + ".invalid";
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {{"--version"}, 0, "nimbarid version 2026.49.0\n", nullptr},
        {{"-v"}, 0, "nimbarid version 2026.49.0\n", nullptr},
        {{"--help"}, 0, "nimbarid - Lightweight LLM server", nullptr},
        {{"--log-max-size-mb", "0"}, 105, nullptr, "--log-max-size-mb"},
        {{"--log-max-files", "101"}, 105, nullptr, "--log-max-files"},
        {{"--no-such-option"}, 109, nullptr, "--no-such-option"},
        // A host that resolves to nothing (a label over 63 bytes fails inside
        // the resolver, so no query leaves the machine) ends start-up with 1.
        {{"--no-broadcast", "--host", unresolvable, "--port", std::to_string(nimbo::testing::free_loopback_port()),
          (dir_ / "cache").string(), (dir_ / "config").string()},
         1,
         "Error: Failed to resolve host '",
         nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        Nimbarid run(dir_, c.args, {}, "case" + std::to_string(n++));
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.wait(), c.code) << c.args[0];
        if (c.out) {
            EXPECT_NE(run.out().find(c.out), std::string::npos) << run.out();
        }
        if (c.err) {
            EXPECT_NE(run.err().find(c.err), std::string::npos) << run.err();
        }
    }
    // Nothing was written for the version request.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "xdg-config" / "nimbari" / "config.json"));
}

// An upgrade never leaves a server that does not start: values an earlier build
// accepted above ranges added since are replaced for the run and named, the
// file is left as it is, and a set of such a value is refused.
TEST_F(NimbaridTest, AConfigFileOfAnEarlierBuildsRangesStartsAndTheSameValuesAreRefusedLive) {
    const std::string stored = R"({"config_version": 2, "ctx_size": 1099511627776, "global_timeout": 100000,
        "llamacpp": {"system_bn": "x"}, "max_lodaed_models": 2,
        "telemetry": {"otlp": {"max_retries": 4611686018427387904, "retry_backoff_base_s": 7200}}})";
    std::filesystem::create_directories(dir_ / "config");
    nimbo::testing::write_file(dir_ / "config" / "config.json", stored);
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    const std::string out = server->out();
    const std::string of = " of " + (dir_ / "config" / "config.json").string() + " is replaced by ";
    for (const std::string& line :
         {"'global_timeout' must be between 1 and 86400: the value 100000" + of + "86400",
          "'ctx_size' must be between -1 and 2147483647: the value 1099511627776" + of + "2147483647",
          "'telemetry.otlp.max_retries' must be between 0 and 2147483647: the value 4611686018427387904" + of +
              "2147483647",
          "'telemetry.otlp.retry_backoff_base_s' must be between 0 and 3600: the value 7200" + of + "3600.0",
          // A misspelt key is named with the nearest one inside a section as at the top.
          std::string("'llamacpp.system_bn' (did you mean 'llamacpp.system_bin'?), 'max_lodaed_models' (did you "
                      "mean 'max_loaded_models'?)")}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }

    httplib::Client client("127.0.0.1", port);
    const auto config = client.Get("/internal/config");
    ASSERT_TRUE(config);
    const nlohmann::json settings = nlohmann::json::parse(config->body);
    EXPECT_EQ(settings["global_timeout"], 86400);
    EXPECT_EQ(settings["ctx_size"], 2147483647);
    EXPECT_EQ(settings["telemetry"]["otlp"]["max_retries"], 2147483647);
    EXPECT_EQ(settings["telemetry"]["otlp"]["retry_backoff_base_s"], 3600.0);

    struct Refusal {
        const char* body;
        const char* error;
    };
    const Refusal refusals[] = {
        {R"({"config_version": 99})", "'config_version' must be between 1 and 2"},
        {R"({"ctx_size": 1099511627776})", "'ctx_size' must be between -1 and 2147483647"},
        {R"({"telemetry": {"otlp": {"max_retries": 4611686018427387904}}})",
         "'telemetry.otlp.max_retries' must be between 0 and 2147483647"},
        {R"({"global_timeout": 100000})", "'global_timeout' must be between 1 and 86400"},
        {R"({"max_loaded_models": 4294967297})", "'max_loaded_models' must be between -1 and 2147483647"},
        {R"({"sdcpp": {"width": 4294967808}})", "'sdcpp.width' must be between 1 and 4096"},
    };
    for (const Refusal& refusal : refusals) {
        const auto answer = client.Post("/internal/set", refusal.body, "application/json");
        ASSERT_TRUE(answer) << refusal.body;
        EXPECT_EQ(answer->status, 400) << refusal.body;
        EXPECT_EQ(answer->body, nlohmann::json({{"error", refusal.error}}).dump()) << refusal.body;
    }
    EXPECT_EQ(nimbo::testing::read_file(dir_ / "config" / "config.json"), stored);
    EXPECT_EQ(nlohmann::json::parse(client.Get("/internal/config")->body), settings);
}

TEST_F(NimbaridTest, ServesStatusPageAndStopsCleanlyOnSigterm) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    const std::string out = server->out();
    for (const std::string& line : std::vector<std::string>{
             "(main) Starting Nimbari Server...", "(main)   Version: 2026.49.0",
             "(main)   Port: " + std::to_string(port), "(main)   Host: 127.0.0.1", "(main)   Log level: info",
             "(main)   Telemetry: disabled", "(main)   Cache dir: " + (dir_ / "cache").string(),
             "(main)   Config dir: " + (dir_ / "config").string()}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    // Each start-up notice once, and no lookup of the loopback literal in the other family.
    const std::string said = out + server->err();
    const auto times = [&said](const std::string& text) {
        int n = 0;
        for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(times("Web app directory not found"), 1) << said;
    EXPECT_EQ(times("Falling back to static status page"), 1) << said;
    EXPECT_EQ(times("resolution failed"), 0) << said;

    httplib::Client client("127.0.0.1", port);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Running on port <strong>" + std::to_string(port) + "</strong>"), std::string::npos);
    EXPECT_NE(page->body.find("window.PLATFORM = 'Linux'"), std::string::npos);
    EXPECT_EQ(client.Get("/api/v1")->status, 200);
    // The template of the page is never sent with its placeholders.
    for (const char* path : {"/static", "/static/", "/static/index.html"}) {
        auto filled = client.Get(path);
        ASSERT_TRUE(filled) << path;
        EXPECT_EQ(filled->status, 200) << path;
        EXPECT_NE(filled->body.find("Running on port <strong>" + std::to_string(port) + "</strong>"), std::string::npos)
            << path;
        EXPECT_EQ(filled->body.find("{{"), std::string::npos) << path;
    }
    // Every link of the page answers.
    int links = 0;
    for (size_t at = page->body.find("href=\""); at != std::string::npos; at = page->body.find("href=\"", at + 1)) {
        const size_t start = at + 6;
        const std::string link = page->body.substr(start, page->body.find('"', start) - start);
        // Relative to the page's root, where the page was asked for.
        auto followed = client.Get(link.starts_with('/') ? link : "/" + link);
        ASSERT_TRUE(followed) << link;
        EXPECT_EQ(followed->status, 200) << link;
        ++links;
    }
    EXPECT_GE(links, 3);
    // The documentation index lists its pages under the prefix it was asked by, each readable there.
    for (const std::string prefix : {"/v1", "/api/v0"}) {
        auto index = client.Get(prefix + "/docs");
        ASSERT_TRUE(index);
        const auto listed = nlohmann::json::parse(index->body);
        EXPECT_EQ(listed["version"], "2026.49.0");
        ASSERT_FALSE(listed["docs"].empty());
        for (const auto& doc : listed["docs"]) {
            EXPECT_EQ(doc["url"], prefix + "/docs/" + doc["id"].get<std::string>());
            auto text = client.Get(doc["url"].get<std::string>());
            ASSERT_TRUE(text);
            EXPECT_EQ(text->status, 200) << doc;
            EXPECT_EQ(text->get_header_value("Content-Type"), "text/markdown");
            EXPECT_EQ(text->body.size(), doc["bytes"].get<size_t>());
        }
    }
    EXPECT_EQ(client.Get("/v1/docs/index.md")->body, client.Get("/v1/docs/index")->body);
    for (const char* outside :
         {"/v1/docs/../config", "/v1/docs/%2e%2e/%2e%2e/resources/static/index", "/v1/docs/none"}) {
        auto refused = client.Get(outside);
        ASSERT_TRUE(refused) << outside;
        EXPECT_EQ(refused->status, 404) << outside;
    }
    EXPECT_EQ(client.Get("/favicon.ico")->get_header_value("Content-Type"), "image/x-icon");
    auto docs = client.Get("/docs/anything");
    EXPECT_EQ(docs->status, 404);
    EXPECT_EQ(docs->body, "{\"error\":\"Not Found. For API documentation, use /v1/docs.\"}");
    auto missing = client.Get("/v1/no-such-route");
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->get_header_value("Content-Type"), "application/json");
    // A WebSocket path asked for without an upgrade (upgrades go to the WebSocket server).
    auto plain = client.Get("/v1/realtime");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    EXPECT_EQ(plain->body, "{\"error\":\"This endpoint only accepts WebSocket upgrade requests\"}");

    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
    const std::string final_out = server->out();
    EXPECT_NE(final_out.find("Shutdown requested, stopping server..."), std::string::npos);
    EXPECT_NE(final_out.find("Cleanup complete"), std::string::npos);
}

// The heading anchor a Markdown renderer gives a title: lower case, spaces as
// hyphens, every other character but letters, digits, '-' and '_' dropped.
std::string heading_anchor(const std::string& title) {
    std::string anchor;
    for (const char c : title) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (c == ' ') {
            anchor += '-';
        }
    }
    return anchor;
}

// The anchors of the headings ("# ...", "## ...") of a Markdown text.
void add_heading_anchors(const std::string& text, std::set<std::string>& anchors) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t hashes = line.find_first_not_of('#');
        if (hashes > 0 && hashes != std::string::npos && line[hashes] == ' ') {
            anchors.insert(heading_anchor(line.substr(hashes + 1)));
        }
    }
}

// The targets of the Markdown links "[text](target)" of a text.
std::vector<std::string> markdown_links(const std::string& text) {
    std::vector<std::string> targets;
    for (size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
        const size_t end = text.find_first_of(") \n", at + 2);
        if (end != std::string::npos && text[end] == ')') targets.push_back(text.substr(at + 2, end - at - 2));
    }
    return targets;
}

// Every string below a JSON value, in document order.
void collect_strings(const nlohmann::json& value, std::vector<std::string>& out) {
    if (value.is_string()) out.push_back(value.get<std::string>());
    for (const auto& member : value) {
        if (value.is_structured()) collect_strings(member, out);
    }
}

// The page id a relative link names from a page in `dir` ("" for the top):
// "." and ".." resolved, a ".md" suffix and the fragment dropped; "" when it climbs above the top.
std::string linked_page(const std::string& dir, const std::string& target) {
    std::vector<std::string> parts;
    std::istringstream path((dir.empty() ? "" : dir + "/") + target.substr(0, target.find('#')));
    for (std::string part; std::getline(path, part, '/');) {
        if (part == "..") {
            if (parts.empty()) return "";
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    std::string id;
    for (const std::string& part : parts) id += (id.empty() ? "" : "/") + part;
    return id.ends_with(".md") ? id.substr(0, id.size() - 3) : id;
}

// The route list publishes the routes of the route table, in the table's
// order: an entry without its route, or a route without its entry, fails.
TEST_F(NimbaridTest, TheRouteListHoldsTheRoutesOfTheRouteTableInItsOrder) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    httplib::Client client("127.0.0.1", port);
    std::vector<std::string> listed, table;
    for (const auto& route : nlohmann::json::parse(client.Get("/internal/routes")->body)) listed.push_back(route["id"]);
    const auto file = nlohmann::ordered_json::parse(
        nimbo::testing::read_file(nimbo::testing::source_dir() + "/resources/route_table.json"));
    for (const auto& entry : file.items()) table.push_back(entry.key());
    EXPECT_EQ(listed, table);
}

// Route descriptions are rendered into the API reference under "api/" (as
// "api/nimbari"), so their relative links start there; a served page's start
// in its own directory. A link names an outside URL, an anchor of the route
// documents (a route's "METHOD /path" or a heading in them), or a served page
// and, after '#', one of its headings.
TEST_F(NimbaridTest, EveryLinkOfTheRouteDocumentsAndPagesNamesWhatIsServed) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    httplib::Client client("127.0.0.1", port);
    const auto routes = nlohmann::json::parse(client.Get("/internal/routes")->body);
    std::vector<std::string> route_texts;
    collect_strings(routes, route_texts);
    std::set<std::string> route_anchors;
    const std::map<std::string, std::string> prefixes = {{"Quad", "/v1/"}, {"Internal", "/internal/"}, {"Root", "/"}};
    for (const auto& route : routes) {
        for (const auto& method : route["methods"]) {
            for (const auto& path : route["paths"]) {
                route_anchors.insert(heading_anchor(method.get<std::string>() + " " + prefixes.at(route["prefixes"]) +
                                                    path.get<std::string>()));
            }
        }
    }
    for (const std::string& text : route_texts) add_heading_anchors(text, route_anchors);

    std::map<std::string, std::set<std::string>> page_anchors;  // by page id
    std::map<std::string, std::string> page_texts;
    const auto index = nlohmann::json::parse(client.Get("/v1/docs")->body);
    for (const auto& doc : index["docs"]) {
        const std::string id = doc["id"];
        page_texts[id] = client.Get("/v1/docs/" + id)->body;
        add_heading_anchors(page_texts[id], page_anchors[id]);
    }
    ASSERT_TRUE(page_anchors.contains("index"));

    int checked = 0;
    const auto expect_resolves = [&](const std::string& dir, const std::string& target, const std::string& where) {
        ++checked;
        if (target.starts_with("https://") || target.starts_with("http://")) return;
        if (target.starts_with("#")) {
            EXPECT_TRUE(route_anchors.contains(target.substr(1))) << where << " links to " << target;
            return;
        }
        const std::string page = linked_page(dir, target);
        const auto found = page_anchors.find(page);
        ASSERT_NE(found, page_anchors.end()) << where << " links to " << target << ", no served page";
        const size_t hash = target.find('#');
        if (hash != std::string::npos) {
            EXPECT_TRUE(found->second.contains(target.substr(hash + 1))) << where << " links to " << target;
        }
    };
    for (const std::string& text : route_texts) {
        for (const std::string& target : markdown_links(text)) expect_resolves("api", target, "a route document");
    }
    for (const auto& [id, text] : page_texts) {
        const std::string dir = id.find('/') == std::string::npos ? "" : id.substr(0, id.rfind('/'));
        for (const std::string& target : markdown_links(text)) expect_resolves(dir, target, "page " + id);
    }
    EXPECT_GT(checked, 100);
}

// Every listener of the server, the HTTP port and the WebSocket port alike,
// binds the addresses its host resolves to and no other.
TEST_F(NimbaridTest, EveryListenerBindsOnlyTheAddressesOfItsHost) {
    const std::string localhost_ipv6 = nimbo::HttpListener::resolve_host_to_ip(AF_INET6, "localhost", false);
    std::set<std::string> localhost = {"127.0.0.1"};
    if (!localhost_ipv6.empty()) localhost.insert(localhost_ipv6);
    const struct {
        std::string host;
        std::set<std::string> addresses;
    } cases[] = {
        {"127.0.0.1", {"127.0.0.1"}},
        {"localhost", localhost},
        {"0.0.0.0", {"0.0.0.0"}},
    };
    for (const auto& c : cases) {
        const int port = nimbo::testing::free_loopback_port();
        // A key, since one case listens on every interface.
        Nimbarid server(dir_,
                        {"--no-broadcast", "--port", std::to_string(port), "--host", c.host, (dir_ / "cache").string(),
                         (dir_ / "config").string()},
                        {{"NIMBARI_API_KEY", "listener-test-key"}}, "listeners-" + c.host);
        for (const std::string& address : c.addresses) {
            const std::string where = address.find(':') == std::string::npos ? address : "[" + address + "]";
            ASSERT_TRUE(server.wait_for_output("HTTP server listening on " + where + ":" + std::to_string(port)))
                << c.host << "\n"
                << server.out();
        }
        const auto listeners = listening_addresses(server.pid());
        std::string seen;
        for (const auto& [bound_port, addresses] : listeners) {
            for (const std::string& address : addresses) seen += " " + address + ":" + std::to_string(bound_port);
        }
        ASSERT_EQ(listeners.size(), 2u) << c.host << ": HTTP and WebSocket, seen" << seen;
        ASSERT_TRUE(listeners.count(port)) << c.host << ": seen" << seen;
        for (const auto& [bound_port, addresses] : listeners) {
            EXPECT_EQ(addresses, c.addresses) << c.host << ", port " << bound_port << ": seen" << seen;
        }
        // A family the host has no address of is told once, not once per listener.
        const std::string said = server.out() + server.err();
        const size_t warned = said.find("resolution failed");
        EXPECT_TRUE(warned == std::string::npos || said.find("resolution failed", warned + 1) == std::string::npos)
            << said;
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0) << server.err();
    }
}

// The IPv6 wildcard host: the HTTP port and the WebSocket port both take
// IPv4 clients, as one listener of the host each.
TEST_F(NimbaridTest, TheIPv6WildcardHostTakesIPv4OnEveryPort) {
    if (nimbo::utils::bind_socket(AF_INET6, "::1", 0).error != 0) GTEST_SKIP() << "no IPv6 here";
    const int port = nimbo::testing::free_loopback_port();
    int websocket_port = nimbo::testing::free_loopback_port();
    while (websocket_port == port) websocket_port = nimbo::testing::free_loopback_port();
    nimbo::testing::write_file(dir_ / "config" / "config.json",
                               nlohmann::json({{"websocket_port", websocket_port}}).dump());
    // A key, since the host is every interface.
    Nimbarid server(dir_,
                    {"--no-broadcast", "--port", std::to_string(port), "--host", "::", (dir_ / "cache").string(),
                     (dir_ / "config").string()},
                    {{"NIMBARI_API_KEY", "listener-test-key"}});
    ASSERT_TRUE(server.wait_for_output("HTTP server listening on [::]:" + std::to_string(port))) << server.out();
    ASSERT_TRUE(server.wait_for_output("WebSocket server started on port " + std::to_string(websocket_port)))
        << server.out();
    const std::string request =
        "GET /realtime HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: "
        "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    for (const int reached : {port, websocket_port}) {
        const auto sock = nimbo::testing::connect_loopback(reached);
        ASSERT_TRUE(sock) << "127.0.0.1:" << reached << " refused an IPv4 client";
        ASSERT_TRUE(nimbo::testing::send_all(sock.get(), request));
        // Without the key the upgrade is refused: an answer all the same.
        const std::string answer = nimbo::testing::read_until(sock.get(), "\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/") && answer.find(" 401 ") < answer.find("\r\n"))
            << "127.0.0.1:" << reached << ": " << answer;
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err();
}

TEST_F(NimbaridTest, StartUpRemovesTheTemporaryFilesOfSavesThatWereCutOff) {
    // What a kill during a save leaves beside the document, in each folder the server saves into:
    // the model options in the configuration directory, the GGUF facts and the aliases (an earlier
    // build's name) in the cache directory, a URL catalog's body, a video clip, the record of a
    // repository in the shared hub cache, and an image the MCP tools write below their default folder.
    const std::string dead = ".tmp.140234876543232.98765.9400";
    struct Case {
        std::string folder;
        std::string document;
        std::string stale;
        const char* saved;
        const char* cut;
    };
    const std::string clip = "video-" + std::string(32, 'a');
    const Case cases[] = {
        {"config", "recipe_options.json", "recipe_options.json" + dead, R"({"user.m": {"ctx_size": 4096}})",
         R"({"user.m": {"ctx_)"},
        {"cache", "gguf_facts.bin", "gguf_facts.bin" + dead, "facts", "fa"},
        {"cache", "aliases.json", "aliases.json.7.tmp", R"({"fast": "m"})", R"({"fa)"},
        {"cache/catalogs", "extra.json", "extra.json.tmp.9123456789012.0", R"({})", "{"},
        {"cache/videos", clip, clip + dead, "clip", "cl"},
        {"hub/models--org--tiny", ".nimbari_registry.json", ".nimbari_registry.json" + dead, R"({})", "{"},
        {"cache/mcp-images/shots", "cat.png", ".cat.png" + dead, "png", "pn"},
    };
    for (const Case& c : cases) {
        const auto folder = dir_ / c.folder;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / c.stale) << c.cut;
        std::ofstream(folder / c.document) << c.saved;
    }
    // Another program's file of the same shape in the shared hub cache is its own.
    const auto foreign = dir_ / "hub" / "models--org--tiny" / ("model.gguf" + dead);
    std::ofstream(foreign) << "theirs";
    // A folder the user chose for the MCP images holds files of the user's that may take the same shape.
    const auto chosen = dir_ / "chosen-images";
    std::filesystem::create_directories(chosen);
    std::ofstream(chosen / (".cat.png" + dead)) << "mine";
    auto server = start(nimbo::testing::free_loopback_port(),
                        {{"HF_HUB_CACHE", (dir_ / "hub").string()}, {"NIMBARI_MCP_IMAGE_DIR", chosen.string()}});
    for (const Case& c : cases) {
        EXPECT_FALSE(std::filesystem::exists(dir_ / c.folder / c.stale)) << c.folder << "/" << c.stale;
        EXPECT_NE(server->out().find(c.stale), std::string::npos) << c.stale;
    }
    EXPECT_EQ(nimbo::testing::read_file(dir_ / "config" / "recipe_options.json"), cases[0].saved);
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_TRUE(std::filesystem::exists(chosen / (".cat.png" + dead)));
}

TEST_F(NimbaridTest, SecondInstanceOnBusyPortExitsWithOne) {
    const int port = nimbo::testing::free_loopback_port();
    auto first = start(port);
    Nimbarid second(dir_, serve_args(port), {}, "second");
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("[Server] ERROR: Port " + std::to_string(port) + " on 127.0.0.1 is already in use."),
              std::string::npos)
        << second.err();
    // The first one is undisturbed.
    httplib::Client client("127.0.0.1", port);
    EXPECT_EQ(client.Get("/")->status, 200);
    first->signal(SIGINT);
    EXPECT_EQ(first->wait(), 0);
}

// The WebSocket server starts before the HTTP server binds, and left to choose it takes the first free port
// from its first automatic one: a --port there (9000 on a fresh machine) must stay the HTTP server's, and the
// HTTP port set live as the WebSocket port is refused rather than kept for the next start to trip over.
TEST_F(NimbaridTest, TheWebSocketServerNeverTakesTheHttpPort) {
    std::unique_ptr<Nimbarid> server;
    int port = 0;
    // Another server starting meanwhile may take the port first; then it is tried again.
    for (int attempt = 0; attempt < 3 && !server; ++attempt) {
        port = nimbo::utils::ProcessManager::find_free_port(nimbo::WebSocketServer::kFirstAutomaticPort);
        ASSERT_GT(port, 0);
        nimbo::utils::ProcessManager::release_port(port);
        auto tried = std::make_unique<Nimbarid>(dir_, serve_args(port), std::map<std::string, std::string>{},
                                                "attempt" + std::to_string(attempt));
        if (tried->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port))) {
            server = std::move(tried);
        } else if (tried->out().find("WebSocket server started on port " + std::to_string(port)) != std::string::npos) {
            FAIL() << "the WebSocket server took the HTTP port\n" << tried->out();
        }
    }
    ASSERT_TRUE(server);
    httplib::Client client("127.0.0.1", port);
    const auto health = client.Get("/v1/health");
    ASSERT_TRUE(health);
    const int ws_port = nlohmann::json::parse(health->body).value("websocket_port", 0);
    EXPECT_GT(ws_port, 0) << health->body;
    EXPECT_NE(ws_port, port);

    const auto set =
        client.Post("/internal/set", "{\"websocket_port\": " + std::to_string(port) + "}", "application/json");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 500) << set->body;
    EXPECT_NE(set->body.find("the HTTP server listens there"), std::string::npos) << set->body;
    EXPECT_EQ(nlohmann::json::parse(client.Get("/v1/health")->body).value("websocket_port", 0), ws_port);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
    EXPECT_EQ(nimbo::testing::read_file(dir_ / "config" / "config.json").find("websocket_port"), std::string::npos);
}

// curl -d sends a JSON body with the form's type: read as JSON at every size, not refused as a form too long.
TEST_F(NimbaridTest, AJsonBodySentWithTheFormTypeIsReadAsJsonAtEverySize) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    httplib::Client client("127.0.0.1", port);
    for (const size_t length : {size_t{100}, size_t{20000}}) {
        const nlohmann::json body = {{"model", "no-such-model"},
                                     {"messages", {{{"role", "user"}, {"content", std::string(length, 'x')}}}}};
        for (const char* path : {"/v1/chat/completions", "/api/chat", "/v1/messages"}) {
            const auto res = client.Post(path, body.dump(), "application/x-www-form-urlencoded");
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 404) << path << " " << length << " " << res->body;
        }
    }
}

TEST_F(NimbaridTest, KeysOriginsAndCors) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port, {{"NIMBARI_API_KEY", "api-key"}, {"NIMBARI_ADMIN_API_KEY", "admin-key"}});
    httplib::Client client("127.0.0.1", port);

    auto no_key = client.Get("/v1/models");
    ASSERT_TRUE(no_key);
    EXPECT_EQ(no_key->status, 401);
    EXPECT_EQ(no_key->body, "{\"error\":\"Invalid or missing API key\"}");
    auto api_on_internal = client.Get("/internal/shutdown", {{"Authorization", "Bearer api-key"}});
    EXPECT_EQ(api_on_internal->status, 401);
    EXPECT_EQ(api_on_internal->body, "{\"error\":\"Invalid or missing admin API key\"}");
    // With the right key the request gets past the keys to routing.
    EXPECT_EQ(client.Get("/v1/models", {{"Authorization", "Bearer api-key"}})->status, 200);
    EXPECT_EQ(client.Get("/v1/no-such-route", {{"Authorization", "Bearer api-key"}})->status, 404);
    EXPECT_EQ(client.Get("/")->status, 200);

    auto foreign = client.Get("/", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(foreign->body, "{\"error\":\"Origin not allowed\"}");

    auto preflight = client.Options("/v1/chat/completions", {{"Origin", "http://localhost:3000"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
    EXPECT_EQ(preflight->get_header_value("Vary"), "Origin");

    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// The allowed_origins setting is read once, not on each request: a 4 MiB
// list answers as a short one does, in about the time a short one takes.
TEST_F(NimbaridTest, ALongOriginListAnswersAsAShortOneAtItsCost) {
    const std::string tail = "https://wanted.example, https://*.wild.example:8443, null";
    std::string long_list;
    for (int i = 0; long_list.size() < (4u << 20); ++i) long_list += "https://host" + std::to_string(i) + ".example,\n";
    const struct {
        const char* origin;
        int status;
    } origins[] = {
        {"https://wanted.example", 200},     {"https://a.wild.example:8443", 200}, {"null", 200},
        {"https://wild.example:8443", 403},  {"https://a.wild.example", 403},      {"http://wanted.example", 403},
        {"https://host7.example.evil", 403},
    };
    double seconds[2] = {0, 0};
    for (int run = 0; run < 2; ++run) {
        const std::string list = run == 0 ? tail : long_list + tail;
        nimbo::testing::write_file(dir_ / "config" / "config.json", nlohmann::json{{"allowed_origins", list}}.dump());
        const int port = nimbo::testing::free_loopback_port();
        auto server = start(port);
        httplib::Client client("127.0.0.1", port);
        // The first request may wait while the long list is read, in the sanitized build for seconds.
        client.set_read_timeout(120);
        for (const auto& o : origins) {
            const auto reply = client.Get("/live", {{"Origin", o.origin}});
            ASSERT_TRUE(reply) << o.origin;
            EXPECT_EQ(reply->status, o.status) << run << " " << o.origin;
            EXPECT_EQ(reply->get_header_value("Access-Control-Allow-Origin"), o.status == 200 ? o.origin : "")
                << run << " " << o.origin;
        }
        const auto start_time = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            for (const auto& o : origins) ASSERT_TRUE(client.Get("/live", {{"Origin", o.origin}}));
        }
        seconds[run] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0);
    }
    EXPECT_LT(seconds[1], 5 * seconds[0]) << "short list " << seconds[0] << " s, long list " << seconds[1] << " s";
}

// A key is compared as the client sent it: the HTTP library percent-decodes
// field values, so a key holding "%41" could never be given, and one holding
// "%2F" was taken spelt "%252F" too.
TEST_F(NimbaridTest, KeysAreComparedAsSentInEveryField) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port, {{"NIMBARI_API_KEY", "api%41key"}, {"NIMBARI_ADMIN_API_KEY", "admin%2Fkey"}});
    httplib::Client client("127.0.0.1", port);
    const std::string body = R"({"model":"no-such-model","messages":[{"role":"user","content":"hi"}]})";
    const struct {
        const char* field;
        const char* value;
        int models;  // GET /v1/models
        int chat;    // POST /v1/chat/completions, refused from its head or after its body
        int admin;   // GET /internal/no-such-route
    } cases[] = {
        {"Authorization", "Bearer api%41key", 200, 404, 401},     {"X-Api-Key", "api%41key", 200, 404, 401},
        {"Authorization", "Bearer apiAkey", 401, 401, 401},       {"X-Api-Key", "apiAkey", 401, 401, 401},
        {"Authorization", "Bearer admin%2Fkey", 200, 404, 404},   {"Authorization", "Bearer admin/key", 401, 401, 401},
        {"Authorization", "Bearer admin%252Fkey", 401, 401, 401}, {"authorization", "Bearer api%41key", 200, 404, 401},
    };
    for (const auto& c : cases) {
        const httplib::Headers headers = {{c.field, c.value}};
        const auto models = client.Get("/v1/models", headers);
        const auto chat = client.Post("/v1/chat/completions", headers, body, "application/json");
        const auto admin = client.Get("/internal/no-such-route", headers);
        ASSERT_TRUE(models && chat && admin) << c.field << ": " << c.value;
        EXPECT_EQ(models->status, c.models) << c.field << ": " << c.value;
        EXPECT_EQ(chat->status, c.chat) << c.field << ": " << c.value << "\n" << chat->body;
        EXPECT_EQ(admin->status, c.admin) << c.field << ": " << c.value;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

TEST_F(NimbaridTest, StaticFilesKeepTheirTypeAndSigtermDoesNotWaitForIdleConnections) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    httplib::Client client("127.0.0.1", port);
    auto css = client.Get("/static/status.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->get_header_value("X-Content-Type-Options"), "nosniff");
    // Raw, as the HTTP client would encode the percent sign.
    const auto nul = nimbo::testing::connect_loopback(port);
    ASSERT_TRUE(nimbo::testing::send_all(nul.get(), "GET /static/status.css%00.html HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string refused = nimbo::testing::read_until(nul.get(), "}}");
    EXPECT_EQ(refused.rfind("HTTP/1.1 400 ", 0), 0u) << refused;
    EXPECT_EQ(refused.find("text/html"), std::string::npos) << refused;

    // One connection that never sends a byte, one kept alive after its request.
    const auto silent = nimbo::testing::connect_loopback(port);
    const auto kept = nimbo::testing::connect_loopback(port);
    ASSERT_TRUE(silent && kept);
    ASSERT_TRUE(nimbo::testing::send_all(kept.get(), "GET /static/status.css HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(nimbo::testing::read_until(kept.get(), "200 OK").find("200 OK"), std::string::npos);
    server->signal(SIGTERM);
    // Each of them used to hold the exit back for up to 30 s.
    EXPECT_EQ(server->wait(15000ms), 0) << server->out();
}

// RFC 9112: a request without its one Host, or with a header line that has no colon, is a 400.
TEST_F(NimbaridTest, AHeadWithoutItsHostOrWithALineWithoutAColonIsRefusedAndACloseEndsTheConnection) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    const struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {"GET /static/status.css HTTP/1.1\r\n\r\n", "Missing Host header"},
        {"GET /static/status.css HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "More than one Host header"},
        {"GET /static/status.css HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", "Header line without a colon"},
        {"GET /static/status.css HTTP/1.0\r\n\r\n", "200 OK"},
        {"GET /static/status.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200 OK"},
    };
    for (const auto& c : cases) {
        const auto sock = nimbo::testing::connect_loopback(port);
        ASSERT_TRUE(sock && nimbo::testing::send_all(sock.get(), c.request));
        const std::string reply = nimbo::testing::read_all(sock.get());
        const bool served = std::string(c.answer) == "200 OK";
        EXPECT_EQ(reply.rfind(served ? "HTTP/1.1 200 " : "HTTP/1.1 400 ", 0), 0u) << c.request << reply;
        EXPECT_NE(reply.find(c.answer), std::string::npos) << c.request << reply;
    }
    // A close among a Connection field's options, in any case, beside others or in a second field, ends the
    // connection after its answer (RFC 9112 9.6): the request sent after it is not read.
    for (const char* fields : {"Connection: Close", "Connection: keep-alive, close", "Connection: close ,keep-alive",
                               "Connection: te, CLOSE", "Connection: keep-alive\r\nConnection: close"}) {
        const auto sock = nimbo::testing::connect_loopback(port);
        const std::string two =
            "GET /live HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n\r\nGET /live HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_TRUE(sock && nimbo::testing::send_all(sock.get(), two));
        const std::string reply = nimbo::testing::read_all(sock.get());
        EXPECT_EQ(reply.find("HTTP/1.1 200 "), 0u) << fields << reply;
        EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << fields << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << fields << reply;
    }
    // An HTTP/1.0 connection persists only for the library's own "Keep-Alive"; any other answer says it closes
    // rather than offering a Keep-Alive the next request would find gone.
    const struct {
        const char* fields;
        bool kept;
    } http_1_0[] = {{"", false}, {"Connection: keep-alive\r\n", false}, {"Connection: Keep-Alive\r\n", true}};
    for (const auto& c : http_1_0) {
        const auto sock = nimbo::testing::connect_loopback(port);
        const std::string two = "GET /live HTTP/1.0\r\n" + std::string(c.fields) +
                                "\r\nGET /live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_TRUE(sock && nimbo::testing::send_all(sock.get(), two));
        const std::string reply = nimbo::testing::read_all(sock.get());
        const size_t second = reply.find("HTTP/1.1 ", 1);
        EXPECT_EQ(second != std::string::npos, c.kept) << c.fields << reply;
        const std::string first = reply.substr(0, second);
        EXPECT_EQ(first.find("Connection: close\r\n") != std::string::npos, !c.kept) << c.fields << reply;
        EXPECT_EQ(first.find("Keep-Alive: ") != std::string::npos, c.kept) << c.fields << reply;
    }
    // A client that only stopped sending (nc -N, say) gets its error answer alone, with no interim one before it.
    {
        const auto sock = nimbo::testing::connect_loopback(port);
        ASSERT_TRUE(sock && nimbo::testing::send_all(sock.get(), "GET /no-such-page HTTP/1.1\r\nHost: x\r\n\r\n"));
        ::shutdown(sock.get(), SHUT_WR);
        const std::string reply = nimbo::testing::read_all(sock.get());
        EXPECT_EQ(reply.rfind("HTTP/1.1 404 ", 0), 0u) << reply;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// The models the status page carries in its window.SERVER_MODELS script.
nlohmann::json status_page_models(int port) {
    httplib::Client client("127.0.0.1", port);
    const auto page = client.Get("/");
    if (!page || page->status != 200) return nullptr;
    const std::string marker = "window.SERVER_MODELS = ";
    const size_t start = page->body.find(marker);
    if (start == std::string::npos) return nullptr;
    const size_t end = page->body.find(";</script>", start);
    return nlohmann::json::parse(page->body.substr(start + marker.size(), end - start - marker.size()));
}

std::set<std::string> keys_of(const nlohmann::json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

std::set<std::string> builtin_model_names() {
    std::ifstream in(nimbo::testing::source_dir() + "/resources/server_models.json");
    return keys_of(nlohmann::json::parse(in));
}

double machine_ram_gb() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    double kib = 0;
    in >> key >> kib;
    return kib / (1024.0 * 1024.0);
}

TEST_F(NimbaridTest, StatusPageListsTheExtraDirectoryModels) {
    const auto extra = dir_ / "extra";
    nimbo::testing::write_file(extra / "tiny-00001-of-00002.gguf", "");
    nimbo::testing::write_file(extra / "tiny-00002-of-00002.gguf", "");
    nimbo::testing::write_file(extra / "embeddings" / "embed.gguf", "");
    nimbo::testing::write_file(extra / "Qwen" / "Qwen-Q4_K_M.gguf", "");
    nimbo::testing::write_file(extra / "Qwen" / "Qwen-Q8_0.gguf", "");
    // Until system information is known no recipe counts as supported here, so
    // the host-fit filter is switched off to see every model.
    nimbo::testing::write_file(
        dir_ / "config" / "config.json",
        nlohmann::json{{"extra_models_dir", extra.string()}, {"disable_model_filtering", true}}.dump());
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    const nlohmann::json models = status_page_models(port);
    ASSERT_TRUE(models.is_object()) << server->out();
    for (const char* name : {"tiny", "embed", "Qwen-Q4_K_M", "Qwen-Q8_0"}) {
        ASSERT_TRUE(models.contains(name)) << name << " in " << models.dump();
        EXPECT_EQ(models[name]["source"], "extra_models_dir");
        EXPECT_EQ(models[name]["recipe"], "llamacpp");
    }
    EXPECT_EQ(models["tiny"]["checkpoint"], (extra / "tiny-00001-of-00002.gguf").string());
    for (const std::string& builtin : builtin_model_names()) EXPECT_TRUE(models.contains(builtin)) << builtin;
    EXPECT_NE(server->out().find("Discovered 4 models from extra directory"), std::string::npos);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

TEST_F(NimbaridTest, LinksToTheExtraDirectoryOrItsAncestorsAreNotWalked) {
    // Beside the extra directory lie many directories a walk through its links would reach and watch.
    constexpr int kOutside = 300;
    const auto base = dir_ / "base";
    const auto extra = base / "extra";
    nimbo::testing::write_file(extra / "tiny.gguf", "");
    for (int i = 0; i < kOutside; ++i) std::filesystem::create_directories(base / "outside" / std::to_string(i));
    std::filesystem::create_directory_symlink(base, extra / "parent");
    std::filesystem::create_directory_symlink(extra, extra / "itself");
    std::filesystem::create_directory_symlink(dir_.path(), extra / "grandparent");
    nimbo::testing::write_file(
        dir_ / "config" / "config.json",
        nlohmann::json{{"extra_models_dir", extra.string()}, {"disable_model_filtering", true}}.dump());
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    nlohmann::json models = status_page_models(port);
    ASSERT_TRUE(models.is_object() && models.contains("tiny")) << models.dump() << server->out();
    // A model added later is listed once the watcher has looked again: its walk is done.
    nimbo::testing::write_file(extra / "later.gguf", "");
    EXPECT_TRUE(nimbo::testing::eventually([&] {
        models = status_page_models(port);
        return models.is_object() && models.contains("later");
    })) << models.dump();
    EXPECT_LT(nimbo::testing::inotify_watches(server->pid()), static_cast<size_t>(kOutside / 10));
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

TEST_F(NimbaridTest, StatusPageListsTheBuiltinModelsThatFitThisMachine) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    const nlohmann::json models = status_page_models(port);
    ASSERT_TRUE(models.is_object()) << server->out();
    const std::set<std::string> builtin = builtin_model_names();
    const double limit = 0.8 * machine_ram_gb();
    for (const auto& [name, model] : models.items()) {
        EXPECT_TRUE(builtin.count(name)) << name;
        if (model.contains("size")) {
            EXPECT_LE(model["size"].get<double>(), limit) << name;
        }
    }
    // The line reaches the output through the log's flush, which may come after the page's answer.
    EXPECT_TRUE(server->wait_for_output("Cache built: " + std::to_string(models.size()) + " total")) << server->out();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

TEST_F(NimbaridTest, AnUnreadableBuiltinCatalogEndsStartUp) {
    // A copy of the program beside resources whose built-in catalog is broken
    // or a directory: the program finds its resources beside itself first.
    for (const char* kind : {"broken", "directory"}) {
        const auto bin = dir_ / (std::string("bin-") + kind);
        std::filesystem::create_directories(bin / "resources");
        std::error_code ec;
        std::filesystem::create_hard_link(nimbo::testing::nimbarid_path(), bin / "nimbarid", ec);
        if (ec) std::filesystem::copy_file(nimbo::testing::nimbarid_path(), bin / "nimbarid");
        if (std::string(kind) == "broken")
            nimbo::testing::write_file(bin / "resources" / "server_models.json", "{not json");
        else
            std::filesystem::create_directories(bin / "resources" / "server_models.json");
        Nimbarid run(dir_, serve_args(nimbo::testing::free_loopback_port()), {}, kind, (bin / "nimbarid").string());
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.wait(), 1);
        const std::string out = run.out();
        EXPECT_NE(out.find("Failed to load server_models.json: "), std::string::npos) << out;
        EXPECT_NE(out.find("This is a critical file required for the application to run."), std::string::npos);
        EXPECT_NE(out.find("Executable directory: " + bin.string()), std::string::npos) << out;
        EXPECT_NE(out.find("Error: Failed to load server_models.json"), std::string::npos);
    }
}

// A route table edited by hand beside a copy of the program (which finds its
// resources beside itself first, the rest in the source tree): a field
// written twice, of the wrong type or not the table's, and an entry of no
// route end the start, naming the file and the route.
TEST_F(NimbaridTest, AFaultyRouteTableEndsStartUpNamingTheFileAndTheRoute) {
    const std::string table = nimbo::testing::read_file(nimbo::testing::source_dir() + "/resources/route_table.json");
    const std::string summary = R"("summary": "Generate the next message in a conversation",)";
    ASSERT_NE(table.find(summary), std::string::npos);
    struct Case {
        const char* name;
        std::string replaced, by, problem;
    };
    const Case cases[] = {
        {"twice", summary, summary + R"("summary": "Moved",)",
         "route 'openai.chat_completions': 'summary' is written twice"},
        {"type", summary, R"("summary": ["Generate"],)",
         "route 'openai.chat_completions': summary must be a string, not an array"},
        {"address", summary, summary + R"("paths": ["chat/elsewhere"],)",
         "route 'openai.chat_completions': 'paths' is no field of the table: a route's address is set in its code"},
        {"unknown", "{\n", "{\n" + std::string(R"("openai.chat_elsewhere": {"summary": "x"},)"),
         "route 'openai.chat_elsewhere': no route of the server has this id"},
    };
    for (const Case& c : cases) {
        const auto bin = dir_ / (std::string("bin-") + c.name);
        std::filesystem::create_directories(bin / "resources");
        std::error_code ec;
        std::filesystem::create_hard_link(nimbo::testing::nimbarid_path(), bin / "nimbarid", ec);
        if (ec) std::filesystem::copy_file(nimbo::testing::nimbarid_path(), bin / "nimbarid");
        std::string edited = table;
        edited.replace(edited.find(c.replaced), c.replaced.size(), c.by);
        const auto file = bin / "resources" / "route_table.json";
        nimbo::testing::write_file(file, edited);
        Nimbarid run(dir_, serve_args(nimbo::testing::free_loopback_port()), {}, c.name, (bin / "nimbarid").string());
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.wait(), 1) << c.name;
        EXPECT_NE(run.out().find("Error: " + file.string() + ": " + c.problem), std::string::npos)
            << c.name << run.out();
    }
}

TEST_F(NimbaridTest, UploadRoutesAreMountedAndRefuseBodiesAboveTheLimitInTheirFormat) {
    nimbo::testing::write_file(dir_ / "config" / "config.json", nlohmann::json{{"max_request_body_mb", 1}}.dump());
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    httplib::Client client("127.0.0.1", port);
    for (const std::string path : {"/v1/audio/transcriptions", "/api/v1/images/edits", "/v0/images/variations"}) {
        // Only the head of the 2 MiB upload is sent: the answer must not wait for the body.
        const auto sock = nimbo::testing::connect_loopback(port);
        ASSERT_TRUE(sock);
        ASSERT_TRUE(nimbo::testing::send_all(
            sock.get(), "POST " + path +
                            " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                            "Content-Length: 2097152\r\n\r\n--b\r\n"));
        const std::string refused = nimbo::testing::read_all(sock.get());
        EXPECT_EQ(refused.rfind("HTTP/1.1 413 ", 0), 0u) << path << refused;
        EXPECT_NE(refused.find("{\"error\":{\"message\":\"Request body of 2097152 bytes is larger than the limit of "
                               "1048576 bytes\",\"type\":\"payload_too_large\"}}"),
                  std::string::npos)
            << refused;

        auto not_form = client.Post(path.c_str(), R"({"model": "Whisper-Tiny"})", "application/json");
        ASSERT_TRUE(not_form) << path;
        EXPECT_EQ(not_form->status, 400) << path;
        EXPECT_EQ(nlohmann::json::parse(not_form->body),
                  nlohmann::json::parse(R"({"error": {"message": "Request must be multipart/form-data",
                                                      "type": "invalid_request_error"}})"));
    }
    {
        // The Anthropic-style route refuses in its own error shape.
        const auto sock = nimbo::testing::connect_loopback(port);
        ASSERT_TRUE(sock);
        ASSERT_TRUE(
            nimbo::testing::send_all(sock.get(),
                                     "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 2097152\r\n\r\n{"));
        const std::string refused = nimbo::testing::read_all(sock.get());
        EXPECT_EQ(refused.rfind("HTTP/1.1 413 ", 0), 0u) << refused;
        const size_t body = refused.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << refused;
        const auto error = nlohmann::json::parse(refused.substr(body + 4), nullptr, false);
        EXPECT_EQ(error.value("type", ""), "error") << refused;
        EXPECT_EQ(error["error"].value("type", ""), "request_too_large") << refused;
        EXPECT_NE(error["error"].value("message", "").find("larger than the limit of 1048576 bytes"), std::string::npos)
            << refused;
    }
    // The Plain routes (the Ollama-style ones) refuse in theirs, a body too large and a
    // framing the front cannot trust alike.
    const struct {
        const char* path;
        const char* framing;
        const char* message;
    } plain[] = {
        {"/api/chat", "Content-Length: 2097152",
         "Request body of 2097152 bytes is larger than the limit of 1048576 bytes"},
        {"/api/generate", "Content-Length: 2097152",
         "Request body of 2097152 bytes is larger than the limit of 1048576 bytes"},
        {"/api/chat", "Content-Length: 2\r\nContent-Length: 3", "Conflicting Content-Length values"},
        // Leading zeros are digits of the same length, however many.
        {"/api/chat", "Content-Length: 000000000000000000002097152",
         "Request body of 2097152 bytes is larger than the limit of 1048576 bytes"},
    };
    for (const auto& c : plain) {
        const auto sock = nimbo::testing::connect_loopback(port);
        ASSERT_TRUE(sock);
        ASSERT_TRUE(nimbo::testing::send_all(sock.get(), std::string("POST ") + c.path +
                                                             " HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                                             "application/json\r\n" +
                                                             c.framing + "\r\n\r\n{"));
        const std::string refused = nimbo::testing::read_all(sock.get());
        const size_t body = refused.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << refused;
        EXPECT_EQ(nlohmann::json::parse(refused.substr(body + 4), nullptr, false),
                  nlohmann::json({{"error", c.message}}))
            << c.path << " " << refused;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

TEST_F(NimbaridTest, OpenAiRoutesAnswerPlainHttpChecks) {
    const auto extra = dir_ / "extra";
    nimbo::testing::write_file(extra / "tiny.gguf", "GGUF");
    nimbo::testing::write_file(
        dir_ / "config" / "config.json",
        nlohmann::json{{"extra_models_dir", extra.string()}, {"disable_model_filtering", true}}.dump());
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    httplib::Client client("127.0.0.1", port);
    const auto parse = [](const httplib::Result& result) {
        return result ? nlohmann::json::parse(result->body, nullptr, false) : nlohmann::json();
    };

    // A POST route asked with GET or HEAD: a 405 names the method the path takes (RFC 9110 15.5.6).
    for (const char* path : {"/v1/chat/completions", "/api/v1/completions", "/v0/responses", "/api/v0/embeddings"}) {
        for (const auto& asked : {client.Get(path), client.Head(path)}) {
            ASSERT_TRUE(asked) << path;
            EXPECT_EQ(asked->status, 405) << path;
            EXPECT_EQ(asked->get_header_value("Allow"), "POST") << path;
        }
    }
    // Bodies that are no object, and missing fields, in the OpenAI error format.
    struct Case {
        const char* path;
        const char* body;
        const char* code;
    };
    const Case cases[] = {
        {"/v1/chat/completions", "[]", "invalid_json"},
        {"/v1/chat/completions", "", "invalid_json"},
        {"/v1/chat/completions", R"({"model": "tiny"})", "missing_argument"},
        {"/v1/chat/completions", R"({"messages": [], "model": 5})", "invalid_argument"},
        {"/v1/completions", R"({"model": "tiny"})", "missing_argument"},
        {"/v1/responses", R"({"model": "tiny"})", "missing_argument"},
    };
    for (const Case& c : cases) {
        auto answer = client.Post(c.path, c.body, "application/json");
        ASSERT_TRUE(answer) << c.path << c.body;
        EXPECT_EQ(answer->status, 400) << c.path << c.body;
        EXPECT_EQ(parse(answer)["error"]["code"], c.code) << c.path << c.body << answer->body;
    }
    auto no_model = client.Post("/v1/embeddings", R"({"input": "x"})", "application/json");
    EXPECT_EQ(no_model->status, 400);
    EXPECT_EQ(parse(no_model)["error"]["message"], "Missing required argument 'model'");

    auto head = client.Head("/v1/models");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(parse(client.Get("/v1/models/tiny:latest"))["id"], "tiny");
    EXPECT_EQ(client.Get("/v1/models/none")->status, 404);

    // Options round trip through recipe_options.json.
    auto saved = client.Post("/v1/models/tiny/options", R"({"ctx_size": 2048})", "application/json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200) << saved->body;
    const auto options_file = dir_ / "config" / "recipe_options.json";
    EXPECT_EQ(nlohmann::json::parse(nimbo::testing::read_file(options_file))["extra.tiny"],
              nlohmann::json({{"ctx_size", 2048}}));
    EXPECT_EQ(parse(client.Get("/v1/models/tiny/options"))["saved"], nlohmann::json({{"ctx_size", 2048}}));
    EXPECT_EQ(client.Delete("/v1/models/tiny/options")->status, 200);
    EXPECT_EQ(parse(client.Get("/v1/models/tiny/options"))["saved"], nlohmann::json::object());
    EXPECT_EQ(
        nlohmann::json::parse(nimbo::testing::read_file(options_file)).value("extra.tiny", nlohmann::json::object()),
        nlohmann::json::object());

    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// A start with the default host: one line says where the server is reached,
// and a host without an IPv6 address is no warning.
TEST_F(NimbaridTest, AStartOnLocalhostSaysWhereItIsReachedWithoutWarnings) {
    const int port = nimbo::testing::free_loopback_port();
    Nimbarid server(dir_,
                    {"--no-broadcast", "--port", std::to_string(port), "--host", "localhost", (dir_ / "cache").string(),
                     (dir_ / "config").string()},
                    {});
    ASSERT_TRUE(server.started());
    const std::string ready = "Nimbari is ready at http://localhost:" + std::to_string(port) + "/";
    ASSERT_TRUE(server.wait_for_output(ready)) << server.out() << server.err();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    const std::string log = server.out() + server.err();
    size_t lines = 0;
    for (size_t at = log.find(ready); at != std::string::npos; at = log.find(ready, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(log.find("[Warn]"), std::string::npos) << log;
}

// Broadcast on, the default host: the log says nothing is announced, and no
// datagram reaches the beacon's port on 127.0.0.1 (watched when it is free).
// Nothing could leave the machine even before: the host is loopback.
TEST_F(NimbaridTest, ALoopbackHostBroadcastsNothingAndSaysSo) {
    auto watcher = nimbo::utils::bind_socket(AF_INET, "127.0.0.1", 13305, {.type = SOCK_DGRAM});
    const int port = nimbo::testing::free_loopback_port();
    Nimbarid server(dir_, {"--broadcast", "--port", std::to_string(port), "--host", "localhost",
                           (dir_ / "cache").string(), (dir_ / "config").string()});
    ASSERT_TRUE(server.wait_for_output("Nimbari is ready at http://localhost:" + std::to_string(port)))
        << server.out() << server.err();
    ASSERT_TRUE(server.wait_for_output("Not broadcasting: the host localhost is a loopback address")) << server.out();
    if (watcher.fd) {
        pollfd readable{watcher.fd.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&readable, 1, 4500), 0) << "a datagram reached 127.0.0.1:13305";  // two beacon cycles
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ((server.out() + server.err()).find("Broadcasting on"), std::string::npos) << server.out();
}

// The front starts its workers for the CPUs the process may run on, not for
// the machine's: started under an affinity of two CPUs, it starts twice the
// workers it starts under one.
TEST_F(NimbaridTest, TheFrontsWorkersFollowTheCpusOfItsAffinity) {
    cpu_set_t own;
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
    if (cpus.size() < 2) GTEST_SKIP() << "this process may run on one CPU only";
    std::filesystem::create_directories(dir_ / "debug-config");
    std::ofstream(dir_ / "debug-config" / "config.json") << R"({"log_level": "debug"})";
    const auto workers_under = [&](size_t count) {
        long workers = -1;
        // A child takes the affinity of the thread that starts it.
        std::thread starter([&] {
            cpu_set_t narrow;
            CPU_ZERO(&narrow);
            for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &narrow);
            ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
            const int port = nimbo::testing::free_loopback_port();
            Nimbarid server(dir_,
                            {"--no-broadcast", "--port", std::to_string(port), "--host", "127.0.0.1",
                             (dir_ / "cache").string(), (dir_ / "debug-config").string()},
                            {}, "cpus" + std::to_string(count));
            ASSERT_TRUE(server.wait_for_output(" worker threads")) << server.out() << server.err();
            const std::string out = server.out();
            const size_t at = out.find("Serving with ");
            ASSERT_NE(at, std::string::npos) << out;
            workers = std::stol(out.substr(at + std::strlen("Serving with ")));
            server.signal(SIGTERM);
            EXPECT_EQ(server.wait(), 0);
        });
        starter.join();
        return workers;
    };
    const long one = workers_under(1);
    const long two = workers_under(2);
    EXPECT_GT(one, 0);
    EXPECT_EQ(two, 2 * one);
}

TEST_F(NimbaridTest, AMissingLlamaServerNamesWhatFailedThenTheSettingThatPointsAtOne) {
    const auto extra = dir_ / "extra";
    nimbo::testing::write_file(extra / "tiny.gguf", "GGUF");
    const std::string system_bin = "NIMBARI_LLAMACPP_SYSTEM_BIN (config.json: llamacpp.system_bin)";
    const std::string missing = (dir_ / "no-such" / "llama-server").string();
    const std::string unreachable = "Could not reach the release host https://127.0.0.1:9 to read release '";
    struct Case {
        const char* backend;              // nullptr: the automatic choice
        bool missing_system_bin;          // llamacpp.system_bin names a file that does not exist
        std::vector<std::string> pieces;  // in this order, the first right after the model's name
    };
    const Case cases[] = {
        {"system",
         false,
         {"llama-server not found in PATH. Set " + system_bin +
          " to the llama-server to run, or put its "
          "directory on PATH"}},
        {"cpu",
         false,
         {"No llama-server for the llamacpp:cpu backend: " + unreachable,
          ". Set " + system_bin + " to a llama-server you have",
          "set NIMBARI_LLAMACPP_CPU_BIN (config.json: llamacpp.cpu_bin) to a llama-server built for that backend"}},
        {"vulkan",
         false,
         {"No llama-server for the llamacpp:vulkan backend: ", ". Set " + system_bin,
          R"(install the CPU backend with POST /v1/install {"recipe": "llamacpp", "backend": "cpu"})",
          "set NIMBARI_LLAMACPP_VULKAN_BIN"}},
        {nullptr, false, {"No llama-server for the llamacpp:", " backend: ", ". Set " + system_bin}},
        // The setting that was meant to be used is the first cause, with its path.
        {"system", true, {system_bin + " names " + missing + ", which does not exist. Point it at the llama-server"}},
        {nullptr,
         true,
         {"No llama-server for the llamacpp:",
          " backend: " + system_bin + " names " + missing + ", which does not exist",
          "Point that setting at a llama-server that exists"}},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.backend ? c.backend : "auto") + (c.missing_system_bin ? "+bin" : "");
        nlohmann::json config = {{"extra_models_dir", extra.string()},
                                 {"disable_model_filtering", true},
                                 {"release_api_base", "https://127.0.0.1:9"},
                                 {"release_web_base", "https://127.0.0.1:9"},
                                 {"llamacpp", nlohmann::json::object()}};
        if (c.backend) config["llamacpp"]["backend"] = c.backend;
        if (c.missing_system_bin) config["llamacpp"]["system_bin"] = missing;
        nimbo::testing::write_file(dir_ / "config" / "config.json", config.dump());
        const int port = nimbo::testing::free_loopback_port();
        // Nothing names a llama-server: no bin setting, and a PATH without one.
        auto server = start(port, {{"NIMBARI_LLAMACPP_SYSTEM_BIN", ""}, {"PATH", "/usr/bin:/bin"}});
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        auto answer =
            client.Post("/v1/chat/completions", R"({"model": "tiny", "messages": [{"role": "user", "content": "Hi"}]})",
                        "application/json");
        ASSERT_TRUE(answer) << label;
        EXPECT_EQ(answer->status, 500) << answer->body;
        const auto body = nlohmann::json::parse(answer->body, nullptr, false);
        const std::string message = body["error"].value("message", "");
        const std::string prefix = "Failed to load model 'tiny': ";
        EXPECT_EQ(message.rfind(prefix + c.pieces.front(), 0), 0u) << label << ": " << message;
        size_t at = 0;
        for (const std::string& piece : c.pieces) {
            at = message.find(piece, at);
            EXPECT_NE(at, std::string::npos) << label << " lacks, in order, " << piece << ": " << message;
            if (at == std::string::npos) break;
        }
        // A fix that cannot help while the host is out of reach is not offered.
        EXPECT_EQ(message.find("allow_unverified_backend_downloads"), std::string::npos) << label << ": " << message;
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0);
        const std::string log = server->out() + server->err();
        const std::string warning = "The setting " + system_bin + " names " + missing + ", which does not exist";
        EXPECT_EQ(log.find(warning) != std::string::npos, c.missing_system_bin) << label << ": " << log;
        // A program that is not there is not retried after evicting every model.
        EXPECT_EQ(log.find("evicting all models and retrying"), std::string::npos) << label;
        EXPECT_EQ(log.find("Retry also failed"), std::string::npos) << label;
    }
}

}  // namespace

namespace {

// The model list reads the hub cache: a built-in model is "downloaded" only
// while every file it needs lies complete and valid in its active snapshot,
// and a checkpoint file that goes or comes shows in the next list.
TEST_F(NimbaridTest, TheModelListMarksWhatTheHubCacheHolds) {
    const auto hub = dir_ / "hub";
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const auto snapshot = [&](const std::string& repo) {
        nimbo::testing::write_file(hub / ("models--" + repo) / "refs" / "main", commit);
        return hub / ("models--" + repo) / "snapshots" / commit;
    };
    const std::string gguf = "GGUF" + std::string(4096, '\3');
    nimbo::testing::write_file(snapshot("unsloth--Qwen3-0.6B-GGUF") / "Qwen3-0.6B-Q4_K_M.gguf", gguf);
    // Main file and projector.
    nimbo::testing::write_file(snapshot("ggml-org--gemma-3-4b-it-GGUF") / "gemma-3-4b-it-Q4_K_M.gguf", gguf);
    nimbo::testing::write_file(snapshot("ggml-org--gemma-3-4b-it-GGUF") / "mmproj-model-f16.gguf", gguf);
    // Still being written.
    nimbo::testing::write_file(snapshot("unsloth--Qwen3-1.7B-GGUF") / "Qwen3-1.7B-Q4_K_M.gguf", gguf);
    nimbo::testing::write_file(snapshot("unsloth--Qwen3-1.7B-GGUF") / "Qwen3-1.7B-Q4_K_M.gguf.partial", "GG");
    // Not a GGUF file.
    nimbo::testing::write_file(snapshot("bartowski--Llama-3.2-1B-Instruct-GGUF") / "Llama-3.2-1B-Instruct-Q4_K_M.gguf",
                               "<html>rate limited</html>");
    // No refs/main: nothing is active.
    nimbo::testing::write_file(hub / "models--unsloth--Qwen3-4B-GGUF" / "snapshots" / commit / "Qwen3-4B-Q4_K_M.gguf",
                               gguf);
    nimbo::testing::write_file(dir_ / "config" / "config.json",
                               nlohmann::json{{"disable_model_filtering", true}}.dump());

    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port, {{"HF_HUB_CACHE", hub.string()}});
    httplib::Client client("127.0.0.1", port);
    const auto ids = [&](const char* path) {
        std::map<std::string, bool> out;
        const auto reply = client.Get(path);
        if (!reply || reply->status != 200) return out;
        const nlohmann::json listed = nlohmann::json::parse(reply->body);
        for (const auto& model : listed.at("data"))
            out[model.at("id").get<std::string>()] = model.at("downloaded").get<bool>();
        return out;
    };
    EXPECT_EQ(ids("/v1/models"), (std::map<std::string, bool>{{"Gemma-3-4B-it-GGUF", true}, {"Qwen3-0.6B-GGUF", true}}))
        << server->out();
    const auto all = ids("/v1/models?show_all=true");
    for (const char* name : {"Qwen3-1.7B-GGUF", "Llama-3.2-1B-Instruct-GGUF", "Qwen3-4B-GGUF"}) {
        ASSERT_TRUE(all.count(name)) << name;
        EXPECT_FALSE(all.at(name)) << name;
    }
    EXPECT_TRUE(all.at("Qwen3-0.6B-GGUF"));

    // The request right after a file went, or came back, shows it; a model
    // without its file is listed only with show_all.
    const auto present = [&](const char* path) {
        const auto reply = client.Get(path);
        if (!reply || reply->status != 200) return std::string("no list");
        const nlohmann::json listed = nlohmann::json::parse(reply->body);
        for (const auto& model : listed.at("data"))
            if (model.at("id") == "Qwen3-0.6B-GGUF") return model.at("checkpoint_status").dump();
        return std::string("not listed");
    };
    const auto file = snapshot("unsloth--Qwen3-0.6B-GGUF") / "Qwen3-0.6B-Q4_K_M.gguf";
    const std::string listed = present("/v1/models");
    EXPECT_NE(listed.find(R"("present":true)"), std::string::npos) << listed << server->out();
    std::filesystem::remove(file);
    const std::string gone = present("/v1/models?show_all=true");
    EXPECT_NE(gone.find(R"("present":false)"), std::string::npos) << gone << server->out();
    nimbo::testing::write_file(file, gguf);
    EXPECT_EQ(present("/v1/models"), listed);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// Every door that shows whether a model is downloaded follows its checkpoint
// file while the server runs: the file removed by hand, the model is not
// downloaded (and its object says so beside its absent checkpoint); the file
// put back, it is downloaded and in the default list again.
TEST_F(NimbaridTest, EveryModelDoorFollowsACheckpointFileThatGoesAndComesBack) {
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const auto repo = dir_ / "hub" / "models--unsloth--Qwen3-0.6B-GGUF";
    nimbo::testing::write_file(repo / "refs" / "main", commit);
    const auto file = repo / "snapshots" / commit / "Qwen3-0.6B-Q4_K_M.gguf";
    const std::string gguf = "GGUF" + std::string(4096, '\3');
    nimbo::testing::write_file(file, gguf);
    nimbo::testing::write_file(dir_ / "config" / "config.json",
                               nlohmann::json{{"disable_model_filtering", true}}.dump());
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port, {{"HF_HUB_CACHE", (dir_ / "hub").string()}});
    httplib::Client client("127.0.0.1", port);
    const std::string id = "Qwen3-0.6B-GGUF";
    const auto get = [&](const std::string& path) {
        const auto reply = client.Get(path);
        return reply && reply->status == 200 ? nlohmann::json::parse(reply->body) : nlohmann::json();
    };
    // What a model object says, "inconsistent" when its flag and its required checkpoints disagree.
    const auto object_says = [](const nlohmann::json& model) -> std::string {
        if (!model.is_object()) return "no object";
        bool present = true;
        for (const auto& status : model.at("checkpoint_status"))
            if (status.at("required").get<bool>()) present = present && status.at("present").get<bool>();
        const bool downloaded = model.at("downloaded").get<bool>();
        if (downloaded != present) return "inconsistent: " + model.dump();
        return downloaded ? "downloaded" : "not downloaded";
    };
    const auto row = [&](const nlohmann::json& list, const char* key, const std::string& name) {
        if (list.is_object())
            for (const auto& model : list.at(key))
                if (model.value(key == std::string("data") ? "id" : "name", "") == name) return model;
        return nlohmann::json();
    };
    struct Door {
        const char* name;
        std::function<std::string()> says;
    };
    const Door doors[] = {
        {"model object", [&] { return object_says(get("/v1/models/" + id)); }},
        {"model list with show_all", [&] { return object_says(row(get("/v1/models?show_all=true"), "data", id)); }},
        {"default model list",
         [&] {
             const nlohmann::json model = row(get("/v1/models"), "data", id);
             return model.is_null() ? std::string("not downloaded") : object_says(model);
         }},
        {"Ollama tags",
         [&] { return row(get("/api/tags"), "models", id + ":latest").is_null() ? "not downloaded" : "downloaded"; }},
        {"status page",
         [&]() -> std::string {
             const nlohmann::json models = status_page_models(port);
             if (!models.is_object() || !models.contains(id)) return "no row";
             return models[id].at("downloaded").get<bool>() ? "downloaded" : "not downloaded";
         }},
    };
    const auto every_door = [&](const std::string& expected, const char* when) {
        for (const Door& door : doors) EXPECT_EQ(door.says(), expected) << door.name << ", " << when;
    };
    every_door("downloaded", "at start");
    std::filesystem::remove(file);
    every_door("not downloaded", "the file removed");
    nimbo::testing::write_file(file, gguf);
    every_door("downloaded", "the file put back");
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// A model path that names a pipe no one writes or a device: registering it
// answers, the doors that list models still answer while it is registered,
// and its load names the file and why. The open of the pipe waited for a
// writer while it held the model set, and every list waited behind it.
TEST_F(NimbaridTest, AModelPathToAPipeOrADeviceHoldsNoDoorAndItsLoadNamesTheFile) {
    const auto pipe = dir_ / "pipe.gguf";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir_ / "zero.gguf");
    nimbo::testing::write_file(dir_ / "config" / "config.json",
                               nlohmann::json{{"disable_model_filtering", true}}.dump());
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    for (const char* name : {"pipe", "zero"}) {
        const std::string path = (dir_ / (std::string(name) + ".gguf")).string();
        const auto registered = client.Post(
            "/api/v1/models/register",
            nlohmann::json{{"model_name", "user." + std::string(name)}, {"recipe", "llamacpp"}, {"checkpoint", path}}
                .dump(),
            "application/json");
        ASSERT_TRUE(registered) << name << " registered: " << httplib::to_string(registered.error());
        EXPECT_EQ(registered->status, 200) << registered->body;
        const auto listed = client.Get("/v1/models");
        ASSERT_TRUE(listed) << name << " listed: " << httplib::to_string(listed.error());
        EXPECT_EQ(listed->status, 200);
        EXPECT_TRUE(status_page_models(port).is_object()) << name;
        const auto loaded = client.Post(
            "/api/v1/load", nlohmann::json{{"model_name", "user." + std::string(name)}}.dump(), "application/json");
        ASSERT_TRUE(loaded) << name << " loaded: " << httplib::to_string(loaded.error());
        EXPECT_NE(loaded->status, 200);
        EXPECT_NE(loaded->body.find(path + " is no regular file"), std::string::npos) << loaded->body;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}
}  // namespace

namespace {

// What a client receives of the model list: the same JSON whether it asks for
// it plain, in part or with the encodings every SDK and browser accepts, each
// header once, and the same again when the list comes from the body kept for
// the model set. No answer is encoded (the library's brotli took some 10 ms of
// CPU for each such answer, its gzip more than the answer itself), so a client
// that accepts them costs what a plain one costs.
TEST_F(NimbaridTest, TheModelListReachesEveryClientAsTheSameJsonAtTheSameCost) {
    for (int i = 0; i < 30; ++i)
        nimbo::testing::write_file(dir_ / "extra" / ("model-" + std::to_string(i) + ".gguf"),
                                   "GGUF" + std::string(64, '\0'));
    nimbo::testing::write_file(
        dir_ / "config" / "config.json",
        nlohmann::json{{"extra_models_dir", (dir_ / "extra").string()}, {"disable_model_filtering", true}}.dump());
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    httplib::Client client("127.0.0.1", port);
    const auto get = [&](const httplib::Headers& headers) {
        const auto reply = client.Get("/v1/models", headers);
        EXPECT_TRUE(reply);
        return reply ? *reply : httplib::Response();
    };
    const httplib::Headers plain_headers = {{"Accept-Encoding", "identity"}};
    const httplib::Response plain = get(plain_headers);
    ASSERT_EQ(plain.status, 200) << server->out();
    EXPECT_EQ(nlohmann::json::parse(plain.body).at("data").size(), 30u);
    for (const char* header : {"Content-Type", "Content-Length"}) EXPECT_EQ(plain.get_header_value_count(header), 1u);
    EXPECT_EQ(plain.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(plain.get_header_value("Content-Length"), std::to_string(plain.body.size()));
    EXPECT_FALSE(plain.has_header("Content-Encoding"));

    const httplib::Response kept = get(plain_headers);
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, plain.body);
    EXPECT_EQ(kept.get_header_value_count("Content-Type"), 1u);

    for (const char* accepted : {"gzip", "gzip, deflate", "br", "gzip, deflate, br"}) {
        const httplib::Response encoded = get({{"Accept-Encoding", accepted}});
        EXPECT_EQ(encoded.status, 200) << accepted;
        EXPECT_FALSE(encoded.has_header("Content-Encoding")) << accepted;
        EXPECT_EQ(encoded.get_header_value_count("Content-Type"), 1u) << accepted;
        EXPECT_EQ(encoded.body, plain.body) << accepted;
    }
    // The CPU of the same answers to clients that accept every encoding and to plain ones, in turns.
    const auto cpu_of = [&](const httplib::Headers& headers) {
        const double before = nimbo::testing::process_cpu_seconds(server->pid());
        for (int i = 0; i < 100; ++i) EXPECT_EQ(get(headers).status, 200);
        return nimbo::testing::process_cpu_seconds(server->pid()) - before;
    };
    double plain_cpu = 0;
    double accepting_cpu = 0;
    for (int round = 0; round < 3; ++round) {
        plain_cpu += cpu_of(plain_headers);
        accepting_cpu += cpu_of({{"Accept-Encoding", "gzip, deflate, br"}});
    }
    EXPECT_LT(accepting_cpu, 2 * plain_cpu + 0.05) << accepting_cpu << " s against " << plain_cpu << " s";

    const httplib::Response part = get({{"Accept-Encoding", "identity"}, {"Range", "bytes=0-8"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.get_header_value("Content-Range"), "bytes 0-8/" + std::to_string(plain.body.size()));
    EXPECT_EQ(part.body, plain.body.substr(0, 9));
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// One request on a connection of its own, its reply read to the close (or
// a little past `at_most` bytes).
std::string round_trip(int port, const std::string& request, size_t at_most = std::string::npos) {
    const auto sock = nimbo::testing::connect_loopback(port);
    if (!sock || !nimbo::testing::send_all(sock.get(), request)) return "";
    return nimbo::testing::read_all(sock.get(), at_most);
}

std::string get_request(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n";
}

// The value of a header of the reply's head; empty when it has none.
std::string header_value(const std::string& reply, const std::string& name) {
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The static folder: HEAD gets GET's head (the filled page's length, the
// no-cache fields once), and only paths below "/static/" name its files.
TEST_F(NimbaridTest, TheStaticFolderAnswersHeadAsGetAndOnlyBelowItsPrefix) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    const auto count = [](const std::string& reply, const std::string& name) {
        const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
        int n = 0;
        for (size_t at = head.find("\r\n" + name + ": "); at != std::string::npos;
             at = head.find("\r\n" + name + ": ", at + 1))
            ++n;
        return n;
    };
    for (const std::string target :
         {"/static", "/static/", "/static/index.html", "/static/status.css", "/static/favicon.ico"}) {
        const std::string get = round_trip(port, get_request(target));
        std::string head_request = get_request(target);
        head_request.replace(0, 3, "HEAD");
        const std::string head = round_trip(port, head_request);
        ASSERT_TRUE(get.starts_with("HTTP/1.1 200 ")) << target << get.substr(0, 300);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << target << head;
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << target << head;
        EXPECT_EQ(std::to_string(get.size() - get.find("\r\n\r\n") - 4), header_value(get, "Content-Length")) << target;
        for (const char* field :
             {"Content-Length", "Content-Type", "Cache-Control", "Pragma", "X-Content-Type-Options"}) {
            EXPECT_EQ(header_value(head, field), header_value(get, field)) << target << " " << field;
            EXPECT_EQ(count(get, field), 1) << target << " " << field << get.substr(0, get.find("\r\n\r\n"));
        }
    }
    for (const std::string target :
         {"/staticstatus.css", "/staticindex.html", "/static/nothing.css", "/static/%2e%2e/README.md"}) {
        const std::string reply = round_trip(port, get_request(target));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ") || reply.starts_with("HTTP/1.1 403 "))
            << target << reply.substr(0, 300);
    }
}

// A file or page name that is not UTF-8 (a stray byte, an overlong form, a
// surrogate) names nothing there is: 404 as for any missing name, not a
// server failure with an error line in the log.
TEST_F(NimbaridTest, AFileOrPageNameThatIsNotUtf8IsNotFound) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    httplib::Client client("127.0.0.1", port);
    for (const std::string name : {"%FF%FE", "%C0%AF", "%ED%A0%80", "index%FF"}) {
        for (const std::string& target : {"/v1/docs/" + name, "/api/v1/docs/" + name, "/static/" + name + ".css"}) {
            auto reply = client.Get(target);
            ASSERT_TRUE(reply) << target;
            EXPECT_EQ(reply->status, 404) << target << " " << reply->body;
        }
    }
    EXPECT_EQ(server->out().find("Unhandled exception"), std::string::npos) << server->out();
}

// A Range header never makes an answer larger than its document: one of
// several ranges is the document itself, on every kind of route (a JSON
// document, a list, a static file, a doc, an error); one range is its part.
TEST_F(NimbaridTest, ARangeHeaderNeverMakesAnAnswerLargerThanItsDocument) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    std::string several = "bytes=0-";
    for (int i = 1; i < 2700; ++i) several += ",0-";
    for (const std::string target :
         {"/internal/routes", "/v1/models?show_all=true", "/static/status.css", "/v1/docs", "/v1/no/such/route"}) {
        const std::string plain = round_trip(port, get_request(target));
        const size_t head_end = plain.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << target << plain;
        const std::string document = plain.substr(head_end + 4);
        EXPECT_GT(document.size(), 10u) << target;
        const std::string whole = round_trip(port, get_request(target, "Range: " + several + "\r\n"), plain.size());
        EXPECT_EQ(whole, plain) << target << whole.substr(0, 400);

        const std::string part = round_trip(port, get_request(target, "Range: bytes=1-4\r\n"));
        if (plain.starts_with("HTTP/1.1 200 ")) {
            EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\n")) << target << part;
            EXPECT_NE(part.find("\r\nContent-Range: bytes 1-4/" + std::to_string(document.size()) + "\r\n"),
                      std::string::npos)
                << target << part;
            EXPECT_NE(part.find("\r\nContent-Length: 4\r\n"), std::string::npos) << target << part;
            EXPECT_TRUE(part.ends_with("\r\n\r\n" + document.substr(1, 4))) << target << part;
        } else {
            // An error answer is never cut.
            EXPECT_EQ(part, plain) << target;
        }
    }

    // One range as RFC 9110 reads it, against the 1023-or-so bytes of the doc list.
    const std::string docs = round_trip(port, get_request("/v1/docs"));
    const std::string document = docs.substr(docs.find("\r\n\r\n") + 4);
    const std::string size = std::to_string(document.size());
    const struct {
        std::string headers;
        std::string status;
        std::string content_range;  // empty: none
        std::string body;
    } cases[] = {
        {"Range: bytes=5-\r\n", "206", "bytes 5-" + std::to_string(document.size() - 1) + "/" + size,
         document.substr(5)},
        {"Range: bytes=-5\r\n", "206",
         "bytes " + std::to_string(document.size() - 5) + "-" + std::to_string(document.size() - 1) + "/" + size,
         document.substr(document.size() - 5)},
        {"Range: bytes=0-99999999\r\n", "206", "bytes 0-" + std::to_string(document.size() - 1) + "/" + size, document},
        {"Range: bytes=99999999-\r\n", "416", "bytes */" + size,
         R"({"error":{"message":"Range not satisfiable","type":"range_not_satisfiable"}})"},
        {"Range: bytes=-0\r\n", "416", "bytes */" + size,
         R"({"error":{"message":"Range not satisfiable","type":"range_not_satisfiable"}})"},
        // If-Range holds a validator no answer here carries, so it cannot match: the whole document.
        {"Range: bytes=1-4\r\nIf-Range: \"v1\"\r\n", "200", "", document},
        {"Range: bytes=-\r\n", "200", "", document},
        {"Range: bytes=0-1,4-5\r\n", "200", "", document},
    };
    for (const auto& c : cases) {
        const std::string reply = round_trip(port, get_request("/v1/docs", c.headers));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << c.headers << reply;
        EXPECT_EQ(header_value(reply, "Content-Range"), c.content_range) << c.headers;
        EXPECT_EQ(header_value(reply, "Content-Length"), std::to_string(c.body.size())) << c.headers;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << c.headers << reply;
    }
    // Several ranges, one of them unreadable, are several ranges: the whole document once.
    const std::string several_bad = round_trip(port, get_request("/v1/docs", "Range: " + several + ",5-1\r\n"), 4096);
    EXPECT_TRUE(several_bad.starts_with("HTTP/1.1 200 ")) << several_bad.substr(0, 200);
    EXPECT_TRUE(several_bad.ends_with("\r\n\r\n" + document)) << several_bad.substr(0, 400);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// The small edges of RFC 9110 and 9112, on raw sockets: an absolute-form
// target's authority does not lift the Host's check, a HEAD says the length
// of what its GET sends, a Range the server cannot use is ignored rather than
// refused (its unit in any case, blanks and empty list elements around its one
// range), and a field name that is no token or a NUL in a value is a 400.
TEST_F(NimbaridTest, TheSmallProtocolEdgesAreAnsweredAsTheRfcsAsk) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    const std::string docs = round_trip(port, get_request("/v1/docs"));
    const std::string document = docs.substr(docs.find("\r\n\r\n") + 4);
    const std::string models = round_trip(port, get_request("/v1/models"));
    const std::string model_list = models.substr(models.find("\r\n\r\n") + 4);
    ASSERT_GT(model_list.size(), 10u) << models;
    const std::string at = "127.0.0.1:" + std::to_string(port);
    const auto head_of = [](const std::string& target, const std::string& headers) {
        return "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n";
    };
    const struct {
        std::string request;
        std::string status;
        std::string content_length;  // empty: not looked at
        std::string body;            // the whole body; empty: not looked at
    } cases[] = {
        {"GET http://" + at + "/internal/routes HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", "403", "",
         ""},
        {"GET /internal/routes HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", "403", "", ""},
        {"GET http://evil.example/internal/routes HTTP/1.1\r\nHost: " + at + "\r\nConnection: close\r\n\r\n", "403", "",
         ""},
        {"GET http://" + at + "/live HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", "200", "", ""},
        {head_of("/v1/models", ""), "200", std::to_string(model_list.size()), ""},
        {head_of("/v1/models", "Range: bytes=0-5\r\n"), "200", std::to_string(model_list.size()), ""},
        {get_request("/v1/docs", "Range: BYTES=0-5\r\n"), "206", "6", document.substr(0, 6)},
        {get_request("/v1/docs", "Range: bytes= 0-5\r\n"), "206", "6", document.substr(0, 6)},
        {get_request("/v1/docs", "Range: bytes=0-5,\r\n"), "206", "6", document.substr(0, 6)},
        {get_request("/v1/docs", "Range: bytes=, 0-5 ,,\r\n"), "206", "6", document.substr(0, 6)},
        {get_request("/v1/docs", "Range: items=0-5\r\n"), "200", std::to_string(document.size()), document},
        {get_request("/v1/docs", "Range: bytes=5-1\r\n"), "200", std::to_string(document.size()), document},
        {get_request("/v1/docs", "Range: bytes=0-5\r\nRange: bytes=1-2\r\n"), "200", std::to_string(document.size()),
         document},
        {get_request("/v1/docs", "X-Odd(Name): 1\r\n"), "400", "", ""},
        {get_request("/v1/docs", "X-\xc3\xa9: 1\r\n"), "400", "", ""},
        {get_request("/v1/docs", std::string("X-Value: a\0b\r\n", 14)), "400", "", ""},
    };
    for (const auto& c : cases) {
        const std::string reply = round_trip(port, c.request);
        const std::string shown = c.request.substr(0, c.request.find("Connection"));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << shown << reply.substr(0, 400);
        if (!c.content_length.empty()) {
            EXPECT_EQ(header_value(reply, "Content-Length"), c.content_length) << shown << reply.substr(0, 400);
        }
        if (c.request.starts_with("HEAD ")) {
            EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << shown << reply;
        }
        if (!c.body.empty()) {
            EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << shown << reply.substr(0, 400);
        }
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// Each request read strictly (RFC 9112), with a request sent behind it: a
// refused one is answered alone and its connection closes, so nothing sent
// behind it is read as a request; a served one leaves the next one framed.
TEST_F(NimbaridTest, TheHeadAndChunkLinesAreReadStrictlyAndTheNextRequestKeepsItsFrame) {
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    const std::string next = get_request("/live");
    const auto chunked = [](const std::string& chunks) {
        return "POST /api/show HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n" +
               chunks;
    };
    const std::string name = R"({"name":"chunked-name"})";
    std::stringstream size;
    size << std::hex << name.size();
    const std::string first_chunk = size.str() + "\r\n" + name + "\r\n";
    // A body of 0x2f bytes, which a reader of "2f 5" as 0x2f would serve.
    const std::string padded_start = R"({"name":"padded-name-)";
    const std::string padded = padded_start + std::string(0x2f - padded_start.size() - 2, 'x') + "\"}";
    const struct {
        const char* what;
        std::string request;
        std::string answer;  // the start of the first reply, and a part of it
        std::string says;
        bool next_served;
    } cases[] = {
        {"a blank before a colon", "GET /live HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", "HTTP/1.1 400 ",
         "Whitespace in a header field name", false},
        {"an empty field name", "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n : x\r\n\r\n", "HTTP/1.1 400 ",
         "Header line without a field name", false},
        {"no field name", "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n: x\r\n\r\n", "HTTP/1.1 400 ",
         "Header line without a field name", false},
        {"an absolute-form target",
         "GET http://127.0.0.1:" + std::to_string(port) + "/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 ",
         R"({"status":"ok"})", true},
        {"a chunked body", chunked(first_chunk + "0\r\n\r\n"), "HTTP/1.1 404 ", "model 'chunked-name' not found", true},
        {"a trailer", chunked(first_chunk + "0\r\nX-Checksum: abc\r\nX-Other:1\r\n\r\n"), "HTTP/1.1 404 ",
         "model 'chunked-name' not found", true},
        {"a size and more", chunked("2f 5\r\n" + padded + "\r\n0\r\n\r\n"), "HTTP/1.1 400 ", "Bad request", false},
        {"a size past 64 bits", chunked("1000000000000000001\r\nabc"), "HTTP/1.1 400 ",
         "Malformed chunked request body", false},
        {"a CR in the request line", "GET /li\rve HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 ",
         "Invalid character in the request line", false},
        {"an asterisk target of GET", "GET * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 ",
         "Invalid request target", false},
        {"a Host of no host", "GET /live HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 ", "Invalid Host header", false},
        {"chunks in HTTP/1.0",
         "POST /api/show HTTP/1.0\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n" + first_chunk +
             "0\r\n\r\n",
         "HTTP/1.1 400 ", "Transfer-Encoding in an HTTP/1.0 request", false},
        {"an upgrade of two lengths",
         "GET /logs/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
         "HTTP/1.1 400 ", "Conflicting Content-Length values", false},
        {"a size of 16 hex digits", chunked("FFFFFFFFFFFFFFFF\r\nabc"), "HTTP/1.1 413 ",
         "larger than the limit of 67108864 bytes", false},
        {"a size of 80 MiB", chunked("5000000\r\nabc"), "HTTP/1.1 413 ", "larger than the limit of 67108864 bytes",
         false},
        {"a size of 80 MiB after 70 kB", chunked("11170\r\n" + std::string(70000, 'a') + "\r\n5000000\r\nabc"),
         "HTTP/1.1 413 ", "larger than the limit of 67108864 bytes", false},
    };
    for (const auto& c : cases) {
        // Nothing of an announced body is sent past its first bytes: an answer that waited for it would not
        // come within the read's time-out.
        const std::string reply = round_trip(port, c.request + next);
        EXPECT_TRUE(reply.starts_with(c.answer)) << c.what << ": " << reply;
        EXPECT_NE(reply.find(c.says), std::string::npos) << c.what << ": " << reply;
        EXPECT_EQ(count_of(reply, "HTTP/1.1 "), c.next_served ? 2u : 1u) << c.what << ": " << reply;
        EXPECT_EQ(reply.ends_with(R"({"status":"ok"})"), c.next_served) << c.what << ": " << reply;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// The most memory the process has held resident so far, in KiB (VmHWM).
size_t peak_resident_kib(pid_t pid) { return nimbo::testing::status_field(pid, "VmHWM"); }

// A POST of `body` with its length, in the content coding `coding` (none: empty), asking for a close.
std::string coded_post(const std::string& path, const std::string& type, const std::string& coding,
                       const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
           (coding.empty() ? "" : "\r\nContent-Encoding: " + coding) +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A reply's body as JSON; discarded when it is none.
nlohmann::json reply_json(const std::string& reply) {
    const size_t body = reply.find("\r\n\r\n");
    if (body == std::string::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
}

// A large static file or documentation page beside a copy of the program is
// sent from its file as the client takes it: the server's peak memory grows by
// far less than the file, and its length, a range of it and HEAD are answered
// as for a small one.
TEST_F(NimbaridTest, ALargeStaticFileOrPageIsSentWithoutHoldingItWhole) {
    constexpr uint64_t kSize = 128ull << 20;
    const auto bin = dir_ / "bin";
    const struct {
        std::filesystem::path file;
        std::string target;
    } files[] = {
        {bin / "resources" / "static" / "large.css", "/static/large.css"},
        {bin / "resources" / "docs" / "large.md", "/v1/docs/large"},
    };
    for (const auto& f : files) {
        std::filesystem::create_directories(f.file.parent_path());
        nimbo::testing::write_file(f.file, "# Large\n");
        std::filesystem::resize_file(f.file, kSize);  // sparse: no disk, but a reader holding it whole holds 128 MiB
        std::fstream out(f.file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(kSize - 5));
        out << "tail!";
    }
    std::error_code ec;
    std::filesystem::create_hard_link(nimbo::testing::nimbarid_path(), bin / "nimbarid", ec);
    if (ec) std::filesystem::copy_file(nimbo::testing::nimbarid_path(), bin / "nimbarid");
    const int port = nimbo::testing::free_loopback_port();
    Nimbarid server(dir_, serve_args(port), kFreedMemoryReturned, "large", (bin / "nimbarid").string());
    ASSERT_TRUE(server.wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port))) << server.out();
    ASSERT_TRUE(round_trip(port, get_request("/live")).starts_with("HTTP/1.1 200 "));
    const size_t idle_kib = peak_resident_kib(server.pid());
    for (const auto& f : files) {
        // Two at once, each read to its end and counted.
        std::vector<std::thread> readers;
        std::vector<std::pair<std::string, uint64_t>> replies(2);
        for (auto& reply : replies) {
            readers.emplace_back([&] {
                const auto sock = nimbo::testing::connect_loopback(port);
                if (!sock || !nimbo::testing::send_all(sock.get(), get_request(f.target))) return;
                std::string buffer(1 << 16, '\0');
                for (ssize_t n; (n = ::read(sock.get(), buffer.data(), buffer.size())) > 0;) {
                    if (reply.first.size() < 4096) reply.first.append(buffer.data(), static_cast<size_t>(n));
                    reply.second += static_cast<uint64_t>(n);
                }
            });
        }
        for (auto& reader : readers) reader.join();
        for (const auto& [head, bytes] : replies) {
            EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << f.target << head.substr(0, 300);
            EXPECT_EQ(header_value(head, "Content-Length"), std::to_string(kSize)) << f.target;
            EXPECT_EQ(bytes, head.find("\r\n\r\n") + 4 + kSize) << f.target;
        }
        const std::string part = round_trip(port, get_request(f.target, "Range: bytes=-5\r\n"));
        EXPECT_TRUE(part.starts_with("HTTP/1.1 206 ")) << f.target << part.substr(0, 300);
        EXPECT_EQ(header_value(part, "Content-Range"),
                  "bytes " + std::to_string(kSize - 5) + "-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize));
        EXPECT_TRUE(part.ends_with("\r\n\r\ntail!")) << f.target << part.substr(0, 300);
        const std::string beyond = round_trip(port, get_request(f.target, "Range: bytes=999999999999-\r\n"));
        EXPECT_TRUE(beyond.starts_with("HTTP/1.1 416 ")) << f.target << beyond.substr(0, 300);
        EXPECT_EQ(header_value(beyond, "Content-Range"), "bytes */" + std::to_string(kSize)) << f.target;
        const std::string head =
            round_trip(port, "HEAD " + f.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(header_value(head, "Content-Length"), std::to_string(kSize)) << f.target << head;
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << f.target << head.substr(0, 300);
    }
    const size_t grown_kib = peak_resident_kib(server.pid()) - idle_kib;
    EXPECT_LT(grown_kib * 1024, kSize / 4) << "peak resident memory grew by " << grown_kib << " KiB";
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

// A small gzip body that decodes to 100 MB is refused at every door that
// takes a body, JSON routes, an upload and MCP alike, in the door's error
// format, as a body that outgrows the limit as it arrives is; the server's
// peak memory grows by far less than one such body decodes to. A small gzip
// body is answered as its plain text is.
TEST_F(NimbaridTest, CodedBodiesAreHeldToTheLimitOnceDecoded) {
    constexpr size_t kDecoded = 100'000'000;
    nimbo::testing::write_file(dir_ / "config" / "config.json", nlohmann::json{{"max_request_body_mb", 1}}.dump());
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    const std::string filler(kDecoded, 'a');
    const std::string json_bomb = nimbo::testing::gzip_coded(R"({"model":"user.foley","prompt":")" + filler + "\"}");
    const std::string form_bomb = nimbo::testing::gzip_coded(
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
        filler + "\r\n--b--\r\n");
    const std::string why = "Request body is larger than the limit of 1048576 bytes";
    const nlohmann::json openai = {{"error", {{"message", why}, {"type", "payload_too_large"}}}};
    const nlohmann::json plain = {{"error", why}};
    const nlohmann::json anthropic = {{"type", "error"}, {"error", {{"type", "request_too_large"}, {"message", why}}}};
    ASSERT_TRUE(round_trip(port, get_request("/live")).starts_with("HTTP/1.1 200 "));
    const size_t idle_kib = peak_resident_kib(server->pid());
    const struct {
        const char* path;
        bool form;
        const nlohmann::json& error;
    } doors[] = {
        {"/v1/audio/generations", false, openai},
        {"/v1/chat/completions", false, openai},
        {"/v1/audio/transcriptions", true, openai},
        {"/v1/messages", false, anthropic},
        {"/api/chat", false, plain},
        {"/mcp", false, plain},
    };
    for (const auto& door : doors) {
        const std::string reply =
            round_trip(port, coded_post(door.path, door.form ? "multipart/form-data; boundary=b" : "application/json",
                                        "gzip", door.form ? form_bomb : json_bomb));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << door.path << ": " << reply.substr(0, 400);
        EXPECT_EQ(reply_json(reply), door.error) << door.path << ": " << reply.substr(0, 400);
    }
    const size_t grown_kib = peak_resident_kib(server->pid()) - idle_kib;
    EXPECT_LT(grown_kib * 1024, kDecoded / 10) << "peak resident memory grew by " << grown_kib << " KiB";
    const struct {
        const char* path;
        std::string body;
    } honest[] = {
        {"/api/show", R"({"name": "no-such-model"})"},
        {"/v1/chat/completions", R"({"model": "no-such-model", "messages": [{"role": "user", "content": "hi"}]})"},
    };
    for (const auto& c : honest) {
        const std::string as_sent = round_trip(port, coded_post(c.path, "application/json", "", c.body));
        const std::string coded =
            round_trip(port, coded_post(c.path, "application/json", "gzip", nimbo::testing::gzip_coded(c.body)));
        EXPECT_TRUE(as_sent.starts_with("HTTP/1.1 404 ")) << c.path << ": " << as_sent;
        EXPECT_EQ(coded.substr(0, coded.find("\r\n")), as_sent.substr(0, as_sent.find("\r\n"))) << c.path;
        EXPECT_EQ(reply_json(coded), reply_json(as_sent)) << c.path << ": " << coded;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

}  // namespace
