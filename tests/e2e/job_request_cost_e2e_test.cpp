// What a job or video request costs the real nimbarid as its body grows: a
// video body of many members and a step condition of many numbers each take
// a time in proportion to their size (four times the body within six times
// the time, the server's CPU time where there is enough of it to count),
// whatever the machine's speed or load; a create beside jobs as large as a
// definition may be writes about what it writes alone.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_manager.h"
#include "tests/e2e/nimbarid_child.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"

namespace {

using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;
using Clock = std::chrono::steady_clock;

class JobRequestCost : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = nimbo::testing::free_loopback_port();
        server_ = std::make_unique<Nimbarid>(
            dir_, std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                           (dir_ / "cache").string(), (dir_ / "config").string()});
        ASSERT_TRUE(server_->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port_)))
            << server_->out() << server_->err();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(std::chrono::seconds(300));
    }
    void TearDown() override {
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait(), 0) << server_->err();
    }

    // The CPU time the server has spent, in clock ticks' steps.
    // To the nanosecond: /proc's clock ticks (10 ms) are as long as ten small posts of an optimised build.
    std::chrono::nanoseconds server_cpu_time() const {
        clockid_t clock;
        timespec now{};
        if (::clock_getcpuclockid(server_->pid(), &clock) != 0 || ::clock_gettime(clock, &now) != 0) {
            ADD_FAILURE() << "no CPU clock for the server";
            return {};
        }
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }
    // What the server has handed to write calls, files and sockets alike (/proc's wchar): unlike a time, the
    // same on a loaded machine.
    uint64_t server_written_bytes() const {
        std::ifstream io("/proc/" + std::to_string(server_->pid()) + "/io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value)
            if (key == "wchar:") return value;
        ADD_FAILURE() << "no wchar in /proc/" << server_->pid() << "/io";
        return 0;
    }
    // Waits until the video has failed, read from the job list, whose summaries cost the same for any video:
    // its job runs beside the next request otherwise.
    void wait_failed(const std::string& reply) {
        const std::string id = nlohmann::json::parse(reply, nullptr, false).value("id", "");
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until) {
            const auto listed = client_->Get("/v1/jobs");
            const nlohmann::json jobs = listed ? nlohmann::json::parse(listed->body, nullptr, false) : nullptr;
            if (jobs.is_object() && jobs.contains("jobs")) {
                for (const nlohmann::json& job : jobs["jobs"])
                    if (job.value("id", "") == id && job.value("status", "") == "failed") return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "video " << id << " did not fail";
    }

    ScopedTempDir dir_;
    int port_ = 0;
    std::unique_ptr<Nimbarid> server_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(JobRequestCost, AVideoBodyCostsInProportionToItsMembers) {
    // The server's CPU time from the post until the video has failed, which its job does at once: the least of
    // three posts. Each video is deleted after it, so that none looks through the members of another.
    const auto cost = [&](int members) {
        std::string body = R"({"model": "absent", "prompt": "waves")";
        for (int i = 0; i < members; ++i) body += ", \"m" + std::to_string(i) + "\": " + std::to_string(i);
        body += "}";
        auto least = std::chrono::nanoseconds::max();
        for (int run = 0; run < 3; ++run) {
            const auto start = server_cpu_time();
            const auto answer = client_->Post("/v1/videos", body, "application/json");
            EXPECT_TRUE(answer && answer->status == 202) << (answer ? answer->body.substr(0, 300) : "no answer");
            if (answer) wait_failed(answer->body);
            least = std::min(least, server_cpu_time() - start);
            if (answer)
                client_->Delete("/v1/jobs/" + nlohmann::json::parse(answer->body, nullptr, false).value("id", ""));
        }
        return least;
    };
    const auto small = cost(10000), large = cost(40000);
    EXPECT_LT(large, 6 * small) << small.count() << " ns for 10,000 members, " << large.count() << " ns for 40,000";
}

TEST_F(JobRequestCost, AConditionOfManyNumbersCostsInProportionToItsLength) {
    // Each number is followed by a point, which a number may hold: it is refused at once for its tokens. The
    // server's CPU time over ten posts, enough clock ticks to count, where the answers' times would also count
    // the waits of a loaded machine.
    for (const std::string piece : {".1", "1.1"}) {
        const auto cost = [&](std::size_t bytes) {
            std::string when;
            while (when.size() + piece.size() <= bytes) when += piece;
            const std::string body = R"({"steps": [{"id": "a", "op": "sleep", "when": ")" + when + R"("}]})";
            const auto start = server_cpu_time();
            for (int run = 0; run < 10; ++run) {
                const auto answer = client_->Post("/v1/jobs", body, "application/json");
                EXPECT_TRUE(answer && answer->status == 400) << (answer ? answer->body.substr(0, 300) : "no answer");
            }
            return server_cpu_time() - start;
        };
        const auto small = cost(16384), large = cost(65535);
        EXPECT_LT(large, 6 * small) << "'" << piece << "': " << small.count() << " ns for 16 KiB, " << large.count()
                                    << " ns for 64 KiB";
    }
}

// A job's definition has a bound of its own, and a change costs the record it changes, not a serialisation of every
// other: a one-step create beside four stored jobs at the bound (their step ids as long as a definition may hold)
// writes within three times what it writes on an empty store (a write of every record would be 8 MiB). Each figure
// is the least of seven creates, past a job's own write of its end landing in one; each measured job is deleted
// after it, so that every create finds the same store.
TEST_F(JobRequestCost, ACreateBesideJobsAtTheDefinitionBoundCostsAboutWhatItCostsAlone) {
    const std::string small = R"({"steps": [{"id": "a", "op": "sleep", "params": {"ms": 0}}]})";
    const auto one_step_create = [&] {
        auto least = std::numeric_limits<uint64_t>::max();
        for (int run = 0; run < 7; ++run) {
            const uint64_t before = server_written_bytes();
            const auto created = client_->Post("/v1/jobs", small, "application/json");
            least = std::min(least, server_written_bytes() - before);
            EXPECT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
            if (created)
                client_->Delete("/v1/jobs/" + nlohmann::json::parse(created->body, nullptr, false).value("id", ""));
        }
        return least;
    };
    const auto with_step_id = [](std::size_t bytes) {
        return R"({"steps": [{"id": ")" + std::string(bytes, 's') + R"(", "op": "sleep", "params": {}}]})";
    };
    // The step as the definition counts it: {"id":"...","op":"sleep","params":{},"status":"pending","duration_ms":0}.
    const std::size_t at_bound = nimbo::jobs::JobManager::kDefinitionLimit - 69;
    const auto over = client_->Post("/v1/jobs", with_step_id(at_bound + 1), "application/json");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 400);
    EXPECT_NE(over->body.find("the job's definition (its name and steps) of " +
                              std::to_string(nimbo::jobs::JobManager::kDefinitionLimit + 1) +
                              " bytes as compact JSON exceeds the limit of " +
                              std::to_string(nimbo::jobs::JobManager::kDefinitionLimit) + " bytes"),
              std::string::npos)
        << over->body.substr(0, 300);

    const auto alone = one_step_create();
    for (int n = 0; n < 4; ++n) {
        const auto created = client_->Post("/v1/jobs", with_step_id(at_bound), "application/json");
        ASSERT_TRUE(created && created->status == 202) << (created ? created->body.substr(0, 300) : "no answer");
    }
    const auto beside = one_step_create();
    std::printf("written by a create: %llu bytes on an empty store, %llu beside the four jobs\n",
                static_cast<unsigned long long>(alone), static_cast<unsigned long long>(beside));
    EXPECT_LT(beside, 3 * alone) << alone << " bytes written on an empty store, " << beside << " beside the four jobs";
}

}  // namespace
