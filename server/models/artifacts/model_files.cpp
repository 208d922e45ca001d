/*
 * Works out which files on disk make up a model, how large they are and which files a download
 * manifest names for it. Shard names of the form base-index-of-count.gguf are parsed in one place,
 * and shard matching and checkpoint collection both build on that parse. Sizing and listing walk
 * the model's resolved paths, treating a path with GGUF shards as the whole set and any other as a
 * single file or directory. Most disk and parse errors end in zero, an empty result or false.
 */
#include "server/models/artifacts/model_files.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fstream>
#include <iterator>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "server/models/artifacts/artifact_sources.h"
#include "server/models/catalog/scan_catalog.h"
#include "server/recipes/backend_ops.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

const RE2& shard_suffix_pattern() {
    // Compiled on the first call and shared afterwards; initialization of a function-local static
    // is thread-safe.
    static const RE2 pattern("(?i)([-._])(\\d+)-of-(\\d+)\\.gguf$");
    return pattern;
}

// Writes out only on success. The pattern puts no limit on the number of digits, so std::stol can
// throw out_of_range, and where long has 64 bits the INT32_MAX test catches values that would not
// survive the cast.
bool to_int(const std::string& digits, int& out) {
    try {
        size_t used = 0;
        const long value = std::stol(digits, &used);
        if (used != digits.size() || value > INT32_MAX) return false;
        out = static_cast<int>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// For "model-00002-of-00003.gguf" this gives base "model", index 2 and count 3. Indexes start at
// 1, so "x-0-of-3.gguf" and "x-4-of-3.gguf" are refused. The outputs may be null and are written
// only once every check has passed.
bool parse_shard_suffix(const std::string& name, std::string* base, int* count, int* index) {
    re2::StringPiece input(name);
    re2::StringPiece separator;
    std::string index_text;
    std::string count_text;
    // Leftmost match: the first separator followed by the suffix that ends the name.
    if (!RE2::PartialMatch(input, shard_suffix_pattern(), &separator, &index_text, &count_text)) return false;
    int i = 0;
    int n = 0;
    if (!to_int(index_text, i) || !to_int(count_text, n)) return false;
    if (i < 1 || n < 1 || i > n) return false;
    // The separator piece points into name's own buffer, so the pointer difference is the length
    // of the base. Matching against a copy of name would make this subtraction invalid.
    if (base) *base = name.substr(0, static_cast<size_t>(separator.data() - name.data()));
    if (count) *count = n;
    if (index) *index = i;
    return true;
}

// Compares the parsed count as a number, so zero padding and the separator character make no
// difference.
bool is_shard_of(const std::string& name, const std::string& base, int count) {
    std::string b;
    int n = 0;
    return parse_shard_suffix(name, &b, &n, nullptr) && b == base && n == count;
}

uint64_t path_size(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return 0;
    if (!fs::is_directory(path, ec)) {
        const auto size = fs::file_size(path, ec);
        // On failure file_size returns the largest uintmax_t value, which must not reach a sum.
        return ec ? 0 : size;
    }
    uint64_t total = 0;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    // A failed increment ends the walk, and the total gathered so far is returned. Linked
    // directories are not entered, but a link to a regular file counts with its target's size.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entry_error;
        if (!it->is_regular_file(entry_error)) continue;
        const auto size = fs::file_size(it->path(), entry_error);
        if (!entry_error) total += size;
    }
    return total;
}

void compute_model_size(ModelInfo& model) {
    uint64_t bytes = 0;
    for (const auto& [role, path] : model.resolved_paths) {
        if (path.empty()) continue;
        const fs::path p = utils::utf8_to_path(path);
        const uint64_t shards = gguf_total_size(p);
        // Zero from the shard total means falling back to the path's own size, which also covers
        // directories.
        bytes += shards != 0 ? shards : path_size(p);
    }
    // With nothing found on disk, model.size keeps its previous value.
    if (bytes == 0) return;
    const double gib = static_cast<double>(bytes) / 1073741824.0;
    // Keeps about three significant digits: 0.4567 becomes 0.457, 4.683 becomes 4.68 and 46.83
    // becomes 46.8.
    const double scale = gib < 1 ? 1000 : gib < 10 ? 100 : 10;
    model.size = std::round(gib * scale) / scale;
}

std::vector<ModelFileEntry> list_model_files(const ModelInfo& model) {
    std::vector<ModelFileEntry> files;
    for (const auto& [role, resolved] : model.resolved_paths) {
        if (resolved.empty()) continue;
        const fs::path path = utils::utf8_to_path(resolved);
        std::vector<fs::path> members = gguf_shard_set(path);
        // A path without a shard set is listed as itself, even when it is missing; the entry then
        // has exists false and size 0.
        if (members.empty()) members.push_back(path);
        std::sort(members.begin(), members.end());
        for (const fs::path& member : members) {
            std::error_code error;
            const fs::path absolute = fs::absolute(member, error);
            const fs::path& shown = error ? member : absolute;
            files.push_back({.name = utils::path_to_utf8(shown.filename()),
                             .path = utils::path_to_utf8(shown),
                             .role = role,
                             .exists = fs::exists(shown, error),
                             .size_bytes = path_size(shown)});
        }
    }
    return files;
}

ManifestSummary read_download_manifest(const fs::path& path) {
    std::string text, error;
    if (!utils::read_whole_file(path, text, error)) return {};
    if (!utils::json_nesting_within(text, utils::kMaxJsonNesting)) return {};
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so fails the next check.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return {};
    ManifestSummary summary{.ok = true};
    if (const auto name = document.find("model_name"); name != document.end() && name->is_string())
        summary.model_name = name->get<std::string>();
    if (const auto files = document.find("files"); files != document.end() && files->is_array()) {
        // Entries may be plain strings or objects with a string "name"; others are skipped without
        // failing the manifest.
        for (const nlohmann::json& entry : *files) {
            if (entry.is_string()) {
                summary.files.push_back(entry.get<std::string>());
            } else if (entry.is_object()) {
                if (const auto name = entry.find("name"); name != entry.end() && name->is_string())
                    summary.files.push_back(name->get<std::string>());
            }
        }
    }
    return summary;
}

std::vector<std::string> manifest_files_for_model(const fs::path& directory, const ModelInfo& model) {
    std::vector<std::string> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
    if (ec) return files;
    for (const fs::directory_entry& entry : it) {
        if (entry.path().filename() != ".download_manifest.json") continue;
        ManifestSummary summary = read_download_manifest(entry.path());
        // Names are appended from every matching manifest below the directory, so a file named in
        // two of them appears twice.
        if (summary.model_name == model.name) files.insert(files.end(), summary.files.begin(), summary.files.end());
    }
    return files;
}

bool collect_checkpoint_files(const fs::path& checkpoint, const fs::path& repo_dir, std::set<fs::path>& out) {
    const fs::path normal = checkpoint.lexically_normal();
    std::string base;
    int count = 0;
    if (!parse_shard_suffix(normal.filename().string(), &base, &count, nullptr)) {
        // A name without a shard suffix is accepted as it stands, with no look at the disk.
        out.insert(normal);
        return true;
    }
    std::error_code ec;
    fs::directory_iterator it(normal.parent_path(), fs::directory_options::skip_permission_denied, ec);
    if (ec) return false;
    bool valid = true;
    std::set<int> indexes;
    for (const fs::directory_entry& entry : it) {
        int index = 0;
        std::string entry_base;
        int entry_count = 0;
        if (!parse_shard_suffix(entry.path().filename().string(), &entry_base, &entry_count, &index) ||
            entry_base != base || entry_count != count)
            continue;
        std::error_code status_error;
        // A matching shard that is no regular file or lies outside repo_dir stops the collection
        // at once, whereas an absent or invalid one only makes the final result false.
        if (!entry.is_regular_file(status_error) || status_error || !utils::is_path_within(entry.path(), repo_dir))
            return false;
        // Added before the content check, so out can hold files even when the function returns
        // false.
        out.insert(entry.path().lexically_normal());
        const Presence presence = probe_path_presence(utils::path_to_utf8(entry.path()), {}, "");
        if (!presence.present || !backends::get_backend_ops("llamacpp").validate_cached_gguf(presence.path).empty())
            valid = false;
        indexes.insert(index);
    }
    // Each index lies in 1..count and the set drops duplicates, so equal sizes mean that no shard
    // is missing. With shards 1 and 3 of 3 the set holds two indexes and the result is false.
    return valid && static_cast<int>(indexes.size()) == count;
}

}  // namespace nimbo::models
