#include "server/models/file_watch.h"

#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include "server/models/directory_watcher.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;

namespace nimbo::models {

namespace {

// The reports by which a folder's entries come and go.
constexpr uint32_t kEntryReports = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// What a stat of a watched path depends on: which objects its lookup finds
// (the entries of each folder on its way, and the folders themselves), and
// what it finds at the end, whose metadata a write or a change of its
// attributes moves. A folder on the way is not asked about its other
// entries' writes, which the folders above a model's file see many of.
constexpr uint32_t kWayMask = kEntryReports | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFoundFileMask = kWayMask | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE;
constexpr uint32_t kFoundFolderMask = kWayMask | IN_ATTRIB;
// As many as one lookup of the system follows.
constexpr int kMaxLinks = 40;

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parent_of(const std::string& folder) {
    const size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

// Puts the parts of a path, in order and without empty ones and ".", before the parts still to look up.
void push_parts_front(const std::string& path, std::deque<std::string>& parts) {
    std::vector<std::string> found;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at && path.compare(at, slash - at, ".") != 0) found.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    parts.insert(parts.begin(), found.begin(), found.end());
}

bool read_link(const std::string& path, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
    target.assign(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace

// One watch call: the lookups of its paths, each object a lookup reads watched
// before the lookup reads it, so that a change after the read is reported.
class FileWatchPass {
public:
    explicit FileWatchPass(int fd) : fd_(fd) {}

    void look_up(const std::string& path) {
        std::error_code error;
        const std::string absolute = fs::absolute(utils::utf8_to_path(path), error).string();
        if (error) {
            exact = false;
            return;
        }
        std::deque<std::string> parts;
        push_parts_front(absolute, parts);
        std::string folder = "/";
        bool folder_found = true;
        int links = 0;
        while (!parts.empty()) {
            std::string name = std::move(parts.front());
            parts.pop_front();
            if (name == "..") {
                folder = parent_of(folder);
                continue;
            }
            const int wd = watch(folder);
            if (wd < 0) return;
            interests[wd].names.insert(name);
            std::string next = joined(folder, name);
            struct stat st {};
            if (::lstat(next.c_str(), &st) != 0) {
                // A missing part: the folder reports its coming.
                if (errno != ENOENT && errno != ENOTDIR) exact = false;
                return;
            }
            if (S_ISLNK(st.st_mode)) {
                std::string target;
                if (++links > kMaxLinks || !read_link(next, target)) {
                    exact = false;
                    return;
                }
                if (target.starts_with('/')) folder = "/";
                push_parts_front(target, parts);
                continue;
            }
            folder_found = S_ISDIR(st.st_mode);
            folder = std::move(next);
        }
        // Asked once more, with what a found object reports besides.
        const int wd = watch(folder);
        if (wd < 0 || ::inotify_add_watch(fd_, folder.c_str(),
                                          IN_MASK_ADD | (folder_found ? kFoundFolderMask : kFoundFileMask)) != wd) {
            if (wd >= 0) lost = true;
            return;
        }
        interests[wd].entries = interests[wd].entries || folder_found;
    }

    std::map<int, FileWatch::Interest> interests;
    bool exact = true;
    bool lost = false;  // an object went between its lookup and its watch

private:
    // The object's watch descriptor, asked once a pass as a folder on the way;
    // -1 when it cannot be had. What an earlier pass asked of it besides stays,
    // so that nothing goes unreported while the pass runs.
    int watch(const std::string& object) {
        if (const auto it = watched_.find(object); it != watched_.end()) return it->second;
        const int wd = ::inotify_add_watch(fd_, object.c_str(), IN_MASK_ADD | kWayMask);
        if (wd < 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                lost = true;
            else
                exact = false;
            return -1;
        }
        watched_.emplace(object, wd);
        struct stat st {};
        if (::stat(object.c_str(), &st) != 0) {
            lost = true;
        } else if (const auto known = remote_.find(st.st_dev); known != remote_.end()) {
            exact = exact && !known->second;
        } else {
            const bool remote = is_remote_file_system(object);
            remote_.emplace(st.st_dev, remote);
            exact = exact && !remote;
        }
        return wd;
    }

    const int fd_;
    std::map<std::string, int> watched_;
    std::map<dev_t, bool> remote_;  // by device
};

FileWatch::FileWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool FileWatch::watch(const std::vector<std::string>& paths) {
    if (!fd_) return false;
    FileWatchPass pass(fd_.get());
    for (const std::string& path : paths)
        if (!path.empty()) pass.look_up(path);
    std::lock_guard lock(mutex_);
    for (const auto& [wd, interest] : interests_)
        if (!pass.interests.contains(wd)) ::inotify_rm_watch(fd_.get(), wd);
    interests_ = std::move(pass.interests);
    if (pass.lost) generation_.fetch_add(1, std::memory_order_acq_rel);
    exact_.store(pass.exact, std::memory_order_release);
    return pass.exact;
}

uint64_t FileWatch::generation() {
    if (!fd_) return 0;
    // Asked in this order: a reader that emptied the queue sets reading_ first.
    if (reports_waiting() || reading_.load()) {
        std::lock_guard lock(mutex_);
        read_reports_locked();
    }
    return generation_.load(std::memory_order_acquire);
}

bool FileWatch::reports_waiting() const {
    pollfd wait{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&wait, 1, 0);
    return ready != 0;  // an interrupted poll counts as reports
}

void FileWatch::read_reports_locked() {
    reading_.store(true);
    bool concerned = false;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* report = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + report->len);
            if (report->mask & IN_Q_OVERFLOW) {
                concerned = true;
                continue;
            }
            const auto it = interests_.find(report->wd);
            if (it == interests_.end()) continue;  // a watch taken away since
            const Interest& interest = it->second;
            if (report->mask & IN_IGNORED) {
                // The object went, and its watch with it.
                interests_.erase(it);
                concerned = true;
            } else if (report->len == 0) {
                concerned = true;  // the object itself
            } else {
                concerned = concerned || interest.names.contains(report->name) ||
                            (interest.entries && (report->mask & kEntryReports));
            }
        }
    }
    if (concerned) generation_.fetch_add(1, std::memory_order_acq_rel);
    reading_.store(false);
}

}  // namespace nimbo::models
