#pragma once
// One port, two protocols: the front server accepts every connection and hands
// WebSocket upgrades to the WebSocket server; everything else is served by a
// routed HTTP server that holds the routes but never listens itself.
//
// A connection holds a worker thread only while a request that has arrived is
// answered: between requests (a silent or idle client, one still sending its
// head) it waits in the front's connection loop, and the worker woken by its
// next request reads and answers it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <httplib.h>

#include "server/front/connection_loop.h"
#include "server/front/connection_stream.h"

namespace nimbo {

// What the routes say of a request from its head alone, before any byte of
// its body is waited for or a 100 Continue is sent.
struct HeadJudge {
    // Whether the routes refuse the request whatever its body (a missing key,
    // a route that is not there), given the Host an absolute-form target
    // replaced; asks nothing and answers nothing.
    std::function<bool(const httplib::Request&, const std::string& replaced_host)> refuses;
    // Answers such a request as the routes do; its status, or 0 when they
    // serve it after all (its body is then read on the calling thread).
    std::function<int(const httplib::Request&, httplib::Response&)> answer;
};

class RoutedHttpServer : public httplib::Server {
public:
    RoutedHttpServer();

    // The routes' judge of heads; none: every body is read.
    void set_head_judge(HeadJudge judge) { judge_ = std::move(judge); }
    // On the worker that read it: whether the request whose complete head is
    // on the connection is served with its body (true), or answered from its
    // head alone.
    bool admits_head(ClientConnection& connection) const;

    // The front server's listening socket while it is open; INVALID_SOCKET
    // ends open connections after their current request, and idle ones at once.
    void set_server_socket(socket_t sock);
    // For a stop: requests still being answered get this long before their
    // reads and writes fail; an earlier deadline set before stays.
    void abort_connections_after(std::chrono::milliseconds grace);

    // The longest a request head may take to arrive; 30 s by default.
    void set_request_head_timeout(std::chrono::milliseconds timeout) { head_timeout_ = timeout; }
    // How long an accepted body may come slower than the minimum rate; 20 s by default.
    void set_request_body_grace(std::chrono::milliseconds grace) { body_grace_ = grace; }
    // The largest request body accepted, in bytes; 0 (the default) follows
    // request_body_limit().
    void set_request_body_limit(uint64_t bytes) { body_limit_ = bytes; }

    // What a connection is left for after a request.
    enum class Next {
        Wait,   // kept alive: the next request is waited for
        Drain,  // unread input remains: the answer goes out before the input runs dry
        Close,
    };
    // An accepted connection, with this server's read and write time-outs.
    std::unique_ptr<ClientConnection> accept_connection(socket_t sock);
    // How a connection of this server waits for its next request.
    ConnectionLoop::Rules wait_rules() const;
    // Answers the request read ahead on `connection` (or refuses it) through
    // the routes, on the calling thread.
    Next serve(ClientConnection& connection, ConnectionStream::Ahead ahead);

    const ConnectionControl& control() const { return control_; }
    // Called whenever set_server_socket ends the server, so a loop holding
    // its connections closes them; empty to stop.
    void set_ending_waker(std::function<void()> wake);

private:
    uint64_t body_limit() const;

    ConnectionControl control_;
    HeadJudge judge_;
    std::chrono::milliseconds head_timeout_{30000};
    std::chrono::milliseconds body_grace_{20000};
    uint64_t body_limit_ = 0;
    std::mutex waker_mutex_;
    std::function<void()> waker_;  // guarded by waker_mutex_
};

class UpgradableFrontServer : public httplib::Server {
public:
    using UpgradeHandler = std::function<bool(socket_t)>;

    UpgradableFrontServer(RoutedHttpServer* routed, UpgradeHandler upgrade_handler);
    ~UpgradableFrontServer() override = default;

    // The worker threads that start answering requests (8 by default; the
    // loop adds more while all of them answer); for the next listen.
    void set_worker_count(size_t workers) { workers_ = workers; }

    // Binds and listens with the system's largest accept backlog, so a burst
    // of connections is queued rather than reset. Port 0 binds any free port.
    // The bound port, or -1.
    int bind_listening(const std::string& host, int port);
    // The listening socket after a successful bind.
    socket_t listening_socket() const { return svr_sock_; }
    // Accepts connections on the bound socket until stop_listening (true) or
    // a failure of the accept (false), in place of the library's loop: each
    // connection comes close-on-exec, keeps alive with the options of the
    // listening socket, and learns its peer's address from the accept.
    bool accept_connections();
    // Whether accept_connections is running.
    bool accepting() const { return accepting_; }

    // Closes the listening socket whether or not the accept loop has started
    // yet, which ends that loop; a later bind is refused by stopped().
    void stop_listening();
    bool stopped() const { return stopped_; }

private:
    class Serving;

    // Only accept_connections serves: the library's own loop would not.
    using httplib::Server::listen;
    using httplib::Server::listen_after_bind;

    RoutedHttpServer* routed_;
    UpgradeHandler upgrade_handler_;
    size_t workers_ = 8;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> accepting_{false};
    // The listening socket's own address when it is bound to one (not to a
    // wildcard), which is every connection's local address.
    std::optional<sockaddr_storage> bound_address_;
};

// The most bytes of answers an accepted socket's kernel queue holds unsent.
inline constexpr int kMostUnsentInKernel = 128 * 1024;

// Socket options of every listening socket: address reuse for restarts (but
// never a shared port), the unsent bound its connections inherit, and
// close-on-exec so children do not inherit it.
void listening_socket_options(socket_t sock);

}  // namespace nimbo
