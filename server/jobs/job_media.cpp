/*
 * Estimates how many bytes of media a job's record holds, with sums that saturate instead of
 * wrapping. output_media_bytes uses media_bytes only as a yes or no and then counts approx_size
 * twice. MediaFootprint starts from those output counts plus the bytes recorded per key, and
 * account keeps its total and its map in step as values are replaced.
 */
#include "server/jobs/job_media.h"

#include <limits>

namespace nimbo::jobs {
namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
constexpr int kMaxCountedDepth = 32;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
uint64_t doubled(uint64_t a) { return saturating_add(a, a); }

uint64_t decoded_length(const std::string& base64) {
    const std::size_t n = base64.size();
    // Below one full group of four characters the length is 0, which also keeps the padding
    // subtraction from going below zero. QUJDRA== has 8 characters: 8 / 4 * 3 = 6, less 2 for the
    // padding, gives 4.
    if (n < 4) return 0;
    uint64_t length = n / 4 * 3;
    if (base64.ends_with("==")) return length - 2;
    if (base64.ends_with("=")) return length - 1;
    return length;
}

bool is_string_member(const ojson& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

bool is_b64_item(const ojson& item) { return item.is_object() && is_string_member(item, "b64_json"); }

}  // namespace

uint64_t media_bytes(const ojson& value) {
    if (!value.is_object()) return 0;
    const auto data = value.find("data");
    if (data == value.end()) return 0;
    const bool string_form = data->is_string() && is_string_member(value, "mime_type");
    bool list_form = false;
    if (data->is_array()) {
        for (const ojson& item : *data) list_form = list_form || is_b64_item(item);
    }
    if (!string_form && !list_form) return 0;
    if (const auto size = value.find("size"); size != value.end()) {
        // The unsigned test comes first because is_number_integer also accepts unsigned numbers,
        // and one above the int64_t maximum would read as negative there.
        if (size->is_number_unsigned()) return size->get<uint64_t>();
        if (size->is_number_integer() && size->get<int64_t>() >= 0) return static_cast<uint64_t>(size->get<int64_t>());
    }
    if (string_form) return decoded_length(data->get_ref<const std::string&>());
    uint64_t total = 0;
    for (const ojson& item : *data) {
        if (is_b64_item(item)) total = saturating_add(total, decoded_length(item["b64_json"].get<std::string>()));
    }
    return total;
}

uint64_t approx_size(const ojson& value, int depth) {
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    if (!value.is_object() && !value.is_array()) return 16;
    // Bounds the recursion; the maximum passes up through the saturating sums, so one container
    // this deep makes the whole value count as the maximum.
    if (depth >= kMaxCountedDepth) return kSaturated;
    uint64_t total = 0;
    for (const ojson& element : value) total = saturating_add(total, approx_size(element, depth + 1));
    return total;
}

uint64_t output_media_bytes(const ojson& output) { return media_bytes(output) != 0 ? doubled(approx_size(output)) : 0; }

MediaFootprint MediaFootprint::of_result(const JobRecord& job, const ojson& result, const std::string& step_id) {
    uint64_t outputs = 0;
    for (const JobStep& step : job.steps) outputs = saturating_add(outputs, output_media_bytes(step.output));
    return of_result(job, result, step_id, outputs);
}

MediaFootprint MediaFootprint::of_result(const JobRecord& job, const ojson& result, const std::string& step_id,
                                         uint64_t outputs) {
    MediaFootprint footprint;
    footprint.by_key = job.media_extract_bytes;
    // An earlier count under this step's id goes before the sum below, or it would stay in the
    // total.
    footprint.by_key.erase(step_id);
    footprint.total = saturating_add(output_media_bytes(result), outputs);
    for (const auto& [key, bytes] : footprint.by_key) footprint.total = saturating_add(footprint.total, bytes);
    return footprint;
}

void MediaFootprint::account(const std::string& key, const ojson& value, bool has_media) {
    if (const auto it = by_key.find(key); it != by_key.end()) {
        // A saturated total has lost the real sum, so subtracting from it would give a false
        // smaller number; it stays at the maximum.
        if (total != kSaturated) total = total >= it->second ? total - it->second : 0;
        by_key.erase(it);
    }
    if (!has_media) return;
    const uint64_t bytes = approx_size(value);
    by_key[key] = bytes;
    total = saturating_add(total, bytes);
}

}  // namespace nimbo::jobs
