// Memory figures of the metrics platform from a /proc/meminfo fixture.

#include "server/system_metrics.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

// MemFree is set far below MemAvailable on purpose: computing with it would report 16.0 in use,
// not 10.0.
TEST(SystemMetrics, MemoryFromMeminfo) {
    nimbo::testing::ScopedTempDir root;
    // 16 GiB installed, 6.04 GiB available: 9.96 GiB in use, reported as 10.0.
    nimbo::testing::write_file(root / "proc/meminfo",
                               "MemTotal:       16777216 kB\nMemFree:  1000 kB\nMemAvailable:    6333399 kB\n");
    const auto metrics = nimbo::create_metrics_platform(root.str());
    EXPECT_DOUBLE_EQ(metrics->memory_total_gb(), 16.0);
    EXPECT_DOUBLE_EQ(metrics->memory_used_gb(), 10.0);
    EXPECT_LE(metrics->gpu_memory_used_gb(), 0);

    // A root without a meminfo file gives zeros, not an exception.
    nimbo::testing::ScopedTempDir empty;
    const auto none = nimbo::create_metrics_platform(empty.str());
    EXPECT_EQ(none->memory_total_gb(), 0);
    EXPECT_EQ(none->memory_used_gb(), 0);

    // Without a root the figures come from the running machine, so no exact value can be expected.
    const auto real = nimbo::create_metrics_platform();
    EXPECT_GT(real->memory_total_gb(), 0);
    EXPECT_GT(real->memory_used_gb(), 0);
}

}  // namespace
