#pragma once
// Kept-alive clients of small answers that one thread drives, as a load
// generator does, counting the answers each gets.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace nimbo::testing {

struct CountedClient {
    UniqueFd sock;
    std::string pending;  // read and not yet taken as answers
    size_t answers = 0;
};

// Takes the first whole answer in what the client read off it: its head and
// the body its Content-Length announces.
bool take_answer(CountedClient& client);

// Reads the answers of every client until `done` holds, a minute passes or a
// connection closes (a test failure naming the client); each client from
// `resend_from` on sends `request` again after each answer it gets. Whether
// `done` came to hold.
bool count_answers(std::vector<CountedClient>& clients, size_t resend_from, const std::string& request,
                   const std::function<bool()>& done);

// Each client's answers in their order, for a message.
std::string answer_counts(const std::vector<CountedClient>& clients);

}  // namespace nimbo::testing
