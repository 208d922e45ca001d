/*
 * Checks video request parameters, hands out clip names, stores and opens clip files, and removes
 * clips that nothing refers to any more. A name is first reserved in memory for a job, then
 * written, and is protected from clean_up either by that reservation or by a job record that names
 * it. One process-wide mutex guards the reservations and their serial numbers. Reading and writing
 * clips do not take it. The functions that open or write a clip by name check the name before
 * building a path from it. The last two functions read a job's JSON to tell video jobs and their
 * status.
 */
#include "server/services/video_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "server/jobs/job_manager.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

using json = nlohmann::json;

namespace video_store {
namespace {

constexpr const char* kTag = "Videos";
// Two 64-bit numbers of 16 hex digits each, as new_id joins them.
constexpr std::size_t kHexDigits = 32;

std::mutex& store_mutex() {
    // A function-local static is built on first use and its initialization is thread-safe, so
    // callers need no set-up order.
    static std::mutex mutex;
    return mutex;
}

// Ties a clip name to the job that will write it. The serial lets clean_up tell reservations older
// than its snapshot from those made while it was being read.
struct Reservation {
    std::string job_id;
    uint64_t serial = 0;  // reservations are numbered in the order they are made
};

// Clip name to its reservation; guarded by store_mutex().
std::map<std::string, Reservation>& active_reservations() {
    static std::map<std::string, Reservation> reservations;
    return reservations;
}

// The serial of the newest reservation; guarded by store_mutex().
uint64_t& last_serial() {
    static uint64_t serial = 0;
    return serial;
}

// Both ends are allowed values: fps accepts 1 and 120 and refuses 0 and 121.
struct IntegerBounds {
    const char* name;
    int64_t smallest;
    int64_t largest;
};

struct NumberBounds {
    const char* name;
    double smallest;
    double largest;
};

// As a bound on either side this admits every finite double, leaving only the finiteness test in
// check_number to refuse a value.
constexpr double kMaxDouble = std::numeric_limits<double>::max();
// 2^63, the first value past the signed 64-bit range.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Members found in neither table pass through parse_params unchecked.
const IntegerBounds kIntegerMembers[] = {
    {"video_frames", 1, 1024}, {"fps", 1, 120},
    {"width", 1, 4096},        {"height", 1, 4096},
    {"steps", 1, 1000},        {"seed", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
};
const NumberBounds kNumberMembers[] = {
    {"duration", 0.0, 600.0},
    {"cfg_scale", -kMaxDouble, kMaxDouble},
    {"flow_shift", -kMaxDouble, kMaxDouble},
};

std::string out_of_range(const char* name) { return std::string("'") + name + "' is out of range"; }

// "" and the value stored back as a signed integer, or the failure.
std::string check_integer(json& value, const IntegerBounds& bounds) {
    int64_t number = 0;
    // is_number_integer is true for unsigned values as well, so these are excluded here and get
    // their own range test below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        number = value.get<int64_t>();
    } else if (value.is_number_unsigned()) {
        // Tested before the cast, which would turn a value above the signed maximum into a
        // negative number.
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return out_of_range(bounds.name);
        number = static_cast<int64_t>(value.get<uint64_t>());
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // Whole floats are accepted, so 24.0 becomes 24 while 24.5 is refused. The finiteness test
        // is needed because infinity equals its own truncation.
        if (!std::isfinite(d) || std::trunc(d) != d) return std::string("'") + bounds.name + "' must be an integer";
        // Converting a double outside the int64_t range is undefined, so this must come before the
        // cast. The upper test is >= because the largest int64_t has no exact double and would
        // round to 2^63; -2^63 is exact and allowed.
        if (d < -kTwoTo63 || d >= kTwoTo63) return out_of_range(bounds.name);
        number = static_cast<int64_t>(d);
    } else {
        return std::string("'") + bounds.name + "' must be an integer";
    }
    if (number < bounds.smallest || number > bounds.largest) return out_of_range(bounds.name);
    // Later readers find a signed integer whichever number form the client sent.
    value = number;
    return {};
}

std::string check_number(const json& value, const NumberBounds& bounds) {
    // The type is tested first because get<double> throws on a value that is not a number, such as
    // a string.
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        return std::string("'") + bounds.name + "' must be a number";
    const double d = value.get<double>();
    if (d < bounds.smallest || d > bounds.largest) return out_of_range(bounds.name);
    return {};
}

std::string hex16(uint64_t value) {
    char text[17];
    // The zero padding keeps the width fixed: 255 becomes 00000000000000ff. Without it new_id
    // could make names that is_valid_file_name refuses for their length. The buffer's 17th byte is
    // the terminator.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Any kind of entry counts; a probe that fails otherwise counts as absent.
bool entry_exists(const std::filesystem::path& path) {
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is gone still occupies its
    // name.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::filesystem::path videos_dir() { return utils::utf8_to_path(utils::get_cache_dir()) / "videos"; }

// Accepts exactly the form new_id makes: the prefix and 32 lowercase hex digits. A slash, a dot or
// an uppercase digit after the prefix fails, so nothing a caller appends can lead out of the
// videos directory.
bool is_valid_file_name(const std::string& name) {
    const std::size_t prefix = sizeof(id_prefix) - 1;
    if (name.size() != prefix + kHexDigits || !name.starts_with(id_prefix)) return false;
    for (std::size_t i = prefix; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Makes a random name without checking that it is free; reserve_output does that and asks again on
// a clash.
std::string new_id() {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    std::mt19937_64 engine(seed);
    const uint64_t first = engine();
    const uint64_t second = engine();
    return id_prefix + hex16(first) + hex16(second);
}

// Returns an empty string when all is well, otherwise the message for the first failure. Integers
// are rewritten in place as they pass, so after a failure params may already be partly converted.
// A value that is not an object is left for others to judge and passes.
std::string parse_params(json& params) {
    if (!params.is_object()) return {};
    for (const IntegerBounds& bounds : kIntegerMembers) {
        const auto it = params.find(bounds.name);
        // An explicit null is treated like a missing member and stays in params.
        if (it == params.end() || it->is_null()) continue;
        if (std::string failure = check_integer(*it, bounds); !failure.empty()) return failure;
    }
    for (const NumberBounds& bounds : kNumberMembers) {
        const auto it = params.find(bounds.name);
        if (it == params.end() || it->is_null()) continue;
        if (std::string failure = check_number(*it, bounds); !failure.empty()) return failure;
    }
    return {};
}

std::string reserve_output(const std::string& preferred, const std::string& job_id) {
    // Held from the first check to the insertion, so two jobs asking for the same name cannot both
    // find it free.
    std::lock_guard<std::mutex> lock(store_mutex());
    std::map<std::string, Reservation>& reservations = active_reservations();
    const std::filesystem::path dir = videos_dir();
    // The preferred name is kept if it is well formed, unreserved and has no entry on disk.
    // Otherwise a random one replaces it, so callers must use the returned name.
    std::string candidate = preferred;
    // The name is checked before it becomes part of a path.
    while (!is_valid_file_name(candidate) || reservations.contains(candidate) || entry_exists(dir / candidate))
        candidate = new_id();
    reservations[candidate] = Reservation{job_id, ++last_serial()};
    return candidate;
}

void release_reservation(const std::string& name) {
    std::lock_guard<std::mutex> lock(store_mutex());
    // Erasing an unknown name does nothing. The file is not touched, but from now on clean_up
    // spares it only if a job record names it.
    active_reservations().erase(name);
}

void write(const std::string& name, const std::string& bytes) {
    if (!is_valid_file_name(name)) throw std::runtime_error("invalid video file name");
    const std::filesystem::path dir = videos_dir();
    // A partial clip is no clip: nothing may serve it later, even after a kill mid-write.
    try {
        utils::save_bytes_atomic(utils::path_to_utf8(dir / name), bytes, "video");
    } catch (const utils::SaveFailure& e) {
        // The system's words say whether the disk is full, read-only or gone.
        throw std::runtime_error("could not write the video to " + utils::path_to_utf8(dir) + ": " + e.cause());
    } catch (const std::exception&) {
        throw std::runtime_error("could not write the video to " + utils::path_to_utf8(dir));
    }
}

// Loads the whole clip into memory. When the name is refused or the file does not open, bytes
// keeps its former content.
bool read_clip(const std::string& name, std::string& bytes) {
    if (!is_valid_file_name(name)) return false;
    std::ifstream in(videos_dir() / name, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::optional<ClipFile> open_clip(const std::string& name) {
    if (!is_valid_file_name(name)) return std::nullopt;
    ClipFile clip{
        utils::UniqueFd(::open((videos_dir() / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)), 0};
    struct stat info {};
    // fstat asks about the open descriptor, not the path, so type and size belong to the very file
    // returned even if the name is replaced meanwhile.
    if (!clip.fd || ::fstat(clip.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    clip.size = static_cast<std::uint64_t>(info.st_size);
    return clip;
}

void clean_up(const std::function<CleanupSnapshot()>& snapshot) {
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> lock(store_mutex());
        // Must be read before the snapshot starts. If the serial is 5 here and a job reserves
        // number 6 during the snapshot, that reservation is kept although the snapshot may not
        // know the job.
        before = last_serial();
    }
    // Read without the store's mutex, however many jobs there are: reservations go on meanwhile.
    const CleanupSnapshot wanted = snapshot();
    // Held through the directory scan as well, so no name can be reserved between the check of a
    // file and its removal.
    std::lock_guard<std::mutex> lock(store_mutex());
    std::map<std::string, Reservation>& reservations = active_reservations();
    // A reservation made since the snapshot began may belong to a job it did not see.
    std::erase_if(reservations, [&](const auto& entry) {
        // An older reservation ends when a job record names the clip, which then protects the file
        // itself, or when its job is no longer known.
        return entry.second.serial <= before &&
               (wanted.clip_files.contains(entry.first) || !wanted.job_ids.contains(entry.second.job_id));
    });

    std::error_code error;
    std::filesystem::directory_iterator it(videos_dir(), error);
    // A directory that cannot be opened, for instance because no clip was ever written, ends the
    // scan quietly; the reservations have been pruned by then.
    if (error) return;
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = utils::path_to_utf8(it->path().filename());
        // Files whose names do not have the clip form are left alone, whoever put them there.
        if (!is_valid_file_name(name) || wanted.clip_files.contains(name) || reservations.contains(name)) continue;
        std::error_code removal;
        // remove also returns false when the file is already gone, but sets no error then, so only
        // real failures are logged.
        if (!std::filesystem::remove(it->path(), removal) && removal)
            LOG_WARNING(kTag) << "Could not remove " << name << ": " << removal.message();
    }
}

// Collects what clean_up must spare: the ids of the jobs that can still be viewed and each clip
// name their steps mention.
CleanupSnapshot snapshot_of(const jobs::JobManager& jobs) {
    CleanupSnapshot snapshot;
    for (const jobs::ojson& summary : jobs.list_json()) {
        const std::string id = summary.value("id", std::string());
        // Only the clip names are read: the record is viewed, not copied with its media.
        const std::shared_ptr<const jobs::JobRecord> job = jobs.view(id);
        // A listed job may have no record by the time it is viewed; it then counts as unknown and
        // protects nothing.
        if (!job) continue;
        snapshot.job_ids.insert(id);
        for (const jobs::JobStep& step : job->steps) {
            // A clip may be named in a step's params or in its output, and either mention is
            // enough to keep the file.
            for (const jobs::ojson* part : {&step.params, &step.output}) {
                if (!part->is_object()) continue;
                const auto clip = part->find("clip_file");
                if (clip != part->end() && clip->is_string()) snapshot.clip_files.insert(clip->get<std::string>());
            }
        }
    }
    return snapshot;
}

}  // namespace video_store

bool is_video_job(const json& job) {
    if (!job.is_object()) return false;
    const auto steps = job.find("steps");
    // Exactly one step is required, so a longer job that includes video generation does not count.
    if (steps == job.end() || !steps->is_array() || steps->size() != 1) return false;
    const json& step = steps->front();
    return step.is_object() && step.value("op", std::string()) == "generate_video";
}

// Translates a job's status for video callers. The job must be a JSON object, since value throws
// on anything else. Statuses other than paused and interrupted pass through unchanged, and a
// missing one gives an empty string.
std::string video_status_from_job(const json& job) {
    const std::string status = job.value("status", std::string());
    if (status == "paused") {
        // is_video_job runs first because it proves that steps exists and has a front element. A
        // paused job whose only step is completed has its clip and is reported as completed.
        const bool finished = is_video_job(job) && job["steps"].front().value("status", std::string()) == "completed";
        return finished ? "completed" : "paused";
    }
    // The error text separates the two cases: interrupted without one means canceled, with one it
    // means failed.
    if (status == "interrupted") return job.value("error", std::string()).empty() ? "canceled" : "failed";
    return status;
}

}  // namespace nimbo
