#include "server/front/run_gate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/utils/lifetime/blocking_region.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"

namespace nimbo {
namespace {

using namespace std::chrono_literals;

// An owner whose waker has one of its own threads run what was granted a turn.
class Workers {
public:
    Workers(RunGate& gate, size_t threads) : owner_(gate, [this] { wake(); }) {
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();
        threads_.clear();
        owner_.close();
    }

    RunGate::Owner& owner() { return owner_; }

private:
    void wake() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++wakes_;
        }
        woken_.notify_one();
    }
    void work() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                woken_.wait(lock, [this] { return stopping_ || wakes_ > 0; });
                if (stopping_) return;
                --wakes_;
            }
            owner_.run_granted();
        }
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    size_t wakes_ = 0;
    bool stopping_ = false;
    RunGate::Owner owner_;
    std::vector<std::jthread> threads_;
};

// What ran, in order, and how many at once at most.
struct Record {
    std::mutex mutex;
    std::vector<std::string> order;
    int running = 0;
    int most = 0;

    void begin(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(name);
        most = std::max(most, ++running);
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }
};

bool eventually(const std::function<bool()>& done) { return testing::eventually(done, 5s, 5ms); }

// Requests beyond the turns wait in arrival order, without a thread each, and
// the thread that ends its work runs the next itself.
TEST(RunGate, RequestsBeyondTheTurnsRunInArrivalOrder) {
    for (const size_t turns : {1, 2}) {
        RunGate gate(turns, std::chrono::hours(1));
        Workers workers(gate, 2);
        Record record;
        testing::Gate release;
        std::vector<std::jthread> holders;
        std::vector<std::string> expected;
        // The first ones hold the turns until released; four more queue behind them.
        for (size_t i = 0; i < turns; ++i) {
            const std::string name = "holder " + std::to_string(i);
            holders.emplace_back([&, name] {
                workers.owner().run([&, name] {
                    record.begin(name);
                    release.wait();
                    record.end();
                });
            });
        }
        ASSERT_TRUE(eventually([&] { return record.seen().size() == turns; }));
        for (const char* name : {"c", "d", "e", "f"}) {
            workers.owner().run([&, name] {
                record.begin(name);
                // Long enough that a second turn would run the next meanwhile.
                std::this_thread::sleep_for(5ms);
                record.end();
            });
            // Queued: the call returned at once.
            EXPECT_EQ(record.seen().size(), turns) << name;
        }
        EXPECT_TRUE(gate.others_waiting());
        release.open();
        holders.clear();
        ASSERT_TRUE(eventually([&] { return record.seen().size() == turns + 4; }));
        const auto order = record.seen();
        if (turns == 1) {
            EXPECT_EQ(std::vector<std::string>(order.begin() + 1, order.end()),
                      (std::vector<std::string>{"c", "d", "e", "f"}));
        }
        EXPECT_EQ(record.most, static_cast<int>(turns)) << turns;
        EXPECT_FALSE(gate.others_waiting());
    }
}

// A task that waits inside a blocking region gives its turn to the next in
// the queue meanwhile, and goes on once it has a turn again.
TEST(RunGate, AWaitInARegionGivesTheTurnToTheQueue) {
    RunGate gate(1, std::chrono::hours(1));
    Workers workers(gate, 2);
    Record record;
    testing::Gate answered;
    std::jthread waiting([&] {
        workers.owner().run([&] {
            record.begin("waits");
            {
                const utils::BlockingRegion region;
                answered.wait();
            }
            record.begin("resumes");
            record.end();
            record.end();
        });
    });
    ASSERT_TRUE(eventually([&] { return record.seen().size() == 1; }));
    std::jthread other([&] {
        workers.owner().run([&] {
            record.begin("runs meanwhile");
            record.end();
        });
    });
    // The one turn of the gate was free for it while the first waited.
    ASSERT_TRUE(eventually([&] { return record.seen().size() == 2; }));
    answered.open();
    waiting.join();
    EXPECT_EQ(record.seen(), (std::vector<std::string>{"waits", "runs meanwhile", "resumes"}));
    EXPECT_EQ(gate.lent(), 0u);
}

// A turn that changes hands for nobody while others wait (a wait nobody
// marked) has the gate lend one more; it is taken back once a turn comes free.
TEST(RunGate, ATurnHeldByAnUnmarkedWaitIsLentAround) {
    RunGate gate(1, std::chrono::milliseconds(5));
    Workers workers(gate, 2);
    std::atomic<bool> queued_ran{false};
    testing::Gate release;
    std::jthread holder([&] { workers.owner().run([&] { release.wait(); }); });
    std::this_thread::sleep_for(20ms);
    workers.owner().run([&] { queued_ran = true; });
    // It ran while the first still held the only turn.
    EXPECT_TRUE(eventually([&] { return queued_ran.load(); }));
    release.open();
    holder.join();
    EXPECT_TRUE(eventually([&] { return gate.lent() == 0; }));
}

// A closed owner drops what it still has queued, and takes no more.
TEST(RunGate, AClosedOwnerDropsItsQueue) {
    RunGate gate(1, std::chrono::hours(1));
    Workers workers(gate, 1);
    testing::Gate release;
    std::jthread holder([&] { workers.owner().run([&] { release.wait(); }); });
    std::this_thread::sleep_for(20ms);
    auto dropped = std::make_shared<int>(0);
    std::weak_ptr<int> watch = dropped;
    workers.owner().submit([held = std::move(dropped)] { ADD_FAILURE() << "ran after its owner closed"; });
    workers.owner().close();
    EXPECT_TRUE(watch.expired());
    workers.owner().submit([] { ADD_FAILURE() << "ran though given to a closed owner"; });
    release.open();
}

}  // namespace
}  // namespace nimbo
