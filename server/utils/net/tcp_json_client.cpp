/*
 * Keeps one TCP connection that carries JSON values as lines of text, with a thread for each
 * direction. send_json appends to outbox_ and send_loop writes the lines out; receive_loop cuts
 * the incoming bytes into lines and calls the handler on its own thread. Queued bytes are counted
 * per client and for all clients together: passing the first bound ends that connection, passing
 * the second ends the one with the largest queue. A lost connection is only shut down; its
 * descriptor stays open until close has joined both threads.
 */
#include "server/utils/net/tcp_json_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/utils/json/json_nesting.h"
#include "server/utils/log/log.h"
#include "server/utils/net/network_posix.h"
#include "server/utils/net/socket_bind.h"

namespace nimbo::utils {

namespace {

constexpr size_t kReceiveChunk = 1024;
constexpr size_t kMaxPending = 65536;

// Every client in the process, for the bound their queues share.
struct SendQueues {
    std::mutex mutex;                     // taken before any client's send_mutex_
    std::vector<TcpJsonClient*> clients;  // guarded by mutex
    std::atomic<size_t> total_bytes{0};   // changed under the send_mutex_ of the client whose bytes they are
};

SendQueues& send_queues() {
    static SendQueues queues;
    return queues;
}

}  // namespace

TcpJsonClient::TcpJsonClient() {
    SendQueues& queues = send_queues();
    const std::lock_guard<std::mutex> lock(queues.mutex);
    queues.clients.push_back(this);
}

TcpJsonClient::~TcpJsonClient() {
    {
        // Off the list first: another client that is ending this one's connection finishes before.
        SendQueues& queues = send_queues();
        const std::lock_guard<std::mutex> lock(queues.mutex);
        std::erase(queues.clients, this);
    }
    close();
    on_message_ = nullptr;
}

size_t TcpJsonClient::total_queued_bytes() { return send_queues().total_bytes.load(); }

bool TcpJsonClient::connect(const std::string& endpoint, MessageCallback on_message,
                            std::chrono::milliseconds timeout) {
    close();
    const std::string scheme = "tcp://";
    if (endpoint.size() <= scheme.size() || endpoint.compare(0, scheme.size(), scheme) != 0) return false;
    const std::string rest = endpoint.substr(scheme.size());
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return false;
    const std::string host = rest.substr(0, colon);
    int port = 0;
    try {
        port = std::stoi(rest.substr(colon + 1));
    } catch (const std::exception&) {
        return false;
    }
    // A port outside the range would silently wrap to another one.
    if (port < 1 || port > 65535) return false;

    const auto address = numeric_address(AF_INET, host, port);
    if (!address) return false;

    on_message_ = std::move(on_message);
    stopping_ = false;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (!connect_within(fd.get(), *address, timeout)) return false;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        socket_ = std::move(fd);
    }
    // Set before the threads start, since both loops end when they find it false.
    connected_ = true;
    receiver_ = WorkerThread([this] { receive_loop(); });
    sender_ = WorkerThread([this] { send_loop(); });
    return true;
}

void TcpJsonClient::send_json(const nlohmann::json& value) {
    // The strict handler throws on text that is not UTF-8, before anything is queued. dump escapes
    // line breaks inside strings, so the one added below can only mean the end of the value.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    text += '\n';
    // What the line holds, not only its length: the text grew by doubling.
    const size_t held = text.capacity();
    size_t unread = 0;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (!socket_ || !connected_) return;
        // An empty queue takes a line of any size, so one above kMaxQueuedBytes can still be sent.
        // A line being written has left outbox_ but counts in outbox_bytes_ until it is out.
        if (outbox_.empty() || outbox_bytes_ + held <= kMaxQueuedBytes) {
            outbox_bytes_ += held;
            send_queues().total_bytes += held;
            outbox_.push_back(std::move(text));
            send_ready_.notify_one();
        } else {
            unread = outbox_bytes_;
            lose_connection_locked();
        }
    }
    if (unread > 0) {
        LOG_WARNING("TcpJsonClient") << "The peer left " << unread << " bytes unread; the connection is closed";
        return;
    }
    // Called once send_mutex_ is free: shedding takes the list's mutex and then a client's
    // send_mutex_, perhaps this one's, so holding it here could deadlock.
    if (send_queues().total_bytes > kMaxTotalQueuedBytes) shed_largest_queues();
}

// Ends connections, largest queue first, until the total is within the bound: with queues of 5, 9
// and 3 and a bound of 12, dropping the 9 brings 17 down to 8. The list's mutex is held
// throughout, and the destructor needs it too, so a listed client stays alive while it is used.
// Sizes are compared without the clients' locks, hence the second reading under the lock.
void TcpJsonClient::shed_largest_queues() {
    SendQueues& queues = send_queues();
    const std::lock_guard<std::mutex> lock(queues.mutex);
    while (queues.total_bytes > kMaxTotalQueuedBytes) {
        TcpJsonClient* largest = nullptr;
        for (TcpJsonClient* client : queues.clients) {
            if (client->outbox_bytes_ > (largest ? largest->outbox_bytes_.load() : 0)) largest = client;
        }
        if (!largest) return;
        size_t unread = 0;
        {
            const std::lock_guard<std::mutex> client_lock(largest->send_mutex_);
            unread = largest->outbox_bytes_;
            // Sent meanwhile: the next largest is looked for.
            if (unread > 0) largest->lose_connection_locked();
        }
        if (unread > 0)
            LOG_WARNING("TcpJsonClient") << "The peer left " << unread << " bytes unread while the connections' "
                                         << "queues together passed " << kMaxTotalQueuedBytes
                                         << " bytes; the connection is closed";
    }
}

// The caller must hold send_mutex_. Taking this client's whole count off the total keeps the total
// equal to the sum of the clients' counts.
void TcpJsonClient::drop_outbox_locked() {
    send_queues().total_bytes -= outbox_bytes_;
    outbox_bytes_ = 0;
    outbox_.clear();
}

void TcpJsonClient::lose_connection_locked() {
    connected_ = false;
    drop_outbox_locked();
    // Wakes both threads: a send or a receive under way fails at once.
    if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
    send_ready_.notify_one();
}

void TcpJsonClient::send_loop() {
    std::unique_lock<std::mutex> lock(send_mutex_);
    for (;;) {
        send_ready_.wait(lock, [this] { return stopping_ || !connected_ || !outbox_.empty(); });
        if (stopping_ || !connected_) {
            drop_outbox_locked();
            return;
        }
        const std::string text = std::move(outbox_.front());
        outbox_.pop_front();
        // The socket is written without the lock, so send_json can queue lines while a slow peer
        // blocks the send.
        lock.unlock();
        size_t sent = 0;
        bool failed = false;
        // send may take only part of the text: after 10 of 25 bytes the next call offers the other
        // 15.
        while (sent < text.size() && !failed) {
            // MSG_NOSIGNAL: a peer that went away must not end the server with SIGPIPE.
            const ssize_t n = ::send(socket_.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            failed = n < 0;
            if (!failed) sent += static_cast<size_t>(n);
        }
        lock.lock();
        // Lost meanwhile (the peer closed, or a bound ended it): nothing more is sent.
        if (!connected_) {
            // Returns before the subtraction below: lose_connection_locked may already have set
            // the count to 0, and taking this line off again would wrap it around.
            drop_outbox_locked();
            return;
        }
        outbox_bytes_ -= text.capacity();
        send_queues().total_bytes -= text.capacity();
        if (failed) {
            lose_connection_locked();
            return;
        }
    }
}

void TcpJsonClient::close() {
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        stopping_ = true;
        if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
        send_ready_.notify_one();
    }
    // Joined without send_mutex_, which the sender needs in order to finish. The shutdown above
    // has already woken a recv or send that was blocking.
    receiver_.join();
    sender_.join();
    std::lock_guard<std::mutex> lock(send_mutex_);
    socket_.reset();
    // A line queued after the sender left still counts in the shared total, so it is taken off
    // here. Lines not yet sent are lost on close.
    drop_outbox_locked();
    connected_ = false;
}

void TcpJsonClient::receive_loop() {
    std::string buffer;
    buffer.reserve(4096);
    char chunk[kReceiveChunk];
    while (!stopping_ && connected_) {
        ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t pos;
        // One recv may bring several lines or part of one; complete lines are handled now, and the
        // rest waits in buffer for more bytes.
        while ((pos = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, pos);
            buffer.erase(0, pos + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            // A line nested past the bound is dropped too: its reader copies and writes it.
            auto value = parse_within_nesting<nlohmann::json>(line);
            if (value.is_discarded()) continue;
            // A failing handler must not take the connection or the process down.
            try {
                if (on_message_) on_message_(value);
            } catch (const std::exception& e) {
                LOG_ERROR("TcpJsonClient") << "Message handler failed: " << e.what();
            } catch (...) {
                LOG_ERROR("TcpJsonClient") << "Message handler failed";
            }
        }
        // Only an unfinished line is left here. The check keeps the buffer within 65536 + 1024 =
        // 66560 bytes when a peer sends no line end.
        if (buffer.size() > kMaxPending) buffer.clear();
    }
    connected_ = false;
}

}  // namespace nimbo::utils
