#include "tests/support/counted_clients.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include <gtest/gtest.h>

namespace nimbo::testing {

bool take_answer(CountedClient& client) {
    const size_t end = client.pending.find("\r\n\r\n");
    const size_t at = client.pending.find("Content-Length: ");
    if (end == std::string::npos || at == std::string::npos || at > end) return false;
    const size_t length = std::stoul(client.pending.substr(at + 16));
    if (client.pending.size() < end + 4 + length) return false;
    client.pending.erase(0, end + 4 + length);
    return true;
}

bool count_answers(std::vector<CountedClient>& clients, size_t resend_from, const std::string& request,
                   const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool open = true;
    while (open && !done() && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> waits;
        for (const CountedClient& client : clients) waits.push_back({client.sock.get(), POLLIN, 0});
        if (::poll(waits.data(), waits.size(), 1000) <= 0) continue;
        for (size_t c = 0; c < clients.size() && open; ++c) {
            if (waits[c].revents == 0) continue;
            char buffer[16384];
            const ssize_t n = ::recv(clients[c].sock.get(), buffer, sizeof buffer, 0);
            // No connection closes while it has requests to answer.
            EXPECT_GT(n, 0) << "client " << c << " after " << clients[c].answers << " answers";
            open = n > 0;
            if (open) clients[c].pending.append(buffer, static_cast<size_t>(n));
            while (take_answer(clients[c])) {
                ++clients[c].answers;
                if (c >= resend_from) send_all(clients[c].sock.get(), request);
            }
        }
    }
    return done();
}

std::string answer_counts(const std::vector<CountedClient>& clients) {
    std::string counts;
    for (const CountedClient& client : clients) counts += std::to_string(client.answers) + " ";
    return counts;
}

}  // namespace nimbo::testing
