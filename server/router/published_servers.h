#pragma once
// The router's loaded servers as a reader sees them without the router mutex.
// The router publishes its list whole after every change, with whether each
// child ran then; a reader loads it atomically. Whether the children still run
// is asked again at most once a millisecond, by the one reader that finds the
// last answer older, while the others take that answer without waiting: a
// child that ended is seen within a millisecond, as WrappedServer::is_alive
// itself counts a child seen running as running for a millisecond.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace nimbo {

class WrappedServer;

// While it compares equal, the router's queries by name find the same servers,
// alive as they were, with the same loaded options ("pinned" aside).
struct LoadedServersStamp {
    uint64_t list = 0;   // the list's generation: its servers, and those leaving it
    uint64_t alive = 0;  // rises when a listed child was found to have started or ended since
    bool operator==(const LoadedServersStamp&) const = default;
};

class PublishedServers {
public:
    // After every change of the list or of the servers leaving it, under the
    // router mutex: the servers in list order, leaving ones included.
    void publish(uint64_t generation, std::vector<std::shared_ptr<WrappedServer>> servers);
    // Lock free, but for the one reader a millisecond that asks the children.
    LoadedServersStamp stamp() const;

private:
    struct List {
        uint64_t generation = 0;
        std::vector<std::shared_ptr<WrappedServer>> servers{};
        std::vector<bool> alive{};  // of each server at publication
    };

    // Asks the children again when the last answer is a millisecond old and no other reader asks.
    void ask_when_old(const List& list) const;

    static constexpr std::chrono::steady_clock::duration kAnswerLife = std::chrono::milliseconds(1);

    std::atomic<std::shared_ptr<const List>> list_{std::make_shared<const List>()};
    mutable std::atomic<int64_t> asked_until_{0};  // steady clock ticks
    mutable std::atomic<bool> asking_{false};      // held by the reader asking
    mutable std::atomic<uint64_t> alive_{0};
    // The last answer, of the list of that generation; owned by the reader holding asking_.
    mutable uint64_t answered_generation_ = 0;
    mutable std::vector<bool> answered_{};
};

}  // namespace nimbo
