#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <spdlog/pattern_formatter.h>

#include "server/utils/log/log.h"
#include "server/utils/log/log_hub.h"
#include "server/utils/log/log_sinks.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace nimbo::utils;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

namespace {

// The log at info into `path` alone while it lives; at its end (or at
// close) the file sink is replaced by none.
class InfoLogFile {
public:
    explicit InfoLogFile(const fs::path& path) {
        options_.log_file = path.string();
        configure_logging("info", LogMode::NoConsole, options_);
    }
    ~InfoLogFile() { close(); }
    InfoLogFile(const InfoLogFile&) = delete;
    InfoLogFile& operator=(const InfoLogFile&) = delete;
    void close() {
        options_.log_file = "disabled";
        reconfigure_logging("info", options_);
    }

private:
    LogFileOptions options_;
};

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The file's lines once it holds `count` or more, or after 10 s: a deferred
// record reaches it with the log timer's flush.
std::vector<std::string> lines_once_there(const fs::path& p, size_t count) {
    for (int i = 0; i < 1000 && lines_of(p).size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return lines_of(p);
}

void log_through(RotatingFileSink& sink, const std::string& text) {
    spdlog::details::log_msg msg(spdlog::source_loc{__FILE__, __LINE__, "log_through"}, "Rotate", spdlog::level::info,
                                 text);
    sink.log(msg);
}

const std::regex kLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[Info\] \(Rotate\) x+$)");

TEST(LogSinks, ResolvePlan) {
    ScopedTempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.str());
    const std::string def = tmp.str() + "/nimbari-server.log";
    struct Case {
        LogMode mode;
        const char* log_file;
        bool console;
        bool file;
        std::optional<std::string> path;
    } cases[] = {
        {LogMode::Console, "auto", true, false, std::nullopt},
        {LogMode::Console, "", true, false, std::nullopt},
        {LogMode::Console, "disabled", true, false, std::nullopt},
        {LogMode::Console, "enabled", true, true, def},
        {LogMode::Console, "ENABLED", true, true, "ENABLED"},
        {LogMode::Console, "/x/y.log", true, true, "/x/y.log"},
        {LogMode::NoConsole, "auto", false, true, def},
        {LogMode::NoConsole, "", false, true, def},
        {LogMode::NoConsole, "disabled", false, false, std::nullopt},
        {LogMode::NoConsole, "/x/y.log", false, true, "/x/y.log"},
    };
    for (const auto& c : cases) {
        LogFileOptions o;
        o.log_file = c.log_file;
        o.max_files = 7;
        auto s = resolve_log_file_settings(c.mode, o);
        EXPECT_EQ(s.console, c.console) << c.log_file;
        EXPECT_EQ(s.file, c.file) << c.log_file;
        EXPECT_EQ(s.path, c.path) << c.log_file;
        EXPECT_TRUE(s.hub);
        EXPECT_EQ(s.max_files, 7u);
        EXPECT_EQ(s.log_file, c.log_file);
    }
}

TEST(LogSinks, RotationKeepsExactlyNCopiesInTheLineFormat) {
    ScopedTempDir tmp;
    const fs::path log = tmp / "logs/server.log";
    {
        RotatingFileSink sink(log.string(), 1, 3);
        const std::string text(1000, 'x');
        for (int i = 0; i < 5000; ++i) log_through(sink, text);
    }
    for (const char* name : {"server.log", "server.log.1", "server.log.2", "server.log.3"}) {
        fs::path p = tmp / "logs" / name;
        ASSERT_TRUE(fs::exists(p)) << name;
        EXPECT_LT(fs::file_size(p), 1048576u) << name;
        auto lines = lines_of(p);
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, kLine)) << name << ": " << line;
    }
    EXPECT_FALSE(fs::exists(tmp / "logs/server.log.4"));
    EXPECT_EQ(fs::file_size(tmp / "logs/server.log.1"), fs::file_size(tmp / "logs/server.log.2"));
}

TEST(LogSinks, OversizedRecordIsWrittenWholeToAnEmptyFile) {
    ScopedTempDir tmp;
    const fs::path log = tmp / "big.log";
    RotatingFileSink sink(log.string(), 1, 2);
    log_through(sink, std::string(2 * 1048576, 'x'));
    EXPECT_GT(fs::file_size(log), 2u * 1048576);
    EXPECT_FALSE(fs::exists(tmp / "big.log.1"));
    log_through(sink, "x");
    EXPECT_EQ(lines_of(log).size(), 1u);
    EXPECT_GT(fs::file_size(tmp / "big.log.1"), 2u * 1048576);
}

TEST(LogSinks, StaleCopiesAndStartUpRotation) {
    ScopedTempDir tmp;
    const fs::path log = tmp / "s.log";
    for (int n = 1; n <= 5; ++n) write_file(tmp / ("s.log." + std::to_string(n)), "old");
    write_file(tmp / "s.log.100", "old");
    write_file(log, std::string(1048576, 'y'));  // already at its limit
    {
        RotatingFileSink sink(log.string(), 1, 2);
        log_through(sink, "xxx");
    }
    for (int n = 3; n <= 5; ++n) EXPECT_FALSE(fs::exists(tmp / ("s.log." + std::to_string(n)))) << n;
    EXPECT_FALSE(fs::exists(tmp / "s.log.100"));
    EXPECT_EQ(fs::file_size(tmp / "s.log.1"), 1048576u);  // the full file moved aside first
    EXPECT_EQ(lines_of(log).size(), 1u);
}

// A log path that is a link to a file rotates like the file itself and the
// sink keeps writing afterwards.
TEST(LogSinks, SymlinkedLogFileKeepsLoggingAfterRotation) {
    ScopedTempDir tmp;
    write_file(tmp / "real.log", "");
    fs::create_symlink(tmp / "real.log", tmp / "l.log");
    {
        RotatingFileSink sink((tmp / "l.log").string(), 1, 2);
        for (int i = 0; i < 1100; ++i) log_through(sink, std::string(1000, 'x'));
    }
    ASSERT_TRUE(fs::exists(tmp / "l.log.1"));
    EXPECT_TRUE(fs::is_regular_file(tmp / "l.log"));
    EXPECT_FALSE(lines_of(tmp / "l.log").empty());
}

// In a folder anyone may write to (as /tmp, the default log's), a link or another user's file at the log's
// name is not written through, in place or at a rotation, and nothing it points to is cut.
TEST(LogSinks, InAFolderAnyoneWritesALinkOrAnotherUsersFileAtTheNameIsNotWritten) {
    ScopedTempDir tmp;
    const fs::path shared = tmp / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    write_file(tmp / "victim", "keep\n");
    fs::create_symlink(tmp / "victim", shared / "symlinked.log");
    fs::create_hard_link(tmp / "victim", shared / "linked.log");
    std::vector<fs::path> names = {shared / "symlinked.log", shared / "linked.log"};
    if (::geteuid() == 0) {
        write_file(shared / "theirs.log", "keep\n");
        ASSERT_EQ(::chown((shared / "theirs.log").c_str(), 65534, 65534), 0);
        names.push_back(shared / "theirs.log");
    }
    for (const fs::path& name : names) {
        for (const uint64_t copies : {uint64_t{2}, uint64_t{0}}) {
            RotatingFileSink sink(name.string(), 1, copies);
            for (int i = 0; i < 1100; ++i) log_through(sink, std::string(1000, 'x'));
        }
        EXPECT_EQ(lines_of(tmp / "victim"), std::vector<std::string>{"keep"}) << name;
    }
    if (::geteuid() == 0) {
        EXPECT_EQ(lines_of(shared / "theirs.log"), std::vector<std::string>{"keep"});
    }
    // The server's own file there is written as anywhere else.
    {
        RotatingFileSink sink((shared / "own.log").string(), 1, 2);
        log_through(sink, "mine");
    }
    EXPECT_EQ(lines_of(shared / "own.log").size(), 1u);
}

TEST(LogSinks, ZeroCopiesTruncatesInPlace) {
    ScopedTempDir tmp;
    const fs::path log = tmp / "z.log";
    write_file(tmp / "z.log.1", "old");
    write_file(tmp / "z.log.7", "old");
    {
        RotatingFileSink sink(log.string(), 1, 0);
        for (int i = 0; i < 2000; ++i) log_through(sink, std::string(1000, 'x'));
    }
    EXPECT_LT(fs::file_size(log), 1048576u);
    EXPECT_FALSE(fs::exists(tmp / "z.log.1"));
    EXPECT_FALSE(fs::exists(tmp / "z.log.7"));
}

TEST(LogSinks, RefusesBadSizesCountsAndDirectories) {
    ScopedTempDir tmp;
    const std::string path = (tmp / "a.log").string();
    struct Case {
        uint64_t size;
        uint64_t files;
        const char* message;
    } cases[] = {
        {0, 5, "'log_max_file_size_mb' must be between 1 and 2048"},
        {2049, 5, "'log_max_file_size_mb' must be between 1 and 2048"},
        {10, 101, "'log_max_files' must be between 0 and 100"},
    };
    for (const auto& c : cases) {
        try {
            RotatingFileSink sink(path, c.size, c.files);
            ADD_FAILURE() << "accepted " << c.size << "/" << c.files;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    try {
        RotatingFileSink sink(tmp.str(), 10, 5);
        ADD_FAILURE() << "accepted a directory";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Log file path cannot be a directory: " + tmp.str());
    }
}

// The installed pipeline: level filter, file sink and hub sink, and a failed
// reconfiguration that leaves the working sinks in place.
TEST(LogSinks, ConfigureAndReconfigure) {
    ScopedTempDir tmp;
    const std::string path = (tmp / "run/server.log").string();
    LogFileOptions options;
    options.log_file = path;

    std::vector<LogStreamEntry> snapshot;
    std::vector<LogStreamEntry> received;
    const std::string id =
        LogHub::instance().subscribe([&](const LogStreamEntry& e) { received.push_back(e); }, std::nullopt, snapshot);

    configure_logging("WARNING", LogMode::NoConsole, options);
    LOG_INFO("Test") << "filtered";
    LOG_WARNING("Test") << "kept";

    LogFileOptions bad = options;
    bad.max_files = 101;
    EXPECT_THROW(reconfigure_logging("info", bad), std::invalid_argument);
    LOG_ERROR("") << "still here";

    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[Warn] (Test) kept"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[Error] (TestBody) still here"), std::string::npos) << lines[1];
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].line, lines[0]);
    EXPECT_EQ(received[0].tag, "Test");
    EXPECT_EQ(received[0].severity, "Warn");
    EXPECT_EQ(received[1].tag, "TestBody");
    EXPECT_EQ(received[1].seq, received[0].seq + 1);

    options.log_file = "disabled";
    reconfigure_logging("none", options);  // unknown names log at info
    LOG_INFO("Test") << "info now passes";
    EXPECT_EQ(lines_of(path).size(), 2u);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].severity, "Info");
    LogHub::instance().unsubscribe(id);
}

// A subscriber may itself log (a failing stream reports why) without deadlock.
TEST(LogSinks, SubscriberThatLogsDoesNotDeadlock) {
    ScopedTempDir tmp;
    InfoLogFile log(tmp / "n.log");
    std::vector<std::string> lines;
    std::vector<LogStreamEntry> snapshot;
    const std::string id = LogHub::instance().subscribe(
        [&](const LogStreamEntry& e) {
            lines.push_back(e.line);
            if (e.line.find("trigger") != std::string::npos) LOG_WARNING("Stream") << "nested";
        },
        std::nullopt, snapshot);
    LOG_INFO("Test") << "trigger";
    LogHub::instance().unsubscribe(id);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("(Stream) nested"), std::string::npos);
    EXPECT_EQ(lines_of(tmp / "n.log").size(), 2u);
}

// A child's lines wait for the next flushed record, an error, or the timer:
// none is lost, none is reordered, and a replaced sink writes what it held.
TEST(LogSinks, DeferredLinesGoOutWithTheNextRecordTheTimerOrTheSinksEnd) {
    ScopedTempDir tmp;
    const fs::path path = tmp / "d.log";
    InfoLogFile log(path);
    const auto deferred = [](const char* text) {
        nimbo::log::write_deferred(nimbo::log::Severity::Info, "Process", "child", __FILE__, __LINE__, text);
    };
    deferred("child one");
    deferred("child two");
    LOG_ERROR("Process") << "child failed";
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[Info] (Process) child one"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[Info] (Process) child two"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("[Error] (Process) child failed"), std::string::npos) << lines[2];

    deferred("child three");
    lines = lines_once_there(path, 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("child three"), std::string::npos) << lines[3];

    deferred("child four");
    log.close();
    lines = lines_once_there(path, 5);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[4].find("child four"), std::string::npos) << lines[4];
}

// A child's batches reach the hub at once and the file whole and in order:
// lines of information with the timer's flush, nobody asking, and a batch
// holding an error at once, with every line held before it.
TEST(LogSinks, BatchesReachTheHubAtOnceAndTheFileWithTheTimerOrTheirError) {
    ScopedTempDir tmp;
    const fs::path path = tmp / "b.log";
    InfoLogFile log(path);
    std::vector<std::string> hub_lines;
    std::vector<LogStreamEntry> snapshot;
    const std::string id = LogHub::instance().subscribe(
        [&](const LogStreamEntry& e) {
            if (e.tag == "Process") hub_lines.push_back(e.line);
        },
        std::nullopt, snapshot);
    using nimbo::log::BatchRecord;
    using nimbo::log::Severity;
    const auto file_lines = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : lines_of(path)) lines.push_back(line.substr(24));
        return lines;
    };
    const BatchRecord first[] = {{.severity = Severity::Info, .message = "slot launch"},
                                 {.severity = Severity::Debug, .message = "below the level"},
                                 {.severity = Severity::Info, .message = "print_timing"}};
    nimbo::log::write_batch("Process", "take_lines", first);
    EXPECT_EQ(hub_lines.size(), 2u);
    for (int i = 0; i < 1000 && file_lines().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(file_lines(),
              (std::vector<std::string>{"[Info] (Process) slot launch", "[Info] (Process) print_timing"}));

    const BatchRecord second[] = {{.severity = Severity::Info, .message = "held"}};
    const BatchRecord third[] = {{.severity = Severity::Info, .message = "loading"},
                                 {.severity = Severity::Error, .message = "error: out of memory"},
                                 {.severity = Severity::Info, .message = "exiting"}};
    nimbo::log::write_batch("Process", "take_lines", second);
    nimbo::log::write_batch("Process", "take_lines", third);
    const std::vector<std::string> expected = {
        "[Info] (Process) slot launch", "[Info] (Process) print_timing",          "[Info] (Process) held",
        "[Info] (Process) loading",     "[Error] (Process) error: out of memory", "[Info] (Process) exiting"};
    EXPECT_EQ(file_lines(), expected);
    LogHub::instance().unsubscribe(id);
    std::vector<std::string> hub_tail;
    for (const std::string& line : hub_lines) hub_tail.push_back(line.substr(24));
    EXPECT_EQ(hub_tail, expected);
}

// Deferred records from several threads at once, nothing else flushing, all
// reach the file with the timer's flushes, whether it was awake or had gone
// to sleep after a quiet second.
TEST(LogSinks, DeferredRecordsOfManyThreadsReachTheFileWhetherTheTimerSleptOrNot) {
    ScopedTempDir tmp;
    const fs::path path = tmp / "t.log";
    InfoLogFile log(path);
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    size_t expected = 0;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([round, t] {
                for (int i = 0; i < kRecords; ++i) {
                    const std::string text =
                        "record " + std::to_string(round) + "." + std::to_string(t) + "." + std::to_string(i);
                    nimbo::log::write_deferred(nimbo::log::Severity::Info, "Server", "run", __FILE__, __LINE__, text);
                }
            });
        for (std::thread& writer : writers) writer.join();
        expected += kThreads * kRecords;
        ASSERT_EQ(lines_once_there(path, expected).size(), expected) << "round " << round;
        // Long enough for the timer to fall asleep before the next round.
        if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    std::set<std::string> seen;
    for (const std::string& line : lines_of(path)) seen.insert(line.substr(line.find("record ")));
    EXPECT_EQ(seen.size(), expected);
}

}  // namespace

namespace {

// A drain that logs one text of its list per call, then finds nothing (or,
// with keep, goes on finding nothing worth handing back).
class ScriptedDrain final : public nimbo::log::FlushDrain {
public:
    ScriptedDrain(fs::path file, std::vector<std::string> texts, bool keep = false)
        : file_(std::move(file)), texts_(std::move(texts)), keep_(keep) {}

    bool drain() override {
        std::lock_guard lock(mutex_);
        ++calls_;
        // What the last call logged went out with that call's flush.
        if (next_ > 0) {
            bool there = false;
            for (const std::string& line : lines_of(file_)) there = there || line.ends_with(texts_[next_ - 1]);
            flushed_in_time_ = flushed_in_time_ && there;
        }
        if (next_ == texts_.size()) return keep_;
        nimbo::log::write_deferred(nimbo::log::Severity::Info, "Process", "drain", __FILE__, __LINE__, texts_[next_++]);
        return true;
    }
    // One more text for the next call.
    void add(std::string text) {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
    }
    void handed_back() override {
        std::lock_guard lock(mutex_);
        ++handed_back_;
        back_.notify_all();
    }
    bool wait_handed_back() {
        std::unique_lock lock(mutex_);
        return back_.wait_for(lock, std::chrono::seconds(10), [this] { return handed_back_ > 0; });
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int handed_back_count() {
        std::lock_guard lock(mutex_);
        return handed_back_;
    }
    bool flushed_in_time() {
        std::lock_guard lock(mutex_);
        return flushed_in_time_;
    }

private:
    std::mutex mutex_;
    std::condition_variable back_;
    fs::path file_;
    std::vector<std::string> texts_;
    bool keep_;
    size_t next_ = 0;
    int calls_ = 0;
    int handed_back_ = 0;
    bool flushed_in_time_ = true;
};

// Wakes the flush timer with a record and hands it the drain once it takes drains.
bool hand_when_awake(nimbo::log::FlushDrain& drain) {
    nimbo::log::write_deferred(nimbo::log::Severity::Info, "Test", nullptr, __FILE__, __LINE__, "wake");
    for (int i = 0; i < 1000; ++i) {
        if (nimbo::log::hand_to_flush(drain)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// The awake flush timer reads a drain it was handed before each flush, so
// what the drain logs goes out with that very flush, until the drain finds
// nothing or the timer falls asleep; it is then handed back once. A drain
// taken back is read no more, a sleeping timer takes none, and a record that
// goes out at once is preceded by what a drain held.
TEST(LogSinks, TheFlushTimerReadsAHandedDrainBeforeEachFlushUntilItIsHandedBack) {
    ScopedTempDir tmp;
    const fs::path path = tmp / "drain.log";
    InfoLogFile log(path);

    ScriptedDrain finds_three(path, {"drained one", "drained two", "drained three"});
    ASSERT_TRUE(hand_when_awake(finds_three));
    ASSERT_TRUE(finds_three.wait_handed_back());
    EXPECT_EQ(finds_three.calls(), 4);
    EXPECT_TRUE(finds_three.flushed_in_time());
    std::vector<std::string> drained;
    for (const std::string& line : lines_once_there(path, 4))
        if (line.find("(Process) drained") != std::string::npos) drained.push_back(line.substr(24));
    EXPECT_EQ(drained, (std::vector<std::string>{"[Info] (Process) drained one", "[Info] (Process) drained two",
                                                 "[Info] (Process) drained three"}));

    ScriptedDrain taken(path, {}, true);
    ASSERT_TRUE(hand_when_awake(taken));
    nimbo::log::take_from_flush(taken);
    const int calls = taken.calls();
    // A record flushed after the take went through a whole round of the timer.
    nimbo::log::write_deferred(nimbo::log::Severity::Info, "Test", nullptr, __FILE__, __LINE__, "after the take");
    const auto flushed = [&] {
        const std::vector<std::string> lines = lines_of(path);
        return !lines.empty() && lines.back().ends_with("after the take");
    };
    for (int i = 0; i < 1000 && !flushed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(flushed());
    EXPECT_EQ(taken.calls(), calls);
    EXPECT_EQ(taken.handed_back_count(), 0);

    // Finding nothing worth handing back, it is handed back when the timer falls asleep.
    ScriptedDrain keeps(path, {}, true);
    ASSERT_TRUE(hand_when_awake(keeps));
    ASSERT_TRUE(keeps.wait_handed_back());
    EXPECT_EQ(keeps.handed_back_count(), 1);
    EXPECT_FALSE(nimbo::log::hand_to_flush(keeps));

    // A record that goes out at once has what a drain holds logged before it.
    ScriptedDrain holds(path, {}, true);
    ASSERT_TRUE(hand_when_awake(holds));
    holds.add("written before the warning");
    LOG_WARNING("Test") << "the warning";
    std::vector<std::string> last;
    for (const std::string& line : lines_of(path))
        if (line.find("written before the warning") != std::string::npos ||
            line.find("the warning") != std::string::npos)
            last.push_back(line.substr(24));
    EXPECT_EQ(last,
              (std::vector<std::string>{"[Info] (Process) written before the warning", "[Warn] (Test) the warning"}));

    nimbo::log::take_from_flush(holds);
    nimbo::log::take_from_flush(finds_three);
    nimbo::log::take_from_flush(taken);
    nimbo::log::take_from_flush(keeps);
}

namespace {

// A drain whose every read finds a block of lines and logs it as a child's
// reader does, in one batch.
class BlockDrain final : public nimbo::log::FlushDrain {
public:
    static constexpr int kLines = 20;

    bool drain() override {
        const int block = blocks_++;
        std::vector<std::string> texts;
        for (int i = 0; i < kLines; ++i)
            texts.push_back("block " + std::to_string(block) + " line " + std::to_string(i) + " of a busy child");
        std::vector<nimbo::log::BatchRecord> records;
        for (const std::string& text : texts)
            records.push_back({.severity = nimbo::log::Severity::Info, .message = text});
        nimbo::log::write_batch("Process", "take_lines", records);
        return true;
    }
    void handed_back() override {}

private:
    std::atomic<int> blocks_{0};
};

}  // namespace

// A hub subscriber that writes a record at once while a batch is delivered
// has a drain's block logged first, on the same thread: the batch still
// reaches the sinks after the hub whole, and so does the block.
TEST(LogSinks, ARecordWrittenWhileABatchIsDeliveredLeavesThatBatchWhole) {
    auto capture = std::make_shared<nimbo::testing::LineCaptureSink>();
    std::vector<spdlog::sink_ptr> sinks = build_log_sinks("info", {});
    sinks.push_back(capture);
    nimbo::log::replace_sinks(sinks, nimbo::log::Severity::Info);
    std::vector<LogStreamEntry> snapshot;
    const std::string id = LogHub::instance().subscribe(
        [](const LogStreamEntry& e) {
            if (e.line.ends_with("(Process) trigger")) LOG_ERROR("Stream") << "a stream failed";
        },
        std::nullopt, snapshot);
    BlockDrain drain;
    ASSERT_TRUE(hand_when_awake(drain));
    using nimbo::log::BatchRecord;
    const BatchRecord batch[] = {{.severity = nimbo::log::Severity::Info, .message = "trigger"},
                                 {.severity = nimbo::log::Severity::Info, .message = "after the trigger"}};
    nimbo::log::write_batch("Process", "take_lines", batch);
    nimbo::log::take_from_flush(drain);
    LogHub::instance().unsubscribe(id);
    nimbo::log::replace_sinks({}, nimbo::log::Severity::Info);

    std::vector<std::string> batch_lines;
    std::map<std::string, std::vector<std::string>> blocks;
    for (const std::string& line : capture->lines()) {
        const std::string entry = line.substr(24);
        if (entry.starts_with("[Info] (Process) block ")) {
            const std::string text = entry.substr(17);
            blocks[text.substr(0, text.find(" line "))].push_back(text);
        } else if (entry.starts_with("[Info] (Process) ")) {
            batch_lines.push_back(entry);
        }
    }
    EXPECT_EQ(batch_lines,
              (std::vector<std::string>{"[Info] (Process) trigger", "[Info] (Process) after the trigger"}));
    ASSERT_FALSE(blocks.empty());
    for (const auto& [block, lines] : blocks) {
        ASSERT_EQ(lines.size(), static_cast<size_t>(BlockDrain::kLines)) << block;
        for (int i = 0; i < BlockDrain::kLines; ++i)
            EXPECT_EQ(lines[i], block + " line " + std::to_string(i) + " of a busy child");
    }
}

namespace {

using nimbo::log::BatchRecord;
using nimbo::log::Severity;
using Clock = std::chrono::system_clock;

// A record written, as every sink must show it, and when its write began and ended.
struct Written {
    Severity severity;
    std::string tag;
    std::string message;  // as written, before it is made printable
    Clock::time_point began;
    Clock::time_point ended;
};

const std::vector<std::string>& odd_messages() {
    static const std::vector<std::string> texts = {"plain",
                                                   "",
                                                   "tab\there, escape \x1b[31m, return\r, line feed\n, DEL \x7f",
                                                   std::string("a NUL \0 inside", 14),
                                                   "broken \xc3\x28 and \xff UTF-8, cut \xe2\x82",
                                                   "C1 \xc2\x85 and kept \xc3\xa9 \xe2\x82\xac",
                                                   std::string(700, 'x')};
    return texts;
}

void notice_without_tag(const std::string& text) { LOG_NOTICE("") << text; }

// One way of writing a record, the severity and tag it must show (none for a
// record below the level).
struct WriteKind {
    std::optional<Severity> severity;
    const char* tag;
    void (*write)(const std::string& text);
};

const WriteKind kWriteKinds[] = {
    {std::nullopt, "", [](const std::string& text) { LOG_TRACE("Server") << text; }},
    {Severity::Debug, "Server", [](const std::string& text) { LOG_DEBUG("Server") << text; }},
    {Severity::Info, "Server", [](const std::string& text) { LOG_INFO("Server") << text; }},
    {Severity::Notice, "notice_without_tag", notice_without_tag},
    {Severity::Warning, "Router", [](const std::string& text) { LOG_WARNING("Router") << text; }},
    {Severity::Error, "Router", [](const std::string& text) { LOG_ERROR("Router") << text; }},
    {Severity::Fatal, "Server", [](const std::string& text) { LOG_FATAL("Server") << text; }},
    {Severity::Info, "Request", [](const std::string& text) { LOG_INFO_DEFERRED("Request") << text; }},
    {Severity::Info, "Request", [](const std::string& text) { LOG_INFO_DEFERRED_TEXT("Request", text); }},
    {Severity::Warning, "log",
     [](const std::string& text) { nimbo::log::write(Severity::Warning, "", nullptr, __FILE__, __LINE__, text); }},
    {Severity::Info, "Process",
     [](const std::string& text) {
         nimbo::log::write_deferred(Severity::Info, "Process", "child", __FILE__, __LINE__, text);
     }},
    {Severity::Notice, "read_loop",
     [](const std::string& text) {
         nimbo::log::write_unflushed(Severity::Notice, "", "read_loop", __FILE__, __LINE__, text);
         nimbo::log::flush();
     }},
    {Severity::Warning, "Process",
     [](const std::string& text) {
         const BatchRecord one[] = {{.severity = Severity::Warning, .message = text}};
         nimbo::log::write_batch("Process", "take_lines", one);
     }},
};

// Writes every kind of record with each odd message, then a batch of 70 of
// them in all severities; records below the level (Debug) are skipped.
std::vector<Written> write_every_kind() {
    std::vector<Written> written;
    for (const std::string& text : odd_messages()) {
        for (const WriteKind& kind : kWriteKinds) {
            const Clock::time_point began = Clock::now();
            kind.write(text);
            if (kind.severity) written.push_back({*kind.severity, kind.tag, text, began, Clock::now()});
        }
    }
    std::vector<BatchRecord> many;
    for (size_t i = 0; i < 70; ++i)
        many.push_back(
            {.severity = static_cast<Severity>(i % 7), .message = odd_messages()[i % odd_messages().size()]});
    const Clock::time_point began = Clock::now();
    nimbo::log::write_batch("", "take_lines", many);
    for (const BatchRecord& record : many)
        if (record.severity >= Severity::Debug)
            written.push_back({record.severity, "take_lines", std::string(record.message), began, Clock::now()});
    nimbo::log::flush();
    return written;
}

// The record's time as its line shows it, if that falls within its write.
std::optional<Clock::time_point> line_time(const std::string& line, const Written& record) {
    std::tm local{};
    int ms = -1;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &local.tm_year, &local.tm_mon, &local.tm_mday,
                    &local.tm_hour, &local.tm_min, &local.tm_sec, &ms) != 7)
        return std::nullopt;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    const Clock::time_point time = Clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(ms);
    if (time < std::chrono::floor<std::chrono::milliseconds>(record.began) || time > record.ended) return std::nullopt;
    return time;
}

// The record's line as spdlog's pattern formatter prints the shared format, without its newline.
std::string pattern_line(const Written& record, Clock::time_point time) {
    spdlog::pattern_formatter formatter(
        std::string("%Y-%m-%d %H:%M:%S.%e [") + nimbo::log::severity_name(record.severity) + "] (%n) %v",
        spdlog::pattern_time_type::local, "");
    const std::string message = nimbo::log::printable(record.message);
    const spdlog::details::log_msg msg(time, {}, record.tag, spdlog::level::info, message);
    spdlog::memory_buf_t line;
    formatter.format(msg, line);
    return {line.data(), line.size()};
}

void expect_lines(const std::string& reader, const std::vector<std::string>& lines,
                  const std::vector<Written>& expected) {
    ASSERT_EQ(lines.size(), expected.size()) << reader;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::optional<Clock::time_point> time = line_time(lines[i], expected[i]);
        ASSERT_TRUE(time) << reader << " line " << i << ": " << lines[i];
        EXPECT_EQ(lines[i], pattern_line(expected[i], *time)) << reader << " line " << i;
    }
}

std::vector<Written> at_or_above(const std::vector<Written>& written, Severity severity) {
    std::vector<Written> kept;
    for (const Written& record : written)
        if (record.severity >= severity) kept.push_back(record);
    return kept;
}

// Standard output into a file while it lives.
class StdoutToFile {
public:
    explicit StdoutToFile(const fs::path& path) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

private:
    int saved_ = -1;
};

// The hub's entries while it lives, each checked against its own line.
class HubEntries {
public:
    HubEntries() {
        std::vector<LogStreamEntry> snapshot;
        id_ = LogHub::instance().subscribe([this](const LogStreamEntry& e) { entries_.push_back(e); }, std::nullopt,
                                           snapshot);
    }
    ~HubEntries() { LogHub::instance().unsubscribe(id_); }
    HubEntries(const HubEntries&) = delete;
    HubEntries& operator=(const HubEntries&) = delete;

    void expect_entries(const std::string& reader, const std::vector<Written>& expected) const {
        std::vector<std::string> lines;
        for (const LogStreamEntry& entry : entries_) lines.push_back(entry.line);
        expect_lines(reader, lines, expected);
        for (size_t i = 0; i < entries_.size() && i < expected.size(); ++i) {
            EXPECT_EQ(entries_[i].timestamp, entries_[i].line.substr(0, 23)) << reader << " entry " << i;
            EXPECT_EQ(entries_[i].severity, nimbo::log::severity_name(expected[i].severity))
                << reader << " entry " << i;
            EXPECT_EQ(entries_[i].tag, expected[i].tag) << reader << " entry " << i;
        }
    }

private:
    std::string id_;
    std::vector<LogStreamEntry> entries_;
};

}  // namespace

// Every kind of record, odd messages and all, reaches the console, the file,
// the hub and every kind of sink (one without the batch interface, one in the
// shared format, one with a format and one with a level of its own) as the
// shared line pattern prints it, in the order written.
TEST(LogSinks, EveryWriteReachesEverySinkAsTheLinePatternPrintsIt) {
    ScopedTempDir tmp;
    LogFileOptions options;
    options.log_file = (tmp / "every.log").string();
    std::vector<spdlog::sink_ptr> sinks =
        build_log_sinks("debug", resolve_log_file_settings(LogMode::Console, options));
    ASSERT_EQ(sinks.size(), 3u);
    auto records = std::make_shared<nimbo::testing::CaptureSink>();
    auto shared = std::make_shared<nimbo::testing::LineCaptureSink>();
    auto own_format = std::make_shared<nimbo::testing::LineCaptureSink>();
    own_format->set_formatter(nimbo::log::make_line_formatter());
    auto own_level = std::make_shared<nimbo::testing::LineCaptureSink>();
    own_level->set_level(spdlog::level::warn);
    sinks.insert(sinks.end(), {own_format, records, shared, own_level});
    std::vector<Written> written;
    {
        const HubEntries hub;
        {
            const StdoutToFile console(tmp / "stdout");
            nimbo::log::replace_sinks(sinks, Severity::Debug);
            written = write_every_kind();
            nimbo::log::replace_sinks({}, Severity::Info);
            sinks.clear();
        }
        hub.expect_entries("hub", written);
    }
    expect_lines("console", lines_of(tmp / "stdout"), written);
    expect_lines("file", lines_of(tmp / "every.log"), written);
    const std::vector<nimbo::testing::CapturedRecord> taken = records->records();
    ASSERT_EQ(taken.size(), written.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].severity, written[i].severity) << "record " << i;
        EXPECT_EQ(taken[i].message, nimbo::log::printable(written[i].message)) << "record " << i;
    }
    expect_lines("shared format", shared->lines(), written);
    expect_lines("own format", own_format->lines(), written);
    expect_lines("own level", own_level->lines(), at_or_above(written, Severity::Warning));

    // The hub with a format of its own.
    std::vector<spdlog::sink_ptr> hub_sinks = build_log_sinks("debug", {});
    ASSERT_EQ(hub_sinks.size(), 1u);
    hub_sinks[0]->set_formatter(nimbo::log::make_line_formatter());
    const HubEntries hub;
    nimbo::log::replace_sinks(hub_sinks, Severity::Debug);
    written = write_every_kind();
    nimbo::log::replace_sinks({}, Severity::Info);
    hub.expect_entries("hub with its own format", written);
}

// A byte a line must not carry unescaped, at every place of a message a few
// machine words long, written alone and in a batch; clean bytes there leave
// the message as it was.
TEST(LogSinks, AnyByteToEscapeIsEscapedWhereverItStandsInTheMessage) {
    using nimbo::log::BatchRecord;
    const std::string kBytes[] = {
        std::string(1, '\0'), "\x01", "\t", "\x1f", "\x7f", "\x80", "\xc3", "\xff", " ", "~", "\xc3\xa9"};
    std::vector<std::string> messages;
    for (const std::string& odd : kBytes)
        for (size_t at = 0; at <= 20; ++at) messages.push_back(std::string(at, 'a') + odd + std::string(20 - at, 'b'));
    nimbo::testing::LogCapture logs;
    std::vector<BatchRecord> batch;
    for (const std::string& message : messages) {
        nimbo::log::write(Severity::Info, "Escapes", __func__, __FILE__, __LINE__, message);
        batch.push_back({.severity = Severity::Info, .message = message});
    }
    nimbo::log::write_batch("Escapes", __func__, batch);
    const std::vector<nimbo::testing::CapturedRecord> taken = logs.records();
    ASSERT_EQ(taken.size(), 2 * messages.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        const std::string& message = messages[i % messages.size()];
        EXPECT_EQ(taken[i].message, nimbo::log::printable(message)) << "record " << i;
    }
}

// The same for messages of every length up to a few machine words, the byte
// at each of their places: a record's message is looked at in blocks, and its
// last block overlaps those before.
TEST(LogSinks, AByteToEscapeIsFoundAtEveryPlaceOfAMessageOfAnyLength) {
    const std::string kBytes[] = {std::string(1, '\0'), "\x1f", "\x7f", "\x80", "\xff"};
    std::vector<std::string> messages;
    for (size_t size = 1; size <= 48; ++size) {
        messages.push_back(std::string(size, '~'));
        for (const std::string& odd : kBytes)
            for (size_t at = 0; at < size; ++at)
                messages.push_back(std::string(at, ' ') + odd + std::string(size - at - 1, '~'));
    }
    nimbo::testing::LogCapture logs;
    for (const std::string& message : messages)
        nimbo::log::write(Severity::Info, "Escapes", __func__, __FILE__, __LINE__, message);
    const std::vector<nimbo::testing::CapturedRecord> taken = logs.records();
    ASSERT_EQ(taken.size(), messages.size());
    for (size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(taken[i].message, nimbo::log::printable(messages[i])) << "record " << i;
}
