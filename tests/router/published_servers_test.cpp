/*
 * Checks the stamp by which readers notice that the published list of servers, or the life of a
 * child in it, has changed. publish() sets the list and its number; stamp() returns that number
 * together with a part that reflects which children are alive. The tests use a fake server whose
 * life is a flag, and measure real time, since the children are to be asked at most once a
 * millisecond.
 */
#include "server/router/published_servers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "server/backends/wrapped_server.h"

namespace {

using nimbo::LoadedServersStamp;
using nimbo::PublishedServers;

// A backend server whose child runs while the test says so; counts the questions.
class AskedServer final : public nimbo::WrappedServer {
public:
    AskedServer() : WrappedServer("asked", "info", nullptr, nullptr) {}
    void load(const std::string&, const nimbo::ModelInfo&, const nimbo::models::RecipeOptions&, bool) override {}
    bool is_alive() const override {
        // Counted inside a const method that several reader threads may reach at once, hence the
        // mutable atomic counter.
        ++asked;
        return alive;
    }
    std::atomic<bool> alive{true};
    mutable std::atomic<int64_t> asked{0};
};

// The stamps until one differs from `before`, for at most a second.
LoadedServersStamp next_stamp(const PublishedServers& published, const LoadedServersStamp& before) {
    // The deadline turns a change that never shows into a failed expectation instead of an endless
    // loop: the returned stamp then still equals `before`.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    LoadedServersStamp stamp = published.stamp();
    while (stamp == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        stamp = published.stamp();
    }
    return stamp;
}

TEST(PublishedServers, TheStampChangesWithTheListAtOnceAndWithAChildsEndWithinAMillisecond) {
    PublishedServers published;
    const auto first = std::make_shared<AskedServer>();
    const auto second = std::make_shared<AskedServer>();
    published.publish(7, {first, second});
    const LoadedServersStamp listed = published.stamp();
    EXPECT_EQ(listed.list, 7u);
    // Three milliseconds outlast the interval between questions, so this stamp may rest on a fresh
    // answer and must still be equal.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(published.stamp(), listed);

    second->alive = false;
    const LoadedServersStamp ended = next_stamp(published, listed);
    // A child's end alters only the alive part; the list number stays as published.
    EXPECT_EQ(ended.list, 7u);
    EXPECT_NE(ended.alive, listed.alive);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(published.stamp(), ended);

    // Published as it is now: no change to find after it.
    published.publish(8, {first});
    const LoadedServersStamp shorter = published.stamp();
    EXPECT_EQ(shorter.list, 8u);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(published.stamp(), shorter);
    first->alive = false;
    EXPECT_NE(next_stamp(published, shorter), shorter);
}

TEST(PublishedServers, ManyReadersAskTheChildrenAtMostOnceAMillisecond) {
    PublishedServers published;
    const auto server = std::make_shared<AskedServer>();
    published.publish(1, {server});
    // Clears whatever publish() may have asked, so that only questions caused by stamp() are
    // counted.
    server->asked = 0;
    constexpr int kReaders = 8;
    constexpr int kStamps = 20000;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    for (int reader = 0; reader < kReaders; ++reader) {
        readers.emplace_back([&] {
            for (int i = 0; i < kStamps; ++i) EXPECT_EQ(published.stamp().list, 1u);
        });
    }
    for (auto& reader : readers) reader.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const int64_t milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    EXPECT_GT(server->asked.load(), 0);
    // The elapsed time is rounded down and the first question may fall at its very start, hence
    // the extra one: in 12.7 ms, counted as 12, questions at 0, 1, up to 12 make 13.
    EXPECT_LE(server->asked.load(), milliseconds + 1) << kReaders * kStamps << " stamps in " << milliseconds << " ms";
}

}  // namespace
