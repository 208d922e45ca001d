// The writer of jobs.json: snapshots written in order, the newest last, and
// a flush that waits for them.

#include "server/jobs/job_file_writer.h"

#include <memory>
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
    JobsFileWriter writer(path);
    writer.flush();  // nothing submitted yet
    JobsFileWriter::Snapshot last;
    for (int n = 0; n < 200; ++n) {
        last.push_back(record("job-" + std::to_string(n)));
        writer.submit(last);
    }
    writer.flush();
    std::vector<const JobRecord*> records;
    for (const auto& r : last) records.push_back(r.get());
    EXPECT_EQ(read_file(path), nimbo::jobs::jobs_file_text(records));

    // What is still pending when the writer ends is written.
    auto final = std::make_unique<JobsFileWriter>(path);
    final->submit({record("job-last")});
    final.reset();
    const JobRecord kept = *record("job-last");
    EXPECT_EQ(read_file(path), nimbo::jobs::jobs_file_text({&kept}));
}

}  // namespace
