#pragma once
// A loaded server a request found by its name, kept for the request's later
// steps: the router hands one out where it found the server and takes it
// back where it would look the name up again (Router).

#include <cstdint>
#include <memory>

namespace nimbo {

class LoadedServer;

// The server and the generation of the router's server list when it was
// found as the first server of its name. While the list keeps that
// generation and the server is alive, a look-up of that name finds the same
// server, so the router takes it without one. Empty: nothing found.
struct FoundServer {
    std::shared_ptr<LoadedServer> loaded{};
    std::uint64_t list_generation = 0;
};

}  // namespace nimbo
