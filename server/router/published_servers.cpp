/*
 * Publishes the server list as one unchanging object and gives readers a stamp of it to compare.
 * The stamp joins the generation of the list just loaded with a counter that outlives the lists.
 * asking_ lets one reader at a time ask the children, which is why the last answer needs no mutex.
 */
#include "server/router/published_servers.h"

#include <utility>

#include "server/backends/wrapped_server.h"

namespace nimbo {

void PublishedServers::publish(uint64_t generation, std::vector<std::shared_ptr<WrappedServer>> servers) {
    auto list = std::make_shared<List>();
    list->generation = generation;
    list->alive.reserve(servers.size());
    for (const std::shared_ptr<WrappedServer>& server : servers) list->alive.push_back(server->is_alive());
    list->servers = std::move(servers);
    list_.store(std::move(list));
}

LoadedServersStamp PublishedServers::stamp() const {
    const std::shared_ptr<const List> list = list_.load();
    // Asks before alive_ is read, so a change this reader finds is already in the stamp it
    // returns.
    ask_when_old(*list);
    return {.list = list->generation, .alive = alive_.load(std::memory_order_acquire)};
}

void PublishedServers::ask_when_old(const List& list) const {
    if (list.servers.empty()) return;
    const auto clock = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    if (clock() < asked_until_.load(std::memory_order_relaxed) || asking_.exchange(true, std::memory_order_acquire))
        return;
    // Looked at again: the reader that asked last may have let go after this one's first look.
    const int64_t now = clock();
    if (now < asked_until_.load(std::memory_order_relaxed)) {
        asking_.store(false, std::memory_order_release);
        return;
    }
    std::vector<bool> alive;
    alive.reserve(list.servers.size());
    for (const std::shared_ptr<WrappedServer>& server : list.servers) alive.push_back(server->is_alive());
    // Against the last answer about this very list, else what it was published with.
    const std::vector<bool>& before = answered_generation_ == list.generation ? answered_ : list.alive;
    // A change counts once: published as true, true and answered as true, false, alive_ rises by
    // one, and the same answer a millisecond later leaves it alone.
    if (alive != before) alive_.fetch_add(1, std::memory_order_acq_rel);
    answered_generation_ = list.generation;
    answered_ = std::move(alive);
    asked_until_.store(now + kAnswerLife.count(), std::memory_order_relaxed);
    asking_.store(false, std::memory_order_release);
}

}  // namespace nimbo
