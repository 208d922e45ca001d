#include "server/models/directory_watcher.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "server/utils/log.h"
#include "server/utils/path_utils.h"

namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

constexpr int kDirectoryLooks = 60;
constexpr auto kLookInterval = std::chrono::milliseconds(500);
constexpr auto kPollInterval = std::chrono::milliseconds(200);

struct Entry {
    std::string name;
    uintmax_t size = 0;
    fs::file_time_type::rep time = 0;
    auto operator<=>(const Entry&) const = default;
};

using Snapshot = std::set<Entry>;

bool is_existing_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The identity of a directory, following links.
bool directory_id(const fs::path& path, std::pair<dev_t, ino_t>& id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

Snapshot take_snapshot(const fs::path& root) {
    Snapshot snapshot;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::pair<dev_t, ino_t> id;
    if (directory_id(root, id)) seen.insert(id);
    std::vector<fs::path> pending = {root};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& path = it->path();
            std::error_code entry_ec;
            const auto time = fs::last_write_time(path, entry_ec);
            if (entry_ec) continue;
            const auto status = fs::status(path, entry_ec);
            Entry entry{utils::path_to_utf8(path.filename()), 0, time.time_since_epoch().count()};
            if (fs::is_regular_file(status)) {
                entry.size = it->file_size(entry_ec);
                if (entry_ec) entry.size = 0;
            } else if (fs::is_directory(status) && directory_id(path, id) && seen.insert(id).second) {
                pending.push_back(path);
            }
            snapshot.insert(std::move(entry));
        }
    }
    return snapshot;
}

}  // namespace

DirectoryWatcher::DirectoryWatcher(std::string path) : path_(std::move(path)) {}

DirectoryWatcher::~DirectoryWatcher() { destroy(); }

void DirectoryWatcher::set_callback(std::function<void()> callback) { callback_ = std::move(callback); }

void DirectoryWatcher::start() {
    thread_ = std::thread([this] { run(); });
}

void DirectoryWatcher::destroy() {
    {
        std::lock_guard lock(wake_mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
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

    Snapshot last;
    try {
        last = take_snapshot(root);
    } catch (const std::exception& e) {
        LOG_WARNING("ModelManager") << "Could not list " << path_ << ": " << e.what();
    }

    while (!stop_) {
        if (!pause(kPollInterval) || stop_) return;
        if (!is_existing_directory(root)) return;
        try {
            Snapshot current = take_snapshot(root);
            if (current == last) continue;
            last = std::move(current);
            if (callback_) callback_();
        } catch (const std::exception& e) {
            LOG_WARNING("ModelManager") << "Watching " << path_ << " failed: " << e.what();
        } catch (...) {
            LOG_WARNING("ModelManager") << "Watching " << path_ << " failed with a non-standard exception";
        }
    }
}

}  // namespace nimbo::models
