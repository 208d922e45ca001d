// The GPU probe program, run as the server runs it: no arguments, standard
// output read whole, the exit status checked.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scoped_temp_dir.h"

// Tests the GPU probe from outside, as a child process whose output and exit status are collected
// through pipes. Most tests run a testable build pointed at a directory with a fake runtime, whose
// behaviour is chosen through environment variables that the child inherits; the last one runs the
// shipped build. Status 0 means a list, even an empty one, 2 that no runtime was found, and 3 that
// one was found but could not be used.
extern char** environ;

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedTempDir;

struct ProbeRun {
    // Stays -1 when the program could not be started or did not exit normally.
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until end of file, which comes once every write end of the pipe is closed, then closes fd
// itself.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

ProbeRun run_probe(const std::string& program) {
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the child; the copies made by dup2 lack the flag,
    // so descriptors 1 and 2 stay open there.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends had to be closed first, or drain would wait forever for end of file.
    ProbeRun run;
    run.out = drain(out[0]);
    run.err = drain(err[0]);
    // No child exists to wait for.
    if (spawned != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Both variables last until the function returns, which covers the whole run. An empty mode makes
// the fake report two devices.
ProbeRun run_testable(const std::string& library_dir, const std::string& mode = "") {
    ScopedEnv dir("NIMBARI_VEXA_PROBE_LIBRARY_DIR", library_dir);
    ScopedEnv fake_mode("FAKE_VEXA_MODE", mode);
    return run_probe(NIMBO_VEXA_PROBE_TESTABLE);
}

TEST(VexaProbe, ListsTwoDevicesByteForByte) {
    const ProbeRun run = run_testable(NIMBO_FAKE_VEXA_DIR);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "0\t0000:03:00.0\tCorvane Brevik RX 7790 Ultra\n"
              "1\t0000:C3:00.0\tCorvane Brevik 780M Graphics\n");
    EXPECT_EQ(run.err, "");
}

TEST(VexaProbe, StatusesForCountsAndBrokenRuntimes) {
    ProbeRun run = run_testable(NIMBO_FAKE_VEXA_DIR, "zero");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    run = run_testable(NIMBO_FAKE_VEXA_DIR, "count_fail");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    run = run_testable(NIMBO_FAKE_VEXA_WITHOUT_BUS_ID_DIR);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    ScopedTempDir empty;
    run = run_testable(empty.str());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
}

TEST(VexaProbe, OlderRuntimeVersionIsTheFallback) {
    const ProbeRun run = run_testable(NIMBO_FAKE_VEXA_V6_DIR);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.substr(0, 2), "0\t");
}

TEST(VexaProbe, NameFillingTheWholeBufferIsCutAt256Bytes) {
    const ProbeRun run = run_testable(NIMBO_FAKE_VEXA_DIR, "long_name");
    EXPECT_EQ(run.status, 0);
    // The fake writes no NUL, so the probe has to bound the name itself.
    EXPECT_EQ(run.out, "0\t0000:03:00.0\t" + std::string(256, 'N') + "\n");
}

TEST(VexaProbe, ShippedProgramIgnoresLibrariesBesideItAndOnTheSearchPath) {
    if (fs::exists(fs::path("/usr/lib") / NIMBO_PROBE_MULTIARCH / "libcorvanevexa64.so.7") ||
        fs::exists("/usr/lib/libcorvanevexa64.so.7"))
        GTEST_SKIP() << "a Vexa runtime is installed on this machine";
    ScopedTempDir dir;
    fs::copy_file(NIMBO_VEXA_PROBE, dir / "nimbari-vexa-probe");
    fs::copy_file(fs::path(NIMBO_FAKE_VEXA_DIR) / "libcorvanevexa64.so.7", dir / "libcorvanevexa64.so.7");
    ScopedEnv search("LD_LIBRARY_PATH", dir.str());
    // Together with the copy beside the program and the search path, this offers the fake in three
    // ways; status 2 shows that none was taken.
    ScopedEnv override_dir("NIMBARI_VEXA_PROBE_LIBRARY_DIR", NIMBO_FAKE_VEXA_DIR);
    const ProbeRun run = run_probe((dir / "nimbari-vexa-probe").string());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace nimbo
