// The least a relay on the server's front costs per chat: the front's
// connection loop and turns, cpp-httplib's request handling and the child
// client, set up as the server's listener sets its fronts, with one route
// that posts the request's body to a llama-server and answers with its reply,
// and none of the server's routes, checks, model look-up, usage or log.
// openai_proxy_bench.mjs --floor runs it as one more side, in front of the
// same child as nginx, so what nimbarid spends above it per chat is the
// server's own code.
//
//   LLAMA_API_KEY=... nimbo_front_floor --port P --child-port C
//
// Serves POST /v1/chat/completions and GET /health (answered here) on
// 127.0.0.1:P until killed; the key, when set, goes to the child as a bearer
// token.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <httplib.h>

#include "server/backends/llamacpp/llamacpp_command.h"
#include "server/front/http_listener.h"
#include "server/front/upgradable_http_server.h"
#include "server/utils/http/http_client.h"

int main(int argc, char** argv) {
    int port = 0;
    int child_port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--port") port = std::atoi(argv[i + 1]);
        if (name == "--child-port") child_port = std::atoi(argv[i + 1]);
    }
    if (port <= 0 || child_port <= 0) {
        std::fprintf(stderr, "usage: %s --port P --child-port C\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    nimbo::utils::HttpHeaders child_headers;
    if (const char* key = std::getenv("LLAMA_API_KEY"); key && *key)
        child_headers["Authorization"] = std::string("Bearer ") + key;
    // As the server keeps a llama-server child's connections: every one its concurrent posts opened.
    nimbo::utils::HttpClient::keep_idle_connections(
        child_port, {.limit = nimbo::backends::llamacpp::kIdleChildConnections, .closes_streams = true});
    const std::string chat_url = "http://127.0.0.1:" + std::to_string(child_port) + "/v1/chat/completions";

    nimbo::RoutedHttpServer routed;
    nimbo::UpgradableFrontServer front(&routed, {});
    nimbo::configure_front(front, routed);
    routed.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    routed.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        nimbo::utils::HttpResponse answer = nimbo::utils::HttpClient::post(chat_url, req.body,
                                                                           {.shared_headers = &child_headers,
                                                                            .timeout_s = 600,
                                                                            .policy = nimbo::utils::PlainHttpOnly,
                                                                            .reply_headers = false});
        res.status = answer.status_code;
        res.set_content(std::move(answer.body), "application/json");
    });
    if (front.bind_listening("127.0.0.1", port) != port) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    routed.set_server_socket(front.listening_socket());
    return front.accept_connections() ? 0 : 1;
}
