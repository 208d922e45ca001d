// jobs.json: what a start makes of the stored jobs, damaged files, the
// written form and failed writes; the files of large inputs beside it.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/jobs/job_file_writer.h"
#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "server/utils/crypto/sha256.h"
#include "tests/jobs/job_manager_harness.h"
#include "tests/support/job_error_of.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using nimbo::jobs::job_to_json;
using nimbo::jobs::job_to_stored_json;
using nimbo::jobs::JobRecord;
using nimbo::jobs::JobStatus;
using nimbo::jobs::ojson;
using nimbo::jobs::StepStatus;
using nimbo::testing::job_error_of;
using nimbo::testing::JobManagerTest;
using nimbo::testing::LogCapture;
using nimbo::testing::read_file;
using nimbo::testing::write_file;

using JobsFile = JobManagerTest;

std::string record(const std::string& id, const std::string& status, const std::string& extra = "") {
    return R"({"id": ")" + id + R"(", "name": "n", "status": ")" + status +
           R"(", "inputs": {}, "context": {"inputs": {}, "a": {"v": 1}}, "steps": [
              {"id": "a", "op": "echo", "params": {"v": 1}, "status": "completed", "duration_ms": 3, "output": {"v": 1}},
              {"id": "b", "op": "echo", "params": {"w": "${a.v}"}, "status": ")" +
           (status == "running" ? "running" : "pending") + R"(", "duration_ms": 0}],
            "cursor": "b", "created_at": "2026-01-01T00:00:00Z")" +
           extra + "}";
}

std::string document(const std::vector<std::string>& records) {
    std::string jobs;
    for (const std::string& r : records) jobs += (jobs.empty() ? "" : ",") + r;
    return R"({"version": 1, "jobs": [)" + jobs + "]}";
}

std::vector<std::string> listed_ids(const ojson& list) {
    std::vector<std::string> ids;
    for (const ojson& job : list) ids.push_back(job["id"].get<std::string>());
    return ids;
}

TEST_F(JobsFile, AStartRecoversActiveJobsAsInterruptedAndDropsTombstones) {
    write_file(dir / "jobs.json",
               document({record("job-a-000007", "running"), record("job-b-000012", "queued"),
                         record("job-c-12a", "completed"), record("job-d-000099", "paused", R"(, "deleted": true)"),
                         record("job-e", "paused", R"(, "summary": "kept")")}));
    LogCapture logs;
    start();
    const std::string path = (dir / "jobs.json").string();
    EXPECT_TRUE(logs.contains("recovered active job job-a-000007 as interrupted (resumable at step 'b')"));
    EXPECT_TRUE(logs.contains("dropping tombstoned job job-d-000099"));
    EXPECT_TRUE(logs.contains("loaded 4 job(s) from " + path + " (2 recovered as interrupted)"));

    EXPECT_EQ(listed_ids(manager->list_json()),
              (std::vector<std::string>{"job-a-000007", "job-b-000012", "job-c-12a", "job-e"}));
    for (const std::string id : {"job-a-000007", "job-b-000012"}) {
        const JobRecord job = *manager->get(id);
        EXPECT_EQ(job.status, JobStatus::Interrupted);
        EXPECT_EQ(job.error, "server restarted while the job was active");
        EXPECT_EQ(job.steps[1].status, StepStatus::Pending);
        EXPECT_FALSE(job.stopped_at.empty());
    }
    EXPECT_EQ(manager->list_json()[3]["summary"], "kept");
    // The tombstone left the file at once, and the recovered jobs went with it.
    manager->wait_persisted();
    const ojson written = file();
    EXPECT_EQ(written["jobs"].size(), 4u);
    EXPECT_EQ(written["jobs"][0]["error"], "server restarted while the job was active");

    // Ids go on above the largest counter read; recovered jobs wait for resume.
    EXPECT_TRUE(create(R"([{"id": "a", "op": "echo"}])").ends_with("-000013"));
    EXPECT_EQ(manager->get("job-a-000007")->status, JobStatus::Interrupted);
    EXPECT_TRUE(manager->resume("job-a-000007"));
    const JobRecord resumed = wait_status("job-a-000007", JobStatus::Completed);
    EXPECT_EQ(resumed.steps[0].duration_ms, 3);  // not run again
    EXPECT_EQ(resumed.steps[1].output["w"], 1);
}

TEST_F(JobsFile, AStopWritesTheRunningJobStoppedAndAQueuedOneComesBackInterrupted) {
    start();
    const std::string running = create(R"([{"id": "a", "op": "hold"}])");
    ASSERT_TRUE(ops.wait_held());
    const std::string queued = create(R"([{"id": "a", "op": "echo"}])");
    manager.reset();
    const ojson stored = file();
    EXPECT_EQ(stored["jobs"][0]["status"], "queued");
    EXPECT_EQ(stored["jobs"][1]["status"], "interrupted");
    EXPECT_EQ(stored["jobs"][1]["error"], "server stopped while the job was active");

    start();
    EXPECT_EQ(manager->get(queued)->error, "server restarted while the job was active");
    EXPECT_EQ(manager->get(running)->error, "server stopped while the job was active");
    EXPECT_EQ(manager->get(running)->status, JobStatus::Interrupted);
}

TEST_F(JobsFile, TheFileHoldsEveryJobNewestFirstInTheWrittenForm) {
    start();
    const std::string first =
        create(R"([{"id": "a", "op": "echo", "params": {"z": "\u00e9", "a": []}}])", ojson{{"b", 1}, {"a", 2}});
    wait_status(first, JobStatus::Completed);
    const std::string second = create(R"([{"id": "a", "op": "hold"}, {"id": "b", "op": "echo"}])");
    ASSERT_TRUE(ops.wait_held());
    manager->pause(second);
    ops.release();
    wait_status(second, JobStatus::Paused);
    manager->wait_persisted();

    std::vector<ojson> expected;
    for (const std::string& id : {second, first}) expected.push_back(job_to_stored_json(*manager->get(id)));
    const ojson stored = file();
    EXPECT_EQ(stored["version"], 1);
    EXPECT_EQ(stored["id_counter"], 2);
    EXPECT_EQ(stored["jobs"], ojson(expected));
    // The inputs are stored once; read back, the context holds them again, first.
    EXPECT_EQ(stored["jobs"][1]["inputs"].dump(), R"({"b":1,"a":2})");
    EXPECT_EQ(stored["jobs"][1]["context"].dump(), R"({"a":{"z":"é","a":[]}})");
    EXPECT_EQ(job_to_json(nimbo::jobs::job_from_json(stored["jobs"][1])), job_to_json(*manager->get(first)));
    EXPECT_NE(file_text().find("\"z\": \"\xc3\xa9\""), std::string::npos);
    EXPECT_FALSE(file_text().ends_with("\n"));

    manager->remove(first);
    manager->remove(second);
    // The paused one is erased once the worker has reconciled it.
    ASSERT_TRUE(eventually([&] {
        manager->wait_persisted();
        return file()["jobs"].empty();
    }));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "jobs.json") << "left behind: " << entry.path();
}

// jobs.json holds a step's params and output five levels below its top, and inputs three: a job that would make
// it nest deeper than a file is read is refused, a step whose output would is failed, and what is kept reads back.
TEST_F(JobsFile, WhatAJobHoldsNestsNoDeeperThanAFileThatIsReadAgain) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // A params object whose member nests the rest of the levels.
    const auto steps_nesting = [&](int levels) {
        return R"([{"id": "a", "op": "echo", "params": {"v": )" + nested(levels - 1) + "}}]";
    };
    start();
    EXPECT_EQ(job_error_of([&] { create(steps_nesting(508)); }),
              std::pair(400, std::string("the params or extract of step 'a' nest deeper than 507 levels")));
    EXPECT_EQ(job_error_of([&] { create(R"([{"id": "a", "op": "echo"}])", ojson::parse(nested(510))); }),
              std::pair(400, std::string("inputs nest deeper than 509 levels")));
    const std::string kept = create(steps_nesting(507), ojson::parse(nested(509)));
    wait_status(kept, JobStatus::Completed);
    // The context its operation is given holds the inputs one level down.
    const std::string deep = create(R"([{"id": "a", "op": "context"}])", ojson::parse(nested(509)));
    EXPECT_EQ(wait_status(deep, JobStatus::Failed).error, "context output nests deeper than 507 levels");
    manager->wait_persisted();

    LogCapture logs;
    start();
    EXPECT_EQ(listed_ids(manager->list_json()), (std::vector{deep, kept}));
    EXPECT_EQ(manager->get(kept)->steps[0].output.dump(), R"({"v":)" + nested(506) + "}");
    EXPECT_FALSE(logs.contains("Could not load")) << logs.text();
}

TEST_F(JobsFile, ADamagedFileIsMovedAsideAndWhatCanBeReadIsKept) {
    struct Case {
        std::string text;
        std::vector<std::string> loaded;
        std::vector<std::string> warnings;
        bool moved;
    };
    const std::string good1 = record("job-1", "completed"), good2 = record("job-2", "failed");
    const std::vector<Case> cases = {
        {"{\"version\": 1, \"jobs\": [", {}, {"Could not load "}, true},
        {R"({"version": 2, "jobs": [)" + good1 + "]}", {}, {": not a version 1 jobs document"}, true},
        {R"({"jobs": [)" + good1 + "]}", {}, {": not a version 1 jobs document"}, true},
        {R"({"version": 1, "jobs": {}})", {}, {": \"jobs\" is not an array"}, true},
        {R"({"version": 1})", {}, {}, false},
        {R"({"version": 1, "jobs": [{"id": "job-1", "inputs": )" + std::string(600, '[') + std::string(600, ']') +
             "}]}",
         {},
         {": nesting deeper than 512 levels"},
         true},
        {document({good1, R"({"id": "job-x", "name": 5})", good2, good1, R"({"name": "no id"})", "7"}),
         {"job-1", "job-2"},
         {"Skipped job record 1 of ", ": [json.exception.type_error.302] type must be string, but is number",
          "Skipped job record 3 of ", ": duplicate id 'job-1'", "Skipped job record 4 of ", ": it has no id",
          "Skipped job record 5 of "},
         true},
    };
    for (const Case& c : cases) {
        manager.reset();
        fs::remove(dir / "jobs.json.corrupted");
        write_file(dir / "jobs.json", c.text);
        LogCapture logs;
        start();
        EXPECT_EQ(listed_ids(manager->list_json()), c.loaded) << c.text;
        for (const std::string& warning : c.warnings)
            EXPECT_TRUE(logs.contains(warning)) << warning << "\n" << logs.text();
        EXPECT_EQ(fs::exists(dir / "jobs.json.corrupted"), c.moved) << c.text;
        if (!c.moved) continue;
        EXPECT_EQ(read_file(dir / "jobs.json.corrupted"), c.text);
        EXPECT_TRUE(logs.contains("Moved the damaged " + (dir / "jobs.json").string() + " aside as " +
                                  (dir / "jobs.json.corrupted").string()));
        // What was read is written anew at once.
        manager->wait_persisted();
        if (!c.loaded.empty()) {
            EXPECT_EQ(listed_ids(file()["jobs"]), c.loaded);
        }
    }

    // An earlier damaged copy is kept under a number.
    manager.reset();
    write_file(dir / "jobs.json", "second damage");
    start();
    EXPECT_EQ(read_file(dir / "jobs.json.corrupted"), "second damage");
    EXPECT_EQ(read_file(dir / "jobs.json.corrupted.1"), cases.back().text);
    create(R"([{"id": "a", "op": "echo"}])");
    manager->wait_persisted();
    EXPECT_EQ(file()["jobs"].size(), 1u);
}

TEST_F(JobsFile, AFailedWriteWarnsAtEveryChangeAndTheChangeStandsButACreateIsRefused) {
    const fs::path parent = dir / "not-a-directory";
    manager = std::make_unique<nimbo::jobs::JobManager>((parent / "config").string(), ops.table());
    const std::string id = create(R"([{"id": "a", "op": "hold"}])");
    ASSERT_TRUE(ops.wait_held());
    manager->wait_persisted();  // nothing is being written while the directory goes
    // From now on jobs.json cannot be written: a file stands where its directory's parent was.
    fs::remove_all(parent);
    write_file(parent, "");
    LogCapture logs;
    const auto warnings = [&] {
        std::size_t n = 0;
        for (const std::string& message : logs.messages()) {
            n += message.starts_with("Could not persist jobs: Failed to create directory") &&
                 message.ends_with("(keeping previous state on disk; jobs changed since will not survive a restart)");
        }
        return n;
    };
    ops.release();
    wait_status(id, JobStatus::Completed);
    manager->wait_persisted();
    const std::size_t after_run = warnings();
    EXPECT_GE(after_run, 1u) << logs.text();
    // The delete stands until a restart, and its caller learns that it is not on disk.
    const auto unsaved = nimbo::testing::job_error_of([&] { manager->remove(id); });
    EXPECT_EQ(unsaved.first, 500);
    EXPECT_TRUE(
        unsaved.second.starts_with("the job is deleted, but jobs.json was not saved: Failed to create directory"))
        << unsaved.second;
    manager->wait_persisted();
    EXPECT_EQ(warnings(), after_run + 1) << logs.text();
    EXPECT_FALSE(manager->get(id));

    // A job that cannot be put on disk is not taken: the client learns it at once.
    const auto refused = nimbo::testing::job_error_of([&] { create(R"([{"id": "a", "op": "echo"}])"); });
    EXPECT_EQ(refused.first, 500);
    EXPECT_TRUE(refused.second.starts_with("could not store the job: ")) << refused.second;
    EXPECT_TRUE(manager->list_json().empty());
}

// Inputs of about `bytes` bytes as compact JSON: a number and a text.
ojson large_inputs(std::size_t bytes) { return ojson{{"n", 7}, {"text", std::string(bytes, 'x')}}; }

// A finished job of one step with these members for its inputs and context.
std::string finished_record(const std::string& id, const std::string& members) {
    return R"({"id": ")" + id + R"(", "name": "n", "status": "completed", )" + members +
           R"(, "steps": [{"id": "a", "op": "echo", "status": "completed", "duration_ms": 1}], "cursor": "",
              "created_at": "2026-01-01T00:00:00Z"})";
}

std::vector<fs::path> inputs_files(const fs::path& dir) {
    std::vector<fs::path> files;
    if (fs::exists(dir / "job-inputs"))
        for (const auto& entry : fs::directory_iterator(dir / "job-inputs")) files.push_back(entry.path());
    return files;
}

TEST_F(JobsFile, LargeInputsAreWrittenOnceToAFileOfTheirOwnAndReadFromIt) {
    start();
    const ojson inputs = large_inputs(nimbo::jobs::JobManager::kInlineInputsLimit);
    const std::string compact = inputs.dump();
    const std::string large = create(R"([{"id": "a", "op": "echo", "when": "${inputs.n} == 7",
        "params": {"v": "${inputs.n}"}}])",
                                     inputs);
    const std::string small = create(R"([{"id": "a", "op": "echo"}])", ojson{{"n", 1}});
    EXPECT_EQ(wait_status(large, JobStatus::Completed).steps[0].output["v"], 7);
    manager->wait_persisted();

    // jobs.json names the file, which holds the compact text; small inputs stay where they were.
    const std::vector<fs::path> files = inputs_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]), compact);
    const ojson stored = file();
    EXPECT_EQ(stored["jobs"][1]["inputs_file"].dump(),
              ojson({{"name", files[0].filename().string()}, {"sha256", nimbo::utils::sha256_hex(compact)}}).dump());
    EXPECT_FALSE(stored["jobs"][1].contains("inputs"));
    EXPECT_EQ(file_text().find(std::string(100, 'x')), std::string::npos);
    EXPECT_EQ(stored["jobs"][0]["inputs"], (ojson{{"n", 1}}));

    // Read back whole after a restart; the reply text shows them twice, as the document would.
    start();
    const JobRecord read = *manager->get(large);
    EXPECT_EQ(read.inputs.text(), compact);
    EXPECT_EQ(nimbo::jobs::job_json_text(read), job_to_json(read).dump());
    EXPECT_EQ(nimbo::jobs::full_context(read)["inputs"], inputs);

    // Removed, the job's file goes once jobs.json no longer names it.
    manager->remove(large);
    manager->wait_persisted();
    EXPECT_TRUE(inputs_files(dir.path()).empty());
    EXPECT_EQ(manager->list_json().size(), 1u);
}

// A job whose inputs file is gone, changed or misnamed costs that job alone: the others load, jobs.json is neither
// moved nor loses its record, the job is failed with what is wrong with which file, and the file stays through
// every later start.
TEST_F(JobsFile, AnInputsFileThatIsGoneOrChangedCostsItsJobAloneAndStays) {
    const std::string compact = large_inputs(5000).dump();
    const std::string name = "0123456789abcdef0123456789abcdef.json";
    const auto record_naming = [&](const std::string& file, const std::string& digest) {
        return finished_record(
            "job-1", R"("inputs_file": {"name": ")" + file + R"(", "sha256": ")" + digest + R"("}, "context": {})");
    };
    struct Case {
        std::string file;   // written under the name, when not empty
        std::string named;  // the name jobs.json gives
        std::string error;
        std::uintmax_t grown = 0;  // the file's size after it, when not 0 (a hole: nothing is written)
    };
    const std::string path = (dir / "job-inputs" / name).string();
    std::string changed = compact;
    changed[100] = 'y';
    const std::vector<Case> cases = {
        {"", name, "its inputs file " + path + " could not be read: it is missing"},
        {changed, name, "its inputs file " + path + " does not hold what was written to it"},
        {"", "../jobs.json", "its inputs file '../jobs.json' is no inputs file"},
        {compact, name,
         "its inputs file " + path + " could not be read: it holds 268435456 bytes, more than the " +
             std::to_string(nimbo::jobs::JobManager::kInputsLimit) + " such a file may hold",
         std::uintmax_t{1} << 28},
    };
    for (const Case& c : cases) {
        manager.reset();
        fs::remove_all(dir / "job-inputs");
        if (!c.file.empty()) write_file(dir / "job-inputs" / name, c.file);
        if (c.grown != 0) fs::resize_file(dir / "job-inputs" / name, c.grown);
        write_file(dir / "jobs.json",
                   document({record("job-2", "completed"), record_naming(c.named, nimbo::utils::sha256_hex(compact))}));
        for (int run = 0; run < 3; ++run) {
            LogCapture logs;
            start();
            // The jobs created at the earlier runs, then these two.
            const std::vector<std::string> ids = listed_ids(manager->list_json());
            EXPECT_EQ(std::vector(ids.end() - 2, ids.end()), (std::vector<std::string>{"job-2", "job-1"})) << c.error;
            EXPECT_EQ(ids.size(), 2u + run);
            const JobRecord failed = *manager->get("job-1");
            EXPECT_EQ(failed.status, JobStatus::Failed);
            EXPECT_EQ(failed.error, "could not read the job's inputs: " + c.error);
            EXPECT_TRUE(logs.contains("Job job-1 of " + (dir / "jobs.json").string() + " failed: " + c.error))
                << logs.text();
            EXPECT_FALSE(fs::exists(dir / "jobs.json.corrupted"));
            EXPECT_EQ(fs::exists(dir / "job-inputs" / name), !c.file.empty()) << c.error;
            // A change writes the record as failed, still naming its file.
            create(R"([{"id": "a", "op": "echo"}])");
            manager->wait_persisted();
            const ojson stored = file()["jobs"].back();
            EXPECT_EQ(stored["id"], "job-1");
            EXPECT_EQ(stored["inputs_file"]["name"], c.named);
            EXPECT_EQ(stored["status"], "failed");
            EXPECT_EQ(fs::exists(dir / "job-inputs" / name), !c.file.empty()) << c.error;
        }
    }

    // A record no start can read stays in the copy moved aside, and so does the file it names, start after start.
    manager.reset();
    write_file(dir / "job-inputs" / name, compact);
    write_file(dir / "jobs.json",
               document({record("job-2", "completed"), R"({"id": 5, "inputs_file": {"name": ")" + name + R"("}})"}));
    for (int run = 0; run < 3; ++run) {
        start();
        EXPECT_EQ(listed_ids(manager->list_json())[0], "job-2");
        EXPECT_TRUE(fs::exists(dir / "job-inputs" / name)) << run;
    }
    EXPECT_TRUE(fs::exists(dir / "jobs.json.corrupted"));
    fs::remove(dir / "jobs.json.corrupted");
    fs::remove(dir / "job-inputs" / name);

    // Whole, it is read; a file no record names, and a save that was cut off, go at the start.
    manager.reset();
    write_file(dir / "job-inputs" / name, compact);
    write_file(dir / "job-inputs" / "fedcba9876543210fedcba9876543210.json", compact);
    write_file(dir / "job-inputs" / ("fedcba9876543210fedcba9876543210.json.tmp.999999999.1"), "cut");
    write_file(dir / "job-inputs" / "notes.txt", "kept");
    write_file(dir / "jobs.json", document({record_naming(name, nimbo::utils::sha256_hex(compact))}));
    start();
    EXPECT_EQ(manager->get("job-1")->inputs.text(), compact);
    std::vector<std::string> left;
    for (const fs::path& file : inputs_files(dir.path())) left.push_back(file.filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{name, "notes.txt"}));
}

// A record whose text is long lives in a file of its own, which jobs.json names: a start reads it from there, and
// a record file that is gone or changed costs that job alone, which stays failed and naming it start after start,
// and keeps the inputs file that only the record named.
TEST_F(JobsFile, ALongRecordIsReadFromItsOwnFileAndItsDamageCostsItAlone) {
    const auto record_files = [&] {
        std::vector<fs::path> files;
        if (fs::exists(dir / "job-records"))
            for (const auto& entry : fs::directory_iterator(dir / "job-records")) files.push_back(entry.path());
        return files;
    };
    start();
    const std::string params(nimbo::jobs::JobsFileWriter::kInlineRecordLimit, 'p');
    const std::string long_job = create(R"([{"id": "a", "op": "echo", "params": {"v": ")" + params + R"("}}])",
                                        large_inputs(nimbo::jobs::JobManager::kInlineInputsLimit));
    const std::string short_job = create(R"([{"id": "a", "op": "echo"}])");
    wait_status(long_job, JobStatus::Completed);
    wait_status(short_job, JobStatus::Completed);
    manager->wait_persisted();
    ASSERT_EQ(record_files().size(), 1u);
    const fs::path kept = record_files()[0];
    ASSERT_EQ(inputs_files(dir.path()).size(), 1u);
    const fs::path inputs = inputs_files(dir.path())[0];
    EXPECT_EQ(file()["jobs"][1]["record_file"]["name"], kept.filename().string());
    write_file(dir / "job-records" / "fedcba9876543210fedcba9876543210.json", "left by a cut-off write");

    manager.reset();
    start();
    EXPECT_EQ(manager->get(long_job)->steps[0].output["v"], params);
    EXPECT_EQ(manager->get(long_job)->status, JobStatus::Completed);
    EXPECT_EQ(record_files(), std::vector<fs::path>{kept});

    std::string changed = read_file(kept);
    changed[changed.size() / 2] = 'q';
    write_file(kept, changed);
    for (int run = 0; run < 3; ++run) {
        LogCapture logs;
        start();
        EXPECT_EQ(listed_ids(manager->list_json()).size(), 2u + run);
        const JobRecord failed = *manager->get(long_job);
        EXPECT_EQ(failed.status, JobStatus::Failed);
        EXPECT_EQ(failed.error, "could not read the job's record: its record file " + kept.string() +
                                    " does not hold what was written to it");
        EXPECT_EQ(manager->get(short_job)->status, JobStatus::Completed);
        EXPECT_FALSE(fs::exists(dir / "jobs.json.corrupted"));
        // A change of another job writes jobs.json anew, still naming the file, which stays as it was.
        create(R"([{"id": "a", "op": "echo"}])");
        manager->wait_persisted();
        EXPECT_EQ(read_file(kept), changed);
        EXPECT_EQ(file()["jobs"].back()["record_file"]["name"], kept.filename().string());
        EXPECT_TRUE(fs::exists(inputs)) << run;
    }
    // Gone, the record names its inputs nowhere: they stay while the job is listed.
    const std::string kept_text = read_file(kept);
    fs::remove(kept);
    start();
    EXPECT_EQ(manager->get(long_job)->status, JobStatus::Failed);
    EXPECT_TRUE(fs::exists(inputs));
    write_file(kept, kept_text);
    // Removed, the job's file goes once jobs.json no longer names it.
    manager->remove(long_job);
    manager->wait_persisted();
    EXPECT_TRUE(record_files().empty());
}

TEST_F(JobsFile, LargeInputsThatAnEarlierFileHeldMoveToAFileOfTheirOwn) {
    const std::string compact = large_inputs(5000).dump();
    // Written by an earlier build: the inputs in the record, and in the context too.
    write_file(
        dir / "jobs.json",
        document({finished_record("job-1", R"("inputs": )" + compact + R"(, "context": {"inputs": )" + compact + "}"),
                  finished_record("job-2", R"("deleted": true, "inputs": )" + compact + R"(, "context": {})")}));
    start();
    manager->wait_persisted();
    const std::vector<fs::path> files = inputs_files(dir.path());
    ASSERT_EQ(files.size(), 1u) << "the tombstone's inputs are not kept";
    EXPECT_EQ(read_file(files[0]), compact);
    const ojson stored = file();
    ASSERT_EQ(stored["jobs"].size(), 1u);
    EXPECT_EQ(stored["jobs"][0]["inputs_file"]["name"], files[0].filename().string());
    EXPECT_EQ(stored["jobs"][0]["context"], ojson::object());
    const JobRecord job = *manager->get("job-1");
    EXPECT_EQ(nimbo::jobs::full_context(job).dump(), R"({"inputs":)" + compact + "}");

    start();
    EXPECT_EQ(manager->get("job-1")->inputs.text(), compact);
}

}  // namespace
