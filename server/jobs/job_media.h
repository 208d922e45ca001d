#pragma once
// The per-job media store limit: what the worker counts of the media that
// step outputs and extracted values keep in a job's record (and jobs.json),
// computed from approximate sizes without serialising anything.

#include <cstdint>
#include <map>
#include <string>

#include "server/jobs/job_record.h"

namespace nimbo::jobs {

// A step fails when its result would bring the job's footprint above this.
inline constexpr uint64_t kMediaStoreLimit = 16777216;

// Non-zero when the value carries media: an object whose "data" is a string
// beside a string "mime_type", or an array holding an object with a string
// "b64_json". Then its non-negative integer "size", else the decoded length
// of the base64 texts. 0 otherwise.
uint64_t media_bytes(const ojson& value);

// Bytes a value holds, roughly: a string its length, another scalar 16, an
// object or array the sum over its values; an object or array at depth 32 or
// more counts as the maximum. Sums saturate at the maximum.
uint64_t approx_size(const ojson& value, int depth = 0);

// What one step output counts towards its job's footprint: twice its size
// when it carries media (step output and context), else 0.
uint64_t output_media_bytes(const ojson& output);

// The account of one step's new result while it is processed.
struct MediaFootprint {
    uint64_t total = 0;                      // saturating; the maximum stands for "more than any limit"
    std::map<std::string, uint64_t> by_key;  // becomes the job's media_extract_bytes

    // The footprint the job would have with `result` as the output of step
    // `step_id`: media-carrying outputs count twice (step output and context),
    // extracted media once.
    static MediaFootprint of_result(const JobRecord& job, const ojson& result, const std::string& step_id);
    // The same with `outputs`, what the job's step outputs count (the sum of
    // output_media_bytes over its steps), known already.
    static MediaFootprint of_result(const JobRecord& job, const ojson& result, const std::string& step_id,
                                    uint64_t outputs);
    // Replaces what `key` counted by `value` (counted only when has_media).
    void account(const std::string& key, const ojson& value, bool has_media);
};

}  // namespace nimbo::jobs
