#pragma once
// The store of generated video clips: plain files named "video-" and 32
// lower-case hex digits in <cache dir>/videos, written by the video job
// operation and read by the video routes. Nothing is persisted but the files:
// which clips are still wanted is decided from the jobs that name them.
//
// Concurrency: one process-wide mutex guards the reservation map; reserve,
// release and clean_up take it briefly. clean_up calls its snapshot function
// without it (that function may take the job manager's lock and copy every
// job), and then leaves alone the reservations made since the snapshot began.
// write and read_clip take no lock: a clip being written is protected by its
// reservation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/lifetime/unique_fd.h"

namespace nimbo {

namespace jobs {
class JobManager;
}  // namespace jobs

namespace video_store {

inline constexpr char id_prefix[] = "video-";

// What the jobs refer to when a clean-up runs.
struct CleanupSnapshot {
    std::set<std::string> clip_files;  // every string "clip_file" of a step's params or output
    std::set<std::string> job_ids;     // every listed job
};

// <cache dir>/videos; not created here.
std::filesystem::path videos_dir();
// "video-" and exactly 32 characters of 0-9 and a-f. Every file access checks
// a name with it first, so no name from a request or a backend reaches a path.
bool is_valid_file_name(const std::string& name);
// A fresh name from a freshly seeded 64-bit Mersenne twister.
std::string new_id();
// Checks the video parameters of a request or step ("video_frames", "fps",
// "width", "height", "steps", "seed" as integers, then "duration",
// "cfg_scale", "flow_shift" as numbers); "" when acceptable, else the first
// failure ("'fps' is out of range", "... must be an integer", "... must be a
// number"). Whole floats of the integer members are stored back as integers.
std::string parse_params(nlohmann::json& params);
// The preferred name when it is valid, unreserved and not on disk, else a
// fresh one; the name returned is reserved for the job.
std::string reserve_output(const std::string& preferred, const std::string& job_id);
// Unknown names change nothing.
void release_reservation(const std::string& name);
// Creates the directory when missing and stores the bytes. Throws "invalid
// video file name" before touching anything, or "could not write the video
// to <dir>", followed by ": " and the system's words when it refused a write.
void write(const std::string& name, const std::string& bytes);
// False for an invalid name or a clip that cannot be opened.
bool read_clip(const std::string& name, std::string& bytes);
// A clip opened for reading in pieces, never through a link and never
// waiting on a special file: its descriptor (close-on-exec, closed with the
// object; the clip stays readable through it after a clean-up removed the
// file) and its size. Nothing for an invalid name, a clip that cannot be
// opened, or one that is no regular file.
struct ClipFile {
    utils::UniqueFd fd;
    std::uint64_t size = 0;
};
std::optional<ClipFile> open_clip(const std::string& name);
// Drops reservations, made before the snapshot began, whose clip a job now
// names or whose job is gone, then removes every clip file that is neither
// named nor reserved. Files whose
// names are no clip names are left alone; a missing directory ends it after
// the reservations. `snapshot` must be set.
void clean_up(const std::function<CleanupSnapshot()>& snapshot);
// What the manager lists (a job being removed is not listed, so its clips go).
CleanupSnapshot snapshot_of(const jobs::JobManager& jobs);

}  // namespace video_store

// A job record (its JSON form) with exactly one step, whose op is "generate_video".
bool is_video_job(const nlohmann::json& job);
// The status a video client sees: a paused video job whose step completed is
// "completed"; an interrupted job "failed" with an error, else "canceled";
// any other status unchanged ("" when absent).
std::string video_status_from_job(const nlohmann::json& job);

}  // namespace nimbo
