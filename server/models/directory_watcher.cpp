/*
 * Looks at a directory tree, keeps a snapshot of its entries and calls back when a later snapshot
 * differs. The thread runs run(), which waits for the root, tries the kernel's reports and falls
 * back to polling when watch_with_notify returns false. A report merely says when to look again:
 * in both modes the comparison of two snapshots decides whether the callback runs. stop_ ends
 * either loop, and destroy wakes a timed pause through the condition variable and a wait for
 * reports through the eventfd.
 */
#include "server/models/directory_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "server/models/folder_walk.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

// 60 looks, each after a pause of 500 ms, make the 30 seconds a missing root is waited for.
constexpr int kDirectoryLooks = 60;
constexpr auto kLookInterval = std::chrono::milliseconds(500);
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// After the first kernel report of a burst (a file being copied reports every write).
constexpr auto kSettleInterval = std::chrono::milliseconds(200);
// IN_ONLYDIR makes the watch fail on a path that has stopped being a directory since the look.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Compared member by member, so a new size or write time alone makes another entry: a file growing
// from 10 to 12 bytes takes one entry out of the set and puts another in.
struct Entry {
    std::string name;
    uintmax_t size = 0;
    fs::file_time_type::rep time = 0;
    auto operator<=>(const Entry&) const = default;
};

using Snapshot = std::set<Entry>;

// One look at the tree: its entries, and the folders whose kernel reports cover them.
struct Look {
    Snapshot entries;
    std::vector<fs::path> folders;  // every directory walked, and the folder of each linked file's target
};

bool is_existing_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

Look take_look(const fs::path& root) {
    Look look;
    FolderWalk walk(root);
    std::vector<std::pair<fs::path, int>> pending = {{root, 0}};
    while (!pending.empty()) {
        // Moved out before pop_back, since the emplace_back below may move the vector's storage.
        const auto [dir, depth] = std::move(pending.back());
        pending.pop_back();
        look.folders.push_back(dir);
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& path = it->path();
            std::error_code entry_ec;
            // Follows links, so a dangling link, or an entry deleted during the look, fails here
            // and is left out.
            const auto time = fs::last_write_time(path, entry_ec);
            if (entry_ec) continue;
            const auto status = fs::status(path, entry_ec);
            Entry entry{utils::path_to_utf8(path.filename()), 0, time.time_since_epoch().count()};
            if (fs::is_regular_file(status)) {
                entry.size = it->file_size(entry_ec);
                if (entry_ec) entry.size = 0;
                // Writes to the target are reported in the target's own folder, not in the one
                // that holds the link.
                if (it->is_symlink(entry_ec))
                    if (const fs::path target = fs::canonical(path, entry_ec); !entry_ec)
                        look.folders.push_back(target.parent_path());
            } else if (fs::is_directory(status) && walk.enter(path, depth + 1)) {
                // A directory the walk refuses still gets its own entry below; just its contents
                // are left out.
                pending.emplace_back(path, depth + 1);
            }
            look.entries.insert(std::move(entry));
        }
    }
    return look;
}

// The kernel's reports on a set of folders.
class Notifier {
public:
    Notifier() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // Watches the look's folders; false when a watch cannot be had for lack of
    // room (the caller then polls). `added` tells whether any folder is new.
    bool watch(const Look& look, bool& added) {
        added = false;
        for (const fs::path& folder : look.folders) {
            // The kernel returns the same descriptor for a folder already watched, so the insert
            // tells new folders from known ones. Failures other than lack of room, such as a
            // folder gone since the look, are passed over.
            const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kWatchMask);
            if (wd < 0 && (errno == ENOSPC || errno == ENOMEM)) return false;
            if (wd >= 0) added = watches_.insert(wd).second || added;
        }
        return true;
    }

    // Reads every pending report, forgetting the watches the kernel dropped.
    void drain() {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A folder made again under the old name then counts as new in watch, which makes
                // look_and_watch look once more.
                if (event->mask & IN_IGNORED) watches_.erase(event->wd);
                // Reports vary in length: the fixed header plus len bytes of padded name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    utils::UniqueFd fd_;
    std::set<int> watches_;
};

// Looks at the tree and watches its folders, again while the look found folders not watched
// before it; false when the watches ran out.
bool look_and_watch(const fs::path& root, Notifier& notifier, Look& look) {
    // A change made between a look and its watches goes unreported, so the look is repeated until
    // one adds no watch. A new notifier that gets a watch on the root therefore looks at least
    // twice.
    for (bool added = true; added;) {
        look = take_look(root);
        if (!notifier.watch(look, added)) return false;
    }
    return true;
}

}  // namespace

bool is_remote_file_system(const fs::path& root) {
    struct statfs info {};
    if (::statfs(root.c_str(), &info) != 0) return true;
    switch (static_cast<uint64_t>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x01021997:  // 9p (virtual machine shares)
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
        return true;
    default:
        return false;
    }
}

DirectoryWatcher::DirectoryWatcher(std::string path, WatchMethod method)
    : path_(std::move(path)), method_(method), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DirectoryWatcher::~DirectoryWatcher() { destroy(); }

void DirectoryWatcher::set_callback(std::function<void()> callback) { callback_ = std::move(callback); }

void DirectoryWatcher::start() {
    thread_ = utils::WorkerThread([this] { run(); });
}

void DirectoryWatcher::destroy() {
    {
        // Set under the mutex, so that the change cannot fall between pause's test of stop_ and
        // its sleep, where the notify would be lost.
        std::lock_guard lock(wake_mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (wake_fd_) {
        // The count is not read back, so the eventfd stays readable and a poll begun later returns
        // at once too.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
    }
    thread_.join();
}

bool DirectoryWatcher::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(wake_mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stop_.load(); });
}

void DirectoryWatcher::run() {
    const fs::path root = utils::utf8_to_path(path_);
    if (!is_existing_directory(root)) {
        bool appeared = false;
        for (int look = 0; look < kDirectoryLooks && !appeared; ++look) {
            if (stop_ || !pause(kLookInterval)) return;
            appeared = is_existing_directory(root);
        }
        if (!appeared) return;
    }
    if (method_ == WatchMethod::Notify) {
        // True means stopped or the tree gone, and the thread ends; false goes on to polling.
        if (wake_fd_ && !is_remote_file_system(root) && watch_with_notify()) return;
        LOG_INFO("ModelManager") << "Watching " << path_ << " by looking at it every " << kPollInterval.count()
                                 << " ms";
    }
    watch_by_polling();
}

void DirectoryWatcher::changed() {
    if (!callback_) return;
    try {
        callback_();
    } catch (const std::exception& e) {
        LOG_WARNING("ModelManager") << "Watching " << path_ << " failed: " << e.what();
    } catch (...) {
        LOG_WARNING("ModelManager") << "Watching " << path_ << " failed with a non-standard exception";
    }
}

bool DirectoryWatcher::watch_with_notify() {
    const fs::path root = utils::utf8_to_path(path_);
    Notifier notifier;
    Look last;
    try {
        if (!notifier.valid() || !look_and_watch(root, notifier, last)) return false;
    } catch (const std::exception& e) {
        LOG_WARNING("ModelManager") << "Could not list " << path_ << ": " << e.what();
        return false;
    }
    while (!stop_) {
        pollfd waits[2] = {{.fd = notifier.fd(), .events = POLLIN, .revents = 0},
                           {.fd = wake_fd_.get(), .events = POLLIN, .revents = 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) return false;
        if (stop_) return true;
        if (!(waits[0].revents & POLLIN)) continue;
        // The pause comes before the drain, so that the reports of one burst are read together.
        // The drain comes before the look, so that a change made during the look queues a new
        // report and wakes the next poll.
        if (!pause(kSettleInterval)) return true;
        notifier.drain();
        if (!is_existing_directory(root)) return true;
        Look current;
        try {
            if (!look_and_watch(root, notifier, current)) return false;
        } catch (const std::exception& e) {
            LOG_WARNING("ModelManager") << "Watching " << path_ << " failed: " << e.what();
            // last keeps the older snapshot, so the next look that succeeds still shows the
            // change.
            continue;
        }
        // A report such as a change of permissions leaves the snapshots equal and calls nothing.
        if (current.entries == last.entries) continue;
        last = std::move(current);
        changed();
    }
    return true;
}

void DirectoryWatcher::watch_by_polling() {
    const fs::path root = utils::utf8_to_path(path_);
    Snapshot last;
    try {
        // If this fails, last stays empty, and the first later look that finds entries counts as a
        // change.
        last = take_look(root).entries;
    } catch (const std::exception& e) {
        LOG_WARNING("ModelManager") << "Could not list " << path_ << ": " << e.what();
    }

    while (!stop_) {
        if (!pause(kPollInterval) || stop_) return;
        if (!is_existing_directory(root)) return;
        try {
            Snapshot current = take_look(root).entries;
            if (current == last) continue;
            last = std::move(current);
        } catch (const std::exception& e) {
            LOG_WARNING("ModelManager") << "Watching " << path_ << " failed: " << e.what();
            continue;
        }
        changed();
    }
}

}  // namespace nimbo::models
