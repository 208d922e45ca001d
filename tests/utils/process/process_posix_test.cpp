#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/log/log_hub.h"
#include "server/utils/machine/suspend_inhibitor.h"
#include "server/utils/net/socket_bind.h"
#include "server/utils/process/process_manager.h"
#include "server/utils/process/process_posix.h"
#include "server/utils/text/text.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"

namespace fs = std::filesystem;
namespace pm = nimbo::utils::ProcessManager;
using nimbo::testing::ScopedTempDir;
using nimbo::utils::CommandOptions;
using nimbo::utils::ProcessHandle;
using nimbo::utils::SpawnOptions;

// Output of a spawned child read line by line into the log.
const SpawnOptions kFiltered{.show_output = true, .filter_output = true};

namespace {

// Runs a program to its end (or its timeout) and collects every output line.
std::vector<std::string> collect_lines(const std::string& program, const std::vector<std::string>& args,
                                       int* code = nullptr, const CommandOptions& options = {.timeout_seconds = 30}) {
    std::vector<std::string> lines;
    int rc = pm::run_command(
        program, args,
        [&](const std::string& l) {
            lines.push_back(l);
            return true;
        },
        options);
    if (code) *code = rc;
    return lines;
}

std::vector<std::string> run_lines(const std::string& script, int* code = nullptr, bool merge = false,
                                   const nimbo::utils::EnvironmentOverrides& env = {}) {
    return collect_lines("/bin/sh", {"-c", script}, code, {.timeout_seconds = 30, .merge_stderr = merge, .env = env});
}

bool pid_gone_or_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == 'Z';
}

bool eventually(const std::function<bool()>& cond) {
    return nimbo::testing::eventually(cond, std::chrono::seconds(10), std::chrono::milliseconds(10));
}

// The messages of the child's lines a sink took, in order.
std::vector<std::string> child_messages(nimbo::testing::LineCaptureSink& sink) {
    std::vector<std::string> messages;
    for (const std::string& line : sink.lines())
        if (const size_t at = line.find("] (Process) "); at != std::string::npos)
            messages.push_back(line.substr(at + 12));
    return messages;
}

bool reaped_by_us(pid_t pid) {
    // ECHILD: no child of ours with that pid is left, not even a zombie.
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

TEST(RunCommand, SplitsLinesOnEveryBreakAndDeliversTheTailLast) {
    int code = -2;
    auto lines = run_lines("printf 'a\\r\\nb\\rc\\n\\nd'", &code);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(code, 0);
}

TEST(RunCommand, ExitCodesFollowPosix) {
    struct Case {
        const char* script;
        int code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        int code = -2;
        run_lines(c.script, &code);
        EXPECT_EQ(code, c.code) << c.script;
    }
}

TEST(RunCommand, StderrIsCollectedOnlyWhenMerged) {
    const char* script = "echo out; echo err >&2";
    EXPECT_EQ(run_lines(script, nullptr, false), (std::vector<std::string>{"out"}));
    auto merged = run_lines(script, nullptr, true);
    std::multiset<std::string> got(merged.begin(), merged.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"out", "err"}));
}

// Unmerged standard error goes to the server's own unless it is discarded.
TEST(RunCommand, DiscardedStderrReachesNeitherTheCallbackNorTheServer) {
    ScopedTempDir dir;
    const fs::path file = dir.path() / "stderr";
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    const auto kept = collect_lines("/bin/sh", {"-c", "echo out; echo kept >&2"});
    const auto dropped = collect_lines("/bin/sh", {"-c", "echo out; echo dropped >&2"}, nullptr,
                                       {.timeout_seconds = 30, .discard_stderr = true});
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(kept, (std::vector<std::string>{"out"}));
    EXPECT_EQ(dropped, (std::vector<std::string>{"out"}));
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("kept"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
}

// The stop check ends a child that prints nothing; a check that throws stops it too.
TEST(RunCommand, StopCheckEndsASilentChild) {
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    int code = 0;
    collect_lines("/bin/sh", {"-c", "sleep 300"}, &code, {.timeout_seconds = 30, .stop = [&] { return stop.load(); }});
    setter.join();
    EXPECT_EQ(code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    collect_lines("/bin/sh", {"-c", "sleep 300"}, &code,
                  {.timeout_seconds = 30, .stop = []() -> bool { throw std::runtime_error("no answer"); }});
    EXPECT_EQ(code, -1);
}

// Timed out, or ended by itself with a descendant still on its output, the
// command takes its group along.
TEST(RunCommand, TimeoutOrItsEndEndsTheChildAndItsGroup) {
    struct Case {
        const char* what;
        const char* rest;  // the script after the grandchild started
        int timeout_seconds;
        int code;
    };
    for (const Case& c : {Case{"timed out", "; echo started; wait", 1, -1}, Case{"ended", "; echo started", 30, 0}}) {
        SCOPED_TRACE(c.what);
        ScopedTempDir dir;
        auto pidfile = dir.path() / "grandchild";
        int code = 0;
        auto lines = collect_lines("/bin/sh", {"-c", "sleep 300 & echo $! > " + pidfile.string() + c.rest}, &code,
                                   {.timeout_seconds = c.timeout_seconds});
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(lines, (std::vector<std::string>{"started"}));
        std::ifstream in(pidfile);
        pid_t grandchild = 0;
        in >> grandchild;
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(eventually([&] { return pid_gone_or_zombie(grandchild); }));
    }
}

TEST(RunCommand, CallbackStopEndsTheRunAtOnce) {
    std::vector<std::string> lines;
    int code = pm::run_command("/bin/sh", {"-c", "echo one; sleep 0.2; echo two; sleep 300"},
                               [&](const std::string& l) {
                                   lines.push_back(l);
                                   return false;
                               },
                               {});
    EXPECT_EQ(code, -1);
    EXPECT_EQ(lines, (std::vector<std::string>{"one"}));
}

TEST(RunCommand, CallbackThatThrowsLeavesNoChildBehind) {
    pid_t pid = 0;
    EXPECT_THROW(pm::run_command("/bin/sh", {"-c", "echo $$; sleep 300"},
                                 [&](const std::string& line) -> bool {
                                     pid = std::stoi(line);
                                     throw std::runtime_error("boom");
                                 },
                                 {}),
                 std::runtime_error);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped_by_us(pid));
}

TEST(RunCommand, ArgumentsReachTheChildUnchanged) {
    std::vector<std::string> args = {
        "-c", "for a in \"$@\"; do echo \"[$a]\"; done", "sh", "a b", "q\"x", "back\\slash\\", "", "$HOME"};
    auto lines = collect_lines("/bin/sh", args);
    EXPECT_EQ(lines, (std::vector<std::string>{"[a b]", "[q\"x]", "[back\\slash\\]", "[]", "[$HOME]"}));
}

TEST(RunCommand, WorkingDirectoryAndEnvironmentOverrides) {
    ScopedTempDir dir;
    setenv("NIMBO_TEST_INHERITED", "old", 1);
    auto lines = run_lines("pwd; echo \"$NIMBO_TEST_INHERITED/$NIMBO_TEST_NEW\"", nullptr, false,
                           {{"NIMBO_TEST_INHERITED", "new"}, {"NIMBO_TEST_NEW", "x"}, {"NIMBO_TEST_NEW", "y"}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "new/y");

    auto cwd = collect_lines("pwd", {}, nullptr, {.working_dir = dir.path().string(), .timeout_seconds = 30});
    ASSERT_EQ(cwd.size(), 1u);
    EXPECT_EQ(fs::canonical(cwd[0]), fs::canonical(dir.path()));
    unsetenv("NIMBO_TEST_INHERITED");
}

TEST(RunCommand, WithoutOverridesTheChildSeesTheServersEnvironment) {
    auto lines = collect_lines("env", {});
    std::multiset<std::string> child(lines.begin(), lines.end());
    std::multiset<std::string> ours;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).find('\n') == std::string::npos) ours.insert(*e);
    EXPECT_EQ(child, ours);
}

TEST(RunCommand, TheServersOwnKeysStayWithIt) {
    setenv("NIMBARI_API_KEY", "client-key", 1);
    setenv("NIMBARI_ADMIN_API_KEY", "admin-key", 1);
    // Inherited or given: no child gets them.
    for (const nimbo::utils::EnvironmentOverrides& env :
         {nimbo::utils::EnvironmentOverrides{}, nimbo::utils::EnvironmentOverrides{{"NIMBARI_API_KEY", "given"}}}) {
        const auto lines = collect_lines("env", {}, nullptr, {.timeout_seconds = 30, .env = env});
        EXPECT_FALSE(lines.empty());
        for (const std::string& line : lines) {
            EXPECT_FALSE(line.starts_with("NIMBARI_API_KEY=")) << line;
            EXPECT_FALSE(line.starts_with("NIMBARI_ADMIN_API_KEY=")) << line;
        }
    }
    unsetenv("NIMBARI_API_KEY");
    unsetenv("NIMBARI_ADMIN_API_KEY");
}

TEST(RunCommand, MissingExecutableThrows) {
    EXPECT_THROW(pm::run_command("/nonexistent/tool", {}, {}, {.timeout_seconds = 5}), std::runtime_error);
}

TEST(MergeEnvironment, ReplacesInPlaceAndAppendsInOrder) {
    using nimbo::utils::merge_environment;
    std::vector<std::string> base = {"A=1", "PATH=/bin", "Path=x", "B=2"};
    EXPECT_EQ(merge_environment(base, {}), base);
    EXPECT_EQ(merge_environment(base, {{"PATH", "/usr/bin"}, {"C", "3"}, {"A", "9"}, {"C", "4"}}),
              (std::vector<std::string>{"A=9", "PATH=/usr/bin", "Path=x", "B=2", "C=4"}));
    // A name that is only a prefix of another is a different variable.
    EXPECT_EQ(merge_environment({"AB=1"}, {{"A", "2"}}), (std::vector<std::string>{"AB=1", "A=2"}));
}

TEST(Spawn, MissingExecutableThrowsWithErrorCodeAfterLogging) {
    nimbo::testing::LogCapture logs;
    try {
        pm::start_process("/nonexistent/backend", {"--port", "1"});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        std::string what = e.what();
        EXPECT_EQ(what.rfind("Failed to start process '/nonexistent/backend': ", 0), 0u) << what;
        EXPECT_NE(what.find(" (Error code: 2)"), std::string::npos) << what;
        EXPECT_TRUE(logs.contains(what));
    }
}

TEST(Spawn, FilteredOutputIsLoggedLineByLine) {
    nimbo::testing::LogCapture logs;
    auto child = pm::start_process(
        "/bin/sh", {"-c", "echo hello; echo 'GET /health 200'; echo 'an Error here' >&2; printf 'tail\\r'"}, kFiltered);
    EXPECT_EQ(pm::wait_for_exit(child, 30), 0);
    EXPECT_EQ(pm::reap(child), 0);  // joins the readers

    std::vector<std::pair<nimbo::log::Severity, std::string>> process_lines;
    for (const auto& r : logs.records()) {
        if (r.message == "hello" || r.message == "an Error here" || r.message == "tail\\x0d" ||
            r.message == "GET /health 200")
            process_lines.emplace_back(r.severity, r.message);
    }
    std::set<std::pair<nimbo::log::Severity, std::string>> got(process_lines.begin(), process_lines.end());
    EXPECT_EQ(got, (std::set<std::pair<nimbo::log::Severity, std::string>>{
                       {nimbo::log::Severity::Info, "hello"},
                       {nimbo::log::Severity::Error, "an Error here"},
                       // A control character is escaped in the record like any other.
                       {nimbo::log::Severity::Info, "tail\\x0d"},
                   }));
    EXPECT_TRUE(logs.contains("Starting process with filtered output: \"/bin/sh\" \"-c\""));
    EXPECT_TRUE(logs.contains("Process started successfully, PID: " + std::to_string(child.pid)));
}

// A busy child's lines reach the log whole and in order, many to a batch,
// and its last lines stay for an error message.
TEST(Spawn, AChildsLinesReachTheLogWholeInOrderInBatches) {
    auto sink = std::make_shared<nimbo::testing::LineCaptureSink>();
    nimbo::log::replace_sinks({sink}, nimbo::log::Severity::Info);
    constexpr int kLines = 3000;
    auto child = pm::start_process("/bin/sh",
                                   {"-c", "i=0; while [ $i -lt " + std::to_string(kLines) +
                                              " ]; do echo \"line $i of the child\" >&2; i=$((i+1)); done"},
                                   kFiltered);
    EXPECT_EQ(pm::wait_for_exit(child, 30), 0);
    const auto child_lines = [&sink] { return child_messages(*sink); };
    EXPECT_TRUE(eventually([&] { return child_lines().size() >= kLines; }));
    const std::vector<std::string> tail = pm::recent_output(child);
    EXPECT_EQ(pm::reap(child), 0);

    const std::vector<std::string> lines = child_lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i) + " of the child");
    EXPECT_LT(sink->deliveries(), static_cast<size_t>(kLines) / 4);
    ASSERT_EQ(tail.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(tail[i], "line " + std::to_string(kLines - 40 + i) + " of the child");
    nimbo::log::replace_sinks({}, nimbo::log::Severity::Info);
}

// One reader takes both pipes: every line whole, in its pipe's order, with
// its level, noise left out, a line cut across writes or left unended at the
// end kept whole, and the last lines kept for an error message.
TEST(Spawn, OneThreadReadsBothPipesAndEveryLineReachesTheLogWhole) {
    auto sink = std::make_shared<nimbo::testing::LineCaptureSink>();
    nimbo::log::replace_sinks({sink}, nimbo::log::Severity::Info);
    const auto task_count = [] {
        return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    };
    // The log's flush timer, which a batch may start, runs before the count.
    nimbo::log::write_deferred(nimbo::log::Severity::Info, "Test", nullptr, __FILE__, __LINE__, "timer");
    const auto threads_before = task_count();
    const std::string long_line(5000, 'x');
    auto child = pm::start_process("/bin/sh",
                                   {"-c",
                                    "printf 'out one\\n'; printf 'err one\\n' >&2; printf 'out par'; sleep 0.2; "
                                    "printf 'tial\\n'; printf 'GET /health 200\\n' >&2; "
                                    "printf 'an ERROR on err\\n' >&2; printf '" +
                                        long_line + "\\n'; printf 'unended' >&2; echo ready; exec sleep 300"},
                                   kFiltered);
    const auto child_lines = [&sink] {
        std::vector<std::string> lines;
        for (const std::string& line : sink->lines())
            if (const size_t at = line.find("] (Process) "); at != std::string::npos)
                lines.push_back(line.substr(line.find(" [") + 1));
        return lines;
    };
    ASSERT_TRUE(eventually([&] { return child_lines().size() >= 6; }));
    EXPECT_EQ(task_count(), threads_before + 1);
    pm::stop_process(child);

    std::vector<std::string> out;
    std::vector<std::string> err;
    for (const std::string& line : child_lines())
        (line.find("err") != std::string::npos || line.find("unended") != std::string::npos ? err : out)
            .push_back(line);
    EXPECT_EQ(out, (std::vector<std::string>{"[Info] (Process) out one", "[Info] (Process) out partial",
                                             "[Info] (Process) " + long_line, "[Info] (Process) ready"}));
    EXPECT_EQ(err, (std::vector<std::string>{"[Info] (Process) err one", "[Error] (Process) an ERROR on err",
                                             "[Info] (Process) unended"}));
    const std::vector<std::string> tail = pm::recent_output(child);
    ASSERT_EQ(tail.size(), 7u);
    const std::set<std::string> kept(tail.begin(), tail.end());
    EXPECT_EQ(kept, (std::set<std::string>{"out one", "err one", "out partial", "an ERROR on err",
                                           long_line.substr(0, 400), "ready", "unended"}));
    nimbo::log::replace_sinks({}, nimbo::log::Severity::Info);
}

namespace {

// What a child writes on one of its pipes in one go, then how long it pauses.
struct ChildWrite {
    int pipe;  // 1 or 2
    std::string text;
    int pause_ms = 0;
};

struct ChildOutputCase {
    const char* name;
    std::vector<ChildWrite> writes;
};

// The notes a child repeats without saying anything (is_process_noise).
constexpr std::string_view kNoiseNotes[] = {"GET /health", "GET /v1/health", "srv  update_slots: all slots are idle",
                                            "Enter 'exit' to stop the server"};

// Whether the line holds a note, compared at every place.
bool holds_noise_note(std::string_view line) {
    for (const std::string_view note : kNoiseNotes)
        for (size_t at = 0; at + note.size() <= line.size(); ++at)
            if (line.substr(at, note.size()) == note) return true;
    return false;
}

// A pipe's lines as a plain reading splits its text: at line feeds, an
// unended last piece kept, health-poll noise left out.
std::vector<std::string> plain_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        // A line past 64 KiB is kept and logged as its start and its size.
        std::string line = nimbo::log::excerpt(std::string_view(text).substr(start, end - start), 64 * 1024);
        start = end + 1;
        if (!holds_noise_note(line)) lines.push_back(std::move(line));
    }
    return lines;
}

// The lines a pipe's text makes in the log ("[Severity] (Process) message"),
// the message made printable.
std::vector<std::string> logged_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : plain_lines(text)) {
        const bool error = nimbo::utils::to_lower(line).find("error") != std::string::npos;
        lines.push_back(std::string(error ? "[Error]" : "[Info]") + " (Process) " + nimbo::log::printable(line));
    }
    return lines;
}

// The last lines a pipe's text leaves for an error message: the last 40,
// each up to 400 bytes.
std::vector<std::string> tail_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : plain_lines(text)) lines.push_back(line.substr(0, 400));
    lines.erase(lines.begin(), lines.end() - std::min<ptrdiff_t>(static_cast<ptrdiff_t>(lines.size()), 40));
    return lines;
}

// A script that makes the writes, each in one go (one `cat` of a file in
// `dir`), and each pipe's text as the child writes it.
std::string write_script(const fs::path& dir, const std::vector<ChildWrite>& writes, std::string (&texts)[3]) {
    std::string script;
    for (size_t i = 0; i < writes.size(); ++i) {
        const ChildWrite& write = writes[i];
        const fs::path file = dir / ("write" + std::to_string(i));
        std::ofstream(file, std::ios::binary) << write.text;
        texts[write.pipe] += write.text;
        script += "cat '" + file.string() + "' >&" + std::to_string(write.pipe) + "; ";
        if (write.pause_ms) script += "sleep " + std::to_string(write.pause_ms / 1000.0) + "; ";
    }
    return script;
}

// While it lives, records keep the log's flush timer awake, so that it reads
// a child's pipes; with `awake` false it does nothing.
class FlushTimerAwake {
public:
    explicit FlushTimerAwake(bool awake)
        : busy_([this, awake] {
              while (awake && running_) {
                  nimbo::log::write_deferred(nimbo::log::Severity::Info, "Busy", nullptr, __FILE__, __LINE__, "busy");
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~FlushTimerAwake() {
        running_ = false;
        busy_.join();
    }
    FlushTimerAwake(const FlushTimerAwake&) = delete;
    FlushTimerAwake& operator=(const FlushTimerAwake&) = delete;

private:
    std::atomic<bool> running_{true};
    std::thread busy_;
};

std::string numbered_lines(const std::string& prefix, int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += prefix + " " + std::to_string(i) + "\n";
    return text;
}

}  // namespace

// Whoever reads a child's pipes, its own reader or the log's flush timer
// while records keep it awake, every line reaches the log whole, in its
// pipe's order, with its level, noise left out, and its last lines are kept.
TEST(Spawn, AChildsLinesReachTheLogAndItsTailAlikeWhoeverReadsItsPipes) {
    const std::string long_line(5000, 'y');
    const std::vector<ChildOutputCase> cases = {
        {"bursts on one pipe",
         {{2, numbered_lines("first burst", 0, 9), 250},
          {2, "GET /health 200\nsrv  update_slots: all slots are idle\n", 0},
          {2, numbered_lines("second burst", 0, 9), 250},
          {2, "an Error in the third burst\n" + numbered_lines("third burst", 0, 30), 0}}},
        {"a line cut across writes and pauses",
         {{2, "before\nhalf of ", 250}, {2, "a line\nthe next ", 150}, {2, "and its end\n", 250}, {2, "unended", 0}}},
        {"both pipes in turn",
         {{1, "out one\n", 200},
          {2, "err one\nerr two\n", 200},
          {1, "out two\n" + long_line + "\n", 200},
          {2, "ERROR on err\n", 0}}},
        {"blocks larger than the pipe",
         {{2, numbered_lines("many", 0, 20000), 200}, {2, numbered_lines("more", 0, 20000), 0}}},
    };
    for (const bool keep_timer_awake : {false, true}) {
        for (const ChildOutputCase& row : cases) {
            SCOPED_TRACE(std::string(row.name) + (keep_timer_awake ? ", timer kept awake" : ""));
            ScopedTempDir tmp;
            std::string texts[3];
            const std::string script = write_script(tmp.path(), row.writes, texts);
            auto sink = std::make_shared<nimbo::testing::LineCaptureSink>();
            nimbo::log::replace_sinks({sink}, nimbo::log::Severity::Info);
            std::vector<std::string> tail;
            {
                const FlushTimerAwake awake(keep_timer_awake);
                auto child = pm::start_process("/bin/sh", {"-c", script}, kFiltered);
                EXPECT_EQ(pm::wait_for_exit(child, 60), 0);
                EXPECT_EQ(pm::reap(child), 0);  // joins the reader
                tail = pm::recent_output(child);
            }
            nimbo::log::replace_sinks({}, nimbo::log::Severity::Info);

            std::vector<std::string> got[3];
            for (const std::string& line : sink->lines()) {
                const size_t at = line.find("] (Process) ");
                if (at == std::string::npos) continue;
                const std::string entry = line.substr(line.find(" [") + 1);
                const std::string message = line.substr(at + 12);
                got[texts[1].find(message) != std::string::npos ? 1 : 2].push_back(entry);
            }
            std::vector<std::string> all;
            for (const int pipe : {1, 2}) {
                const std::vector<std::string> expected = logged_lines(texts[pipe]);
                EXPECT_EQ(got[pipe], expected) << "pipe " << pipe;
                for (const std::string& line : expected) all.push_back(line.substr(line.find("(Process) ") + 10, 400));
            }
            // One pipe's tail is its last lines; both pipes' lines fit in it whole.
            ASSERT_TRUE(texts[1].empty() || all.size() <= 40);
            const std::vector<std::string> expected_tail(all.end() - std::min<size_t>(all.size(), 40), all.end());
            EXPECT_EQ(std::multiset<std::string>(tail.begin(), tail.end()),
                      std::multiset<std::string>(expected_tail.begin(), expected_tail.end()));
            if (texts[1].empty()) {
                EXPECT_EQ(tail, expected_tail);
            }
        }
    }
}

namespace {

// Every byte a line must carry escaped, and some it must not, as a child
// may write them: controls, CR, DEL, C1, broken, cut, overlong and surrogate
// UTF-8, and whole characters.
const std::string kOddBytes[] = {"\x01",
                                 "\t",
                                 "\r",
                                 "\x1b",
                                 "\x1f",
                                 "\x7f",
                                 "\x80",
                                 "\xc3",
                                 "\xff",
                                 "\xc2\x85",
                                 "\xc0\xaf",
                                 "\xed\xa0\x80",
                                 "\xf4\x90\x80\x80",
                                 "\xe2\x82",
                                 "\xc3\xa9",
                                 "\xe2\x82\xac",
                                 " ",
                                 "~"};

// What each sink took of a child's lines, as "[Severity] (Process) message".
struct SinkLines {
    std::vector<std::string> shared;   // a sink in the shared format
    std::vector<std::string> records;  // a sink that takes records one by one
    std::vector<std::string> hub;
    std::vector<std::string> file;
};

// How a child's lines are logged and read.
struct ChildLogMode {
    const char* name = "";
    nimbo::log::Severity level = nimbo::log::Severity::Info;
    bool keep_timer_awake = false;  // the log's flush timer reads the pipes
    bool show_output = true;        // the lines are logged, not only kept
};

// Runs the writes as a child in the mode; returns what the sinks took and the child's tail.
std::pair<SinkLines, std::vector<std::string>> run_child(const std::vector<ChildWrite>& writes,
                                                         const ChildLogMode& mode) {
    ScopedTempDir tmp;
    std::string texts[3];
    const std::string script = write_script(tmp.path(), writes, texts);
    nimbo::utils::LogFileOptions options;
    options.log_file = (tmp / "child.log").string();
    std::vector<spdlog::sink_ptr> sinks = nimbo::utils::build_log_sinks(
        "info", nimbo::utils::resolve_log_file_settings(nimbo::utils::LogMode::NoConsole, options));
    auto shared = std::make_shared<nimbo::testing::LineCaptureSink>();
    auto records = std::make_shared<nimbo::testing::CaptureSink>();
    sinks.insert(sinks.end(), {shared, records});
    SinkLines got;
    std::mutex hub_mutex;
    std::vector<nimbo::utils::LogStreamEntry> snapshot;
    const std::string id = nimbo::utils::LogHub::instance().subscribe(
        [&](const nimbo::utils::LogStreamEntry& entry) {
            if (entry.tag != "Process") return;
            std::lock_guard lock(hub_mutex);
            EXPECT_EQ(entry.timestamp, entry.line.substr(0, 23));
            EXPECT_EQ(entry.line.substr(24, entry.severity.size() + 2), "[" + entry.severity + "]");
            got.hub.push_back(entry.line.substr(24));
        },
        std::nullopt, snapshot);
    nimbo::log::replace_sinks(sinks, mode.level);
    std::vector<std::string> tail;
    {
        const FlushTimerAwake awake(mode.keep_timer_awake);
        auto child =
            pm::start_process("/bin/sh", {"-c", script}, {.show_output = mode.show_output, .filter_output = true});
        EXPECT_EQ(pm::wait_for_exit(child, 60), 0);
        EXPECT_EQ(pm::reap(child), 0);  // joins the reader
        tail = pm::recent_output(child);
    }
    nimbo::log::flush();
    nimbo::log::replace_sinks({}, nimbo::log::Severity::Info);
    sinks.clear();
    nimbo::utils::LogHub::instance().unsubscribe(id);
    const auto child_entries = [](const std::vector<std::string>& lines) {
        std::vector<std::string> entries;
        for (const std::string& line : lines)
            if (line.find("] (Process) ") != std::string::npos) entries.push_back(line.substr(24));
        return entries;
    };
    got.shared = child_entries(shared->lines());
    std::vector<std::string> file_lines;
    std::ifstream in(tmp / "child.log", std::ios::binary);
    for (std::string line; std::getline(in, line);) file_lines.push_back(line);
    got.file = child_entries(file_lines);
    for (const nimbo::testing::CapturedRecord& record : records->records())
        if (record.tag == "Process")
            got.records.push_back("[" + std::string(nimbo::log::severity_name(record.severity)) + "] (Process) " +
                                  record.message);
    return {got, tail};
}

}  // namespace

// Whatever bytes a child writes (each byte to escape at every place of a
// line, "error" beside them, CR LF, empty lines, a character or a word cut
// across writes, noise and near noise, long lines, a NUL), every sink at each
// level, and the tail, take its lines as a plain reading of its output makes
// them, whoever reads its pipe.
TEST(Spawn, AnyBytesAChildWritesReachEverySinkAndTheTailAsAPlainReadingMakesThem) {
    std::string odd_lines;
    for (const std::string& odd : kOddBytes)
        for (size_t at = 0; at <= 20; ++at)
            odd_lines += std::string(at, 'a') + odd + std::string(20 - at, 'b') + (at % 3 == 0 ? " Error" : "") + "\n";
    const size_t third = odd_lines.size() / 3;
    std::string long_line(5000, 'l');
    long_line.replace(399, 2, "\xc3\xa9");
    long_line.replace(4990, 5, "ERROR");
    long_line.back() = '\x7f';
    std::string longer_line(300000, 'z');
    longer_line[150000] = '\x1b';
    const std::vector<ChildOutputCase> cases = {
        {"bytes to escape at every place",
         {{2, odd_lines.substr(0, third), 100},
          {2, odd_lines.substr(third, third), 0},
          {2, odd_lines.substr(2 * third), 0}}},
        {"CR LF, empty lines, a character and words cut across writes",
         {{2, "one\r\ntwo\r\n\r\n\n\nthree\r", 100},
          {2, "\n\xe2\x82", 100},
          {2, "\xac euro across writes\nerr", 100},
          {2, "or across writes\nGET /hea", 100},
          {2, "lth across writes\nunended \x01", 0}}},
        {"noise and near noise",
         {{2,
           "\x01GET /health 200\r\nGET /v1/healthy error\nGET /healt\nget /health\n"
           "srv  update_slots: all slots are idl\nsrv  update_slots: all slots are idle\x80\n"
           "Enter 'exit' to stop the serve\nx Enter 'exit' to stop the server\nERROR GET /health\n",
           0}}},
        {"long lines", {{2, long_line + "\n" + longer_line + "\nafter\n", 0}}},
        {"a NUL ends what its read carries", {{2, "before\n", 100}, {2, std::string("kept\0dropped\nalso\n", 18), 0}}},
    };
    const ChildLogMode modes[] = {
        {.name = "info, its reader"},
        {.name = "info, the flush timer", .keep_timer_awake = true},
        {.name = "warning, the flush timer", .level = nimbo::log::Severity::Warning, .keep_timer_awake = true},
        {.name = "kept only", .show_output = false},
    };
    for (const ChildLogMode& mode : modes) {
        for (const ChildOutputCase& row : cases) {
            SCOPED_TRACE(std::string(row.name) + ", " + mode.name);
            std::string text;
            for (const ChildWrite& write : row.writes) text += write.text;
            // A read's text ends at its first NUL; the NUL is the child's last write.
            text.resize(std::min(text.find('\0'), text.size()));
            std::vector<std::string> expected;
            if (mode.show_output)
                for (const std::string& line : logged_lines(text))
                    if (mode.level != nimbo::log::Severity::Warning || line.starts_with("[Error]"))
                        expected.push_back(line);
            const auto [got, tail] = run_child(row.writes, mode);
            EXPECT_EQ(got.shared, expected);
            EXPECT_EQ(got.records, expected);
            EXPECT_EQ(got.hub, expected);
            EXPECT_EQ(got.file, expected);
            EXPECT_EQ(tail, tail_lines(text));
        }
    }
}

namespace {

// The first thread_local of its thread, so the last destroyed: its record is
// written after the thread's other thread_locals are gone.
struct LogsAtThreadEnd {
    ~LogsAtThreadEnd() { LOG_ERROR("Test") << "the thread ends"; }
};

}  // namespace

// A record that goes out at once reads the child's waiting lines first, even
// from a thread whose own thread_locals are gone (as at its end or at exit):
// every line still reaches the log whole and in order.
TEST(Spawn, AChildsLinesAreReadAndLoggedByARecordWrittenAsItsThreadEnds) {
    auto sink = std::make_shared<nimbo::testing::LineCaptureSink>();
    std::vector<spdlog::sink_ptr> sinks = nimbo::utils::build_log_sinks("info", {});
    sinks.insert(sinks.begin(), sink);
    nimbo::log::replace_sinks(sinks, nimbo::log::Severity::Info);
    // Lines keep coming, so the flush timer holds the pipes and some always wait there.
    auto child = pm::start_process(
        "/bin/sh", {"-c", "i=0; while :; do echo \"child line $i\"; i=$((i+1)); sleep 0.001; done"}, kFiltered);
    const auto child_lines = [&sink] { return child_messages(*sink); };
    ASSERT_TRUE(eventually([&] { return child_lines().size() >= 100; }));
    constexpr int kThreads = 3;
    for (int t = 0; t < kThreads; ++t) {
        std::thread([] {
            thread_local LogsAtThreadEnd at_end;
            (void)at_end;
            // Records that read the child's lines on this thread.
            for (int i = 0; i < 10; ++i) {
                LOG_WARNING("Test") << "the thread runs";
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }).join();
    }
    pm::stop_process(child);
    nimbo::log::replace_sinks({}, nimbo::log::Severity::Info);

    const std::vector<std::string> lines = child_lines();
    ASSERT_FALSE(lines.empty());
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "child line " + std::to_string(i));
    size_t ends = 0;
    for (const std::string& line : sink->lines()) ends += line.ends_with("[Error] (Test) the thread ends");
    EXPECT_EQ(ends, static_cast<size_t>(kThreads));
}

TEST(Spawn, DiscardedOutputLogsNothing) {
    nimbo::testing::LogCapture logs;
    auto child = pm::start_process("/bin/sh", {"-c", "echo quiet; echo loud >&2"});
    EXPECT_EQ(pm::wait_for_exit(child, 30), 0);
    EXPECT_EQ(pm::reap(child), 0);
    EXPECT_TRUE(logs.records().empty());
}

// Stopped while it runs, or reaped once it ended (a daemon's parent), the
// child takes what it left in its group along.
TEST(Spawn, StopOrReapEndsTheWholeGroupAndLeavesNoZombie) {
    for (const bool leader_waits : {true, false}) {
        SCOPED_TRACE(leader_waits ? "stopped" : "reaped");
        ScopedTempDir dir;
        auto pidfile = dir.path() / "grandchild";
        auto child = pm::start_process(
            "/bin/sh", {"-c", "sleep 300 & echo $! > " + pidfile.string() + (leader_waits ? "; echo ready; wait" : "")},
            kFiltered);
        ASSERT_TRUE(eventually([&] { return fs::exists(pidfile) && fs::file_size(pidfile) > 0; }));
        pid_t grandchild = 0;
        std::ifstream(pidfile) >> grandchild;
        ASSERT_GT(grandchild, 0);

        if (leader_waits) {
            EXPECT_TRUE(pm::is_running(child));
            pm::stop_process(child);
        } else {
            ASSERT_TRUE(eventually([&] { return !pm::is_running(child); }));
            EXPECT_EQ(pm::reap(child), 0);
        }
        EXPECT_FALSE(pm::is_running(child));
        EXPECT_TRUE(reaped_by_us(static_cast<pid_t>(child.pid)));
        EXPECT_TRUE(eventually([&] { return pid_gone_or_zombie(grandchild); }));
        pm::stop_process(child);  // a second stop is harmless
    }
}

// Root ignores a thread limit, and a forked copy of this process lacks the
// threads it had: the spawn runs in a fresh run of this program, as a user of
// its own (the next test, which the environment turns on).
TEST(Spawn, AChildWhoseOutputReaderCannotStartIsEndedAndTheSpawnFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to spawn as another user under a thread limit";
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    env.emplace_back("NIMBO_SPAWN_UNDER_THREAD_LIMIT=1");
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=Spawn.UnderAThreadLimitAsAnotherUser";
    char* argv[] = {program.data(), filter.data(), nullptr};
    const pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        ::execve(argv[0], argv, envp.data());
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status)) << "the tester ended with status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the test user could not be taken; 4: the reader started; "
                                         "5: the child was left running or unreaped";
}

TEST(Spawn, UnderAThreadLimitAsAnotherUser) {
    if (!std::getenv("NIMBO_SPAWN_UNDER_THREAD_LIMIT")) GTEST_SKIP() << "run by the test above";
    ::alarm(20);
    // This program's threads, the spawning thread and the child fit the limit; the child's output reader does not.
    size_t threads = 0;
    std::ifstream status_file("/proc/self/status");
    for (std::string line; std::getline(status_file, line);)
        if (line.rfind("Threads:", 0) == 0) threads = std::stoul(line.substr(8));
    constexpr uid_t kTestUser = 64999;
    const rlimit limit{threads + 2, threads + 2};
    if (threads == 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(kTestUser) != 0 || ::setuid(kTestUser) != 0)
        ::_exit(3);
    try {
        pm::start_process("/bin/sleep", {"30"}, kFiltered);
        ::_exit(4);
    } catch (const std::exception&) {}
    int status = 0;
    ::_exit(::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD ? 0 : 5);
}

TEST(Spawn, StopKillsAChildThatIgnoresTerm) {
    auto child = pm::start_process("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, kFiltered);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pm::stop_process(child);
    EXPECT_FALSE(pm::is_running(child));
    EXPECT_TRUE(reaped_by_us(static_cast<pid_t>(child.pid)));
}

TEST(Spawn, HandleOperationsOnRunningAndEndedChildren) {
    auto sleeper = pm::start_process("sleep", {"300"});
    EXPECT_TRUE(pm::is_running(sleeper));
    EXPECT_EQ(pm::get_exit_code(sleeper), -1);
    EXPECT_EQ(pm::wait_for_exit(sleeper, 0), -1);
    EXPECT_EQ(pm::reap(sleeper), -1);  // still running: handle stays usable
    EXPECT_TRUE(pm::is_running(sleeper));
    pm::kill_process(sleeper);
    EXPECT_FALSE(pm::is_running(sleeper));
    EXPECT_TRUE(reaped_by_us(static_cast<pid_t>(sleeper.pid)));

    auto quick = pm::start_process("/bin/sh", {"-c", "exit 3"});
    EXPECT_EQ(pm::wait_for_exit(quick, -1), 3);
    EXPECT_FALSE(pm::is_running(quick));
    EXPECT_EQ(pm::get_exit_code(quick), 3);
    EXPECT_EQ(pm::reap(quick), 3);
    EXPECT_EQ(pm::reap(quick), -1);  // closed after the first reap
    EXPECT_TRUE(reaped_by_us(static_cast<pid_t>(quick.pid)));

    ProcessHandle none;
    pm::stop_process(none);
    pm::kill_process(none);
    EXPECT_FALSE(pm::is_running(none));
    EXPECT_EQ(pm::get_exit_code(none), -1);
    EXPECT_EQ(pm::wait_for_exit(none, 1), -1);
    EXPECT_EQ(pm::reap(none), -1);
}

// The output readers watch a filtered child's end, so asking whether it runs
// costs no system call; what they cannot see is asked of the system.
TEST(Spawn, AFilteredChildIsSeenToEndWhateverSawItFirst) {
    auto sleeper = pm::start_process("sleep", {"300"}, kFiltered);
    EXPECT_TRUE(sleeper.handle->surely_running());
    EXPECT_TRUE(pm::is_running(sleeper));
    ::kill(static_cast<pid_t>(sleeper.pid), SIGKILL);  // not reaped: only the readers see it
    EXPECT_TRUE(eventually([&] { return !pm::is_running(sleeper); }));
    EXPECT_FALSE(sleeper.handle->surely_running());
    EXPECT_EQ(pm::get_exit_code(sleeper), 128 + SIGKILL);
    EXPECT_EQ(pm::reap(sleeper), 128 + SIGKILL);

    // Seen ended by a wait first: never reported running afterwards.
    for (int i = 0; i < 20; ++i) {
        auto quick = pm::start_process("/bin/sh", {"-c", "exit 3"}, kFiltered);
        EXPECT_EQ(pm::wait_for_exit(quick, 30), 3);
        EXPECT_FALSE(pm::is_running(quick));
        EXPECT_EQ(pm::reap(quick), 3);
    }

    // Its output closed, the readers are gone: the system is asked again.
    auto mute = pm::start_process("/bin/sh", {"-c", "exec >&- 2>&-; sleep 300"}, kFiltered);
    EXPECT_TRUE(eventually([&] { return !mute.handle->surely_running(); }));
    EXPECT_TRUE(pm::is_running(mute));
    ::kill(static_cast<pid_t>(mute.pid), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !pm::is_running(mute); }));
    EXPECT_EQ(pm::reap(mute), 128 + SIGKILL);
}

TEST(Spawn, TerminateKeepsTheHandleOpenUntilReaped) {
    auto child = pm::start_process("sleep", {"300"});
    nimbo::utils::make_process_platform()->terminate(child);
    EXPECT_EQ(pm::wait_for_exit(child, 30), 128 + SIGKILL);
    EXPECT_EQ(pm::reap(child), 128 + SIGKILL);
}

// The parent-death signal follows the thread that forked the child: a child
// started from a thread that ends at once must live on.
TEST(Spawn, ChildrenOutliveTheThreadThatStartedThem) {
    ProcessHandle child;
    std::thread([&child] { child = pm::start_process("/bin/sleep", {"300"}); }).join();
    ASSERT_TRUE(child.handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(pm::is_running(child));
    pm::stop_process(child);
}

// A child must see only its three standard descriptors: not the server's
// listening socket, not another child's pipes, whatever flags they carry.
TEST(Spawn, ChildrenInheritNoDescriptors) {
    const auto listener = nimbo::utils::bind_loopback(0, {.flags = 0});  // deliberately without close-on-exec
    ASSERT_TRUE(listener.fd);
    ASSERT_EQ(listen(listener.fd.get(), 4), 0);
    int leaky_fds[2];
    ASSERT_EQ(pipe(leaky_fds), 0);
    const nimbo::utils::UniqueFd leaky_read(leaky_fds[0]), leaky_write(leaky_fds[1]);

    auto other = pm::start_process("/bin/sh", {"-c", "echo alive; sleep 300"}, kFiltered);

    int code = -1;
    auto fds = run_lines("ls /proc/$$/fd", &code);
    EXPECT_EQ(code, 0);
    std::set<std::string> got(fds.begin(), fds.end());
    EXPECT_EQ(got, (std::set<std::string>{"0", "1", "2"}));

    // The same holds for a spawned child with filtered output.
    nimbo::testing::LogCapture logs;
    auto lister = pm::start_process("/bin/sh", {"-c", "echo fds: $(ls /proc/$$/fd | tr '\\n' ' ')"}, kFiltered);
    EXPECT_EQ(pm::wait_for_exit(lister, 30), 0);
    pm::reap(lister);
    EXPECT_TRUE(logs.contains("fds: 0 1 2 ")) << ::testing::PrintToString(logs.messages());

    pm::stop_process(other);
}

TEST(RunShell, CollectsBothStreamsInOrderAndReturnsTheExitCode) {
    std::string out = "stale";
    EXPECT_EQ(pm::run_shell_command("echo one; echo two >&2; echo three; exit 4", out, 10), 4);
    EXPECT_EQ(out, "one\ntwo\nthree\n");
}

TEST(RunShell, TimeoutEndsTheCommand) {
    std::string out;
    EXPECT_EQ(pm::run_shell_command("echo begun; exec sleep 300", out, 1), -1);
    EXPECT_EQ(out, "begun\n");
}

TEST(CaptureCommand, CollectsLinesWithNewlines) {
    auto r = pm::capture_command({"/bin/sh", "-c", "echo a; echo b"}, 10, false);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "a\nb\n");
    EXPECT_EQ(pm::capture_command({}, 10, false).exit_code, -1);
}

// Every server's start looks into each port's lock file for a moment (end_orphaned_port_holders), and
// servers start all the time beside these tests: a port let go is free again once such a look is over.
template <typename Take>
bool taken_again_within_a_second(Take take) {
    return nimbo::testing::eventually(take, std::chrono::seconds(1), std::chrono::milliseconds(10));
}

TEST(FindFreePort, SkipsHeldAndReservedPorts) {
    const int base = 23000 + static_cast<int>(getpid() % 2000) * 3;
    int first = pm::find_free_port(base);
    ASSERT_GE(first, base);
    // Reserved until released: the next caller gets another port.
    int second = pm::find_free_port(first);
    ASSERT_GT(second, first);
    pm::release_port(first);
    EXPECT_TRUE(taken_again_within_a_second([&] {
        const int again = pm::find_free_port(first);
        if (again != first) pm::release_port(again);
        return again == first;
    }));
    pm::release_port(first);
    pm::release_port(second);

    // A port some socket holds is skipped.
    const auto held = nimbo::utils::bind_loopback(first);
    ASSERT_TRUE(held.fd);
    int next = pm::find_free_port(first);
    EXPECT_GT(next, first);
    pm::release_port(next);
}

// Another process picking ports the same way (a second server, tests side by side) holds its ports
// through a lock file; a second open file description stands in for that process here.
TEST(FindFreePort, PortsAreHeldAgainstOtherProcesses) {
    const int base = 25000 + static_cast<int>(getpid() % 1000) * 2;
    // Servers and tests with private temporary directories still share the machine's ports.
    const nimbo::testing::ScopedTempDir private_tmp;
    const nimbo::testing::ScopedEnv tmpdir("TMPDIR", private_tmp.str());
    const auto lock_path = [](int port) { return "/tmp/nimbarid-port-" + std::to_string(port) + ".lock"; };
    const auto try_lock = [&](int port) {
        nimbo::utils::UniqueFd fd(::open(lock_path(port).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
        EXPECT_TRUE(fd);
        return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? std::move(fd) : nimbo::utils::UniqueFd();
    };

    const int mine = pm::find_free_port(base);
    ASSERT_GE(mine, base);
    EXPECT_FALSE(try_lock(mine)) << "a reserved port is locked against other processes";
    pm::release_port(mine);
    nimbo::utils::UniqueFd theirs;
    ASSERT_TRUE(taken_again_within_a_second([&] { return static_cast<bool>(theirs = try_lock(mine)); }))
        << "a released port is free for other processes";
    const int next = pm::find_free_port(mine);
    EXPECT_GT(next, mine);
    pm::release_port(next);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child on a port of find_free_port, recorded as a server records it.
struct PortChild {
    explicit PortChild(int first_port) {
        process = pm::start_process("/bin/sleep", {"300"});
        port = pm::find_free_port(first_port);
        pm::note_port_holder(port, process.pid);
        record = read_text(path());
    }
    // The record as a crash leaves it: the lock gone with its server, the record naming the child.
    void server_died(const std::string& left_record) {
        pm::release_port(port);
        std::ofstream(path()) << left_record;
    }
    ~PortChild() {
        pm::stop_process(process);
        pm::release_port(port);
        std::ofstream truncate(path());
    }
    std::string path() const { return "/tmp/nimbarid-port-" + std::to_string(port) + ".lock"; }

    ProcessHandle process;
    int port = -1;
    std::string record;
};

TEST(FindFreePort, ChildrenThatADeadServerLeftOnItsPortsAreEndedAtTheNextStart) {
    const int base = 29000 + static_cast<int>(getpid() % 1000) * 4;
    PortChild orphan(base);
    PortChild live_servers(base);
    PortChild pid_reused(base);
    ASSERT_EQ(orphan.record.rfind(std::to_string(orphan.process.pid) + " ", 0), 0u) << orphan.record;
    orphan.server_died(orphan.record);
    // The record's start time no longer matches: the pid names another process now.
    pid_reused.server_died(std::to_string(pid_reused.process.pid) + " 1\n");

    // Not the count this call ended: a server starting beside the test may end the orphan first.
    pm::end_orphaned_port_holders();
    EXPECT_EQ(pm::wait_for_exit(orphan.process, 10), 128 + SIGTERM);
    EXPECT_TRUE(nimbo::testing::eventually([&] { return read_text(orphan.path()).empty(); }, std::chrono::seconds(5)))
        << "the record is cleared with its child";
    EXPECT_TRUE(pm::is_running(live_servers.process));
    EXPECT_TRUE(pm::is_running(pid_reused.process));
    EXPECT_EQ(read_text(live_servers.path()), live_servers.record);
}

// Anyone may make files in /tmp: a record in a lock file another user owns, or in a second link to some other
// file, names no process to end, and such a file is neither cleared nor written.
TEST(FindFreePort, ALockFileOfAnotherUserOrALinkToAnotherFileIsNotObeyed) {
    const int base = 33000 + static_cast<int>(getpid() % 1000) * 4;
    // Each file is made another's before its lock goes: a server starting beside the test must not
    // meet it as a plain orphan's record in between.
    PortChild linked(base);
    const std::string other = "/tmp/nimbarid-test-linked-" + std::to_string(getpid());
    fs::remove(other);
    fs::rename(linked.path(), other);
    fs::create_hard_link(other, linked.path());
    linked.server_died(linked.record);

    PortChild foreign(base);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(foreign.path().c_str(), 65534, 65534), 0);
    }
    foreign.server_died(foreign.record);

    pm::end_orphaned_port_holders();
    EXPECT_TRUE(pm::is_running(linked.process));
    EXPECT_EQ(read_text(other), linked.record);
    const int next = pm::find_free_port(linked.port);
    EXPECT_NE(next, linked.port) << "a linked lock file is another's";
    pm::release_port(next);
    if (root) {
        EXPECT_TRUE(pm::is_running(foreign.process));
        EXPECT_EQ(read_text(foreign.path()), foreign.record);
    }
    fs::remove(linked.path());
    fs::remove(other);
    fs::remove(foreign.path());
}

TEST(FindFreePort, ConcurrentCallersNeverShareAPort) {
    const int base = 27000 + static_cast<int>(getpid() % 1000) * 2;
    std::vector<int> ports(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ports.size(); ++i) threads.emplace_back([&, i] { ports[i] = pm::find_free_port(base); });
    for (auto& t : threads) t.join();
    std::set<int> distinct(ports.begin(), ports.end());
    EXPECT_EQ(distinct.size(), ports.size());
    EXPECT_EQ(distinct.count(-1), 0u);
    for (int p : ports) pm::release_port(p);
}

TEST(LogProcessLine, DropsNoiseAndRaisesErrors) {
    struct Case {
        std::string line;
        bool logged;
        nimbo::log::Severity severity;
    } cases[] = {
        {"GET /health 200", false, {}},
        {"x GET /v1/health", false, {}},
        {"srv  update_slots: all slots are idle", false, {}},
        {"SRV  UPDATE_SLOTS: ALL SLOTS ARE IDLE", true, nimbo::log::Severity::Info},
        {"Enter 'exit' to stop the server", false, {}},
        {"model loaded", true, nimbo::log::Severity::Info},
        {"0 ERRORS found", true, nimbo::log::Severity::Error},
    };
    for (const auto& c : cases) {
        nimbo::testing::LogCapture logs;
        nimbo::utils::log_process_line(c.line);
        auto records = logs.records();
        if (!c.logged) {
            EXPECT_TRUE(records.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.line;
        EXPECT_EQ(records[0].message, c.line);
        EXPECT_EQ(records[0].severity, c.severity) << c.line;
    }
}

TEST(ProcessLineSeverity, ALineHoldingErrorInAnyCaseIsAnErrorWhereverItStands) {
    const auto holds_error = [](std::string_view line) {
        for (size_t at = 0; at + 5 <= line.size(); ++at)
            if (nimbo::utils::equals_lower(line.substr(at, 5), "error")) return true;
        return false;
    };
    std::vector<std::string> lines = {"",
                                      "e",
                                      "erro",
                                      "rror",
                                      "error",
                                      "ERROR",
                                      "eRrOr",
                                      "eerror",
                                      "errorr",
                                      "erro r",
                                      std::string("err\0or", 6),
                                      "E\xc5RROR",
                                      "\xe5rror",
                                      "Error: model not found",
                                      std::string(100, 'e') + "rror",
                                      std::string(100, 'e') + "rro"};
    // The word at every offset of lines longer than a few machine words, cut short at their end too.
    for (size_t at = 0; at < 20; ++at) {
        lines.push_back(std::string(at, '.') + "ErRoR" + std::string(20 - at, '.'));
        lines.push_back(std::string(at, 'e') + "error");
        lines.push_back(std::string(at, 'E') + "ERRO");
    }
    std::mt19937 random(7);
    constexpr char kLetters[] = "eErRoOxE \x85\xe5\x45\x65\x52\x72\x4f\x6f";
    for (int i = 0; i < 20000; ++i) {
        std::string line(random() % 40, ' ');
        for (char& c : line) c = kLetters[random() % (sizeof kLetters - 1)];
        lines.push_back(line);
    }
    for (const std::string& line : lines) {
        const auto expected = holds_error(line) ? nimbo::log::Severity::Error : nimbo::log::Severity::Info;
        ASSERT_EQ(nimbo::utils::process_line_severity(line), expected) << line;
    }
}

namespace {

// `count` lines of up to `most` pieces each, picked at random.
std::vector<std::string> random_lines(unsigned seed, unsigned most, const std::vector<std::string_view>& pieces,
                                      int count = 20000) {
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::string line;
        for (unsigned n = random() % (most + 1); n > 0; --n) line += pieces[random() % pieces.size()];
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// A line is noise where it holds a note, byte for byte, at any offset: the
// notes whole, cut short, with a byte changed or its case, beside letters
// that start or end another note, and random lines of the notes' letters.
TEST(ProcessLineNoise, ALineHoldingANoteAnywhereIsNoiseAsAPlainScanOfEveryPlaceFinds) {
    std::vector<std::string> lines = {"",
                                      "e",
                                      "E",
                                      "GET /healt",
                                      "GET /v1/healt",
                                      "GET /HEALTH",
                                      "get /health",
                                      "GET /v2/health",
                                      "GGET /health",
                                      "GET  /health",
                                      "srv update_slots: all slots are idle",
                                      "srv  update_slots: all slots are idlE",
                                      "Enter 'exit' to stop the serve",
                                      "EEnter 'exit' to stop the server",
                                      std::string("GET /he\0alth", 12)};
    for (const std::string_view note : kNoiseNotes) {
        for (size_t at = 0; at < 20; ++at) {
            lines.push_back(std::string(at, 'e') + std::string(note) + std::string(20 - at, 'E'));
            lines.push_back(std::string(at, '.') + std::string(note.substr(0, note.size() - 1)));
            lines.push_back(std::string(note.substr(1)) + std::string(at, 'x'));
        }
        for (size_t k = 0; k < note.size(); ++k) {
            std::string changed = "x " + std::string(note) + " y";
            changed[2 + k] ^= 0x20;
            lines.push_back(changed);
            changed[2 + k] = '\x85';
            lines.push_back(changed);
        }
    }
    const std::vector<std::string> random =
        random_lines(11, 5,
                     {"GET /", "health", "v1/", "srv  ", "update_slots: ", "all slots are idle", "Enter 'exit' ",
                      "to stop the server", "e", "E", "G", " ", "\xc5"});
    lines.insert(lines.end(), random.begin(), random.end());
    size_t noise = 0;
    for (const std::string& line : lines) {
        ASSERT_EQ(nimbo::utils::is_process_noise(line), holds_noise_note(line)) << line;
        noise += holds_noise_note(line);
    }
    EXPECT_GT(noise, 100u);
    EXPECT_LT(noise, lines.size() - 100);
}

// One pass over a line finds what three plain readings find: a note at
// any place, "error" in any case at any place, and whether every byte is
// printable ASCII; for each byte to escape at every place of lines of every
// length up to a few blocks, and for random lines of notes, words and odd bytes.
TEST(ProcessLineFacts, OnePassFindsWhatThePlainReadingsOfNoiseErrorAndPrintableBytesFind) {
    const auto plain_reading = [](std::string_view line) {
        bool error = false;
        for (size_t at = 0; at + 5 <= line.size(); ++at)
            error = error || nimbo::utils::equals_lower(line.substr(at, 5), "error");
        const bool plain = std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
        return std::tuple(holds_noise_note(line), error ? nimbo::log::Severity::Error : nimbo::log::Severity::Info,
                          plain);
    };
    std::vector<std::string> lines;
    for (size_t size = 1; size <= 50; ++size) {
        const std::string filler = ("ERROR" + std::string(size, 'e')).substr(0, size);
        for (size_t at = 0; at < size; ++at)
            for (const char odd : {'\0', '\x1f', '\x7f', '\x80', '\xff', ' ', '~'}) {
                std::string line = filler;
                line[at] = odd;
                lines.push_back(line);
            }
    }
    const std::vector<std::string> random =
        random_lines(13, 7,
                     {"GET /health", "GET /v1/health", "srv  update_slots: all slots are idle",
                      "Enter 'exit' to stop the server", "error", "ERROR", "err", "or", "e", "E", "the next token ",
                      "\t", "\r", "\x7f", "\xc3\xa9", "\xe2\x82", "\x01"});
    lines.insert(lines.end(), random.begin(), random.end());
    for (const std::string& line : lines) {
        const nimbo::utils::ProcessLineFacts facts = nimbo::utils::read_process_line(line);
        ASSERT_EQ(std::tuple(facts.noise, facts.severity, facts.plain), plain_reading(line)) << line;
    }
}

TEST(SuspendInhibitor, OnlyTheOuterHoldReachesThePlatform) {
    struct Counting : nimbo::SuspendInhibitor {
        std::atomic<int> inhibits{0}, uninhibits{0};
        void inhibit() override { ++inhibits; }
        void uninhibit() override { ++uninhibits; }
    } inhibitor;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { inhibitor.acquire(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(inhibitor.inhibits, 1);
    for (int i = 0; i < 8; ++i) inhibitor.release();
    inhibitor.release();  // an unmatched release changes nothing
    EXPECT_EQ(inhibitor.uninhibits, 1);
    EXPECT_EQ(inhibitor.hold_count(), 0);
}

TEST(ProcessCommandLine, SecretFlagValuesAreHiddenInTheLoggedLine) {
    EXPECT_EQ(nimbo::utils::format_command_line(
                  "/bin/x", {"--api-key", "s1", "--hf-token=s2", "-t", "2", "--API-KEY", "s3", "--keys", "v", "key"}),
              R"("/bin/x" "--api-key" "***" "--hf-token=***" "-t" "2" "--API-KEY" "***" "--keys" "v" "key")");
    EXPECT_EQ(nimbo::utils::format_command_line("/bin/x", {"--api-key"}), R"("/bin/x" "--api-key")");
    EXPECT_TRUE(nimbo::utils::is_secret_flag("-token"));
    EXPECT_FALSE(nimbo::utils::is_secret_flag("key"));
    EXPECT_FALSE(nimbo::utils::is_secret_flag("--monkeys"));
    EXPECT_TRUE(nimbo::utils::is_secret_flag("-hft"));
    EXPECT_TRUE(nimbo::utils::is_secret_flag("-HFT"));
    EXPECT_FALSE(nimbo::utils::is_secret_flag("--hft"));
    EXPECT_FALSE(nimbo::utils::is_secret_flag("-hfts"));
}
