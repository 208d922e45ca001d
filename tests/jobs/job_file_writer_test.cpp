// The writer of jobs.json: snapshots written in order, the newest last, and
// a flush that waits for them.

#include "server/jobs/job_file_writer.h"

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "server/jobs/job_json.h"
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
    JobsFileWriter writer(path, [&] {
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
    auto final = std::make_unique<JobsFileWriter>(
        path, [&] { return JobsFileWriter::Snapshot{.records = {std::make_shared<const JobRecord>(kept)}}; });
    final->submit();
    final.reset();
    EXPECT_EQ(read_file(path), nimbo::jobs::jobs_file_text({&kept}));
}

TEST(JobsFileWriter, AWaitLearnsWhetherTheWriteHoldingItsChangeFailed) {
    ScopedTempDir dir;
    nimbo::testing::write_file(dir / "file", "");
    JobsFileWriter writer((dir / "file" / "jobs.json").string(), [] { return JobsFileWriter::Snapshot{}; });
    EXPECT_NE(writer.wait_written(writer.submit()), "");
}

}  // namespace
