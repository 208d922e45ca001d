#pragma once
// The loopback client's connections to its children: how one is opened, and
// the idle kept-alive ones every child keeps for the next post (see
// http_loopback.cpp). For the files of http/ only.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "server/utils/http/http_client.h"
#include "server/utils/lifetime/unique_fd.h"

namespace nimbo::utils::http_detail {

using Clock = std::chrono::steady_clock;

// How long a silent child is waited on before the caller is asked again
// whether to stop, as post_stream does over libcurl, where no descriptor
// shows the stop.
inline constexpr auto kCancelPoll = std::chrono::milliseconds(50);

// The same IPv4 address and port.
bool same_address(const sockaddr_in& a, const sockaddr_in& b);

enum class Connect { Done, Pending, Failed };

// A new connection to the child in `sock`. A loopback connect is answered
// within the call: it blocks, for one slice at most, and needs no poll.
Connect start_connect(UniqueFd& sock, const sockaddr_in& address);

// The idle kept-alive connections of every child, the newest last.
class IdleConnections {
public:
    static IdleConnections& instance();

    // An idle connection to `address` the child has not closed, or none.
    UniqueFd take(const sockaddr_in& address);

    // `streamed`: the connection carried a streamed reply, which its child may
    // close after the last chunk: it is asked whether it is still open before
    // it is reused, however briefly it was idle, or, when the child closes
    // streams, it is closed and counted for replace_closed.
    void give_back(const sockaddr_in& address, UniqueFd sock, bool streamed);

    // Each asked connection to `address` the child has closed is closed, and
    // as many fresh ones are opened in place of those and of the ones closed
    // here after a stream as the child keeps room for.
    void replace_closed(const sockaddr_in& address);

    // Drops the port's idle connections and forgets how its child keeps
    // them, or sets that to `keeping`.
    void drop_port(int port, std::optional<HttpClient::IdleKeeping> keeping = std::nullopt);

private:
    struct Idle {
        UniqueFd sock;
        Clock::time_point since;
        bool ask = false;
    };
    struct Child {
        sockaddr_in address;
        size_t limit;
        bool closes_streams;
        std::vector<Idle> idle{};  // the newest last
        size_t retired = 0;        // streamed replies' connections closed here, not yet replaced
    };

    Child* find(const sockaddr_in& address);
    Child& find_or_add(const sockaddr_in& address);
    static void drop_expired(Child& child, Clock::time_point now);

    std::mutex mutex_;
    std::vector<UniqueFd> closing_;  // guarded by mutex_: found closed by the child, not yet closed here
    std::deque<Child> children_;     // guarded by mutex_; a deque keeps a found child's address
    std::map<int, HttpClient::IdleKeeping> keepings_;  // by port, guarded by mutex_
};

}  // namespace nimbo::utils::http_detail
