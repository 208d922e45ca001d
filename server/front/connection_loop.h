#pragma once
// Connections between requests, held without a worker thread. One thread
// waits on all of them at once (epoll): it reads each next request ahead into
// its connection's stream (the head, and a small body with it), tells a
// WebSocket upgrade from HTTP on a new connection without consuming a byte,
// closes what stays silent or slow past its deadline, and hands a connection
// over once its request is there. A worker answers the request and gives the
// connection back. So silent, slow and idle kept-alive connections cost a
// little memory each, never a worker.
//
// Threads: watch() and wake() may be called from any thread; everything else
// of a held connection happens on the loop's own thread, and a connection
// handed over belongs to its new owner alone.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/front/connection_stream.h"
#include "server/utils/unique_fd.h"

namespace nimbo {

// One accepted connection: its socket, the stream that buffers it, and how
// many requests it may still carry.
struct ClientConnection {
    ClientConnection(socket_t sock, const ConnectionControl& control, std::chrono::microseconds read_timeout,
                     std::chrono::microseconds write_timeout, size_t max_requests)
        : socket(sock), stream(sock, control, read_timeout, write_timeout), requests_left(max_requests) {}

    utils::UniqueFd socket;
    ConnectionStream stream;
    size_t requests_left;
};

// Shuts a connection down both ways and closes it.
void close_connection(std::unique_ptr<ClientConnection> connection);

// What the first bytes of a connection say, as far as they have arrived
// (`full`: no more fit the peek).
enum class UpgradeSniff { Upgrade, Plain, Undecided };
UpgradeSniff sniff_websocket_head(std::string_view bytes, bool full);
// The same for a connection's first bytes, peeked at without waiting;
// `peeked` is what the peek gave (-1, errno set, when nothing could be peeked).
UpgradeSniff sniff_first_bytes(socket_t sock, ssize_t& peeked);

// When to hand the heap the connections' buffers took back to the system:
// glibc returns freed memory only from the top of each thread's arena, so
// after many connections closed it stays taken until malloc_trim. Due once
// most of at least `kMany` connections held at once have closed and no
// close came for `kSettle` (a wave of closes is over), at most every
// `kInterval`; a server of a few connections at a time never pays for it.
class HeapReturnPolicy {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMany = 64;
    static constexpr auto kSettle = std::chrono::milliseconds(200);
    static constexpr auto kInterval = std::chrono::seconds(5);

    // The number of connections held after one more came in.
    void held(size_t count) { peak_ = std::max(peak_, count); }
    void closed(Clock::time_point now) {
        ++closed_;
        last_close_ = now;
    }
    // With `count` connections held: whether to trim now.
    bool due(size_t count, Clock::time_point now);
    // When a trim waiting for the closes to settle or for the interval is due;
    // max() when none waits.
    Clock::time_point wake_at() const { return wake_at_; }

private:
    size_t peak_ = 0;    // the most held at once since the last trim
    size_t closed_ = 0;  // since the last trim
    Clock::time_point last_close_{};
    Clock::time_point last_trim_{};
    bool trimmed_ = false;
    Clock::time_point wake_at_ = Clock::time_point::max();
};

class ConnectionLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Ahead = ConnectionStream::Ahead;

    // What the loop waits for on a connection it is given.
    enum class Wait {
        FirstRequest,  // a new connection, whose first bytes may ask for a WebSocket upgrade
        NextRequest,   // a kept-alive connection between two requests
        Drain,         // a refused one, closed once its unread input ran dry
    };
    struct Rules {
        std::chrono::milliseconds idle{5000};   // until the first byte of a request
        std::chrono::milliseconds head{30000};  // from that byte until the request is there
        ConnectionStream::AheadLimits ahead{};
    };
    struct Handlers {
        // On the loop's thread, with a connection whose request is there (or
        // whose head is too large); must hand it on without blocking.
        std::function<void(std::unique_ptr<ClientConnection>, Ahead)> request;
        // The same for a new connection that asks for a WebSocket upgrade, its
        // request still unread. Empty: new connections are not sniffed.
        std::function<void(std::unique_ptr<ClientConnection>)> upgrade;
    };

    // How long a new connection's first bytes may take to show an upgrade.
    static constexpr std::chrono::milliseconds kSniffWindow{500};
    // How long a refused connection's input may run before it closes.
    static constexpr std::chrono::milliseconds kDrainTime{1000};

    ConnectionLoop(const ConnectionControl& control, Handlers handlers);
    // Stops.
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Starts the loop's thread; throws std::runtime_error when the system
    // gives no epoll instance.
    void start();
    // Closes every connection held, ends the thread and closes whatever is
    // given afterwards. Idempotent.
    void stop();
    // Takes a connection over, with the rules as they are now.
    void watch(std::unique_ptr<ClientConnection> connection, Wait wait, const Rules& rules);
    // Makes the loop look at the control's ending flag now: when set, every
    // connection it holds is closed.
    void wake();

private:
    enum class State { Sniffing, Reading, Draining };
    struct Entry;
    using Timers = std::multimap<Clock::time_point, Entry*>;
    struct Entry {
        std::unique_ptr<ClientConnection> connection;
        State state = State::Reading;
        Rules rules;
        bool begun = false;  // the request's first byte arrived, so the head deadline runs
        Clock::time_point sniff_until{};
        Timers::iterator timer;
    };
    struct Incoming {
        std::unique_ptr<ClientConnection> connection;
        Wait wait;
        Rules rules;
    };

    void run();
    bool take_incoming();
    void add(Incoming incoming);
    void on_ready(Entry& entry);
    void sniff(Entry& entry);
    void read(Entry& entry);
    void drain(Entry& entry);
    void expire();
    void begin(Entry& entry);
    void set_deadline(Entry& entry, Clock::time_point deadline);
    std::unique_ptr<ClientConnection> detach(Entry& entry);
    void close(Entry& entry);
    void close_all();
    int wait_ms() const;

    const ConnectionControl& control_;
    Handlers handlers_;
    utils::UniqueFd epoll_;
    utils::UniqueFd wake_fd_;
    std::thread thread_;

    std::mutex mutex_;
    std::vector<Incoming> incoming_;  // guarded by mutex_
    bool stopped_ = false;            // guarded by mutex_

    // The loop's thread only.
    std::unordered_map<Entry*, std::unique_ptr<Entry>> entries_;
    HeapReturnPolicy heap_return_;
    Timers timers_;
};

}  // namespace nimbo
