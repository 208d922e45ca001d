#include "server/front/connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/lifetime/unique_fd.h"
#include "tests/support/loopback_socket.h"

namespace nimbo {
namespace {

sockaddr_storage ipv4_address(uint32_t host_order, uint16_t port) {
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host_order);
    address.sin_port = htons(port);
    return storage;
}

sockaddr_storage ipv6_address(const char* text, uint16_t port) {
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &address.sin6_addr);
    address.sin6_port = htons(port);
    return storage;
}

// The text inet_ntop gives the address of `storage`.
std::string inet_ntop_text(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (storage.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text, sizeof text);
    return text;
}

// What an accepted connection tells a route of its addresses, as its accept
// gave them, without asking the socket.
TEST(ConnectionAddresses, AnIpv4AddressIsWrittenAsInetNtopWritesIt) {
    std::vector<sockaddr_storage> addresses;
    const uint16_t ports[] = {0, 1, 80, 8080, 65535};
    for (const uint32_t address : {0x00000000u, 0xFFFFFFFFu, 0x7F000001u, 0x0A000009u, 0x01020304u, 0x090A6364u,
                                   0x64630A09u, 0xC0A800FFu, 0xAC10FE01u})
        for (const uint16_t port : ports) addresses.push_back(ipv4_address(address, port));
    // Every octet value in every place, with the other places one, two and three digits long.
    for (const uint32_t others : {0x01010101u, 0x2A2A2A2Au, 0xC8C8C8C8u})
        for (uint32_t place = 0; place < 4; ++place)
            for (uint32_t value = 0; value < 256; ++value) {
                const uint32_t shift = 8 * place;
                addresses.push_back(ipv4_address((others & ~(0xFFu << shift)) | value << shift, 443));
            }
    for (const char* text : {"::1", "::", "::ffff:127.0.0.1", "fe80::1:2", "2001:db8:0:0:1:0:0:1"})
        addresses.push_back(ipv6_address(text, 65535));

    const ConnectionControl control;
    for (const sockaddr_storage& remote : addresses) {
        const sockaddr_storage local = ipv4_address(0x7F000001u, 9);
        ConnectionStream stream(-1, control, std::chrono::seconds(1), std::chrono::seconds(1));
        stream.know_addresses(&remote, &local);
        std::string ip = "old";
        int port = -1;
        stream.get_remote_ip_and_port(ip, port);
        const uint16_t expected_port = remote.ss_family == AF_INET
                                           ? reinterpret_cast<const sockaddr_in&>(remote).sin_port
                                           : reinterpret_cast<const sockaddr_in6&>(remote).sin6_port;
        ASSERT_EQ(ip, inet_ntop_text(remote));
        ASSERT_EQ(port, ntohs(expected_port)) << ip;
        stream.get_local_ip_and_port(ip, port);
        ASSERT_EQ(ip, "127.0.0.1");
        ASSERT_EQ(port, 9);
    }
}

// Requests sent back to back on one connection, each read to its end in
// pieces of one size, as the library reads a head (a byte at a time) and a
// body: every piece size reads each request's bytes, and no byte of the next.
// A chunked body is read no further than its end, as the library reads it
// (by its lines and chunk sizes).
TEST(ConnectionReads, ARequestReadsAlikeInPiecesOfAnySize) {
    const std::string long_field(20000, 'f');   // a head longer than one read from the socket
    const std::string large_body(100000, 'b');  // a body longer than the read-ahead takes
    const std::vector<std::string> requests = {
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world",
        "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n",
        "GET /d HTTP/1.1\r\nHost: x\r\nX-Long: " + long_field + "\r\n\r\n",
        "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + large_body,
        "POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" + large_body + "\r\n0\r\n\r\n",
        "GET /g HTTP/1.0\r\n\r\n",
    };
    std::string sent;
    for (const std::string& request : requests) sent += "\r\n" + request;  // an empty line belongs to no request

    const ConnectionControl control;
    const ConnectionStream::AheadLimits limits{.max_head_bytes = 64 * 1024, .body_limit = 1 << 20};
    for (const size_t piece : {1, 2, 7, 4096}) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const utils::UniqueFd server(pair[0]);
        const utils::UniqueFd client(pair[1]);
        std::jthread writer([&] {
            testing::send_all(client.get(), sent);
            ::shutdown(client.get(), SHUT_WR);
        });
        // A test that ends early unblocks the writer before it is joined.
        const utils::ScopeExit unblock([&] { ::shutdown(server.get(), SHUT_RDWR); });
        ConnectionStream stream(server.get(), control, std::chrono::seconds(5), std::chrono::seconds(5));
        for (const std::string& request : requests) {
            const std::string name = std::to_string(piece) + " " + request.substr(0, 7);
            ConnectionStream::Ahead ahead;
            while ((ahead = stream.fill_request(limits)) != ConnectionStream::Ahead::Complete) {
                // A head whose body is still to come has its body read ahead.
                if (ahead == ConnectionStream::Ahead::HeadOnly) {
                    ASSERT_TRUE(stream.accept_body()) << name;
                    continue;
                }
                ASSERT_EQ(ahead, ConnectionStream::Ahead::Pending) << name;
                pollfd readable{server.get(), POLLIN, 0};
                ::poll(&readable, 1, 5000);
            }
            ASSERT_EQ(ahead, ConnectionStream::Ahead::Complete) << name;
            const size_t head_length = stream.head().size();
            const bool chunked = stream.head_framing().kind == BodyFraming::Chunked;
            stream.begin_message(stream.head_framing(), limits.body_limit);
            std::string read;
            char bytes[4096];
            for (;;) {
                const size_t asked = chunked ? std::min(piece, request.size() - read.size()) : piece;
                const ssize_t n = stream.read(bytes, asked);
                if (n <= 0) break;
                read.append(bytes, static_cast<size_t>(n));
            }
            ASSERT_TRUE(read == request) << name << ": " << read.size() << " bytes read of " << request.size();
            EXPECT_TRUE(stream.message_complete()) << name;
            EXPECT_EQ(stream.body_bytes(), request.size() - head_length) << name;
            stream.end_message();
        }
        EXPECT_EQ(stream.fill_request(limits), ConnectionStream::Ahead::Closed) << piece;
    }
}

// A body of either framing, on a connection whose account is all but full:
// what the account has room for is read ahead and never more, and the rest is
// read by the library on the request's worker, as long as few bodies are;
// else the rest waits unread until the account has room again. Either way
// the request reads whole, and everything held goes back.
TEST(ConnectionReads, ABodyPastTheAccountsCapIsReadOnItsWorkerOrWaits) {
    const ConnectionStream::AheadLimits limits{.max_head_bytes = 64 * 1024, .body_limit = 1 << 20};
    const uint64_t cap = AheadAccount::cap(limits.body_limit);
    const std::string body(1 << 20, 'b');
    const std::string length_head = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
    const std::string chunked_head = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const ConnectionControl control;
    for (const bool chunked : {false, true})
        for (const bool worker_free : {true, false}) {
            const std::string name = std::string(chunked ? "chunked" : "length") + (worker_free ? ", a worker" : "");
            AheadAccount account;
            AheadAccount::Share others(account);  // what other connections hold
            ASSERT_TRUE(others.take(cap - 256 * 1024, cap));
            std::vector<std::unique_ptr<AheadAccount::Share>> workers;
            for (size_t i = 0; !worker_free && i < AheadAccount::kBodiesOnWorkers; ++i) {
                workers.push_back(std::make_unique<AheadAccount::Share>(account));
                workers.back()->take_worker_body();
            }
            const std::string request =
                chunked ? chunked_head + "100000\r\n" + body + "\r\n0\r\n\r\n" : length_head + body;
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            const utils::UniqueFd server(pair[0]);
            const utils::UniqueFd client(pair[1]);
            std::jthread writer([&] { testing::send_all(client.get(), request); });
            const utils::ScopeExit unblock([&] { ::shutdown(server.get(), SHUT_RDWR); });
            {
                ConnectionStream stream(server.get(), control, std::chrono::seconds(5), std::chrono::seconds(5),
                                        account);
                ConnectionStream::Ahead ahead;
                while ((ahead = stream.fill_request(limits)) != ConnectionStream::Ahead::Complete) {
                    ASSERT_LE(account.held(), cap) << name;
                    if (ahead == ConnectionStream::Ahead::HeadOnly) {
                        ASSERT_TRUE(stream.accept_body()) << name;
                        continue;
                    }
                    ASSERT_EQ(ahead, ConnectionStream::Ahead::Pending) << name;
                    if (stream.held_back()) {
                        ASSERT_FALSE(worker_free) << name;
                        EXPECT_FALSE(stream.room_again(limits)) << name;
                        // The others' requests end.
                        others.give(others.held());
                        EXPECT_TRUE(stream.room_again(limits)) << name;
                        continue;
                    }
                    pollfd readable{server.get(), POLLIN, 0};
                    ::poll(&readable, 1, 5000);
                }
                EXPECT_EQ(stream.whole_request_ahead(), !worker_free) << name;
                EXPECT_EQ(account.worker_bodies(), AheadAccount::kBodiesOnWorkers * !worker_free + worker_free) << name;
                stream.begin_message(stream.head_framing(), limits.body_limit);
                std::string read;
                char bytes[4096];
                // A chunked body is read no further than its end, as the library reads it.
                for (ssize_t n; (n = stream.read(bytes, std::min(sizeof bytes, request.size() - read.size()))) > 0;)
                    read.append(bytes, static_cast<size_t>(n));
                EXPECT_TRUE(read == request) << name << ": " << read.size() << " bytes read of " << request.size();
                EXPECT_TRUE(stream.message_complete()) << name;
                stream.end_message();
                EXPECT_EQ(account.worker_bodies(), AheadAccount::kBodiesOnWorkers * !worker_free) << name;
            }
            EXPECT_EQ(account.held(), others.held()) << name;
        }
}

// An answer whose client does not take it is kept for the loop to send,
// whether or not the account has room for it (its worker would hold the same
// bytes while it waited on the client): the client gets the same bytes, and
// what was kept goes back once sent.
TEST(ConnectionWrites, AnAnswerTheClientDoesNotTakeIsKeptWhateverTheAccountHolds) {
    constexpr uint64_t kBodyLimit = 1 << 20;
    const uint64_t cap = AheadAccount::cap(kBodyLimit);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
    const std::string body(1 << 20, 'a');
    const ConnectionControl control;
    for (const bool room : {true, false}) {
        AheadAccount account;
        AheadAccount::Share others(account);
        if (!room) {
            ASSERT_TRUE(others.take(cap - 1000, cap));
        }
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const utils::UniqueFd server(pair[0]);
        const utils::UniqueFd client(pair[1]);
        std::string got;
        {
            ConnectionStream stream(server.get(), control, std::chrono::seconds(5), std::chrono::seconds(5), account);
            stream.begin_message({}, kBodyLimit);
            ASSERT_EQ(stream.write(head.data(), head.size()), static_cast<ssize_t>(head.size())) << room;
            // As the library writes a body: what is left, until all of it went,
            // without a reader: no write waits.
            for (size_t written = 0; written < body.size();) {
                const ssize_t n = stream.write(body.data() + written, body.size() - written);
                ASSERT_GT(n, 0) << room;
                written += static_cast<size_t>(n);
            }
            EXPECT_TRUE(stream.has_unsent()) << room;
            EXPECT_GT(account.held(), others.held() + body.size() / 2) << account.held();
            std::jthread reader([&] {
                char bytes[65536];
                while (got.size() < head.size() + body.size()) {
                    const ssize_t n = ::recv(client.get(), bytes, sizeof bytes, 0);
                    if (n <= 0) return;
                    got.append(bytes, static_cast<size_t>(n));
                }
            });
            for (;;) {
                const ConnectionStream::Flush flushed = stream.flush_unsent();
                ASSERT_NE(flushed, ConnectionStream::Flush::Failed) << room;
                if (flushed == ConnectionStream::Flush::Done) break;
                pollfd writable{server.get(), POLLOUT, 0};
                ::poll(&writable, 1, 5000);
            }
            EXPECT_EQ(account.held(), others.held()) << room;
        }
        EXPECT_TRUE(got == head + body) << room << ": " << got.size() << " bytes";
        EXPECT_EQ(account.held(), others.held()) << room;
    }
}

}  // namespace
}  // namespace nimbo
