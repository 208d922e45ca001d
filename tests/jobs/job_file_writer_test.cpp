// The writer of jobs.json: snapshots written in order, the newest last, and
// a flush that waits for them.

#include "server/jobs/job_file_writer.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "server/jobs/job_json.h"
#include "server/utils/crypto/sha256.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using nimbo::jobs::JobRecord;
using nimbo::jobs::JobsFileWriter;
using nimbo::testing::read_file;
using nimbo::testing::ScopedTempDir;

std::shared_ptr<const JobRecord> record(const std::string& id) {
    auto r = std::make_shared<JobRecord>();
    r->id = id;
    return r;
}

TEST(JobsFileWriter, WritesTheNewestSnapshotAndFlushWaitsForIt) {
    ScopedTempDir dir;
    const std::string path = (dir / "jobs.json").string();
    std::mutex mutex;
    JobsFileWriter::Snapshot current;  // guarded by mutex
    int taken = 0;                     // guarded by mutex
    JobsFileWriter writer(path, (dir / "job-records").string(), [&] {
        std::lock_guard lock(mutex);
        ++taken;
        return current;
    });
    writer.flush();  // nothing submitted yet
    uint64_t generation = 0;
    for (int n = 0; n < 200; ++n) {
        std::lock_guard lock(mutex);
        current.records.push_back(record("job-" + std::to_string(n)));
        current.id_counter = static_cast<uint64_t>(n) + 1;
        generation = writer.submit();
    }
    EXPECT_EQ(writer.wait_written(generation), "");
    std::vector<const JobRecord*> records;
    for (const auto& r : current.records) records.push_back(r.get());
    EXPECT_EQ(read_file(path), nimbo::jobs::jobs_file_text(records, 200));
    EXPECT_LT(taken, 200) << "changes made while a write ran share the next one";

    // What is still pending when the writer ends is written.
    const JobRecord kept = *record("job-last");
    auto final = std::make_unique<JobsFileWriter>(path, (dir / "job-records").string(), [&] {
        return JobsFileWriter::Snapshot{.records = {std::make_shared<const JobRecord>(kept)}};
    });
    final->submit();
    final.reset();
    EXPECT_EQ(read_file(path), nimbo::jobs::jobs_file_text({&kept}));
}

TEST(JobsFileWriter, AWaitLearnsWhetherTheWriteHoldingItsChangeFailed) {
    ScopedTempDir dir;
    nimbo::testing::write_file(dir / "file", "");
    JobsFileWriter writer((dir / "file" / "jobs.json").string(), (dir / "file" / "job-records").string(),
                          [] { return JobsFileWriter::Snapshot{}; });
    EXPECT_NE(writer.wait_written(writer.submit()), "");
}

// A record longer than kInlineRecordLimit is kept in a file of its own, written once for each of its states and
// named by jobs.json in its place; the file of a state no write names any more goes once jobs.json is saved.
TEST(JobsFileWriter, ALongRecordIsKeptInAFileOfItsOwnWrittenOncePerChange) {
    ScopedTempDir dir;
    const std::string path = (dir / "jobs.json").string();
    std::mutex mutex;
    JobsFileWriter::Snapshot current;  // guarded by mutex
    JobsFileWriter writer(path, (dir / "job-records").string(), [&] {
        std::lock_guard lock(mutex);
        return current;
    });
    auto long_record = std::make_shared<JobRecord>();
    long_record->id = "job-long";
    long_record->name = std::string(JobsFileWriter::kInlineRecordLimit, 'n');
    const auto write = [&](std::vector<std::shared_ptr<const JobRecord>> records) {
        {
            std::lock_guard lock(mutex);
            current.records = std::move(records);
        }
        EXPECT_EQ(writer.wait_written(writer.submit()), "");
        return nimbo::jobs::ojson::parse(read_file(path));
    };
    const auto files = [&] {
        std::vector<std::string> names;
        if (std::filesystem::exists(dir / "job-records"))
            for (const auto& entry : std::filesystem::directory_iterator(dir / "job-records"))
                names.push_back(entry.path().filename().string());
        return names;
    };

    nimbo::jobs::ojson stored = write({long_record, record("job-short")});
    ASSERT_EQ(files().size(), 1u);
    const std::string first = files()[0];
    EXPECT_EQ(stored["jobs"][0].dump(),
              R"({"id":"job-long","name":null,"record_file":{"name":")" + first + R"(","sha256":")" +
                  nimbo::utils::sha256_hex(read_file(dir / "job-records" / first)) + R"("}})");
    // A build that knows no record files reads the entry with the job reader: it must refuse it (and so keep
    // the file aside) rather than take it for an empty job that its next write would keep.
    EXPECT_THROW(nimbo::jobs::job_from_json(stored["jobs"][0]), std::exception);
    EXPECT_EQ(nimbo::jobs::job_from_json(nimbo::jobs::ojson::parse(read_file(dir / "job-records" / first))).name,
              long_record->name);
    EXPECT_EQ(stored["jobs"][1]["id"], "job-short");

    // Unchanged, it is not written again; changed, its new state gets a file and the old one goes.
    write({long_record, record("job-other")});
    EXPECT_EQ(files(), std::vector<std::string>{first});
    auto changed = std::make_shared<JobRecord>(*long_record);
    changed->summary = "changed";
    ++changed->revision;
    write({changed});
    ASSERT_EQ(files().size(), 1u);
    EXPECT_NE(files()[0], first);
    // Gone from the jobs, its file goes too.
    write({record("job-short")});
    EXPECT_TRUE(files().empty());
}

}  // namespace
