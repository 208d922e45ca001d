#pragma once
// What the front holds of its connections ahead of their workers, for all of
// them together: the request bodies read before a worker takes them, and the
// answers kept for clients that do not take them. Each connection's share is
// bounded by the body limit or by its answer's size. Past the cap a body goes
// on in its worker's own reads (a few at a time) or waits unread, as bodies
// were read before the front held them ahead; an answer, whose bytes exist
// whoever holds them, is kept whatever the account holds, and leaves less
// room for bodies.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nimbo {

class AheadAccount {
public:
    // The cap is a number of bodies at the limit, so it follows the limit the
    // owner chose and always admits one such body whole: four of them (256
    // MiB at the default limit) held ahead, and four more read on workers,
    // bound what clients that stop in mid-body hold to what a pool of eight
    // workers reading bodies held.
    static constexpr uint64_t kBodiesAhead = 4;
    static constexpr size_t kBodiesOnWorkers = 4;
    static uint64_t cap(uint64_t body_limit) { return kBodiesAhead * body_limit; }

    // The server's one account.
    static AheadAccount& process();

    // Takes `bytes` unless the account would then hold more than `cap`
    // (nothing taken).
    bool take(uint64_t bytes, uint64_t cap);
    // Takes them whatever it holds: bytes every connection may hold anyway.
    void add(uint64_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void give(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    // One of the bodies read on workers, unless kBodiesOnWorkers are.
    bool take_worker_body();
    void give_worker_body() { worker_bodies_.fetch_sub(1, std::memory_order_relaxed); }
    size_t worker_bodies() const { return worker_bodies_.load(std::memory_order_relaxed); }

    // One connection's part of the account, given back when it ends.
    class Share {
    public:
        explicit Share(AheadAccount& account) : account_(account) {}
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        bool take(uint64_t bytes, uint64_t cap);
        void add(uint64_t bytes);
        void give(uint64_t bytes);
        uint64_t held() const { return held_; }
        // The connection's body is read on its worker (taken now or before);
        // false when as many are as may be.
        bool take_worker_body();
        void give_worker_body();
        bool worker_body() const { return worker_body_; }
        AheadAccount& account() const { return account_; }

    private:
        AheadAccount& account_;
        uint64_t held_ = 0;
        bool worker_body_ = false;
    };

private:
    std::atomic<uint64_t> held_{0};
    std::atomic<size_t> worker_bodies_{0};
};

}  // namespace nimbo
