#include "server/utils/json/json_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/utils/json/json_nesting.h"
#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;

namespace nimbo::utils {
namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

constexpr std::string_view kTempInfix = ".tmp.";

// "<target>.tmp.<pid>.<n>": unique among the saves of this process, and the
// pid tells a later start whether the writer is still alive.
fs::path temp_path_for(const fs::path& target) {
    static std::atomic<uint64_t> counter{0};
    fs::path temp = target;
    temp += std::string(kTempInfix) + std::to_string(::getpid()) + "." + std::to_string(counter++);
    return temp;
}

// The writer's pid in a temporary file's name; nothing for other names.
// The writer's infix is the last one, as a target's own name may hold one, and
// only numbers and dots follow it (an earlier build put two numbers there).
std::optional<uint64_t> temp_writer_pid(const std::string& name) {
    const size_t infix = name.rfind(kTempInfix);
    if (infix == 0 || infix == std::string::npos) return std::nullopt;
    const size_t start = infix + kTempInfix.size();
    const size_t end = name.find('.', start);
    if (end == std::string::npos || end == start || end + 1 == name.size()) return std::nullopt;
    if (name.find_first_not_of("0123456789.", end) != std::string::npos) return std::nullopt;
    uint64_t pid = 0;
    const auto [ptr, ec] = std::from_chars(name.data() + start, name.data() + end, pid);
    if (ec != std::errc() || ptr != name.data() + end) return std::nullopt;
    return pid;
}

bool process_alive(uint64_t pid) {
    // Earlier builds put a thread id here, far above any pid.
    if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void fsync_parent(const fs::path& file) {
    fs::path dir = file.parent_path();
    const UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// A document to save, as its errors name it.
struct SavedFile {
    std::string kind;       // "JSON"
    std::string path_text;  // the path as the caller wrote it
    fs::path requested;
    bool atomic = false;  // errors name the temporary file, else path_text
    SavedAccess access = SavedAccess::AsBefore;
};

// Temporary file, checked writes, fsync, rename. The temporary file never
// outlives a failure and the target is never touched before the rename.
// The atomic save names the temporary file in its errors, the plain save the
// document it was asked to write.
void write_bytes(const std::function<std::string()>& produce, const SavedFile& file) {
    const std::string& kind = file.kind;
    const std::string& path_text = file.path_text;
    const bool atomic = file.atomic;
    const fs::path target = replace_target(file.requested);
    const fs::path temp = temp_path_for(target);
    const std::string temp_text = path_to_utf8(temp);
    const std::string& named = atomic ? temp_text : path_text;

    // Owner-only from its creation, so that no other user opens it before the fchmod below.
    const mode_t created = file.access == SavedAccess::OwnerOnly ? 0600 : 0666;
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, created));
    if (!fd) {
        const std::string cause = errno_text(errno);
        throw SaveFailure("Failed to open file for writing: " + named, cause);
    }
    auto fail = [&](const std::string& message, const std::string& cause) {
        fd.reset();
        ::unlink(temp.c_str());
        throw SaveFailure(message, cause);
    };

    struct stat existing {};
    const bool replaces = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    keep_owner_at(fd.get(), target);
    if (file.access == SavedAccess::OwnerOnly) {
        if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
            const std::string cause = errno_text(errno);
            fail("Failed to write " + kind + " to file " + named + ": " + cause, cause);
        }
    } else if (replaces) {
        ::fchmod(fd.get(), existing.st_mode & 07777);
    }

    std::string text;
    try {
        text = produce();
    } catch (const std::exception& e) {
        fd.reset();
        ::unlink(temp.c_str());
        throw std::runtime_error("Failed to write " + kind + " to file " + named + ": " + e.what());
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string cause = errno_text(n < 0 ? errno : EIO);
            fail("Failed to write " + kind + " to file " + named + ": " + cause, cause);
        }
        done += static_cast<size_t>(n);
    }
    auto flush_failure = [&](int err) {
        return atomic ? "Failed to flush " + kind + " file: " + temp_text
                      : "Failed to write " + kind + " to file " + path_text + ": " + errno_text(err);
    };
    if (::fsync(fd.get()) != 0) {
        const int err = errno;
        fail(flush_failure(err), errno_text(err));
    }
    if (fd.close() != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw SaveFailure(flush_failure(err), errno_text(err));
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        ::unlink(temp.c_str());
        throw SaveFailure("Failed to replace " + kind + " file " + path_text + ": " + ec.message(), ec.message());
    }
    fsync_parent(target);
}

void write_document(const json& value, const std::string& path_text, const fs::path& requested, bool atomic,
                    SavedAccess access = SavedAccess::AsBefore) {
    write_bytes(
        [&value] {
            std::string text = serialize_json_document(value);
            check_json_nesting(text);
            return text;
        },
        {.kind = "JSON", .path_text = path_text, .requested = requested, .atomic = atomic, .access = access});
}

const std::string& base64_alphabet() {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return alphabet;
}

const std::array<int, 256>& base64_table() {
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const auto& a = base64_alphabet();
        for (size_t i = 0; i < a.size(); ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int>(i);
        return t;
    }();
    return table;
}

}  // namespace

std::string serialize_json_document(const json& value) { return value.dump(2, ' ', false); }

json load_json_file(const std::string& path) {
    std::string text, error;
    if (!read_whole_file(utf8_to_path(path), text, error))
        throw std::runtime_error(error.empty() ? "Failed to open file: " + path
                                               : "Failed to read file " + path + ": " + error);
    return parse_json_file_text(text, path);
}

json parse_json_file_text(const std::string& text, const std::string& path) {
    try {
        check_json_nesting(text);
        std::istringstream in(text);
        json value;
        in >> value;  // stops after the first complete value
        return value;
    } catch (const std::exception& e) {
        throw std::runtime_error("Failed to parse JSON from file " + path + ": " + e.what());
    }
}

json load_optional_json(const std::string& path) {
    fs::path p;
    try {
        p = utf8_to_path(path);
    } catch (...) {
        return nullptr;
    }
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) return nullptr;
    LOG_INFO("ModelManager") << "Loading " << quoted(path_to_utf8(p.filename()));
    return load_json_file(path);
}

json parse_json_string(const std::string& text) {
    try {
        check_json_nesting(text);
        return json::parse(text, nullptr, true, false);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to parse JSON string: ") + e.what());
    }
}

void save_json_file(const json& value, const std::string& path) {
    write_document(value, path, utf8_to_path(path), false);
}

void save_json_atomic(const std::string& path, const json& value, SavedAccess access) {
    fs::path target = utf8_to_path(path);
    create_directories_checked(target.parent_path());
    LOG_INFO("ModelManager") << "Saving " << quoted(path_to_utf8(target.filename()));
    write_document(value, path, target, true, access);
}

void save_bytes_atomic(const std::string& path, const std::string& bytes, const std::string& kind, SavedAccess access) {
    const fs::path target = utf8_to_path(path);
    create_directories_checked(target.parent_path());
    write_bytes([&bytes] { return bytes; },
                {.kind = kind, .path_text = path, .requested = target, .atomic = true, .access = access});
}

namespace {

constexpr int kMaxDamagedCopies = 1000;

bool name_taken(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return ec ? ec != std::errc::no_such_file_or_directory : fs::exists(status);
}

fs::path with_suffix(const fs::path& path, const std::string& suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

// The ".corrupted" name, once an earlier copy there has moved to the first
// free numbered name; empty when no name is free.
fs::path free_damaged_name(const fs::path& path) {
    const fs::path aside = with_suffix(path, ".corrupted");
    if (!name_taken(aside)) return aside;
    for (int n = 1; n <= kMaxDamagedCopies; ++n) {
        const fs::path numbered = with_suffix(aside, "." + std::to_string(n));
        if (name_taken(numbered)) continue;
        std::error_code ec;
        fs::rename(aside, numbered, ec);
        if (ec) return numbered;  // the earlier copy could not move: the new one takes the number
        LOG_WARNING("") << "  Kept the earlier " << path_to_utf8(aside) << " as " << path_to_utf8(numbered);
        return aside;
    }
    return {};
}

}  // namespace

std::string move_aside_damaged(const std::string& path, std::string& error) {
    const fs::path from = utf8_to_path(path);
    const fs::path to = free_damaged_name(from);
    if (to.empty()) {
        error = "no free name beside it";
        return {};
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return path_to_utf8(to);
    error = ec.message();
    return {};
}

namespace {

// Removes the entry when it is a regular file a save left whose writer is gone.
void remove_if_stale(const fs::directory_entry& entry, const std::string& own_prefix,
                     std::vector<std::string>& removed) {
    const std::string name = path_to_utf8(entry.path().filename());
    if (!name.starts_with(own_prefix)) return;
    const std::optional<uint64_t> writer = temp_writer_pid(name);
    std::error_code ec;
    if (!writer || process_alive(*writer) || !entry.is_regular_file(ec)) return;
    if (fs::remove(entry.path(), ec)) {
        LOG_INFO("Server") << "Removed the temporary file " << quoted(name) << " of an interrupted save";
        removed.push_back(name);
    }
}

}  // namespace

std::string left_as_it_is(const std::string& what, const std::string& path, const std::string& state) {
    return "Cannot save " + what + ": " + path + " " + state + ", so it is left as it is";
}

std::vector<std::string> remove_stale_temp_files(const std::string& directory, const std::string& document) {
    std::vector<std::string> removed;
    const std::string own_prefix = document.empty() ? std::string() : document + std::string(kTempInfix);
    std::error_code ec;
    for (fs::directory_iterator it(utf8_to_path(directory), ec), end; !ec && it != end; it.increment(ec))
        remove_if_stale(*it, own_prefix, removed);
    return removed;
}

std::vector<std::string> remove_stale_temp_files_below(const std::string& directory) {
    std::vector<std::string> removed;
    std::error_code ec;
    // The iterator does not enter a linked directory.
    for (fs::recursive_directory_iterator
             it(utf8_to_path(directory), fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec))
        remove_if_stale(*it, {}, removed);
    return removed;
}

std::string temp_file_name(const std::string& target_name) {
    return path_to_utf8(temp_path_for(utf8_to_path(target_name)));
}

json deep_merge_json(const json& base, const json& overlay) {
    if (!base.is_object() || !overlay.is_object()) return overlay;
    json result = base;
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        auto existing = result.find(it.key());
        if (existing != result.end() && existing->is_object() && it->is_object())
            *existing = deep_merge_json(*existing, *it);
        else
            result[it.key()] = *it;
    }
    return result;
}

void strip_default_values(json& settings, const json& defaults) {
    if (!settings.is_object() || !defaults.is_object()) return;
    for (auto it = settings.begin(); it != settings.end();) {
        const std::string& key = it.key();
        auto def = defaults.find(key);
        bool remove = false;
        if (key != "config_version" && def != defaults.end()) {
            if (it->is_object() && def->is_object()) {
                strip_default_values(*it, *def);
                remove = it->empty();
            } else {
                remove = (*it == *def);
            }
        }
        if (remove)
            it = settings.erase(it);
        else
            ++it;
    }
    if (settings.size() == 1 && settings.contains("config_version")) settings = json::object();
}

bool json_has_non_null(const json& value, const std::string& key) {
    if (!value.is_object()) return false;
    auto it = value.find(key);
    return it != value.end() && !it->is_null();
}

std::string base64_encode(const std::string& bytes) {
    const auto& a = base64_alphabet();
    std::string out;
    out.reserve(((bytes.size() + 2) / 3) * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v =
            (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64_decode(const std::string& text) {
    const auto& table = base64_table();
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        int v = table[c];
        if (v < 0) break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::optional<std::string> base64_decode_strict(const std::string& text) {
    const auto& table = base64_table();
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    size_t symbols = 0;  // alphabet characters and padding
    size_t padding = 0;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
        if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        }
        const int v = table[c];
        if (v < 0 || padding > 0) return std::nullopt;
        ++symbols;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (padding > 2 || (padding > 0 && symbols % 4 != 0) || (symbols - padding) % 4 == 1) return std::nullopt;
    return out;
}

std::optional<int32_t> to_int32_checked(const json& value) {
    constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
    constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(kHigh)) return std::nullopt;
    } else if (value.is_number_integer()) {
        if (value.get<int64_t>() < kLow || value.get<int64_t>() > kHigh) return std::nullopt;
    } else if (value.is_number_float()) {
        // NaN fails both comparisons.
        const double whole = std::trunc(value.get<double>());
        if (!(whole >= static_cast<double>(kLow) && whole <= static_cast<double>(kHigh))) return std::nullopt;
    }
    return value.get<int32_t>();
}

void normalize_max_tokens(json& request) {
    if (!request.is_object()) return;
    if (request.contains("max_completion_tokens") && !request.contains("max_tokens"))
        request["max_tokens"] = request["max_completion_tokens"];
}

json with_normalized_max_tokens(json request) {
    normalize_max_tokens(request);
    return request;
}

}  // namespace nimbo::utils
