#pragma once
// The front's connections and the workers that answer them. Every worker
// waits on one epoll instance that holds every connection, edge-triggered,
// from its accept to its close; the worker the kernel wakes for a connection
// reads what came, and once a request is there (its head, and its whole body
// once the head is accepted) runs its handler with a turn of the front's run
// gate (RunGate): at most one request per CPU runs at once, the others wait
// their turn in arrival order without holding a thread, and a thread that
// answered one request runs the next in the queue itself. A worker gives its
// connection back after the answer, which costs no system call while its
// client sent nothing meanwhile; a next request that came meanwhile it reads
// at once, and answers while nobody else waits for a turn (else that request
// takes its place at the back of the queue); every few such answers it reads
// what the epoll instance holds ready itself, since the workers woken for
// other connections may find no CPU while the turns' threads go on. So silent, slow and idle
// connections, heads and bodies that trickle in, cost a little memory each,
// never a worker: a body slower than the minimum rate after its grace is
// answered 408 and dropped. A body the front's account of what connections
// hold ahead (AheadAccount) has no room for goes to its handler as far as it
// came, the rest read by the library on the worker, while few are; else it
// waits unread, its bytes waking no worker, and the timer looks every tenth
// of a second whether the account has room, under the body's rules still. A
// WebSocket upgrade is told from HTTP on a new connection without consuming a
// byte. One timer thread, asleep until the
// earliest deadline, closes what stays silent or slow past it. A worker that
// waits long inside a handler (a child's reply: utils::BlockingRegion) leaves
// its turn to the queue; when the last waiting worker takes an event, another
// starts, at once while fewer workers than CPUs are out of such waits, else
// only once the loop has stayed without a waiting worker for kGrowAfter; a
// worker beyond the base idle for kSpareIdle ends, unless it is the last one
// waiting, so a burst that has passed leaves the base.
//
// Threads: watch() and wake() may be called from any thread; a connection
// handed to a handler belongs to that handler's thread alone until watched
// again.

#include <sys/epoll.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "server/front/connection_stream.h"
#include "server/front/heap_return_policy.h"
#include "server/front/run_gate.h"
#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/lifetime/worker_thread.h"

namespace nimbo {

// One accepted connection: its socket, the stream that buffers it, and how
// many requests it may still carry.
struct ClientConnection {
    // What a connection that waits for its client to take an answer does once it has.
    enum class AfterFlush : uint8_t { NextRequest, Drain, Close };

    ClientConnection(socket_t sock, const ConnectionControl& control, std::chrono::microseconds read_timeout,
                     std::chrono::microseconds write_timeout, size_t max_requests)
        : socket(sock), stream(sock, control, read_timeout, write_timeout), requests_left(max_requests) {}

    utils::UniqueFd socket;
    ConnectionStream stream;
    size_t requests_left;
    AfterFlush after_flush = AfterFlush::NextRequest;
};

// Shuts a connection down both ways and closes it.
void close_connection(std::unique_ptr<ClientConnection> connection);

// What the first bytes of a connection say, as far as they have arrived
// (`full`: no more fit the peek); a head the front refuses is Plain, and
// answered as HTTP.
enum class UpgradeSniff { Upgrade, Plain, Undecided };
UpgradeSniff sniff_websocket_head(std::string_view bytes, bool full);
// The same for a connection's first bytes, peeked at without waiting;
// `peeked` is what the peek gave (-1, errno set, when nothing could be peeked).
UpgradeSniff sniff_first_bytes(socket_t sock, ssize_t& peeked);

class ConnectionLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Ahead = ConnectionStream::Ahead;

    // What the loop waits for on a connection it is given.
    enum class Wait {
        FirstRequest,  // a new connection, whose first bytes may ask for a WebSocket upgrade
        NextRequest,   // a kept-alive connection between two requests
        Drain,         // a refused one, closed once its unread input ran dry
        Flush,         // one whose answer's rest its client is to take first; then its after_flush
    };
    struct Rules {
        std::chrono::milliseconds idle{5000};   // until the first byte of a request
        std::chrono::milliseconds head{30000};  // from that byte until the head is there
        // An accepted body comes in, and an answer's rest the client is to
        // take goes out, at least at body_min_rate bytes a second after the
        // grace, and never stalls longer than `head`.
        std::chrono::milliseconds body_grace{20000};
        uint64_t body_min_rate = 500;
        ConnectionStream::AheadLimits ahead{};
    };
    struct Handlers {
        // On a worker holding a turn, with a connection whose request is
        // there (Complete), whose head is too large (TooLarge), whose head
        // the judge refused (HeadOnly) or whose body came too slowly
        // (TimedOut): answers it, and watches or closes it after.
        std::function<void(std::unique_ptr<ClientConnection>, Ahead)> request;
        // The same for a new connection that asks for a WebSocket upgrade, its
        // request still unread. Empty: new connections are not sniffed.
        std::function<void(std::unique_ptr<ClientConnection>)> upgrade;
        // On the worker that read it, before any byte of its body is waited
        // for or a 100 Continue is sent: whether the request of a complete
        // head is served (its body is then read ahead), or answered from its
        // head alone. Empty: every body is read ahead.
        std::function<bool(ClientConnection&)> judge;
    };

    // How long a new connection's first bytes may take to show an upgrade.
    static constexpr std::chrono::milliseconds kSniffWindow{500};
    // How long a refused connection's input may run before it closes.
    static constexpr std::chrono::milliseconds kDrainTime{1000};

    // The most workers the loop grows to: every request that waits on a child
    // holds one (outside the turns), and a fresh request still finds one.
    static constexpr size_t kMostWorkers = 4096;
    // How long the loop stays without a waiting worker before it starts one
    // while enough workers are out of long waits.
    static constexpr std::chrono::milliseconds kGrowAfter{10};
    // How long a worker beyond the base waits for an event before it ends.
    static constexpr std::chrono::milliseconds kSpareIdle{1000};
    // How many next requests read ahead are answered, on all threads
    // together, between two looks of others_waiting at the epoll instance;
    // each look reads as many events as that at most.
    static constexpr size_t kLookEvery = 16;

    // `workers`: how many start (at least one), and stay; `gate`: the turns
    // its handlers run with.
    ConnectionLoop(const ConnectionControl& control, Handlers handlers, size_t workers,
                   RunGate& gate = RunGate::process());
    // Stops.
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Starts the workers and the timer; throws std::runtime_error when the
    // system gives no epoll instance, std::system_error when it gives no
    // thread for the timer or for any worker.
    void start();
    // Closes every connection waiting, lets the requests being answered end,
    // and ends the threads; closes whatever is given afterwards. Idempotent.
    void stop();
    // Takes a connection over, with the rules as they are now.
    void watch(std::unique_ptr<ClientConnection> connection, Wait wait, const Rules& rules);
    // A kept-alive connection given back by the handler that answered its
    // last request, on that handler's thread.
    struct Handback {
        std::unique_ptr<ClientConnection> connection;  // null: the loop has it, or closed it
        Ahead ahead = Ahead::Pending;
    };
    // As watch(NextRequest), except that a next request that came while the
    // connection was being given back (the epoll instance's event for it
    // found the connection still owned) comes back read ahead, Complete or
    // TooLarge, for the caller to answer as the handler would: no other
    // worker is woken for it, and the instance is not asked to look again.
    Handback watch_kept(std::unique_ptr<ClientConnection> connection, const Rules& rules);
    // Makes the loop look at the control's ending flag now: when set, every
    // connection waiting is closed.
    void wake();
    // On a handler's thread, for a kept connection it holds: reads its next
    // request as far as it has come without waiting, a head whose body is to
    // come judged on the way; Pending leaves the rest to watch_kept.
    Ahead read_kept(ClientConnection& connection, const Rules& rules);
    // Inside a handler, for a connection whose next request is read ahead:
    // whether other requests wait for a turn. The workers woken for other
    // connections may find no CPU while the turns' threads go on with kept
    // ones, and a request nobody read waits for no turn: every kLookEvery-th
    // asking first reads what the epoll instance holds ready, as a worker
    // would, and queues its requests.
    bool others_waiting();
    // Inside a handler, for a connection whose next request is read ahead:
    // that request waits for its turn behind those waiting.
    void requeue(std::unique_ptr<ClientConnection> connection, Ahead ahead);

private:
    enum class Phase : uint8_t { Sniffing, Reading, Draining, Flushing };
    // Who has a slot: nobody (no connection); the epoll instance and the
    // timer (armed: the first to claim it owns it); its owner while it adds
    // its new socket to the instance (an event may take it over); its owner
    // (the loop or a handler); its owner, with an event that came meanwhile.
    enum State : uint64_t { Free = 0, Armed = 1, Arming = 2, Busy = 3, Missed = 4 };
    static constexpr uint64_t kStateMask = 7;
    // One per descriptor number, for good: an event names its connection by
    // descriptor and generation, so one that comes late for a connection
    // closed meanwhile (its number maybe reused) finds another generation.
    struct Slot {
        std::atomic<uint64_t> tag{0};  // generation << 32 | State
        // When the timer looks at the slot next (steady clock ticks).
        std::atomic<Clock::rep> look_at{Clock::time_point::max().time_since_epoch().count()};
        // The owner's alone, and the timer's while it owns the slot.
        std::unique_ptr<ClientConnection> connection;
        Rules rules;
        Phase phase = Phase::Reading;
        bool registered = false;  // in the epoll instance
        bool writing = false;     // registered for the socket's room to write, not for its input
        bool quiet = false;       // registered without events, while a handler reads a body
        bool begun = false;       // the request's first byte arrived, so the head deadline runs
        bool body = false;        // its body was accepted, so the body's rules run
        uint32_t events = 0;      // of the event that woke its owner
        Clock::time_point until{};
        Clock::time_point sniff_until{};
        Clock::time_point body_from{};  // the body's acceptance
        Clock::time_point body_seen{};  // its last bytes
        uint64_t body_had = 0;          // its bytes at body_seen
    };
    static constexpr size_t kChunkSlots = 1024;
    static constexpr size_t kChunks = 4096;  // descriptors up to 4M
    struct Chunk {
        Slot slots[kChunkSlots];
    };

    Slot* slot_of(int fd, bool make);
    static uint64_t tag(uint32_t generation, State state) { return uint64_t{generation} << 32 | state; }
    // Takes an armed slot of `generation` over; false when someone else has
    // it or it holds another connection by now.
    static bool claim(Slot& slot, uint32_t generation);
    // The same for an event: one that finds the slot owned tells its owner.
    static bool claim_for_event(Slot& slot, uint32_t generation);

    // How giving an owned slot back went.
    enum class Release {
        Given,      // the epoll instance and the timer have it, or it is closed or handed on
        LookAgain,  // an event came while it was owned, or bytes may wait: still the owner's, to read
    };

    struct Worker {
        utils::WorkerThread thread;
    };
    using Workers = std::list<Worker>;

    void work(Workers::iterator self);
    // One more worker, unless the loop stops or has the most.
    void add_worker();
    // The last waiting worker took an event: another starts now, or is
    // looked for after kGrowAfter.
    void grow();
    // A worker beyond the base, idle: ends unless the base would fall short.
    bool retire(Workers::iterator self);
    void join_retired();
    // Runs the handler of a request with a turn, here or when its turn comes;
    // on a thread that holds a turn already, when its turn comes.
    void dispatch(std::unique_ptr<ClientConnection> connection, Ahead ahead);
    // Takes up to kLookEvery events the epoll instance holds ready, without
    // waiting, on a handler's thread.
    void take_ready();
    // Reads the request of an owned slot as far as it has come, a head whose
    // body is to come judged on the way: Pending (waited for) or Closed, or
    // what its handler is to be given.
    Ahead take_request(Slot& slot);
    // A head whose body is to come: Pending once its body is to be read (a
    // 100 Continue sent where asked), HeadOnly when the judge refuses it,
    // Closed when the go-on could not be sent.
    Ahead admit_body(ClientConnection& connection);
    // The timer's look whether the loop still has no waiting worker; when it looks next.
    Clock::time_point look_for_growth(Clock::time_point now);
    // The accepted body's rules start, and its deadline as far as it has come.
    void begin_body(Slot& slot, Clock::time_point now);
    void follow_body(Slot& slot, Clock::time_point now);
    void on_event(const epoll_event& event);
    // One look at an owned slot's socket, as its phase reads it.
    Release take_in(Slot& slot, int fd, uint32_t generation);
    Release sniff(Slot& slot, int fd, uint32_t generation);
    Release read(Slot& slot, int fd, uint32_t generation);
    Release drain(Slot& slot, int fd, uint32_t generation);
    Release flush(Slot& slot, int fd, uint32_t generation);
    // A transfer's deadline by the rate rule, `had` bytes through by now.
    void follow_rate(Slot& slot, Clock::time_point now, uint64_t had);
    // Before a request goes to its handler: a body still to come wakes no
    // worker, and a whole one has the stream watch the tag for the client's close.
    void hand_over(Slot& slot, int fd, uint32_t generation);
    // The slot of a connection given to watch, owned by the caller, set to
    // wait as `wait` says; null (the connection closed) when the loop stops.
    Slot* take_over(std::unique_ptr<ClientConnection> connection, Wait wait, const Rules& rules, uint32_t& generation);
    void begin(Slot& slot, Clock::time_point now);
    // Gives the owned slot back to the epoll instance and the timer until its
    // next event or deadline; `look` has the epoll instance look at the
    // socket again, for bytes that came before and wait unread (the timer's
    // way, which has no reader at hand).
    Release arm(Slot& slot, int fd, uint32_t generation, bool look = false);
    // Adds or modifies the socket's registration and arms the slot; false
    // (the connection closed) when the system refuses.
    bool register_socket(Slot& slot, int fd, uint32_t generation, int op);
    // The connection goes to a handler; its slot stays its owner's.
    std::unique_ptr<ClientConnection> detach(Slot& slot);
    Release close(Slot& slot, uint32_t generation);

    void run_timer();
    // The timer's round over every slot: expires what is due, closes all
    // that wait when the server ends; the earliest time a slot is due next.
    Clock::time_point expire_due(bool ending);
    void kick_timer();

    // Workers that served since they last gave their stack back; past this
    // many, one idle for kStackReturnMs gives it back (or ends, beyond the base).
    static constexpr size_t kWarmWorkers = 8;
    static constexpr int kStackReturnMs = 1000;

    const ConnectionControl& control_;
    Handlers handlers_;
    size_t worker_count_;
    RunGate& gate_;
    std::atomic<size_t> warm_workers_{0};
    // Workers in epoll_wait (the low 32 bits), and how often one began to wait (the rest).
    std::atomic<uint64_t> waits_{0};
    static constexpr uint64_t kWaiting = 0xffffffffu;
    static constexpr uint64_t kRound = uint64_t{1} << 32;
    // waits_ rounds when the timer was asked to look for growth.
    std::atomic<uint64_t> grow_rounds_{0};
    // Times others_waiting was asked, for its looks at the epoll instance.
    std::atomic<uint64_t> kept_asks_{0};
    std::atomic<size_t> blocked_{0};  // workers in a long wait inside a handler
    std::atomic<size_t> live_{0};     // workers started and not ended
    utils::UniqueFd epoll_;
    utils::UniqueFd stop_fd_;  // readable once stopped, for every worker
    utils::UniqueFd run_fd_;   // readable when a request was granted a turn with no worker at hand
    std::mutex workers_mutex_;
    Workers workers_;  // guarded by workers_mutex_
    Workers retired_;  // guarded by workers_mutex_: ended, to be joined
    utils::WorkerThread timer_;
    // Requests for a turn; closed before the workers end.
    std::unique_ptr<RunGate::Owner> owner_;
    // When the timer looks whether the loop still has no waiting worker; max() for never.
    std::atomic<Clock::rep> grow_at_{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<bool> stopped_{false};

    std::mutex chunks_mutex_;  // taken to make a chunk
    std::unique_ptr<std::atomic<Chunk*>[]> chunks_;
    std::atomic<int> top_fd_{-1};  // the highest descriptor given a slot

    // Connections held, for the heap's return.
    std::atomic<size_t> held_{0};
    std::atomic<size_t> peak_{0};
    std::atomic<size_t> closes_{0};
    std::atomic<Clock::rep> last_close_{0};

    // When the timer wakes next; a slot due earlier kicks it.
    std::atomic<Clock::rep> timer_at_{Clock::time_point::max().time_since_epoch().count()};
    std::mutex timer_mutex_;
    std::condition_variable timer_wake_;
    bool kicked_ = false;  // guarded by timer_mutex_
    // The timer's own.
    HeapReturnPolicy heap_return_;
};

}  // namespace nimbo
