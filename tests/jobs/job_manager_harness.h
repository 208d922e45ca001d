#pragma once
// A JobManager over the test operation table in a private configuration
// directory, with bounded waits for the states its worker reaches.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "tests/jobs/job_test_ops.h"
#include "tests/jobs/job_test_steps.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::testing {

class JobManagerTest : public ::testing::Test {
protected:
    void start(bool with_hooks = true) {
        manager.reset();
        manager = std::make_unique<jobs::JobManager>(dir.str(), ops.table(with_hooks));
    }
    std::string create(const std::string& steps, const jobs::ojson& inputs = nullptr) {
        return manager->create("test", steps_of(steps), inputs);
    }
    // True once `done` holds, polled every 2 ms for at most 30 s.
    static bool eventually(const std::function<bool()>& done) {
        return testing::eventually(done, std::chrono::seconds(30), std::chrono::milliseconds(2));
    }
    // The record once it has the status; a failed expectation otherwise.
    jobs::JobRecord wait_status(const std::string& id, jobs::JobStatus status) {
        std::optional<jobs::JobRecord> job;
        const bool reached = eventually([&] {
            job = manager->get(id);
            return job && job->status == status;
        });
        EXPECT_TRUE(reached) << id << " is " << (job ? jobs::job_status_name(job->status) : "gone") << ", not "
                             << jobs::job_status_name(status);
        return job.value_or(jobs::JobRecord{});
    }
    std::string file_text() { return read_file(dir / "jobs.json"); }
    jobs::ojson file() { return jobs::ojson::parse(file_text()); }

    ScopedTempDir dir;
    JobTestOps ops;
    std::unique_ptr<jobs::JobManager> manager;
};

}  // namespace nimbo::testing
