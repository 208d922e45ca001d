/*
 * Runs a directory watcher on real temporary directories and counts its callbacks, once per watch
 * method. A test starts the watcher, gives it time to record the tree, makes a change and waits
 * for the counter to rise. Silence is checked the other way, by sleeping for a fixed time and
 * expecting the counter unchanged. The callback runs apart from the test body, so the counters are
 * atomic.
 */
#include "server/models/directory_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbo::models::DirectoryWatcher;
using nimbo::models::WatchMethod;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

namespace {

// Generous bound: a look is 200 ms after a change, a loaded CI machine may be slow.
constexpr auto kCallbackBound = 5s;
// Long enough for a few polls of a quiet tree.
constexpr auto kQuietPeriod = 700ms;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    return nimbo::testing::eventually(condition, bound, 10ms);
}

struct Watched {
    Watched(const fs::path& path, WatchMethod method) : watcher(path.string(), method) {
        // Set before start(), so no change can be reported while the callback is still missing.
        watcher.set_callback([this] { ++calls; });
        watcher.start();
    }
    // Lets the watcher take its first snapshot before a change is made.
    void settle() { std::this_thread::sleep_for(400ms); }
    // Asks for more than before, not for exactly one more, so a change that is reported several
    // times passes too.
    bool called_once_more(int before) {
        return wait_until([&] { return calls.load() > before; }, kCallbackBound);
    }
    // Declared before the watcher and so destroyed after it: a callback that runs while the
    // watcher shuts down still finds its counter.
    std::atomic<int> calls{0};
    DirectoryWatcher watcher;
};

// Every behaviour holds for the kernel's reports and for the looks every 200 ms alike.
class DirectoryWatcherTest : public ::testing::TestWithParam<WatchMethod> {};

INSTANTIATE_TEST_SUITE_P(BothMethods, DirectoryWatcherTest, ::testing::Values(WatchMethod::Notify, WatchMethod::Poll),
                         [](const auto& info) { return info.param == WatchMethod::Notify ? "Notify" : "Poll"; });

TEST_P(DirectoryWatcherTest, ChangesAnywhereInTheTreeCallBack) {
    ScopedTempDir dir;
    write_file(dir / "sub" / "a.gguf", "1234");
    Watched w(dir.path(), GetParam());
    w.settle();

    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(w.calls.load(), 0) << "a quiet tree gives no callback";

    // Read before the change, so a callback that comes at once still counts as new.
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
    // Moves the write time one hour back, so a time older than the recorded one has to count as a
    // change too.
    fs::last_write_time(file, fs::last_write_time(file) - 1h);
    EXPECT_TRUE(w.called_once_more(before)) << "rewrite";

    // A directory made after the start, then a file inside it.
    before = w.calls;
    fs::create_directories(dir / "new");
    EXPECT_TRUE(w.called_once_more(before)) << "new directory";
    before = w.calls;
    write_file(dir / "new" / "d.gguf", "x");
    EXPECT_TRUE(w.called_once_more(before)) << "create in a new directory";
}

TEST_P(DirectoryWatcherTest, ALinkedFileChangedOutsideTheTreeCallsBack) {
    ScopedTempDir outside;
    ScopedTempDir dir;
    write_file(outside / "real.gguf", "1234");
    fs::create_symlink(outside / "real.gguf", dir / "linked.gguf");
    Watched w(dir.path(), GetParam());
    w.settle();
    // Grows the target from 4 to 6 bytes; the link itself and the watched directory stay as they
    // were.
    write_file(outside / "real.gguf", "123456");
    EXPECT_TRUE(w.called_once_more(0));
}

TEST_P(DirectoryWatcherTest, WaitsForADirectoryThatAppearsLater) {
    ScopedTempDir dir;
    const fs::path later = dir / "later";
    Watched w(later, GetParam());
    std::this_thread::sleep_for(300ms);
    fs::create_directories(later);
    // The first snapshot after it appears is taken without a callback.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(w.calls.load(), 0);
    write_file(later / "m.gguf", "x");
    EXPECT_TRUE(w.called_once_more(0));
}

TEST_P(DirectoryWatcherTest, DeletedDirectoryEndsWatchingSilently) {
    ScopedTempDir dir;
    const fs::path watched = dir / "models";
    fs::create_directories(watched);
    Watched w(watched, GetParam());
    w.settle();
    fs::remove_all(watched);
    std::this_thread::sleep_for(kQuietPeriod);
    // A directory of the same name does not bring the watching back, so even the new file inside
    // it stays unreported.
    fs::create_directories(watched);
    write_file(watched / "m.gguf", "x");
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(w.calls.load(), 0);
}

TEST_P(DirectoryWatcherTest, DestroyIsPromptWhileWaitingForTheDirectoryAndWhileWatching) {
    ScopedTempDir dir;
    // The first path never exists, so destroy() has to interrupt the wait for it; the second is
    // there and being watched.
    for (const fs::path& path : {dir / "never", dir.path()}) {
        DirectoryWatcher watcher(path.string(), GetParam());
        watcher.start();
        std::this_thread::sleep_for(300ms);
        const auto start = std::chrono::steady_clock::now();
        watcher.destroy();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << path;
    }
}

TEST_P(DirectoryWatcherTest, LinkLoopsEndAndFailingCallbacksKeepWatching) {
    ScopedTempDir dir;
    fs::create_directories(dir / "a");
    // Following this link leads back to the root, as in a/loop/a/loop, so a walk that follows
    // links has to notice where it has already been.
    fs::create_directory_symlink(dir.path(), dir / "a" / "loop");
    fs::create_symlink(dir / "self", dir / "self");  // a link that cannot be resolved

    std::atomic<int> calls{0};
    DirectoryWatcher watcher(dir.str(), GetParam());
    watcher.set_callback([&] {
        // Counted before the throw, so a failed call shows up in the counter too.
        ++calls;
        throw std::runtime_error("listener failed");
    });
    nimbo::testing::LogCapture log;
    watcher.start();
    std::this_thread::sleep_for(400ms);

    write_file(dir / "a" / "one.gguf", "x");
    // The second file waits for the first callback; made together, both changes could be covered
    // by one call and the counter would stop at 1.
    ASSERT_TRUE(wait_until([&] { return calls.load() >= 1; }, kCallbackBound));
    write_file(dir / "two.gguf", "x");
    EXPECT_TRUE(wait_until([&] { return calls.load() >= 2; }, kCallbackBound));
    EXPECT_TRUE(log.contains("listener failed"));
}

}  // namespace
