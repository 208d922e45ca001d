#include <curl/curl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/utils/http/cancel_signal.h"
#include "server/utils/http/http_client.h"
#include "server/utils/http/json_long_strings.h"
#include "tests/support/loopback_socket.h"
#include "tests/utils/http/http_test_support.h"

namespace nimbo::test {
namespace {

using utils::HttpAndHttps;
using utils::HttpClient;
using utils::HttpClientCancellationException;
using utils::HttpClientException;
using utils::HttpsOnly;
using utils::PlainHttpOnly;

class HttpRequests : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server.http();
        s.Get("/bytes/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1].str()), 'x'), "text/plain");
        });
        s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1].str());
            res.set_content("status body", "text/plain");
        });
        const auto dup = [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Twice", "first");
            res.set_header("X-Twice", "second");
            res.set_content("ok", "text/plain");
        };
        s.Get("/dup", dup);
        s.Post("/dup", dup);
        // /hop/N redirects N times before answering.
        s.Get("/hop/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1].str());
            if (n == 0) {
                res.set_header("X-Final", "yes");
                res.set_content("landed", "text/plain");
                return;
            }
            res.set_header("X-Hop", std::to_string(n));
            res.set_redirect(server.url("/hop/" + std::to_string(n - 1)), 302);
        });
        // A redirect whose own body is larger than the final answer.
        s.Get("/wordy-redirect", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server.url("/bytes/5"), 302);
            res.set_content(std::string(100, 'r'), "text/plain");
        });
        s.Get("/echo-headers", [](const httplib::Request& req, httplib::Response& res) {
            std::string out;
            for (const auto& [k, v] : req.headers) out += k + "=" + v + "\n";
            res.set_content(out, "text/plain");
        });
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Content-Type-Count", std::to_string(req.get_header_value_count("Content-Type")));
            res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
        });
        s.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
            std::string out;
            for (const auto& [name, file] : req.files)
                out += name + "|" + file.filename + "|" + file.content_type + "|" +
                       std::to_string(file.content.size()) + "|" +
                       (file.content == std::string("a\0b", 3) ? "nul-ok" : file.content) + "\n";
            res.set_content(out, "text/plain");
        });
        s.Post("/stream", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 30) {
                    sink.done();
                    return true;
                }
                return sink.write("data: 0123456789\n\n\0", 18) || true;
            });
        });
        s.Post("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                return sink.write(std::string(1024, 'e').data(), 1024);
            });
        });
        s.Post("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        s.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            res.set_content("late", "text/plain");
        });
        // Announces 1000 bytes and closes after 100.
        s.Post("/cut", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset >= 100) return false;
                return sink.write(std::string(100, 'c').data(), 100);
            });
        });
        server.start();
    }

    TestServer server;
};

TEST(HttpRequestCancel, AnOverlayKeepsWhatItDoesNotReplace) {
    std::atomic<bool> call_cancelled{false};
    bool client_gone = false;
    const utils::HttpRequestCancel call{.cancelled = &call_cancelled, .cancel_fd = 7};
    // A route's own record brings the client check only: the call's flag stays.
    const utils::HttpRequestCancel route =
        utils::overlay_cancel(call, {.should_cancel = [&client_gone] { return client_gone; }, .hangup_fd = 9});
    EXPECT_EQ(route.cancelled, &call_cancelled);
    EXPECT_EQ(route.cancel_fd, 7);
    EXPECT_EQ(route.hangup_fd, 9);
    EXPECT_FALSE(route.should_abort());
    call_cancelled = true;
    EXPECT_TRUE(route.should_abort());
    call_cancelled = false;
    // A record with a flag of its own replaces the flag and keeps the check.
    std::atomic<bool> load_cancelled{false};
    const utils::HttpRequestCancel load = utils::overlay_cancel(route, {.cancelled = &load_cancelled});
    EXPECT_EQ(load.cancelled, &load_cancelled);
    EXPECT_EQ(load.cancel_fd, -1);
    EXPECT_EQ(load.hangup_fd, 9);
    client_gone = true;
    EXPECT_TRUE(load.should_abort());
    client_gone = false;
    EXPECT_FALSE(load.should_abort());
    // Over nothing, a record is itself.
    const utils::HttpRequestCancel alone = utils::overlay_cancel({}, {.cancelled = &load_cancelled});
    EXPECT_EQ(alone.cancelled, &load_cancelled);
    EXPECT_FALSE(static_cast<bool>(alone.should_cancel));
}

TEST_F(HttpRequests, TimeoutResolution) {
    struct Case {
        int given;
        int expected;
    } cases[] = {{-1, 0}, {0, 300}, {-5, 300}, {7, 7}};
    for (const auto& c : cases) EXPECT_EQ(utils::resolve_timeout_seconds(c.given), c.expected) << c.given;
    HttpClient::default_timeout = 42;
    EXPECT_EQ(utils::resolve_timeout_seconds(0), 42);
    HttpClient::default_timeout = 300;
}

TEST_F(HttpRequests, BodyLimitAcceptsExactSizeAndRefusesMore) {
    auto ok = HttpClient::get(server.url("/bytes/10"), {.timeout_s = 5, .policy = PlainHttpOnly, .max_body_bytes = 10});
    EXPECT_EQ(ok.status_code, 200);
    EXPECT_EQ(ok.body.size(), 10u);
    try {
        HttpClient::get(server.url("/bytes/11"), {.timeout_s = 5, .policy = PlainHttpOnly, .max_body_bytes = 10});
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "response body is larger than 10 bytes");
    }
}

TEST_F(HttpRequests, EveryWayOfReadingAWholeAnswerHoldsItAgainstTheBudgetUntilTheAnswerGoes) {
    const std::vector<utils::MultipartField> form = {{.name = "f", .data = "x"}};
    using Call = std::function<utils::HttpResponse(utils::HeldAnswerBudget*)>;
    // [what, one call with the budget given]
    const std::vector<std::pair<std::string, Call>> doors = {
        {"a get",
         [&](auto* budget) {
             return HttpClient::get(server.url("/bytes/40"), {.policy = PlainHttpOnly, .budget = budget});
         }},
        {"a post over libcurl",
         [&](auto* budget) {
             return HttpClient::post(server.url("/echo"), "0123456789", {.policy = HttpAndHttps, .budget = budget});
         }},
        {"a post to a child",
         [&](auto* budget) {
             return HttpClient::post(server.url("/echo"), "0123456789", {.policy = PlainHttpOnly, .budget = budget});
         }},
        {"a multipart post",
         [&](auto* budget) {
             return HttpClient::post_multipart(server.url("/form"), form, {.policy = HttpAndHttps, .budget = budget});
         }},
    };
    for (const auto& [what, call] : doors) {
        const size_t size = call(nullptr).body.size();
        ASSERT_GT(size, 1u) << what;
        // Room for two answers and half of a third.
        utils::HeldAnswerBudget budget(2 * size + size / 2);
        std::optional<utils::HttpResponse> first = call(&budget);
        const utils::HttpResponse second = call(&budget);
        EXPECT_EQ(budget.total_held_bytes(), 2 * size) << what;
        try {
            call(&budget);
            ADD_FAILURE() << what << ": a third answer was held";
        } catch (const utils::HttpResponseTooLargeException& e) {
            EXPECT_EQ(e.what(), "response body would take the answers held together past " +
                                    std::to_string(budget.max_total_held_bytes()) + " bytes")
                << what;
        }
        EXPECT_EQ(budget.total_held_bytes(), 2 * size) << what << ": the refused answer kept bytes";
        first.reset();
        const utils::HttpResponse third = call(&budget);
        EXPECT_EQ(third.body.size(), size) << what;
        EXPECT_EQ(third.held.bytes(), size) << what;
    }
}

TEST_F(HttpRequests, APostToAChildStopsReadingAtItsBound) {
    // An announced length past the bound, and a reply that never ends: a read to the end would only time out.
    for (const std::string path : {"/echo", "/endless"}) {
        try {
            HttpClient::post(server.url(path), std::string(100, 'y'),
                             {.timeout_s = 20, .policy = PlainHttpOnly, .max_body_bytes = 20});
            ADD_FAILURE() << path << ": no throw";
        } catch (const utils::HttpResponseTooLargeException& e) {
            EXPECT_STREQ(e.what(), "response body is larger than 20 bytes") << path;
        }
    }
}

TEST_F(HttpRequests, KeptBodyIsTheAnswersHeadWithItsStatus) {
    // Over libcurl and over the loopback client alike; the answer is "application/json|" and the body.
    const std::string body(1000, 'y');
    for (const auto policy : {HttpAndHttps, PlainHttpOnly}) {
        for (const size_t kept : {size_t{10}, size_t{1017}}) {
            const auto r =
                HttpClient::post(server.url("/echo"), body,
                                 {.timeout_s = 5, .policy = policy, .max_body_bytes = 5, .kept_body_bytes = kept});
            EXPECT_EQ(r.status_code, 200) << policy << " " << kept;
            EXPECT_EQ(r.body, ("application/json|" + body).substr(0, kept)) << policy << " " << kept;
        }
    }
}

TEST_F(HttpRequests, ErrorStatusesAreReturnedNotThrown) {
    for (int status : {404, 500}) {
        auto r =
            HttpClient::get(server.url("/status/" + std::to_string(status)), {.timeout_s = 5, .policy = PlainHttpOnly});
        EXPECT_EQ(r.status_code, status);
        EXPECT_EQ(r.body, "status body");
    }
}

TEST_F(HttpRequests, ResponseHeadersLowerCasedLastWinsOnlyFinalResponse) {
    // Over libcurl and over the loopback client alike.
    for (const utils::HttpResponse& r :
         {HttpClient::get(server.url("/dup"), {.timeout_s = 5, .policy = PlainHttpOnly}),
          HttpClient::post(server.url("/dup"), "{}", {.timeout_s = 5, .policy = PlainHttpOnly})}) {
        EXPECT_EQ(r.body, "ok");
        EXPECT_EQ(r.headers.at("x-twice"), "second");
        EXPECT_EQ(r.headers.at("content-type"), "text/plain");
        EXPECT_EQ(r.headers.at("content-length"), "2");
    }

    auto followed = HttpClient::get(server.url("/hop/2"), {.timeout_s = 5, .policy = HttpAndHttps});
    EXPECT_EQ(followed.status_code, 200);
    EXPECT_EQ(followed.body, "landed");
    EXPECT_EQ(followed.headers.count("x-hop"), 0u);
    EXPECT_EQ(followed.headers.at("x-final"), "yes");
}

TEST_F(HttpRequests, RedirectLimitAndPlainPolicyNeverFollows) {
    EXPECT_EQ(HttpClient::get(server.url("/hop/5"), {.timeout_s = 5, .policy = HttpAndHttps}).body, "landed");
    try {
        HttpClient::get(server.url("/hop/6"), {.timeout_s = 5, .policy = HttpAndHttps});
        FAIL() << "six hops were followed";
    } catch (const std::runtime_error& e) {
        // A plain runtime error from get: only post and post_multipart carry the code.
        EXPECT_EQ(dynamic_cast<const HttpClientException*>(&e), nullptr);
        EXPECT_EQ(std::string(e.what()), std::string("CURL error: ") + curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
    }
    auto r = HttpClient::get(server.url("/hop/1"), {.timeout_s = 5, .policy = PlainHttpOnly, .follow_redirects = true});
    EXPECT_EQ(r.status_code, 302);
}

TEST_F(HttpRequests, BodyLimitAppliesToTheFinalAnswerOnly) {
    auto r =
        HttpClient::get(server.url("/wordy-redirect"), {.timeout_s = 5, .policy = HttpAndHttps, .max_body_bytes = 10});
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.body, "xxxxx");
    // Not followed, the redirect is the answer and its body is limited.
    EXPECT_THROW(
        HttpClient::get(server.url("/wordy-redirect"),
                        {.timeout_s = 5, .policy = HttpAndHttps, .max_body_bytes = 10, .follow_redirects = false}),
        std::runtime_error);
}

TEST_F(HttpRequests, PolicyRefusesWrongScheme) {
    // HTTPS only: a plain URL never leaves the process.
    EXPECT_THROW(HttpClient::get(server.url("/bytes/1"), {.timeout_s = 5, .policy = HttpsOnly}), std::runtime_error);
    EXPECT_THROW(HttpClient::post(server.url("/echo"), "{}", {.timeout_s = 5, .policy = HttpsOnly}),
                 HttpClientException);
}

TEST_F(HttpRequests, PostContentType) {
    struct Case {
        utils::HttpHeaders headers;
        std::string type;
    } cases[] = {
        {{}, "application/json"},
        {{{"content-TYPE", "text/plain"}}, "text/plain"},
        {{{"Content-Type", "application/x-ndjson"}, {"X-Other", "1"}}, "application/x-ndjson"},
    };
    for (const auto& c : cases) {
        auto r = HttpClient::post(server.url("/echo"), "{\"a\":1}",
                                  {.headers = c.headers, .timeout_s = 5, .policy = PlainHttpOnly});
        EXPECT_EQ(r.status_code, 200);
        EXPECT_EQ(r.body, c.type + "|{\"a\":1}");
        EXPECT_EQ(r.headers.at("x-content-type-count"), "1");
    }
}

// Posts made in turn on one thread, as one connection's requests are: each
// sends the long strings its own options hand it, and only those.
TEST_F(HttpRequests, PostsSendTheLongStringsTheirOptionsHandInPlaceOfTheirStandIns) {
    const std::string text = R"({"messages":[{"content":")" + std::string(100000, 'a') + R"("}],"model":"m"})";
    nlohmann::json document;
    const auto strings = utils::LongStrings::parse(text, 1024, 64, document);
    ASSERT_TRUE(strings);
    const std::string body = document.dump();
    ASSERT_LT(body.size(), 200u);
    const utils::LongStrings* const handed_cases[] = {strings.get(), nullptr};
    // To a child, and through libcurl to a host by name.
    for (const std::string& url :
         {server.url("/echo"), "http://localhost:" + std::to_string(server.port()) + "/echo"}) {
        for (const utils::LongStrings* handed : handed_cases) {
            const std::string sent = handed ? text : body;
            const auto posted =
                HttpClient::post(url, body, {.timeout_s = 5, .policy = PlainHttpOnly, .long_strings = handed});
            EXPECT_EQ(posted.body, "application/json|" + sent) << url;
            std::string streamed;
            const auto on_chunk = [&streamed](const char* data, size_t length) {
                streamed.append(data, length);
                return true;
            };
            HttpClient::post_stream(url, body, on_chunk, {.policy = PlainHttpOnly, .long_strings = handed});
            EXPECT_EQ(streamed, "application/json|" + sent) << url;
        }
    }
}

TEST_F(HttpRequests, MultipartFieldsKeepExactBytesAndOptionalParts) {
    std::vector<utils::MultipartField> fields = {
        {"file", std::string("a\0b", 3), "clip.wav", "audio/wav"},
        {"model", "whisper", "", ""},
    };
    auto r = HttpClient::post_multipart(server.url("/form"), fields, {.timeout_s = 5, .policy = PlainHttpOnly});
    EXPECT_EQ(r.status_code, 200);
    EXPECT_NE(r.body.find("file|clip.wav|audio/wav|3|nul-ok\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("model|||7|whisper\n"), std::string::npos) << r.body;
}

TEST_F(HttpRequests, CancelFlagSetBeforeCallThrowsCancellation) {
    std::atomic<bool> flag{true};
    utils::HttpRequestCancel by_flag{&flag, {}};
    utils::HttpRequestCancel by_callable{nullptr, [] { return true; }};
    utils::HttpRequestCancel by_throw{nullptr, []() -> bool { throw std::runtime_error("boom"); }};
    for (const auto* cancel : {&by_flag, &by_callable, &by_throw}) {
        try {
            HttpClient::get(server.url("/bytes/10"), {.timeout_s = 5, .policy = PlainHttpOnly, .cancel = *cancel});
            FAIL() << "get was not cancelled";
        } catch (const HttpClientCancellationException& e) {
            EXPECT_EQ(e.curl_code, CURLE_ABORTED_BY_CALLBACK);
        }
        EXPECT_THROW(
            HttpClient::post(server.url("/echo"), "{}", {.timeout_s = 5, .policy = PlainHttpOnly, .cancel = *cancel}),
            HttpClientCancellationException);
        EXPECT_THROW(HttpClient::post_multipart(server.url("/form"), {{"a", "b", "", ""}},
                                                {.timeout_s = 5, .policy = PlainHttpOnly, .cancel = *cancel}),
                     HttpClientCancellationException);
    }
}

// A post told of a socket that hangs up before its caller can want to stop
// asks the caller nothing while that socket shows no hang-up, and stops as
// soon as it shows one the caller confirms.
TEST_F(HttpRequests, PostAsksItsCallerOnlyOnceTheWatchedSocketHangsUp) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const nimbo::testing::UniqueFd ours(pair[0]);
    const nimbo::testing::UniqueFd peer(pair[1]);
    std::atomic<int> asked{0};
    std::atomic<bool> gone{false};
    const utils::PostOptions options{.timeout_s = 5,
                                     .policy = PlainHttpOnly,
                                     .cancel = {.should_cancel =
                                                    [&] {
                                                        ++asked;
                                                        return gone.load();
                                                    },
                                                .hangup_fd = ours.get()}};
    EXPECT_EQ(HttpClient::post(server.url("/slow"), "{}", options).body, "late");
    EXPECT_EQ(asked, 0);

    const auto start = std::chrono::steady_clock::now();
    std::thread hang_up([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gone = true;
        ::shutdown(peer.get(), SHUT_WR);
    });
    EXPECT_THROW(HttpClient::post(server.url("/slow"), "{}", options), HttpClientCancellationException);
    hang_up.join();
    EXPECT_EQ(asked, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
}

TEST_F(HttpRequests, PostStreamDeliversChunksAndStatusOnce) {
    std::string got;
    int status_calls = 0;
    int status_seen = 0;
    bool chunk_before_status = false;
    auto r = HttpClient::post_stream(server.url("/stream"), "{}",
                                     [&](const char* data, size_t n) {
                                         if (status_calls == 0) chunk_before_status = true;
                                         got.append(data, n);
                                         return true;
                                     },
                                     {.idle_timeout_s = 5,
                                      .on_status =
                                          [&](int status) {
                                              ++status_calls;
                                              status_seen = status;
                                          },
                                      .policy = PlainHttpOnly});
    EXPECT_EQ(r.curl_code, CURLE_OK);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(status_calls, 1);
    EXPECT_EQ(status_seen, 200);
    EXPECT_FALSE(chunk_before_status);
    EXPECT_EQ(got, "data: 0123456789\n\ndata: 0123456789\n\n");

    status_calls = 0;
    auto empty = HttpClient::post_stream(
        server.url("/empty"), "{}", [](const char*, size_t) { return true; },
        {.idle_timeout_s = 5, .on_status = [&](int) { ++status_calls; }, .policy = PlainHttpOnly});
    EXPECT_EQ(empty.status_code, 204);
    EXPECT_EQ(status_calls, 0);
}

TEST_F(HttpRequests, PostStreamStopsByCallerEndNormally) {
    auto refused = HttpClient::post_stream(server.url("/stream"), "{}", [](const char*, size_t) { return false; },
                                           {.idle_timeout_s = 5, .policy = PlainHttpOnly});
    EXPECT_EQ(refused.curl_code, CURLE_WRITE_ERROR);
    EXPECT_FALSE(refused.error.empty());

    auto thrown = HttpClient::post_stream(server.url("/stream"), "{}",
                                          [](const char*, size_t) -> bool { throw std::runtime_error("consumer"); },
                                          {.idle_timeout_s = 5, .policy = PlainHttpOnly});
    EXPECT_EQ(thrown.curl_code, CURLE_WRITE_ERROR);

    auto cancelled =
        HttpClient::post_stream(server.url("/stream"), "{}", [](const char*, size_t) { return true; },
                                {.idle_timeout_s = 5, .policy = PlainHttpOnly, .should_cancel = [] { return true; }});
    EXPECT_EQ(cancelled.curl_code, CURLE_ABORTED_BY_CALLBACK);
}

TEST_F(HttpRequests, PostStreamCutShortByPeerIsAFailure) {
    std::string got;
    try {
        HttpClient::post_stream(server.url("/cut"), "{}",
                                [&](const char* data, size_t n) {
                                    got.append(data, n);
                                    return true;
                                },
                                {.idle_timeout_s = 5, .policy = PlainHttpOnly});
        FAIL() << "a truncated stream was reported as a normal end";
    } catch (const HttpClientException& e) {
        // The code lets a relay tell a lost peer from other failures.
        EXPECT_TRUE(e.curl_code == CURLE_PARTIAL_FILE || e.curl_code == CURLE_RECV_ERROR) << e.curl_code;
        const std::string what = e.what();
        EXPECT_TRUE(what == std::string("CURL error: ") + curl_easy_strerror(CURLE_PARTIAL_FILE) ||
                    what == std::string("CURL error: ") + curl_easy_strerror(CURLE_RECV_ERROR))
            << what;
    }
    EXPECT_EQ(got, std::string(100, 'c'));
}

// A peer that reads one request whole and answers it with the given bytes,
// `piece` bytes per send (by default one, so that every piece of the framing
// arrives split) `pause` apart, then closes. `request` holds what it read.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::string reply, size_t piece = 1, std::chrono::milliseconds pause = {})
        : reply_(std::move(reply)), piece_(piece), pause_(pause) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() { thread_.join(); }
    int port() const { return listener_.port; }
    std::string request;

private:
    void serve() {
        nimbo::testing::UniqueFd sock(::accept(listener_.fd.get(), nullptr, nullptr));
        if (!sock) return;
        timeval tv{5, 0};
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (;;) {
            const size_t head = request.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t at = request.find("Content-Length: ");
                const size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
                if (request.size() >= head + 4 + length) break;
            }
            const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
        }
        for (size_t at = 0; at < reply_.size(); at += piece_) {
            if (at > 0) std::this_thread::sleep_for(pause_);
            if (!nimbo::testing::send_all(sock.get(), reply_.substr(at, piece_))) return;
        }
    }

    nimbo::testing::LoopbackListener listener_;
    std::string reply_;
    size_t piece_;
    std::chrono::milliseconds pause_;
    std::thread thread_;
};

struct StreamEnd {
    int32_t code = -1;
    int32_t status = 0;
    std::string body;
    std::string request;
    std::map<std::string, std::string> headers;  // of a collected reply
};

// The reply through post_stream, or with `collected` through post, asking
// for the reply's headers or not; the peer sends it `piece` bytes at a time.
StreamEnd exchange_with(const std::string& host, const std::string& reply, bool collected, bool reply_headers = true,
                        size_t piece = 1) {
    ScriptedPeer peer(reply, piece);
    StreamEnd end;
    const std::string url = "http://" + host + ":" + std::to_string(peer.port()) + "/v1/x";
    const utils::HttpHeaders headers = {{"Authorization", "Bearer k"}};
    try {
        if (collected) {
            const auto response = HttpClient::post(url, "{\"a\":1}",
                                                   {.headers = headers,
                                                    .timeout_s = 5,
                                                    .policy = PlainHttpOnly,
                                                    .cancel = {.should_cancel = [] { return false; }},
                                                    .reply_headers = reply_headers});
            end.code = CURLE_OK;
            end.status = response.status_code;
            end.body = response.body;
            end.headers = response.headers;
        } else {
            const auto response = HttpClient::post_stream(url, "{\"a\":1}",
                                                          [&](const char* data, size_t n) {
                                                              end.body.append(data, n);
                                                              return true;
                                                          },
                                                          {.headers = headers,
                                                           .idle_timeout_s = 5,
                                                           .on_status = [&](int status) { end.status = status; },
                                                           .policy = PlainHttpOnly,
                                                           .should_cancel = [] { return false; }});
            end.code = response.curl_code;
        }
    } catch (const HttpClientException& e) {
        end.code = e.curl_code;
    }
    end.request = peer.request;
    return end;
}

// A child on 127.0.0.1 is posted to without libcurl; the framings a child may
// answer with end exactly as they do over libcurl (reached through
// "localhost", which it takes), streamed and collected.
TEST(PostStreamToAChild, EndsEveryFramingAsLibcurlDoes) {
    const struct {
        const char* name;
        std::string reply;
        int32_t code;
        std::string body;
    } cases[] = {
        {"chunked, with an extension and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9;x=y\r\ndata: a\n\n\r\n9\r\ndata: b\n\n\r\n0\r\nT: "
         "v\r\n\r\n",
         CURLE_OK, "data: a\n\ndata: b\n\n"},
        {"a length, after an interim answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nnope", CURLE_OK,
         "nope"},
        {"until the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", CURLE_OK, "all of it"},
        {"a length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", CURLE_PARTIAL_FILE, "short"},
        {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\ndata: a\n\n\r\n",
         CURLE_PARTIAL_FILE, "data: a\n\n"},
        {"chunks cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\ndata",
         CURLE_PARTIAL_FILE, "data"},
        {"chunks with bare line feeds", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\ndata: a\n\n\n0\n\n",
         CURLE_OK, "data: a\n\n"},
        {"a chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         CURLE_RECV_ERROR, ""},
        {"nothing", "", CURLE_GOT_NOTHING, ""},
    };
    for (const auto& c : cases) {
        for (const bool collected : {false, true}) {
            const StreamEnd direct = exchange_with("127.0.0.1", c.reply, collected);
            const StreamEnd curl = exchange_with("localhost", c.reply, collected);
            for (const StreamEnd* end : {&direct, &curl}) {
                const std::string how = std::string(end == &direct ? "without libcurl" : "over libcurl") +
                                        (collected ? ", collected" : ", streamed");
                EXPECT_EQ(end->code, c.code) << c.name << ", " << how;
                if (collected && c.code != CURLE_OK) continue;  // a failed post has no body
                EXPECT_EQ(end->body, c.body) << c.name << ", " << how;
                EXPECT_EQ(end->status, c.body.empty()                               ? 0
                                       : c.reply.find(" 500 ") != std::string::npos ? 500
                                                                                    : 200)
                    << c.name << ", " << how;
                EXPECT_EQ(end->request.rfind("POST /v1/x HTTP/1.1\r\n", 0), 0u) << end->request;
                EXPECT_NE(end->request.find("\r\nAuthorization: Bearer k\r\n"), std::string::npos) << end->request;
                EXPECT_NE(end->request.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
                    << end->request;
                EXPECT_NE(end->request.find("\r\nContent-Length: 7\r\n"), std::string::npos) << end->request;
                EXPECT_TRUE(end->request.ends_with("\r\n\r\n{\"a\":1}")) << end->request;
            }
        }
    }
    // Nothing listens: refused at once, as libcurl reports it.
    const int closed = nimbo::testing::free_loopback_port();
    try {
        HttpClient::post_stream("http://127.0.0.1:" + std::to_string(closed) + "/", "{}",
                                [](const char*, size_t) { return true; }, {.policy = PlainHttpOnly});
        ADD_FAILURE() << "a refused connection was reported as a normal end";
    } catch (const HttpClientException& e) {
        EXPECT_EQ(e.curl_code, CURLE_COULDNT_CONNECT);
        EXPECT_EQ(std::string(e.what()), std::string("CURL error: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT));
    }
}

// A child's head is read for its framing as its header map reads it (names
// in any case, the last of a name wins, a folded line is a line of its own, a
// status line among the fields forgets those before it), whether the caller
// asked for the map or not, with every byte arriving in a read of its own.
// Heads and bodies larger than a read, sent in one piece, end alike, and so
// does a short reply after them, read where they were read.
TEST(PostToAChild, ReadsTheFramingOfAReplysHeadAsItsHeaderMapHoldsIt) {
    using Headers = std::map<std::string, std::string>;
    const std::string field(20000, 'f');
    const std::string wide_field(70000, 'w');
    const std::string large = random_blob(40000, 7);
    std::string chunks;
    for (size_t at = 0; at < large.size(); at += 7000) {
        const std::string chunk = large.substr(at, 7000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        chunks += size + chunk + "\r\n";
    }
    const struct {
        const char* name;
        std::string reply;
        int32_t code;
        int32_t status;
        std::string body;
        Headers headers;
        size_t piece = 1;  // bytes per send
    } cases[] = {
        {"names and blanks in any case", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  5 \r\nX-A:\tv  \r\n\r\nhello", CURLE_OK,
         200, "hello", Headers{{"content-length", "5"}, {"x-a", "v"}}},
        {"chunked in capitals", "HTTP/1.1 201 Created\r\nTRANSFER-ENCODING:\tChunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         CURLE_OK, 201, "abc", Headers{{"transfer-encoding", "Chunked"}}},
        {"chunks before a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         CURLE_OK, 200, "ok", Headers{{"content-length", "50"}, {"transfer-encoding", "gzip, chunked"}}},
        {"an encoding that is not chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nok", CURLE_OK, 200, "ok",
         Headers{{"content-length", "2"}, {"transfer-encoding", "identity"}}},
        {"the last length wins", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\ncontent-length: 3\r\n\r\nabc", CURLE_OK, 200,
         "abc", Headers{{"content-length", "3"}}},
        {"a folded line", "HTTP/1.1 200 OK\r\nX-Long: a\r\n Content-Length: 9\r\n more\r\nContent-Length: 2\r\n\r\nok",
         CURLE_OK, 200, "ok", Headers{{"x-long", "a"}, {" content-length", "9"}, {"content-length", "2"}}},
        {"a status line among the fields",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nX-A: 1\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", CURLE_OK,
         200, "ok", Headers{{"content-length", "2"}}},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\nX-A: b\n\nok", CURLE_OK, 200, "ok",
         Headers{{"content-length", "2"}, {"x-a", "b"}}},
        {"a bare blank line after CR LF lines", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nok", CURLE_OK, 200, "ok",
         Headers{{"content-length", "2"}}},
        {"a CR LF after a bare line feed ends no head",
         "HTTP/1.1 200 OK\nContent-Length: 2\n\r\nok",
         CURLE_PARTIAL_FILE,
         0,
         "",
         {}},
        {"no content for a 204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", CURLE_OK, 204, "",
         Headers{{"content-length", "5"}}},
        {"a zero length", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", CURLE_OK, 503, "",
         Headers{{"content-length", "0"}}},
        {"a length that is no number",
         "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok",
         CURLE_WEIRD_SERVER_REPLY,
         0,
         "",
         {}},
        {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nok", CURLE_WEIRD_SERVER_REPLY, 0, "", {}},
        {"a status that is no number",
         "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok",
         CURLE_WEIRD_SERVER_REPLY,
         0,
         "",
         {}},
        {"another protocol", "HTTP/2 200\r\nContent-Length: 2\r\n\r\nok", CURLE_WEIRD_SERVER_REPLY, 0, "", {}},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Len", CURLE_PARTIAL_FILE, 0, "", {}},
        {"closed inside a body of a length",
         "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 9\r\n\r\nabc",
         CURLE_PARTIAL_FILE,
         200,
         "abc",
         {}},
        {"closed inside chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n5\r\nab",
         CURLE_PARTIAL_FILE,
         200,
         "ab",
         {}},
        {"a 20 KB head field", "HTTP/1.1 200 OK\r\nX-Wide: " + field + "\r\nContent-Length: 2\r\n\r\nok", CURLE_OK, 200,
         "ok", Headers{{"x-wide", field}, {"content-length", "2"}}},
        {"a 40 KB body of a length, in one piece", "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + large, CURLE_OK,
         200, large, Headers{{"content-length", "40000"}}, SIZE_MAX},
        {"a 40 KB body in chunks, in one piece",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", CURLE_OK, 200, large,
         Headers{{"transfer-encoding", "chunked"}}, SIZE_MAX},
        {"a 70 KB head field, in one piece",
         "HTTP/1.1 200 OK\r\nX-Wide: " + wide_field + "\r\nContent-Length: 2\r\n\r\nok", CURLE_OK, 200, "ok",
         Headers{{"x-wide", wide_field}, {"content-length", "2"}}, SIZE_MAX},
        {"a short reply after them", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nshort", CURLE_OK, 200, "short",
         Headers{{"content-length", "5"}}},
    };
    for (const auto& c : cases) {
        const struct {
            const char* how;
            bool collected;
            bool reply_headers;
        } ways[] = {{"streamed", false, false}, {"collected", true, true}, {"collected without headers", true, false}};
        for (const auto& way : ways) {
            const StreamEnd end = exchange_with("127.0.0.1", c.reply, way.collected, way.reply_headers, c.piece);
            EXPECT_EQ(end.code, c.code) << c.name << ", " << way.how;
            if (way.collected && c.code != CURLE_OK) continue;  // a failed post has no reply
            EXPECT_EQ(end.body, c.body) << c.name << ", " << way.how;
            // A stream is told the status with the body's first byte.
            EXPECT_EQ(end.status, way.collected || !c.body.empty() ? c.status : 0) << c.name << ", " << way.how;
            EXPECT_EQ(end.headers, way.reply_headers ? c.headers : Headers{}) << c.name << ", " << way.how;
        }
    }
}

// The length of the whole request at the front of `bytes` (head and a
// Content-Length body), 0 while it is incomplete.
size_t whole_request_length(const std::string& bytes) {
    const size_t head = bytes.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    const size_t at = bytes.find("Content-Length: ");
    const size_t length = at == std::string::npos || at > head ? 0 : std::stoul(bytes.substr(at + 16));
    return bytes.size() >= head + 4 + length ? head + 4 + length : 0;
}

// A child that answers requests from a script, one reply per request in the
// order they come, on whichever connection each comes; a reply with `close`
// closes its connection after its bytes (none: closed unanswered), one with
// `ends_sending` only its sending side, as a closing peer looks to the client,
// while it still reads. Every other connection stays open until the end, so a
// client that reused one it should not have is seen doing so. With a batch
// above one, requests wait until that many have come, so that many run at once.
class KeptAliveChild {
public:
    struct Reply {
        std::string bytes;
        bool close = false;
        bool ends_sending = false;
    };
    explicit KeptAliveChild(std::vector<Reply> replies, size_t batch = 1)
        : replies_(std::move(replies)), batch_(batch) {
        thread_ = std::thread([this] { serve(); });
    }
    ~KeptAliveChild() {
        done_ = true;
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port) + "/v1/x"; }
    int port() const { return listener_.port; }
    // The connection of each request read, numbered from 0 as accepted.
    std::vector<int> connection_of_requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Waits until this many replies went out whole, close included; false after 5 s.
    bool replied(size_t count) const {
        for (int i = 0; i < 500 && sent_ < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sent_ >= count;
    }
    // The connections accepted so far, and those the client has not closed,
    // once neither changed for 100 ms.
    size_t accepted() const { return settled(accepted_); }
    size_t open_connections() const { return settled(open_); }

private:
    struct Connection {
        nimbo::testing::UniqueFd sock;
        std::string pending;
    };

    static size_t settled(const std::atomic<size_t>& count) {
        for (size_t seen = count + 1; seen != count;) {
            seen = count;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return count;
    }

    void serve() {
        std::vector<Connection> connections;
        std::vector<size_t> waiting;  // the connections of requests not answered yet
        size_t next = 0;
        while (!done_) {
            std::vector<pollfd> fds{{listener_.fd.get(), POLLIN, 0}};
            std::vector<size_t> of;
            for (size_t i = 0; i < connections.size(); ++i) {
                if (!connections[i].sock) continue;
                fds.push_back({connections[i].sock.get(), POLLIN, 0});
                of.push_back(i);
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                connections.push_back({nimbo::testing::UniqueFd(::accept(listener_.fd.get(), nullptr, nullptr)), {}});
                ++accepted_;
                ++open_;
            }
            for (size_t k = 1; k < fds.size(); ++k) {
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Connection& connection = connections[of[k - 1]];
                char buf[4096];
                const ssize_t n = ::recv(connection.sock.get(), buf, sizeof buf, 0);
                if (n <= 0) {
                    connection.sock.reset();
                    --open_;
                    continue;
                }
                connection.pending.append(buf, static_cast<size_t>(n));
                while (const size_t length = whole_request_length(connection.pending)) {
                    connection.pending.erase(0, length);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        seen_.push_back(static_cast<int>(of[k - 1]));
                    }
                    waiting.push_back(of[k - 1]);
                }
            }
            if (waiting.size() < batch_) continue;
            for (const size_t at : waiting) {
                if (next >= replies_.size()) break;
                const Reply& reply = replies_[next++];
                nimbo::testing::send_all(connections[at].sock.get(), reply.bytes);
                if (reply.close) {
                    connections[at].sock.reset();
                    --open_;
                }
                if (reply.ends_sending) ::shutdown(connections[at].sock.get(), SHUT_WR);
                ++sent_;
            }
            waiting.clear();
        }
    }

    nimbo::testing::LoopbackListener listener_;
    std::vector<Reply> replies_;
    const size_t batch_;
    std::atomic<bool> done_{false};
    std::atomic<size_t> sent_{0};
    std::atomic<size_t> accepted_{0};
    std::atomic<size_t> open_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> seen_;  // guarded by mutex_
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A connection whose reply ended cleanly carries the next post to the same
// child; one whose reply or request asked to close, whose reply ran until the
// close, or whose stream the caller stopped, does not.
TEST(PostToAChild, KeepsAConnectionOnlyWhenItsReplyEndedCleanly) {
    const struct {
        const char* name;
        std::string first;
        bool first_streamed_and_stopped;
        utils::HttpHeaders headers;
        std::vector<int> connections;
    } cases[] = {
        {"a length", kOk, false, {}, {0, 0}},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, {}, {0, 0}},
        {"the reply asks to close",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
         false,
         {},
         {0, 1}},
        {"the reply asks to close in capitals, among other words",
         "HTTP/1.1 200 OK\r\nCONNECTION: Keep-Alive, Close\r\nContent-Length: 2\r\n\r\nok",
         false,
         {},
         {0, 1}},
        {"the reply keeps the connection, in capitals",
         "HTTP/1.1 200 OK\r\nCONNECTION: Keep-Alive\r\nCONTENT-LENGTH: 2\r\n\r\nok",
         false,
         {},
         {0, 0}},
        {"the request asks to close", kOk, false, {{"Connection", "close"}}, {0, 1}},
        {"an HTTP/1.0 reply", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, {}, {0, 1}},
        {"a stream the caller stopped",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         true,
         {},
         {0, 1}},
    };
    for (const auto& c : cases) {
        KeptAliveChild child({{c.first}, {kOk}});
        if (c.first_streamed_and_stopped) {
            const auto stopped =
                HttpClient::post_stream(child.url(), "{}", [](const char*, size_t) { return false; },
                                        {.headers = c.headers, .idle_timeout_s = 5, .policy = PlainHttpOnly});
            EXPECT_EQ(stopped.curl_code, CURLE_WRITE_ERROR) << c.name;
        } else {
            EXPECT_EQ(
                HttpClient::post(child.url(), "{}", {.headers = c.headers, .timeout_s = 5, .policy = PlainHttpOnly})
                    .body,
                "ok")
                << c.name;
        }
        EXPECT_EQ(HttpClient::post(child.url(), "{\"a\":1}", {.timeout_s = 5, .policy = PlainHttpOnly}).body, "ok")
            << c.name;
        EXPECT_EQ(child.connection_of_requests(), c.connections) << c.name;
    }
}

// A child about to be stopped has no kept connection left to wait on; the
// posts after that keep their own again.
TEST(PostToAChild, ClosesTheKeptConnectionsOfAChildAboutToStop) {
    KeptAliveChild child({{kOk}, {kOk}, {kOk}});
    const utils::PostOptions options{.timeout_s = 5, .policy = PlainHttpOnly};
    EXPECT_EQ(HttpClient::post(child.url(), "{}", options).body, "ok");
    HttpClient::close_idle_connections(child.port());
    EXPECT_EQ(HttpClient::post(child.url(), "{}", options).body, "ok");
    EXPECT_EQ(HttpClient::post(child.url(), "{}", options).body, "ok");
    EXPECT_EQ(child.connection_of_requests(), (std::vector<int>{0, 1, 1}));
}

// Posts that run at once each keep their connection for the next round, as
// many as the child's port is set to keep; a port never set keeps four, so a
// child with few HTTP threads never has them all held by idle connections.
TEST(PostToAChild, KeepsAsManyIdleConnectionsAsItsChildIsSetTo) {
    const struct {
        std::optional<size_t> limit;
        size_t concurrent;
        size_t connections;  // after three rounds
    } cases[] = {
        {std::nullopt, 8, 8 + 4 + 4},  // first: a port of a case before may come again
        {16, 16, 16},
        {2, 4, 4 + 2 + 2},
    };
    for (const auto& c : cases) {
        constexpr size_t kRounds = 3;
        KeptAliveChild child(std::vector<KeptAliveChild::Reply>(kRounds * c.concurrent, {kOk}), c.concurrent);
        if (c.limit) HttpClient::keep_idle_connections(child.port(), {.limit = *c.limit});
        for (size_t round = 0; round < kRounds; ++round) {
            std::vector<std::thread> posts;
            std::atomic<size_t> answered{0};
            for (size_t i = 0; i < c.concurrent; ++i)
                posts.emplace_back([&] {
                    if (HttpClient::post(child.url(), "{}", {.timeout_s = 10, .policy = PlainHttpOnly}).body == "ok")
                        ++answered;
                });
            for (auto& post : posts) post.join();
            EXPECT_EQ(answered.load(), c.concurrent);
        }
        const std::vector<int> of = child.connection_of_requests();
        EXPECT_EQ(std::set<int>(of.begin(), of.end()).size(), c.connections) << c.concurrent;
        HttpClient::close_idle_connections(child.port());
    }
}

// A child that answers nothing: a stream ends once no byte came for its idle
// time, or once its caller asks to stop while it waits.
TEST(PostStreamToAChild, EndsOnASilentChildByItsIdleTimeOrItsCaller) {
    KeptAliveChild child({});
    try {
        HttpClient::post_stream(child.url(), "{}", [](const char*, size_t) { return true; },
                                {.idle_timeout_s = 1, .policy = PlainHttpOnly});
        ADD_FAILURE() << "a silent child's stream ended without a failure";
    } catch (const HttpClientException& e) {
        EXPECT_EQ(e.curl_code, CURLE_OPERATION_TIMEDOUT);
    }
    int asked = 0;
    const auto stopped = HttpClient::post_stream(
        child.url(), "{}", [](const char*, size_t) { return true; },
        {.idle_timeout_s = 60, .policy = PlainHttpOnly, .should_cancel = [&] { return ++asked == 3; }});
    EXPECT_EQ(stopped.curl_code, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(asked, 3);
}

// The voluntary context switches of the calling thread so far: each wait
// that put it to sleep, a poll's run-out slice included.
long sleeps_of_this_thread() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// A silent child is waited on in one sleep until the post's deadline, whatever
// the post watches besides its socket for a stop: the client's hang-up, a
// cancel signal, or nothing.
TEST(PostToAChild, WaitsForASilentChildInOneSleep) {
    KeptAliveChild child({});
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const nimbo::testing::UniqueFd client(pair[0]);
    const nimbo::testing::UniqueFd client_peer(pair[1]);
    utils::CancelSignal signal;
    const struct {
        const char* name;
        utils::HttpRequestCancel cancel;
    } cases[] = {
        {"nothing", {}},
        {"the client's hang-up", {.should_cancel = [] { return true; }, .hangup_fd = client.get()}},
        {"a cancel signal", signal.cancel()},
    };
    for (const auto& c : cases) {
        const long before = sleeps_of_this_thread();
        try {
            HttpClient::post(child.url(), "{}", {.timeout_s = 1, .policy = PlainHttpOnly, .cancel = c.cancel});
            ADD_FAILURE() << c.name << ": a silent child's post ended without a failure";
        } catch (const HttpClientException& e) {
            EXPECT_EQ(e.curl_code, CURLE_OPERATION_TIMEDOUT) << c.name;
        }
        // A wait in slices of 50 ms would sleep about twenty times.
        EXPECT_LT(sleeps_of_this_thread() - before, 5) << c.name;
    }
}

// A child that reads one request, never answers it, and notes when its client
// hangs up.
class HoldingChild {
public:
    HoldingChild() {
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldingChild() { thread_.join(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port) + "/v1/x"; }
    // Waits until the request is there; false after 5 s.
    bool holds_request() const {
        for (int i = 0; i < 500 && !held_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return held_;
    }
    // When the client hung up; waits for it, the epoch after 5 s.
    std::chrono::steady_clock::time_point hung_up_at() const {
        for (int i = 0; i < 500 && !hung_up_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return hung_up_at_;
    }

private:
    void serve() {
        const nimbo::testing::UniqueFd sock(::accept(listener_.fd.get(), nullptr, nullptr));
        if (!sock) return;
        std::string request;
        char buf[4096];
        for (ssize_t n = 0; whole_request_length(request) == 0; request.append(buf, static_cast<size_t>(n))) {
            pollfd pfd{sock.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 5000) <= 0 || (n = ::recv(sock.get(), buf, sizeof buf, 0)) <= 0) return;
        }
        held_ = true;
        pollfd pfd{sock.get(), POLLRDHUP, 0};
        if (::poll(&pfd, 1, 5000) <= 0) return;
        hung_up_at_ = std::chrono::steady_clock::now();
        hung_up_ = true;
    }

    nimbo::testing::LoopbackListener listener_;
    std::atomic<bool> held_{false};
    std::atomic<bool> hung_up_{false};
    std::chrono::steady_clock::time_point hung_up_at_{};  // set before hung_up_
    std::thread thread_;
};

// A stop seen while the child has not answered drops the child's request at
// once, the connection closed: a fired cancel signal, or a client that went.
// It wakes the wait the reply would have woken, which slept once till then.
TEST(PostToAChild, DropsTheRequestOfAStopAtOnce) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const nimbo::testing::UniqueFd client(pair[0]);
    nimbo::testing::UniqueFd client_peer(pair[1]);
    utils::CancelSignal signal;
    const struct {
        const char* name;
        utils::HttpRequestCancel cancel;
        std::function<void()> stop;
    } cases[] = {
        {"a cancel signal", signal.cancel(), [&] { signal.fire(); }},
        {"the client's hang-up",
         {.should_cancel = [] { return true; }, .hangup_fd = client.get()},
         [&] { client_peer.reset(); }},
    };
    for (const auto& c : cases) {
        HoldingChild child;
        std::atomic<int32_t> code{CURLE_OK};
        std::atomic<long> sleeps{0};
        std::thread post([&] {
            const long before = sleeps_of_this_thread();
            try {
                HttpClient::post(child.url(), "{}", {.timeout_s = 30, .policy = PlainHttpOnly, .cancel = c.cancel});
            } catch (const HttpClientException& e) {
                code = e.curl_code;
            }
            sleeps = sleeps_of_this_thread() - before;
        });
        ASSERT_TRUE(child.holds_request()) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto stopped_at = std::chrono::steady_clock::now();
        c.stop();
        const auto seen = child.hung_up_at() - stopped_at;
        post.join();
        EXPECT_EQ(code, CURLE_ABORTED_BY_CALLBACK) << c.name;
        EXPECT_LT(seen, std::chrono::milliseconds(100)) << c.name;
        EXPECT_LT(sleeps, 5) << c.name;
    }
}

// What one read brings of a chunked reply goes to the caller in one piece, so
// a relay writes its client once for the events that queued up.
TEST(PostStreamToAChild, HandsTheChunksOfOneReadOverInOnePiece) {
    KeptAliveChild child(
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "9\r\ndata: a\n\n\r\n9\r\ndata: b\n\n\r\n0\r\n\r\n"}});
    std::vector<std::string> pieces;
    const auto streamed = HttpClient::post_stream(child.url(), "{}",
                                                  [&](const char* data, size_t n) {
                                                      pieces.emplace_back(data, n);
                                                      return true;
                                                  },
                                                  {.idle_timeout_s = 5, .policy = PlainHttpOnly});
    EXPECT_EQ(streamed.curl_code, CURLE_OK);
    EXPECT_EQ(pieces, (std::vector<std::string>{"data: a\n\ndata: b\n\n"}));
}

// llama-server closes the connection of every streamed reply just after its
// last chunk: the next post goes on a fresh connection at once, not first to
// the closing one in vain, however soon it comes.
TEST(PostStreamToAChild, NeverPostsOnTheConnectionOfAStreamItsChildEnded) {
    KeptAliveChild child(
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, true}, {kOk}, {kOk}});
    std::string streamed;
    const auto stream = HttpClient::post_stream(child.url(), "{}",
                                                [&](const char* data, size_t n) {
                                                    streamed.append(data, n);
                                                    return true;
                                                },
                                                {.idle_timeout_s = 5, .policy = PlainHttpOnly});
    EXPECT_EQ(stream.curl_code, CURLE_OK);
    EXPECT_EQ(streamed, "ok");
    ASSERT_TRUE(child.replied(1));
    EXPECT_EQ(HttpClient::post(child.url(), "{}", {.timeout_s = 5, .policy = PlainHttpOnly}).body, "ok");
    EXPECT_EQ(child.connection_of_requests(), (std::vector<int>{0, 1}));
}

// The connection of a stream its child closed is replaced once the reply is
// out, so the next post connects no more; so is one of a child said to close
// streams whose close has not come yet (a loaded child closes late). One the
// child keeps, or a child whose connections were dropped (stopped), gets no
// new one, and however many streams ended, the child keeps no more idle
// connections than its limit.
TEST(PostStreamToAChild, ReplacesAConnectionItsChildClosedAfterAStreamBeforeTheNextPost) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
    const auto stream = [](const KeptAliveChild& child) {
        std::string streamed;
        const auto response = HttpClient::post_stream(child.url(), "{}",
                                                      [&](const char* data, size_t n) {
                                                          streamed.append(data, n);
                                                          return true;
                                                      },
                                                      {.idle_timeout_s = 5, .policy = PlainHttpOnly});
        EXPECT_EQ(response.curl_code, CURLE_OK);
        EXPECT_EQ(streamed, "ok");
    };
    const auto post = [](const KeptAliveChild& child) {
        EXPECT_EQ(HttpClient::post(child.url(), "{}", {.timeout_s = 5, .policy = PlainHttpOnly}).body, "ok");
    };
    struct Case {
        const char* name;
        bool child_closes;
        bool said_to_close = false;  // the child is set to close streams
        bool dropped = false;        // the child's connections dropped before the replacement
        size_t accepted_before_post;
        size_t open_before_post;
        std::vector<int> connections;
        size_t accepted;
    } cases[] = {
        {.name = "closed by the child",
         .child_closes = true,
         .accepted_before_post = 2,
         .open_before_post = 1,
         .connections = {0, 1},
         .accepted = 2},
        {.name = "kept by the child",
         .child_closes = false,
         .accepted_before_post = 1,
         .open_before_post = 1,
         .connections = {0, 0},
         .accepted = 1},
        {.name = "said to close, not closed yet",
         .child_closes = false,
         .said_to_close = true,
         .accepted_before_post = 2,
         .open_before_post = 1,
         .connections = {0, 1},
         .accepted = 2},
        {.name = "dropped",
         .child_closes = true,
         .dropped = true,
         .accepted_before_post = 1,
         .open_before_post = 0,
         .connections = {0, 1},
         .accepted = 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptAliveChild child({{chunked, false, c.child_closes}, {kOk}, {kOk}});
        if (c.said_to_close) HttpClient::keep_idle_connections(child.port(), {.closes_streams = true});
        stream(child);
        ASSERT_TRUE(child.replied(1));
        if (c.dropped) HttpClient::close_idle_connections(child.port());
        HttpClient::replace_closed_stream_connections();
        EXPECT_EQ(child.accepted(), c.accepted_before_post);
        EXPECT_EQ(child.open_connections(), c.open_before_post);
        post(child);
        EXPECT_EQ(child.connection_of_requests(), c.connections);
        EXPECT_EQ(child.accepted(), c.accepted);
        HttpClient::close_idle_connections(child.port());
    }
    // Two streams at once on a child that keeps one idle connection: it is left with one.
    for (const bool said_to_close : {false, true}) {
        SCOPED_TRACE(said_to_close ? "said to close streams" : "closing streams unsaid");
        KeptAliveChild child({{chunked, false, true}, {chunked, false, true}}, 2);
        HttpClient::keep_idle_connections(child.port(), {.limit = 1, .closes_streams = said_to_close});
        std::thread other([&] {
            stream(child);
            HttpClient::replace_closed_stream_connections();
        });
        stream(child);
        HttpClient::replace_closed_stream_connections();
        other.join();
        EXPECT_EQ(child.open_connections(), 1u);
        EXPECT_GE(child.accepted(), 3u);
        HttpClient::close_idle_connections(child.port());
    }
}

// A kept connection the child closes, idle or as the next post arrives, is
// never an error: the post goes on a fresh connection, once.
TEST(PostToAChild, PostsAgainOnAFreshConnectionWhenAKeptOneClosesUnanswered) {
    {
        KeptAliveChild child({{kOk}, {"", true}, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain"}});
        EXPECT_EQ(HttpClient::post(child.url(), "{}", {.timeout_s = 5, .policy = PlainHttpOnly}).body, "ok");
        std::string streamed;
        HttpClient::post_stream(child.url(), "{}",
                                [&](const char* data, size_t n) {
                                    streamed.append(data, n);
                                    return true;
                                },
                                {.idle_timeout_s = 5, .policy = PlainHttpOnly});
        EXPECT_EQ(streamed, "again");
        EXPECT_EQ(child.connection_of_requests(), (std::vector<int>{0, 0, 1}));
    }
    {
        KeptAliveChild child({{kOk, true}, {kOk}});
        EXPECT_EQ(HttpClient::post(child.url(), "{}", {.timeout_s = 5, .policy = PlainHttpOnly}).body, "ok");
        EXPECT_EQ(HttpClient::post(child.url(), "{}", {.timeout_s = 5, .policy = PlainHttpOnly}).body, "ok");
        EXPECT_EQ(child.connection_of_requests(), (std::vector<int>{0, 1}));
    }
    // Closed unanswered on a fresh connection too: that failure is the post's.
    KeptAliveChild child({{kOk}, {"", true}, {"", true}});
    EXPECT_EQ(HttpClient::post(child.url(), "{}", {.timeout_s = 5, .policy = PlainHttpOnly}).body, "ok");
    try {
        HttpClient::post(child.url(), "{}", {.timeout_s = 5, .policy = PlainHttpOnly});
        ADD_FAILURE() << "a child that closed unanswered twice was reported as an answer";
    } catch (const HttpClientException& e) {
        EXPECT_EQ(e.curl_code, CURLE_GOT_NOTHING);
    }
    EXPECT_EQ(child.connection_of_requests(), (std::vector<int>{0, 0, 1}));
}

// Each post reaches the child, path and Host of its own URL, however many
// children and paths one thread's posts go to and in whatever order.
TEST(PostToAChild, EachPostGoesToTheChildPathAndHostOfItsOwnUrl) {
    constexpr size_t kChildren = 10;
    std::vector<std::unique_ptr<TestServer>> children;
    for (size_t i = 0; i < kChildren; ++i) {
        children.push_back(std::make_unique<TestServer>());
        children.back()->http().Post(".*", [i](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(i) + " " + req.path + " " + req.get_header_value("Host"), "text/plain");
        });
        children.back()->start();
    }
    const std::string paths[] = {"/v1/chat/completions", "/v1/completions"};
    const auto post = [&](size_t child, const std::string& path) {
        const std::string host = "127.0.0.1:" + std::to_string(children[child]->port());
        EXPECT_EQ(HttpClient::post("http://" + host + path, "{}", {.timeout_s = 5, .policy = PlainHttpOnly}).body,
                  std::to_string(child) + " " + path + " " + host);
    };
    // Each URL twice in a row, then every child's two paths taken turn about,
    // the last child first.
    for (size_t i = 0; i < kChildren; ++i)
        for (const std::string& path : paths) {
            post(i, path);
            post(i, path);
        }
    for (size_t round = 0; round < 2; ++round)
        for (size_t i = kChildren; i-- > 0;)
            for (const std::string& path : paths) post(i, path);
    for (const auto& child : children) HttpClient::close_idle_connections(child->port());
}

// A post that names no content type goes out in the very bytes of one that
// names JSON's, to a child and over libcurl.
TEST(PostToAChild, SendsAPostNamingNoTypeAsOneNamingJson) {
    const auto request_of = [](const std::string& host, const utils::HttpHeaders& headers) {
        ScriptedPeer peer(kOk, SIZE_MAX);
        const std::string url = "http://" + host + ":" + std::to_string(peer.port()) + "/v1/x";
        EXPECT_EQ(
            HttpClient::post(url, "{\"a\":1}", {.headers = headers, .timeout_s = 5, .policy = PlainHttpOnly}).body,
            "ok");
        std::string request = peer.request;
        const std::string port = ":" + std::to_string(peer.port());
        if (const size_t at = request.find(port); at != std::string::npos) request.replace(at, port.size(), ":port");
        return request;
    };
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const std::string named = request_of(host, {{"Content-Type", "application/json"}});
        EXPECT_EQ(request_of(host, {}), named) << host;
        EXPECT_NE(named.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << named;
        EXPECT_EQ(named.find("Content-Type"), named.rfind("Content-Type")) << named;
    }
}

// A post made from inside a stream's callback, on the stream's thread, reads
// its own reply, and the stream goes on to read its own where it was.
TEST(PostStreamToAChild, APostFromInsideItsCallbackReadsItsOwnReplyAndTheStreamItsOwn) {
    // Chunks cut across their framing, arriving some time apart: the stream
    // is called, and posts, between its reads.
    const std::string streamed_body = "0123456789abcdefghijklmnopqrstuvwxyz";
    ScriptedPeer outer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + streamed_body.substr(0, 16) +
                           "\r\n14\r\n" + streamed_body.substr(16) + "\r\n0\r\n\r\n",
                       20, std::chrono::milliseconds(20));
    // Replies longer than all of the stream's: they would cover any of its bytes they were read over.
    const std::string answers[] = {std::string(100, 'i'), std::string(100, 'j')};
    KeptAliveChild inner({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + answers[0]},
                          {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + answers[1]}});
    std::string streamed;
    std::vector<std::string> inner_bodies;
    const auto stream = HttpClient::post_stream(
        "http://127.0.0.1:" + std::to_string(outer.port()) + "/v1/x", "{}",
        [&](const char* data, size_t n) {
            if (inner_bodies.size() < 2)
                inner_bodies.push_back(
                    HttpClient::post(inner.url(), "{}", {.timeout_s = 5, .policy = PlainHttpOnly}).body);
            streamed.append(data, n);
            return true;
        },
        {.idle_timeout_s = 5, .policy = PlainHttpOnly});
    EXPECT_EQ(stream.curl_code, CURLE_OK);
    EXPECT_EQ(streamed, streamed_body);
    EXPECT_EQ(inner_bodies, (std::vector<std::string>{answers[0], answers[1]}));
    HttpClient::close_idle_connections(inner.port());
}

// A post from a thread's last destructors, after the client's own keeping
// of that thread is gone, still reads its reply.
TEST(PostToAChild, APostAtItsThreadsEndReadsItsReply) {
    KeptAliveChild child({{kOk}, {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast"}});
    struct PostsAtEnd {
        const KeptAliveChild& child;
        std::string& body;
        ~PostsAtEnd() { body = HttpClient::post(child.url(), "{}", {.timeout_s = 5, .policy = PlainHttpOnly}).body; }
    };
    std::string first, last;
    std::thread([&] {
        // Made before the thread's first post: destroyed after what that post kept.
        thread_local PostsAtEnd at_end{child, last};
        first = HttpClient::post(child.url(), "{}", {.timeout_s = 5, .policy = PlainHttpOnly}).body;
    }).join();
    EXPECT_EQ(first, "ok");
    EXPECT_EQ(last, "last");
    HttpClient::close_idle_connections(child.port());
}

TEST_F(HttpRequests, IsReachable) {
    struct Case {
        std::string path;
        bool accept_redirect;
        bool expected;
    } cases[] = {
        {"/status/200", false, true}, {"/status/301", false, false}, {"/status/301", true, true},
        {"/status/204", true, false}, {"/status/500", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpClient::is_reachable(server.url(c.path), 2, PlainHttpOnly, c.accept_redirect), c.expected)
            << c.path << " " << c.accept_redirect;
    EXPECT_FALSE(HttpClient::is_reachable(server.url("/status/200"), 2, HttpsOnly));
    EXPECT_FALSE(HttpClient::is_reachable("http://127.0.0.1:1/", 2, PlainHttpOnly));
    EXPECT_FALSE(HttpClient::is_reachable("not a url", 2, PlainHttpOnly));
}

// Two servers on two ports are two origins.
class CrossOriginRedirect : public ::testing::Test {
protected:
    void SetUp() override {
        for (TestServer* s : {&first, &second}) {
            s->http().Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
                std::string out;
                for (const auto& [k, v] : req.headers) out += k + "=" + v + "\n";
                res.set_content(out, "text/plain");
            });
            s->http().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
                res.set_redirect(req.get_param_value("u"), 302);
            });
        }
        first.start();
        second.start();
    }
    std::string via(TestServer& s, const std::string& target) {
        return s.url("/to?u=" + httplib::detail::encode_query_param(target));
    }
    TestServer first;
    TestServer second;
};

TEST_F(CrossOriginRedirect, CredentialHeadersStayWithTheirOrigin) {
    const utils::HttpHeaders headers = {
        {"Authorization", "Bearer secret"}, {"x-api-key", "k"}, {"X-Session", "s"}, {"Accept", "text/plain"}};
    const std::vector<std::string> secret = {"x-session"};

    auto same = HttpClient::get(via(first, first.url("/headers")),
                                {.headers = headers, .timeout_s = 5, .policy = HttpAndHttps, .secret_headers = secret});
    EXPECT_NE(same.body.find("Authorization=Bearer secret"), std::string::npos) << same.body;
    EXPECT_NE(same.body.find("x-api-key=k"), std::string::npos);

    auto cross =
        HttpClient::get(via(first, second.url("/headers")),
                        {.headers = headers, .timeout_s = 5, .policy = HttpAndHttps, .secret_headers = secret});
    EXPECT_EQ(cross.status_code, 200);
    EXPECT_EQ(cross.body.find("Authorization"), std::string::npos) << cross.body;
    EXPECT_EQ(cross.body.find("x-api-key"), std::string::npos);
    EXPECT_EQ(cross.body.find("X-Session"), std::string::npos);
    EXPECT_NE(cross.body.find("Accept=text/plain"), std::string::npos);

    // Back on the first origin after leaving it: still withheld.
    auto back = HttpClient::get(via(first, via(second, first.url("/headers"))),
                                {.headers = headers, .timeout_s = 5, .policy = HttpAndHttps, .secret_headers = secret});
    EXPECT_EQ(back.body.find("Authorization"), std::string::npos) << back.body;
}

class HttpsRequests : public ::testing::Test {
protected:
    void SetUp() override {
        tls = make_test_certificate(dir.path());
        setenv("SSL_CERT_FILE", tls.cert.c_str(), 1);
        server = std::make_unique<TestServer>(tls);
        server->http().Get(
            "/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
        server->http().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(req.get_param_value("u"), 302);
        });
        server->start();
        plain.http().Get(
            "/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
        plain.start();
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }
    TempDir dir;
    TlsFiles tls;
    std::unique_ptr<TestServer> server;
    TestServer plain;
};

TEST_F(HttpsRequests, VerifiedPeerAndNoDowngradeOnRedirect) {
    auto r = HttpClient::get(server->url("/hello"), {.timeout_s = 5, .policy = HttpsOnly});
    EXPECT_EQ(r.body, "secure");
    EXPECT_TRUE(HttpClient::is_reachable(server->url("/hello"), 5, HttpsOnly));
    EXPECT_FALSE(HttpClient::is_reachable(server->url("/hello"), 5, PlainHttpOnly));

    const std::string downgrade = server->url("/to?u=" + httplib::detail::encode_query_param(plain.url("/hello")));
    try {
        HttpClient::get(downgrade, {.timeout_s = 5, .policy = HttpsOnly});
        FAIL() << "followed a redirect to plain HTTP";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CURL error: ", 0), 0u);
    }
    EXPECT_EQ(HttpClient::get(downgrade, {.timeout_s = 5, .policy = HttpAndHttps}).body, "plain");

    // Without the test certificate in the trust store the peer is refused.
    unsetenv("SSL_CERT_FILE");
    try {
        HttpClient::get(server->url("/hello"), {.timeout_s = 5, .policy = HttpsOnly});
        FAIL() << "an unknown peer was trusted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CURL error: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace nimbo::test
