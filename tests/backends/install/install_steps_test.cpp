// The numbering of a backend install's progress records: the release download's
// files first, then each step after it as one more file of the same total.

#include "server/backends/install/install_steps.h"

#include <gtest/gtest.h>

namespace nimbo::backends {
namespace {

using models::DownloadProgress;

// One progress record cut down to the fields the tests compare. The defaulted equality lets a test
// match the whole sequence of records at once, so a missing, extra or reordered record fails as
// surely as a wrong value.
struct Seen {
    std::string file;
    int32_t index;
    int32_t total;
    uint64_t total_size;
    int32_t percent;
    bool complete;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << s.file << " " << s.index << "/" << s.total << " size " << s.total_size << " " << s.percent << "%"
               << (s.complete ? " complete" : "");
}

class InstallProgressTest : public ::testing::Test {
protected:
    // Returning true tells the sender to carry on. The lambda holds this, so it must not be used
    // after the fixture is gone.
    DownloadProgressCallback progress = [this](const DownloadProgress& p) {
        seen.push_back({p.file, p.file_index, p.total_files, p.total_download_size, p.percent, p.complete});
        return true;
    };
    std::vector<Seen> seen;
};

TEST_F(InstallProgressTest, AQuietStepOfATwoFileDownloadIsTheThirdFileAndCompletesTheInstall) {
    const std::vector<InstallStep> steps = {{"Basaltyn runtime", [](const DownloadProgressCallback&) {}}};
    InstallProgress records(progress, steps);
    const DownloadProgressCallback download = records.download_callback();
    // The download's own completion does not end the install; the size is known once every file reported one.
    download({.file = "a.zip", .file_index = 1, .total_files = 2, .bytes_total = 10, .percent = 100, .complete = true});
    download({.file = "b.zip", .file_index = 2, .total_files = 2, .bytes_total = 20, .percent = 50});
    records.run_steps();
    EXPECT_EQ(seen, (std::vector<Seen>{{"a.zip", 1, 3, 0, 100, false},
                                       {"b.zip", 2, 3, 0, 50, false},
                                       {"Basaltyn runtime", 3, 3, 0, 100, true}}));
}

// The step calls itself file 1 of 1 and is renumbered 2 of 2, after the single download. Its size
// completes the sum, 10 + 30 = 40, which the first record could not know yet and so gave as 0.
TEST_F(InstallProgressTest, TheLastStepsRecordsCompleteTheInstallOnceAndItsLastRecordIsResentWhenTheyDoNot) {
    const DownloadProgress partial{
        .file = "runtime.tar.gz", .file_index = 1, .total_files = 1, .bytes_total = 30, .percent = 40};
    const std::vector<InstallStep> steps = {
        {"Basaltyn runtime", [&](const DownloadProgressCallback& step) { EXPECT_TRUE(step(partial)); }}};
    InstallProgress records(progress, steps);
    records.download_callback()({.file = "a.zip", .file_index = 1, .total_files = 1, .bytes_total = 10});
    records.run_steps();
    EXPECT_EQ(seen, (std::vector<Seen>{{"a.zip", 1, 2, 0, 0, false},
                                       {"runtime.tar.gz", 2, 2, 40, 40, false},
                                       {"runtime.tar.gz", 2, 2, 40, 100, true}}));

    // A step that completes itself gets no closing record.
    seen.clear();
    const std::vector<InstallStep> completing = {
        {"Basaltyn runtime", [](const DownloadProgressCallback& step) {
             step({.file = "Tessar runtime", .file_index = 1, .total_files = 1, .percent = 100, .complete = true});
         }}};
    // No download record is sent here, yet the step is still 2 of 2: the download counts as one
    // file until it says otherwise.
    InstallProgress again(progress, completing);
    again.run_steps();
    EXPECT_EQ(seen, (std::vector<Seen>{{"Tessar runtime", 2, 2, 0, 100, true}}));
}

// With no step to follow, the download's own completion is the end of the install, so it keeps its
// complete flag and run_steps adds no record.
TEST_F(InstallProgressTest, WithoutStepsTheDownloadReportsToTheCallbackItself) {
    const std::vector<InstallStep> none;
    InstallProgress records(progress, none);
    records.download_callback()({.file = "a.zip", .file_index = 1, .total_files = 1, .percent = 100, .complete = true});
    records.run_steps();
    EXPECT_EQ(seen, (std::vector<Seen>{{"a.zip", 1, 1, 0, 100, true}}));
}

}  // namespace
}  // namespace nimbo::backends
