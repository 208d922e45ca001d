/*
 * Makes message ids on four threads at once and requires that all 2000 differ, start with msg_ and
 * hold only digits and underscores after it.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/services/gateway_conversion/anthropic_message_id.h"

TEST(AnthropicMessageId, UniqueAcrossThreadsWithinOneMillisecond) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends to its own inner vector, and the outer one is sized beforehand, so
        // no lock is needed.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kPerThread; ++i) ids[t].push_back(nimbo::make_anthropic_message_id());
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::string> unique;
    for (const auto& list : ids) {
        for (const auto& id : list) {
            EXPECT_EQ(id.rfind("msg_", 0), 0u) << id;
            EXPECT_EQ(id.find_first_not_of("0123456789_", 4), std::string::npos) << id;
            unique.insert(id);
        }
    }
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread));
}
