#include "server/models/directory_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbo::models::DirectoryWatcher;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

namespace {

// Generous bound: a poll is every 200 ms, a loaded CI machine may be slow.
constexpr auto kCallbackBound = 5s;
// Long enough for a few polls of a quiet tree.
constexpr auto kQuietPeriod = 700ms;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

struct Watched {
    explicit Watched(const fs::path& path) : watcher(path.string()) {
        watcher.set_callback([this] { ++calls; });
        watcher.start();
    }
    // Lets the watcher take its first snapshot before a change is made.
    void settle() { std::this_thread::sleep_for(400ms); }
    bool called_once_more(int before) {
        return wait_until([&] { return calls.load() > before; }, kCallbackBound);
    }
    std::atomic<int> calls{0};
    DirectoryWatcher watcher;
};

TEST(DirectoryWatcher, ChangesAnywhereInTheTreeCallBack) {
    ScopedTempDir dir;
    write_file(dir / "sub" / "a.gguf", "1234");
    Watched w(dir.path());
    w.settle();

    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(w.calls.load(), 0) << "a quiet tree gives no callback";

    int before = w.calls;
    write_file(dir / "sub" / "deep" / "b.gguf", "x");
    EXPECT_TRUE(w.called_once_more(before)) << "create";

    before = w.calls;
    fs::rename(dir / "sub" / "a.gguf", dir / "sub" / "c.gguf");
    EXPECT_TRUE(w.called_once_more(before)) << "rename";

    before = w.calls;
    fs::remove(dir / "sub" / "c.gguf");
    EXPECT_TRUE(w.called_once_more(before)) << "delete";

    // Same name and size, only the write time differs.
    before = w.calls;
    const fs::path file = dir / "sub" / "deep" / "b.gguf";
    fs::last_write_time(file, fs::last_write_time(file) - 1h);
    EXPECT_TRUE(w.called_once_more(before)) << "rewrite";
}

TEST(DirectoryWatcher, WaitsForADirectoryThatAppearsLater) {
    ScopedTempDir dir;
    const fs::path later = dir / "later";
    Watched w(later);
    std::this_thread::sleep_for(300ms);
    fs::create_directories(later);
    // The first snapshot after it appears is taken without a callback.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(w.calls.load(), 0);
    write_file(later / "m.gguf", "x");
    EXPECT_TRUE(w.called_once_more(0));
}

TEST(DirectoryWatcher, DeletedDirectoryEndsWatchingSilently) {
    ScopedTempDir dir;
    const fs::path watched = dir / "models";
    fs::create_directories(watched);
    Watched w(watched);
    w.settle();
    fs::remove_all(watched);
    std::this_thread::sleep_for(kQuietPeriod);
    fs::create_directories(watched);
    write_file(watched / "m.gguf", "x");
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(w.calls.load(), 0);
}

TEST(DirectoryWatcher, DestroyWhileWaitingIsPrompt) {
    ScopedTempDir dir;
    DirectoryWatcher watcher((dir / "never").string());
    watcher.start();
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    watcher.destroy();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(DirectoryWatcher, LinkLoopsEndAndFailingCallbacksKeepWatching) {
    ScopedTempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directory_symlink(dir.path(), dir / "a" / "loop");
    fs::create_symlink(dir / "self", dir / "self");  // a link that cannot be resolved

    std::atomic<int> calls{0};
    DirectoryWatcher watcher(dir.str());
    watcher.set_callback([&] {
        ++calls;
        throw std::runtime_error("listener failed");
    });
    nimbo::testing::LogCapture log;
    watcher.start();
    std::this_thread::sleep_for(400ms);

    write_file(dir / "a" / "one.gguf", "x");
    ASSERT_TRUE(wait_until([&] { return calls.load() >= 1; }, kCallbackBound));
    write_file(dir / "two.gguf", "x");
    EXPECT_TRUE(wait_until([&] { return calls.load() >= 2; }, kCallbackBound));
    EXPECT_TRUE(log.contains("listener failed"));
}

}  // namespace
