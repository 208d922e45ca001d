// What the first bytes of an arriving JSON body say of its top-level model:
// found only as a top-level string member, not yet while the text ends too
// early, and absent otherwise, whatever comes before it; a body read as it
// arrives holds the very bytes that came, whatever its size and pieces, or
// fills the form fields or parts its head names; a body the connection read
// ahead whole is taken from it, every other one through the library's reader,
// to the same body and answer; and a body on the plain paths takes none of the
// fast ones and reads as a body on them does.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/core/arriving_body.h"
#include "server/core/route_spec.h"
#include "server/fast_paths.h"
#include "server/front/upgradable_http_server.h"
#include "tests/support/coded_bodies.h"
#include "tests/support/loopback_front.h"
#include "tests/support/loopback_socket.h"

using namespace nimbo;

TEST(ArrivingBody, ScansForTheTopLevelModelAsTheBodyArrives) {
    struct Case {
        std::string_view text;
        MemberScan scan;
        std::string_view model;
    };
    const Case cases[] = {
        {R"({"model": "tiny-chat", "messages": [)", MemberScan::Found, "tiny-chat"},
        {" \n{ \"model\" :\"m\"", MemberScan::Found, "m"},
        {R"({"messages": [{"model": "inner", "content": "a \"}\" b"}], "stream": true, "model": "outer"})",
         MemberScan::Found, "outer"},
        {R"({"n": -1.5e3, "flag": false, "model": "x")", MemberScan::Found, "x"},
        {"", MemberScan::NotYet, ""},
        {R"({"mod)", MemberScan::NotYet, ""},
        {R"({"model": "tiny-c)", MemberScan::NotYet, ""},
        {R"({"messages": [{"content": "a \"model\": \"x\"", )", MemberScan::NotYet, ""},
        {R"({"model")", MemberScan::NotYet, ""},
        {R"({"messages": []})", MemberScan::Absent, ""},
        {R"({"model": 7, "x": "y"})", MemberScan::Absent, ""},
        {R"({"model": "esc\u0061ped"})", MemberScan::Absent, ""},
        {R"({"mod\u0065l": "x"})", MemberScan::Absent, ""},
        {R"(["model", "x"])", MemberScan::Absent, ""},
        {R"({"a" 1, "model": "x"})", MemberScan::Absent, ""},
    };
    for (const Case& c : cases) {
        std::string model;
        EXPECT_EQ(scan_top_level_string(c.text, "model", model), c.scan) << c.text;
        EXPECT_EQ(model, c.model) << c.text;
    }
}

TEST(ArrivingBody, ABodyReadAsItArrivesHoldsTheBytesThatCame) {
    struct Case {
        size_t size;
        size_t piece;
        bool announced;
    };
    // Around the 2 MiB steps in which a large body's block is made resident.
    const Case cases[] = {{1000, 7, true},
                          {(1u << 20) - 1, 4096, true},
                          {(2u << 20) + 3, 4096, true},
                          {(5u << 20) + 11, 65537, true},
                          {(3u << 20) + 5, 4093, false}};
    for (const Case& c : cases) {
        std::string sent(c.size, '\0');
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 31 + i / 4096) % 26);
        httplib::Request request;
        if (c.announced) request.set_header("Content-Length", std::to_string(c.size));
        httplib::Response response;
        const httplib::ContentReader reader(
            [&](const httplib::ContentReceiver& receiver) {
                for (size_t at = 0; at < sent.size(); at += c.piece)
                    if (!receiver(sent.data() + at, std::min(c.piece, sent.size() - at))) return false;
                return true;
            },
            [](const httplib::MultipartContentHeader&, const httplib::ContentReceiver&) { return false; });
        ArrivingBody body;
        EXPECT_TRUE(body.read(reader, request, response, [](const std::string&) { return std::nullopt; })) << c.size;
        EXPECT_TRUE(request.body == sent) << c.size << " bytes in pieces of " << c.piece;
    }
}

namespace {

TEST(ArrivingBody, AFormBodyFillsItsFieldsOrPartsAndAnyOtherBodyItsText) {
    enum class Read { Text, Fields, Parts };
    const struct {
        std::optional<std::string> content_type;
        std::optional<std::string> content_length;
        Read read;
        std::optional<std::string> second_type = std::nullopt;  // a later Content-Type, which the library ignores
    } cases[] = {
        {std::nullopt, std::nullopt, Read::Text},
        {"application/json", "7", Read::Text},
        {"application/json", "", Read::Text},
        {"application/json", "7 bytes", Read::Text},
        {"text/plain; charset=utf-8", "-7", Read::Text},
        {"application/x-www-form-urlencoded", "7", Read::Fields},
        {"application/x-www-form-urlencoded; charset=utf-8", std::nullopt, Read::Fields},
        {"Application/X-WWW-Form-Urlencoded", "7", Read::Text},
        {" application/x-www-form-urlencoded", "7", Read::Text},
        {"multipart/form-data; boundary=xyz", "7", Read::Parts},
        {"multipart/form-data", std::nullopt, Read::Parts},
        {"Multipart/Form-Data; boundary=xyz", "7", Read::Text},
        {"multipart/mixed; boundary=xyz", "7", Read::Text},
        {"application/json", "7", Read::Text, "application/x-www-form-urlencoded"},
        {"multipart/form-data; boundary=xyz", "7", Read::Parts, "application/json"},
    };
    const std::string sent = "a=1&b=2";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("(no type)") + " / " + c.content_length.value_or("(no length)") + " / " +
                     c.second_type.value_or("(no second type)"));
        httplib::Request request;
        if (c.content_type) request.set_header("Content-Type", *c.content_type);
        if (c.second_type) request.set_header("Content-Type", *c.second_type);
        if (c.content_length) request.set_header("Content-Length", *c.content_length);
        httplib::Response response;
        int forward_asks = 0;
        const httplib::ContentReader reader(
            [&](const httplib::ContentReceiver& receiver) { return receiver(sent.data(), sent.size()); },
            [&](const httplib::MultipartContentHeader& header, const httplib::ContentReceiver& receiver) {
                httplib::MultipartFormData part;
                part.name = "file";
                return header(part) && receiver("part", 4);
            });
        ArrivingBody body;
        EXPECT_TRUE(body.read(reader, request, response, [&](const std::string&) {
            ++forward_asks;
            return std::nullopt;
        }));
        EXPECT_EQ(forward_asks, 0);
        EXPECT_EQ(request.body, c.read == Read::Parts ? "" : sent);
        EXPECT_EQ(request.params.size(), c.read == Read::Fields ? 2u : 0u);
        EXPECT_EQ(request.get_param_value("b"), c.read == Read::Fields ? "2" : "");
        ASSERT_EQ(request.files.size(), c.read == Read::Parts ? 1u : 0u);
        if (c.read == Read::Parts) {
            EXPECT_EQ(request.files.begin()->second.content, "part");
        }
    }
}

// The head's Content-Length and Content-Type are read as the HTTP library's
// get_header_value reads them: the first of a name's values, up to a NUL
// byte, the name in any case and only the whole name. A length from 256 KiB
// on lets a body naming its model be asked where it may go on.
TEST(ArrivingBody, TheHeadsLengthAndTypeAreReadAsTheLibraryReadsThem) {
    enum class Read { Text, Fields, AskedWhereTo };
    using std::string_literals::operator""s;
    const std::string form = "application/x-www-form-urlencoded";
    const struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
        Read read;
    } cases[] = {
        {"a long body's length",
         {{"Content-Length", "300000"}, {"Content-Type", "application/json"}},
         Read::AskedWhereTo},
        {"the first of repeated lengths", {{"Content-Length", "300000"}, {"content-length", "7"}}, Read::AskedWhereTo},
        {"a later length is not read", {{"Content-Length", "7"}, {"Content-Length", "300000"}}, Read::Text},
        {"the first of repeated types", {{"Content-Type", form}, {"Content-Type", "application/json"}}, Read::Fields},
        {"an empty length or type", {{"Content-Length", ""}, {"Content-Type", ""}}, Read::Text},
        {"names in any case", {{"CONTENT-LENGTH", "300000"}}, Read::AskedWhereTo},
        {"a type's name in any case", {{"content-TYPE", form}}, Read::Fields},
        {"names that begin as a wanted one",
         {{"Content-Length-X", "300000"}, {"Content-Lengt", "300000"}, {"Content-Type-X", form}, {"Content-Typ", form}},
         Read::Text},
        {"a type beside a longer name", {{"Content-Type-X", "application/json"}, {"Content-Type", form}}, Read::Fields},
        {"a length ends at a NUL byte", {{"Content-Length", "300000\0x"s}}, Read::AskedWhereTo},
        {"no headers", {}, Read::Text},
    };
    const std::string sent = R"({"model": "m"})";
    for (const bool fast : {true, false})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (fast ? "" : " on the plain paths"));
            httplib::Request request;
            for (const auto& [name, value] : c.headers) request.headers.emplace(name, value);
            httplib::Response response;
            const httplib::ContentReader reader(
                [&](const httplib::ContentReceiver& receiver) { return receiver(sent.data(), sent.size()); },
                [](const httplib::MultipartContentHeader&, const httplib::ContentReceiver&) { return false; });
            int asks = 0;
            ArrivingBody body(fast);
            EXPECT_TRUE(body.read(reader, request, response, [&](const std::string& model) {
                EXPECT_EQ(model, "m");
                ++asks;
                return std::nullopt;
            }));
            EXPECT_EQ(request.body, sent);
            const Read read = !request.params.empty() ? Read::Fields : asks > 0 ? Read::AskedWhereTo : Read::Text;
            // The plain paths send a body on once it is handled, so they ask nothing while it arrives.
            const bool asks_where = fast && nimbo::kFastPaths;
            EXPECT_EQ(read, c.read == Read::AskedWhereTo && !asks_where ? Read::Text : c.read);
        }
}

// What reached a route, in its answer: the body, form fields and parts.
void answer_with_body(const httplib::Request& request, httplib::Response& response, bool read) {
    if (!read) {
        response.status = 400;
        return;
    }
    std::string echo = request.body;
    for (const auto& [name, value] : request.params) echo += " field " + name + "=" + value;
    for (const auto& [name, part] : request.files) echo += " part " + name + "=" + part.content;
    response.set_content(echo, "text/plain");
}

// Through the real front, a route reading with the fast paths and one on the
// plain ones get the same body and give the same answer, byte for byte, for
// every shape of body; only a body of announced length that came whole with
// its head, without a content coding, is taken from the connection, and the
// connection goes on with the request after it.
TEST(ArrivingBody, ABodyReadAheadWholeIsTakenFromTheConnectionToTheSameBodyAndAnswer) {
    std::atomic<int> library_reads[2] = {0, 0};  // of the fast route and the plain one
    RoutedHttpServer routed;
    for (const bool fast : {true, false})
        routed.Post(fast ? "/fast" : "/plain", [fast, &library_reads](const httplib::Request& request,
                                                                      httplib::Response& response,
                                                                      const httplib::ContentReader& reader) {
            std::atomic<int>& reads = library_reads[fast ? 0 : 1];
            const httplib::ContentReader counted(
                [&](httplib::ContentReceiver receiver) {
                    ++reads;
                    return reader(std::move(receiver));
                },
                [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
                    ++reads;
                    return reader(std::move(header), std::move(receiver));
                });
            httplib::Request& arrived = const_cast<httplib::Request&>(request);
            ArrivingBody body(fast);
            const bool read = body.read(counted, arrived, response, [](const std::string&) { return std::nullopt; });
            answer_with_body(request, response, read);
        });
    routed.Get("/after", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("after", "text/plain");
    });
    nimbo::testing::LoopbackFront front(routed);

    const auto head = [](const std::string& fields, size_t length) {
        return "POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "Content-Length: " + std::to_string(length) +
               "\r\n\r\n";
    };
    const auto post = [&head](const std::string& fields, const std::string& body) {
        return head(fields, body.size()) + body;
    };
    const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    const std::string large(100 * 1024, 'x');
    const std::string json = "Content-Type: application/json\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
    const std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\npart\r\n--b--\r\n";
    const struct {
        const char* name;
        std::string first;          // sent at once
        std::string later;          // sent a moment after
        std::string got;            // the first answer's body
        std::optional<bool> taken;  // from the connection; unset: as the bytes' timing has it
    } cases[] = {
        {"a small body with its head", post(json, chat), "", chat, true},
        {"an empty body", post(json, ""), "", "", true},
        {"two bodies at once", post(json, chat) + post(json, "{}"), "", chat, true},
        {"a body after its head", head(json, chat.size()), chat, chat, std::nullopt},
        {"a body larger than comes with its head", post(json, large), "", large, false},
        {"a chunked body",
         "POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "",
         "hello", false},
        {"a gzip body", post(json + "Content-Encoding: gzip\r\n", nimbo::testing::gzip_coded(chat)), "", chat, false},
        {"an identity-coded body", post(json + "Content-Encoding: identity\r\n", chat), "", chat, false},
        {"a form", post(form, "a=1&b=2"), "", "a=1&b=2 field a=1 field b=2", false},
        {"a multipart form", post(multipart, part), "", " part f=part", false},
    };
    const std::string after = "GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answers[2];
        for (const bool fast : {true, false}) {
            const auto on_path = [fast](std::string text) {
                for (size_t at; (at = text.find("{path}")) != std::string::npos;)
                    text.replace(at, 6, fast ? "/fast" : "/plain");
                return text;
            };
            library_reads[fast ? 0 : 1] = 0;
            const nimbo::testing::UniqueFd sock = nimbo::testing::connect_loopback(front.port());
            ASSERT_TRUE(sock);
            if (c.later.empty()) {
                ASSERT_TRUE(nimbo::testing::send_all(sock.get(), on_path(c.first) + after));
            } else {
                ASSERT_TRUE(nimbo::testing::send_all(sock.get(), on_path(c.first)));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ASSERT_TRUE(nimbo::testing::send_all(sock.get(), c.later + after));
            }
            answers[fast ? 0 : 1] = nimbo::testing::read_all(sock.get());
        }
        EXPECT_EQ(answers[0], answers[1]);
        EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200 OK\r\n")) << answers[0];
        EXPECT_NE(answers[0].find("\r\n\r\n" + c.got + "HTTP/1.1 200 OK\r\n"), std::string::npos) << answers[0];
        EXPECT_TRUE(answers[0].ends_with("\r\n\r\nafter")) << answers[0];
        EXPECT_GT(library_reads[1], 0);
        if (c.taken) {
            EXPECT_EQ(library_reads[0] == 0, *c.taken && nimbo::kFastPaths);
        }
    }
}

// Each path of a chat's body, on the fast paths and the plain ones: the same
// document either way, and a fast path only where nothing rules it out: long
// strings stay in the text of a large body, the client's text is sent where
// nothing changed or routed the body and no long string stands in it, and a
// reply passes on unless the request was routed.
TEST(ArrivingBody, OnThePlainPathsABodyTakesNoFastPathAndReadsAsOnTheFastOnes) {
    RouteSpec spec;
    spec.long_strings_in_text = true;
    const std::string small = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    const std::string large =
        R"({"model":"m","messages":[{"role":"user","content":")" + std::string(300 * 1024, 'x') + R"("}]})";
    const struct {
        const char* name;
        const std::string& text;
        bool changed;
        bool routed;
    } cases[] = {
        {"a small body", small, false, false},       {"a small body changed", small, true, false},
        {"a small body routed", small, false, true}, {"a large body", large, false, false},
        {"a large body routed", large, false, true},
    };
    for (const auto& c : cases)
        for (const bool fast : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (fast ? "" : " on the plain paths"));
            ArrivingBody body(fast);
            nlohmann::json document;
            httplib::Response response;
            ASSERT_TRUE(body.parse(spec, c.text, document, response));
            if (c.changed) body.changed();
            const bool on_fast = fast && nimbo::kFastPaths;
            const bool long_strings = &c.text == &large;
            EXPECT_EQ(body.long_strings() != nullptr, on_fast && long_strings);
            body.materialize(document);
            EXPECT_EQ(document, nlohmann::json::parse(c.text));
            const std::string* sent = body.send_as_sent(c.text, c.routed);
            EXPECT_EQ(sent != nullptr, on_fast && !long_strings && !c.changed && !c.routed);
            EXPECT_EQ(body.sent_text(), sent);
            EXPECT_EQ(body.may_pass_reply_on(c.routed), on_fast && !c.routed);
        }
}

}  // namespace
