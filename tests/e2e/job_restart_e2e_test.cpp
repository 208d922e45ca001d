// Jobs across restarts of the real nimbarid: a job created through the job
// routes and running when the server is killed or stopped, a jobs.json as a
// kill leaves it (with a job removed while it ran), a damaged jobs.json, and
// jobs of large bodies and large inputs.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/proc_status.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using nimbo::testing::kFreedMemoryReturned;
using nimbo::testing::Nimbarid;
using nimbo::testing::read_file;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using ojson = nlohmann::ordered_json;

class JobRestart : public ::testing::Test {
protected:
    // `limit`: how long the server may take to listen.
    std::unique_ptr<Nimbarid> start(const std::string& name,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(30000),
                                    std::map<std::string, std::string> env = {}) {
        port_ = nimbo::testing::free_loopback_port();
        auto server = std::make_unique<Nimbarid>(
            dir_,
            std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                     (dir_ / "cache").string(), config_.string()},
            std::move(env), name);
        EXPECT_TRUE(server->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port_), limit))
            << server->out() << server->err();
        return server;
    }
    static bool eventually(const std::function<bool()>& done) {
        return nimbo::testing::eventually(done, std::chrono::seconds(30));
    }
    // The answer's body as JSON; null when there is none.
    static ojson body_of(const httplib::Result& result) {
        return result ? ojson::parse(result->body, nullptr, false) : ojson();
    }
    ojson job(const std::string& id) { return body_of(httplib::Client("127.0.0.1", port_).Get("/v1/jobs/" + id)); }
    // The job without its members' order: reading a large job in order costs the test more than the server.
    nlohmann::json plain_job(const std::string& id) {
        const auto read = httplib::Client("127.0.0.1", port_).Get("/v1/jobs/" + id);
        return read ? nlohmann::json::parse(read->body, nullptr, false) : nlohmann::json();
    }
    // A job whose second step sleeps for a minute, once that step runs.
    std::string running_job() {
        httplib::Client client("127.0.0.1", port_);
        const std::string id = body_of(client.Post("/v1/jobs", R"({"name": "nap", "steps": [
            {"id": "first", "op": "sleep", "params": {"ms": 1}},
            {"id": "wait", "op": "sleep", "params": {"ms": 60000}}]})",
                                                   "application/json"))
                                   .value("id", "");
        EXPECT_TRUE(eventually([&] {
            const ojson read = job(id);
            return read.contains("steps") && read["steps"][1]["status"] == "running";
        })) << job(id).dump();
        // jobs.json is written behind the change: a kill before the write would find the job queued.
        EXPECT_TRUE(eventually([&] {
            const ojson stored = stored_job();
            return stored.is_object() && stored["steps"][1]["status"] == "running";
        })) << read_file(jobs_file());
        return id;
    }
    ojson stored_job() {
        const ojson stored = ojson::parse(read_file(jobs_file()), nullptr, false);
        if (stored.is_discarded() || !stored.contains("jobs") || stored["jobs"].size() != 1) return nullptr;
        return stored["jobs"][0];
    }
    std::filesystem::path jobs_file() const { return config_ / "jobs.json"; }
    // The body of a job of one sleep step whose params hold `members` more members.
    static std::string wide_job(const std::string& name, int members) {
        std::string params = R"({"ms": 0)";
        for (int i = 0; i < members; ++i) params += ", \"m" + std::to_string(i) + "\": " + std::to_string(i);
        return R"({"name": ")" + name + R"(", "steps": [{"id": "a", "op": "sleep", "params": )" + params + "}}]}";
    }
    // The number after an id's last "-".
    static uint64_t counter_of(const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); }
    // The server's resident set size in bytes.
    static uint64_t resident_bytes(const Nimbarid& server) {
        return nimbo::testing::status_field(server.pid(), "VmRSS") * 1024;
    }
    // The bytes of every file under the configuration directory.
    uint64_t stored_bytes() const {
        uint64_t total = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(config_))
            if (entry.is_regular_file()) total += entry.file_size();
        return total;
    }

    ScopedTempDir dir_;
    std::filesystem::path config_ = dir_ / "config";
    int port_ = 0;
};

// What the last write of a server killed during step "b" of a job holds: the
// job and its step running, and a job removed while it ran.
const char* kKilledWhileRunning = R"({
  "version": 1,
  "jobs": [
    {"id": "job-20260101-000000-000004", "name": "render", "status": "running", "inputs": {"n": 2},
     "context": {"inputs": {"n": 2}, "a": {"v": 2}},
     "steps": [
       {"id": "a", "op": "load", "params": {"model": "m"}, "status": "completed", "duration_ms": 40, "output": {"v": 2}},
       {"id": "b", "op": "chat", "params": {"n": "${a.v}"}, "status": "running", "duration_ms": 0}],
     "cursor": "b", "created_at": "2026-01-01T00:00:00Z", "started_at": "2026-01-01T00:00:01Z"},
    {"id": "job-20260101-000000-000003", "name": "gone", "status": "running", "inputs": {}, "context": {"inputs": {}},
     "steps": [{"id": "a", "op": "sleep", "params": {}, "status": "running", "duration_ms": 0}],
     "cursor": "a", "created_at": "2026-01-01T00:00:00Z", "deleted": true}
  ]
})";

TEST_F(JobRestart, AJobKilledWhileItRunsComesBackInterruptedAndResumesAtItsStep) {
    auto server = start("first");
    const std::string id = running_job();
    server->signal(SIGKILL);
    server->wait();

    server = start("second");
    EXPECT_NE(server->out().find("recovered active job " + id + " as interrupted (resumable at step 'wait')"),
              std::string::npos)
        << server->out();
    ojson read = job(id);
    EXPECT_EQ(read["status"], "interrupted");
    EXPECT_EQ(read["error"], "server restarted while the job was active");
    EXPECT_EQ(read["cursor"], "wait");
    EXPECT_EQ(read["steps"][0]["status"], "completed");
    EXPECT_EQ(read["steps"][1]["status"], "pending");
    const ojson listed = body_of(httplib::Client("127.0.0.1", port_).Get("/v1/jobs"));
    EXPECT_EQ(listed["jobs"][0]["error"], "server restarted while the job was active");

    // Resumed, it runs its step again; a job created now is numbered after it.
    httplib::Client client("127.0.0.1", port_);
    EXPECT_EQ(client.Post("/v1/jobs/" + id + "/resume")->body, R"({"status":"resuming"})");
    EXPECT_TRUE(eventually([&] { return job(id)["steps"][1]["status"] == "running"; })) << job(id).dump();
    EXPECT_FALSE(job(id).contains("error"));
    const std::string next =
        body_of(client.Post("/v1/jobs", R"({"steps": [{"id": "a", "op": "sleep"}]})", "application/json"))["id"];
    EXPECT_TRUE(next.ends_with("-000002")) << next;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
}

TEST_F(JobRestart, AGracefulStopLeavesTheRunningJobInterruptedForTheNextStart) {
    auto server = start("first");
    const std::string id = running_job();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
    EXPECT_EQ(stored_job()["status"], "interrupted") << read_file(jobs_file());

    server = start("second");
    EXPECT_NE(server->out().find("(0 recovered as interrupted)"), std::string::npos) << server->out();
    const ojson read = job(id);
    EXPECT_EQ(read["status"], "interrupted");
    EXPECT_EQ(read["error"], "server stopped while the job was active");
    EXPECT_EQ(read["steps"][1]["status"], "pending");
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
}

TEST_F(JobRestart, AJobRunningAtAKillComesBackInterruptedAndStaysSo) {
    write_file(jobs_file(), kKilledWhileRunning);
    auto server = start("first");
    const std::string out = server->out();
    EXPECT_NE(out.find("recovered active job job-20260101-000000-000004 as interrupted (resumable at step 'b')"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("loaded 1 job(s) from " + jobs_file().string() + " (1 recovered as interrupted)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("dropping tombstoned job job-20260101-000000-000003"), std::string::npos) << out;
    // The tombstone's removal rewrites the file, with the recovered job in it.
    ASSERT_TRUE(eventually([&] { return stored_job().is_object(); })) << read_file(jobs_file());
    const ojson job = stored_job();
    EXPECT_EQ(job["status"], "interrupted");
    EXPECT_EQ(job["error"], "server restarted while the job was active");
    EXPECT_EQ(job["cursor"], "b");
    EXPECT_EQ(job["steps"][0]["status"], "completed");
    EXPECT_EQ(job["steps"][1]["status"], "pending");
    EXPECT_TRUE(job.contains("stopped_at"));

    // A kill and a start find it interrupted already; a graceful stop keeps it.
    server->signal(SIGKILL);
    server->wait();
    server = start("second");
    EXPECT_NE(server->out().find("(0 recovered as interrupted)"), std::string::npos) << server->out();
    EXPECT_EQ(httplib::Client("127.0.0.1", port_).Get("/api/v1")->status, 200);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
    EXPECT_EQ(stored_job(), job);
}

TEST_F(JobRestart, ADamagedJobsFileIsMovedAsideAndTheServerStarts) {
    const std::string damaged = R"({"version": 1, "jobs": [{"id": "job-1", "name": )";
    write_file(jobs_file(), damaged);
    auto server = start("run");
    EXPECT_EQ(httplib::Client("127.0.0.1", port_).Get("/api/v1")->status, 200);
    EXPECT_EQ(read_file(config_ / "jobs.json.corrupted"), damaged);
    EXPECT_FALSE(std::filesystem::exists(jobs_file()));
    const std::string out = server->out();
    EXPECT_NE(out.find("Could not load " + jobs_file().string() + ": "), std::string::npos) << out;
    EXPECT_NE(out.find("Moved the damaged " + jobs_file().string() + " aside as " +
                       (config_ / "jobs.json.corrupted").string()),
              std::string::npos)
        << out;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
}

TEST_F(JobRestart, AJobAnsweredJustBeforeAKillIsThereAfterItAndItsIdIsNotIssuedAgain) {
    auto server = start("first");
    // A body whose write takes a while: the answer waits for it.
    const auto created =
        httplib::Client("127.0.0.1", port_).Post("/v1/jobs", wide_job("kept", 2000), "application/json");
    server->signal(SIGKILL);
    server->wait();
    ASSERT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
    const std::string id = nlohmann::json::parse(created->body)["id"];

    server = start("second");
    const nlohmann::json read = plain_job(id);
    ASSERT_EQ(read.value("name", ""), "kept") << read.dump().substr(0, 200);
    EXPECT_EQ(read["steps"][0]["params"].size(), 2001u);
    const std::string next =
        body_of(httplib::Client("127.0.0.1", port_)
                    .Post("/v1/jobs", R"({"steps": [{"id": "a", "op": "sleep"}]})", "application/json"))["id"];
    EXPECT_GT(counter_of(next), counter_of(id)) << next << " after " << id;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
}

TEST_F(JobRestart, JobsOfAHundredThousandMembersAreTakenListedAndRestoredAtOnce) {
    // Each wait is bounded well below what reading such bodies member by member took on this build
    // (minutes), and far above what a linear read takes on a loaded two-core machine.
    const auto limit = std::chrono::seconds(60);
    auto server = start("first");
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(limit);
    std::vector<std::string> ids;
    for (int n = 0; n < 3; ++n) {
        const auto created = client.Post("/v1/jobs", wide_job("wide", 100000), "application/json");
        ASSERT_TRUE(created && created->status == 202) << (created ? created->body : "no answer within 60 s");
        ids.push_back(nlohmann::json::parse(created->body)["id"]);
        const auto listed = client.Get("/v1/jobs");
        ASSERT_TRUE(listed && listed->status == 200) << "the list answers within 60 s while the job runs";
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (const std::string& id : ids) {
        while (plain_job(id)["status"] != "completed" && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(plain_job(id)["status"], "completed") << id;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();

    server = start("second", 2 * limit);
    httplib::Client again("127.0.0.1", port_);
    again.set_read_timeout(limit);
    const auto listed = again.Get("/v1/jobs");
    ASSERT_TRUE(listed && listed->status == 200);
    EXPECT_EQ(nlohmann::json::parse(listed->body)["jobs"].size(), 3u);
    EXPECT_EQ(plain_job(ids[0])["steps"][0]["status"], "completed");
    EXPECT_EQ(plain_job(ids[0])["steps"][0]["params"].size(), 100001u);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
}

TEST_F(JobRestart, JobsOfLargeInputsCostTheirSizeOnceAndNoOtherRequestWaitsForThem) {
    // One array of zeros, 8,388,599 bytes as compact JSON: near the limit.
    std::string inputs = R"({"x":[0)";
    while (inputs.size() + 4 <= 8388600) inputs += ",0";
    inputs += "]}";
    const std::string small = R"({"steps": [{"id": "a", "op": "sleep", "params": {"ms": 0}}]})";
    const auto seconds_since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // A start without jobs, to measure the restart against.
    auto begun = std::chrono::steady_clock::now();
    auto server = start("first", std::chrono::milliseconds(30000), kFreedMemoryReturned);
    const double empty_start = seconds_since(begun);
    const uint64_t idle = resident_bytes(*server);
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(300));
    // The least time of three one-step creates, past a disk's hiccup.
    const auto one_step_create = [&] {
        double least = 1e9;
        for (int n = 0; n < 3; ++n) {
            const auto sent = std::chrono::steady_clock::now();
            const auto created = client.Post("/v1/jobs", small, "application/json");
            least = std::min(least, seconds_since(sent));
            EXPECT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
        }
        return least;
    };
    const double alone = one_step_create();
    std::vector<std::string> ids;
    for (int n = 0; n < 3; ++n) {
        const auto created = client.Post(
            "/v1/jobs", R"({"steps": [{"id": "a", "op": "sleep", "params": {"ms": 0}}], "inputs": )" + inputs + "}",
            "application/json");
        ASSERT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
        ids.push_back(nlohmann::json::parse(created->body)["id"]);
    }
    const double beside = one_step_create();
    EXPECT_LT(beside, alone + 0.5) << "a one-step create beside three jobs of large inputs, " << alone
                                   << " s on an empty store";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t held = resident_bytes(*server) - std::min(idle, resident_bytes(*server));
    EXPECT_LT(held, 3 * 3 * inputs.size()) << "held " << held << " bytes more than at the start";
    EXPECT_LT(stored_bytes(), 2 * 3 * inputs.size()) << "stored";

    // Killed, the server comes back with every job whole, as quickly as it started without them.
    server->signal(SIGKILL);
    server->wait();
    begun = std::chrono::steady_clock::now();
    server = start("second", std::chrono::milliseconds(300000), kFreedMemoryReturned);
    const double restart = seconds_since(begun);
    EXPECT_LT(restart, empty_start + 2) << "a start without jobs took " << empty_start << " s";
    EXPECT_LT(resident_bytes(*server) - std::min(idle, resident_bytes(*server)), 3 * 3 * inputs.size());
    httplib::Client again("127.0.0.1", port_);
    again.set_read_timeout(std::chrono::seconds(60));
    for (const std::string& id : ids) {
        const auto read = again.Get("/v1/jobs/" + id);
        ASSERT_TRUE(read && read->status == 200) << id;
        // Read as text: the inputs twice, as given and first in the context.
        const std::string given = R"("inputs":)" + inputs;
        const std::size_t first = read->body.find(given);
        ASSERT_NE(first, std::string::npos) << read->body.substr(0, 200);
        EXPECT_NE(read->body.find(R"("context":{"inputs":)" + inputs), std::string::npos) << id;
        EXPECT_NE(read->body.find(R"("status":"completed")"), std::string::npos) << read->body.substr(0, 200);
    }
    const auto next = httplib::Client("127.0.0.1", port_).Post("/v1/jobs", small, "application/json");
    ASSERT_TRUE(next && next->status == 202);
    EXPECT_EQ(counter_of(nlohmann::json::parse(next->body)["id"]), 10u);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
}

// A job whose record lives in a file of its own, beside its inputs file: a byte changed in the record file, or the
// file gone, costs that job alone, and its inputs stay through every later start, as nothing else names them.
TEST_F(JobRestart, ADamagedRecordFileKeepsTheInputsItNamedStartAfterStart) {
    auto server = start("first");
    const std::string pad(70000, 'p');
    const auto created = httplib::Client("127.0.0.1", port_)
                             .Post("/v1/jobs",
                                   R"({"steps": [{"id": "a", "op": "sleep", "params": {"ms": 0, "pad": ")" + pad +
                                       R"("}}], "inputs": {"text": ")" + std::string(5000, 'x') + R"("}})",
                                   "application/json");
    ASSERT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
    const std::string id = nlohmann::json::parse(created->body)["id"];
    ASSERT_TRUE(eventually([&] { return job(id).value("status", "") == "completed"; })) << job(id).dump();
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait(), 0) << server->err();
    const auto only_file = [&](const char* folder) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(config_ / folder)) files.push_back(entry.path());
        return files.size() == 1 ? files[0] : std::filesystem::path();
    };
    const std::filesystem::path record = only_file("job-records");
    const std::filesystem::path inputs = only_file("job-inputs");
    ASSERT_FALSE(record.empty());
    ASSERT_FALSE(inputs.empty());

    std::string changed = read_file(record);
    changed[changed.size() / 2] ^= 1;
    write_file(record, changed);
    for (const char* name : {"damaged", "damaged-again", "gone"}) {
        if (std::string_view(name) == "gone") std::filesystem::remove(record);
        server = start(name);
        const ojson read = job(id);
        EXPECT_EQ(read.value("status", ""), "failed") << name;
        EXPECT_NE(read.value("error", "").find("its record file " + record.string()), std::string::npos)
            << read.value("error", "");
        EXPECT_TRUE(std::filesystem::exists(inputs)) << name;
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0) << server->err();
    }
}

// Every answer that reports a change to a job is given once jobs.json holds it: a kill right after the answer
// finds the job as the answer said. A hundred stored jobs with long names make each write of the list take a while.
TEST_F(JobRestart, AChangeAnsweredJustBeforeAKillIsThereAfterIt) {
    std::string records;
    for (int n = 1; n <= 100; ++n) {
        char id[64];
        std::snprintf(id, sizeof id, "job-20260101-000000-%06d", n);
        records += std::string(records.empty() ? "" : ",") + R"({"id": ")" + id + R"(", "name": ")" +
                   std::string(50000, 'n') + R"(", "status": "completed", "inputs": {}, "context": {}, "steps": [
            {"id": "a", "op": "sleep", "params": {}, "status": "completed", "duration_ms": 1}], "cursor": "",
            "created_at": "2026-01-01T00:00:00Z", "finished_at": "2026-01-01T00:00:01Z"})";
    }
    write_file(jobs_file(), R"({"version": 1, "id_counter": 100, "jobs": [)" + records + "]}");
    // "<status>", or "<status>: <error>"; "gone" for a job the server does not know.
    const auto status_of = [&](const std::string& id) {
        const nlohmann::json read = plain_job(id);
        if (!read.is_object() || !read.contains("status")) return std::string("gone");
        const std::string error = read.value("error", "");
        return read.value("status", "") + (error.empty() ? "" : ": " + error);
    };
    // A job whose step sleeps for a minute, once it runs.
    const auto sleeping_job = [&] {
        const auto created =
            httplib::Client("127.0.0.1", port_)
                .Post("/v1/jobs", R"({"steps": [{"id": "wait", "op": "sleep", "params": {"ms": 60000}}]})",
                      "application/json");
        const std::string id = body_of(created).value("id", "");
        EXPECT_TRUE(eventually([&] { return status_of(id) == "running"; })) << status_of(id);
        return id;
    };
    struct Round {
        std::string name;
        std::function<std::string()> act;  // makes the change, answered; the job it changed
        std::string after;                 // its status after the kill
    };
    const std::vector<Round> rounds = {
        {"delete a finished job",
         [&] {
             const auto answer = httplib::Client("127.0.0.1", port_).Delete("/v1/jobs/job-20260101-000000-000007");
             EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
             return std::string("job-20260101-000000-000007");
         },
         "gone"},
        {"delete another",
         [&] {
             const auto answer = httplib::Client("127.0.0.1", port_).Delete("/v1/jobs/job-20260101-000000-000042");
             EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
             return std::string("job-20260101-000000-000042");
         },
         "gone"},
        {"delete a running job",
         [&] {
             const std::string id = sleeping_job();
             const auto answer = httplib::Client("127.0.0.1", port_).Delete("/v1/jobs/" + id);
             EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
             return id;
         },
         "gone"},
        {"delete an interrupted job",
         [&] {
             const std::string id = sleeping_job();
             httplib::Client local("127.0.0.1", port_);
             EXPECT_EQ(local.Post("/v1/jobs/" + id + "/interrupt")->status, 200);
             EXPECT_TRUE(eventually([&] { return status_of(id) == "interrupted"; })) << status_of(id);
             const auto answer = local.Delete("/v1/jobs/" + id);
             EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
             return id;
         },
         "gone"},
        // Resumed, it is queued on disk, and a start recovers it as a job the restart stopped.
        {"resume an interrupted job",
         [&] {
             const std::string id = sleeping_job();
             httplib::Client local("127.0.0.1", port_);
             EXPECT_EQ(local.Post("/v1/jobs/" + id + "/interrupt")->status, 200);
             EXPECT_TRUE(eventually([&] { return status_of(id) == "interrupted"; })) << status_of(id);
             const auto answer = local.Post("/v1/jobs/" + id + "/resume");
             EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
             return id;
         },
         "interrupted: server restarted while the job was active"},
    };
    for (const Round& round : rounds) {
        auto server = start(round.name, std::chrono::milliseconds(120000));
        const std::string id = round.act();
        server->signal(SIGKILL);
        server->wait();
        server = start(round.name + " again", std::chrono::milliseconds(120000));
        EXPECT_EQ(status_of(id), round.after) << round.name;
        server->signal(SIGKILL);
        server->wait();
    }
}

}  // namespace
