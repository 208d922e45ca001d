// What the client half of a relay costs per request and per event: N posts
// to a running child (the scripted backend, or llama-server) through
// HttpClient (its loopback path) or through cpp-httplib's client, fresh per
// request or kept alive. Prints CPU per request and chunks received; count
// the system calls from outside:
//
//   perf stat -e raw_syscalls:sys_enter -- nimbo_child_client_bench --port P
//     --client ours|httplib|httplib-keep [--requests 200] [--events 64] [--interval-ms 1] [--plain]
//
// (one command line), P the port of a running `nimbo_scripted_backend --port P`.
//
// With --plain the posts are non-streamed chats (a JSON answer); else each is
// a stream of --events events --interval-ms apart.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/utils/http/http_client.h"

namespace {

using json = nlohmann::json;

// User plus system time of the whole process, all its threads included. The child is another
// process, so its work does not enter the figure; only the difference between two calls means
// anything here.
double cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // For example, 1 s and 250000 us give 1000 + 250 = 1250 ms.
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, requests = 200, events = 64, interval_ms = 1;
    bool plain = false;
    std::string client = "ours";
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // An option that ends the command line gets an empty value, which atoi turns into 0; a
        // trailing --port therefore ends at the port check below.
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (name == "--plain") {
            plain = true;
            continue;
        }
        ++i;
        if (name == "--port")
            port = std::atoi(value);
        else if (name == "--client")
            client = value;
        else if (name == "--requests")
            requests = std::atoi(value);
        else if (name == "--events")
            events = std::atoi(value);
        else if (name == "--interval-ms")
            interval_ms = std::atoi(value);
    }
    if (port <= 0) {
        std::fprintf(stderr, "--port of a running child is needed\n");
        return 2;
    }
    const std::string path = "/v1/chat/completions";
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    json request = {{"model", "bench"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
    if (!plain) {
        request["stream"] = true;
        request["script"] = {{"events", events}, {"interval_ms", interval_ms}};
    }
    // Serialized once, ahead of the clocks, so building the JSON is not charged to either client.
    const std::string body = request.dump();

    size_t chunks = 0, bytes = 0;
    int failures = 0;
    // Shared by both streamed paths, so they are counted alike. It counts deliveries, not events:
    // one call may carry several events or part of one. Plain posts never come here, so their
    // chunk count stays 0.
    const auto on_chunk = [&](const char*, size_t length) {
        ++chunks;
        bytes += length;
        return true;
    };
    // Lives outside the loop so that its connection outlasts a request; it is created by the first
    // one, inside the measured span.
    std::unique_ptr<httplib::Client> kept;
    const double cpu_start = cpu_ms();
    const auto wall_start = std::chrono::steady_clock::now();
    for (int n = 0; n < requests; ++n) {
        if (client == "ours") {
            if (plain) {
                const auto response =
                    nimbo::utils::HttpClient::post(url, body, {.policy = nimbo::utils::PlainHttpOnly});
                bytes += response.body.size();
                failures += response.status_code != 200;
            } else {
                const auto response = nimbo::utils::HttpClient::post_stream(url, body, on_chunk,
                                                                            {.idle_timeout_s = 60,
                                                                             .policy = nimbo::utils::PlainHttpOnly,
                                                                             .should_cancel = [] { return false; }});
                // A stream can break off after its 200 has arrived, so the transfer's own result
                // is checked too. A request adds at most one failure.
                failures += response.status_code != 200 || response.curl_code != 0;
            }
            continue;
        }
        // Destroyed at the end of each round, and its connection with it, so the next request
        // connects anew. The raw pointer below only borrows from this or from the kept client.
        std::unique_ptr<httplib::Client> fresh;
        httplib::Client* http = nullptr;
        if (client == "httplib-keep") {
            if (!kept) {
                kept = std::make_unique<httplib::Client>("127.0.0.1", port);
                // Off by default in cpp-httplib; without it this mode would also reconnect for
                // each post.
                kept->set_keep_alive(true);
                kept->set_read_timeout(60);
            }
            http = kept.get();
        } else {
            fresh = std::make_unique<httplib::Client>("127.0.0.1", port);
            fresh->set_read_timeout(60);
            http = fresh.get();
        }
        if (plain) {
            const auto result = http->Post(path, body, "application/json");
            // A result without a response is false, and the short circuit keeps its status from
            // being read.
            failures += !result || result->status != 200;
            if (result) bytes += result->body.size();
        } else {
            httplib::Request post;
            post.method = "POST";
            post.path = path;
            post.body = body;
            post.set_header("Content-Type", "application/json");
            // With a receiver set, the body goes to it instead of response.body, so bytes are
            // added only in on_chunk. The offset and total arguments are not needed.
            post.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
                return on_chunk(data, length);
            };
            httplib::Response response;
            httplib::Error error = httplib::Error::Success;
            failures += !http->send(post, response, error) || response.status != 200;
        }
    }
    const double cpu = cpu_ms() - cpu_start;
    // Includes waiting for the child: with the defaults, a child that keeps to the script paces
    // the run at about 200 * 64 * 1 ms = 12.8 s.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // Averages divide by all requests, failed ones included; 12800 chunks over 200 requests print
    // as 64.0.
    std::printf(
        "%s %s: %d requests, %d failed, %zu chunks (%.1f per request), %zu bytes, CPU %.3f ms per request, "
        "wall %.2f s\n",
        client.c_str(), plain ? "plain" : "streamed", requests, failures, chunks,
        static_cast<double>(chunks) / requests, bytes, cpu / requests, wall);
    return failures == 0 ? 0 : 1;
}
