#include "server/backends/install/tool_output.h"

#include <gtest/gtest.h>

namespace nimbo::backends {
namespace {

TEST(ToolOutput, PipDownloadLinesGiveTheFileNameAndTheSizeInUnitsOf1024) {
    struct Case {
        const char* line;
        bool download;
        const char* file;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"  Downloading numpy-2.1.0-cp312-cp312-linux_x86_64.whl (1.5 MB)", true,
         "numpy-2.1.0-cp312-cp312-linux_x86_64.whl", 1572864},
        {"Downloading https://pkgs.example/tessar/whl-next/torch-2.5.1-cp312-cp312-linux_x86_64.whl (2 GB)", true,
         "torch-2.5.1-cp312-cp312-linux_x86_64.whl", 2147483648ULL},
        {"Downloading a.whl (0.1 kB)", true, "a.whl", 102},
        {"Downloading a.whl (512 kB)", true, "a.whl", 524288},
        {"Downloading a.whl\t(300 bytes)", true, "a.whl", 300},
        {"Downloading a.whl", true, "a.whl", 0},
        {"Downloading a.whl ()", true, "a.whl", 0},
        {"Downloading a.whl )1 MB(", true, "a.whl", 0},
        {"Downloading a.whl (cached)", true, "a.whl", 0},
        {"Downloading a.whl (1e999 MB)", true, "a.whl", 0},
        {"Collecting numpy", false, "", 0},
        {"Downloading", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string file = "stale";
        uint64_t bytes = 7;
        EXPECT_EQ(parse_pip_download_line(c.line, file, bytes), c.download);
        EXPECT_EQ(file, c.file);
        EXPECT_EQ(bytes, c.bytes);
    }
}

TEST(ToolOutput, OnlyTrimmedAbsolutePathLinesAreKeptInOrder) {
    EXPECT_EQ(absolute_paths_in_lines(
                  {"  /opt/tessar/sdk\r", "info: done", "", "/srv/share/sdk", "relative/dir", "./sdk", "~/sdk"}),
              (std::vector<std::string>{"/opt/tessar/sdk", "/srv/share/sdk"}));
}

}  // namespace
}  // namespace nimbo::backends
