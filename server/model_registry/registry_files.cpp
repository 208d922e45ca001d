/*
 * Chooses which files of a repository a variant stands for, places them on disk, and checks
 * whether a cached snapshot still matches the hub. Selection runs from select_variant_files
 * through model_files to select_gguf_variant, which tries ever looser readings of the variant and
 * refuses when none or too many fit. The two layouts turn a chosen name into a local path, with an
 * empty string meaning that there is none. For the check, directory listings of two revisions
 * become metadata maps keyed by repository and file, which are compared with each other and with
 * the files on disk. A caller may pass one listing cache through several such checks to save
 * requests.
 */
#include "server/model_registry/registry_files.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "server/gguf/gguf_variants.h"
#include "server/model_registry/hub_endpoints.h"
#include "server/model_registry/model_registry.h"
#include "server/model_registry/registry_clients.h"
#include "server/recipes/backend_ops.h"
#include "server/service_errors.h"
#include "server/utils/json/json_count.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"
#include "server/utils/text/url_utils.h"

namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

constexpr const char* kLogTag = "ModelManager";

bool iends_with(const std::string& text, const std::string& suffix) {
    return utils::to_lower(text).ends_with(utils::to_lower(suffix));
}

bool istarts_with(const std::string& text, const std::string& prefix) {
    return utils::to_lower(text).starts_with(utils::to_lower(prefix));
}

bool icontains(const std::string& text, const std::string& part) {
    return utils::to_lower(text).find(utils::to_lower(part)) != std::string::npos;
}

bool listed(const std::vector<std::string>& files, const std::string& name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

// Takes its list by value so that sorting leaves the caller's order alone; the sort makes the
// message independent of the order in which the hub lists files.
std::string joined(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// A variant that names no one set of the repository's files is the request's fault, not the server's.
[[noreturn]] void refuse(const std::string& message) {
    throw NimboException(ErrorKind::RegistrationRefused, message + ". " + variant_help_text());
}

// Appends each name not yet present, keeping first occurrences.
class OrderedNames {
public:
    explicit OrderedNames(std::vector<std::string> start = {}) {
        for (std::string& name : start) add(std::move(name));
    }
    void add(std::string name) {
        // The set takes a copy first, and only a name new to it is then moved into the list;
        // moving before the insert would leave the set an emptied string.
        if (seen_.insert(name).second) names_.push_back(std::move(name));
    }
    void add_all(const std::vector<std::string>& names) {
        for (const std::string& name : names) add(name);
    }
    bool contains(const std::string& name) const { return seen_.count(name) != 0; }
    // Meant as the last call: the list is moved out while the set still knows the names, so adding
    // one of them again would do nothing.
    std::vector<std::string> take() { return std::move(names_); }

private:
    std::vector<std::string> names_;
    std::unordered_set<std::string> seen_;
};

// Needs at least one name, since front() is read without a test; both callers refuse an empty list
// first. {"b.gguf", "a.gguf"} gives "a.gguf" as the named variant and both files in sorted order.
GgufVariantSelection sorted_selection(std::vector<std::string> found) {
    std::sort(found.begin(), found.end());
    // Braced initialisers are evaluated left to right, so the first name is copied before the list
    // is moved away. The two must keep this order.
    return {.named = {{"variant", found.front()}}, .files = std::move(found)};
}

std::vector<std::string> gguf_files(const std::vector<std::string>& files) {
    std::vector<std::string> found;
    std::copy_if(files.begin(), files.end(), std::back_inserter(found),
                 [](const std::string& f) { return iends_with(f, ".gguf"); });
    return found;
}

// Nothing means that no group carries the name and the caller may try another reading. Two or more
// groups whose names differ only in letter case, or not at all, are refused rather than picked
// from. The match pointers refer into the local set, so the files are copied out before it goes
// away.
std::optional<GgufVariantSelection> select_group(const std::string& variant, const std::vector<std::string>& files) {
    const GgufVariantSet set = group_gguf_variants(files, {});
    std::vector<const GgufVariant*> matches;
    for (const GgufVariant& group : set.variants)
        if (utils::to_lower(group.name) == utils::to_lower(variant)) matches.push_back(&group);
    if (matches.empty()) return std::nullopt;
    if (matches.size() == 1)
        return GgufVariantSelection{.named = {{"variant", matches.front()->primary_file}},
                                    .files = matches.front()->files};
    std::vector<std::string> contenders;
    for (const GgufVariant* group : matches)
        contenders.insert(contenders.end(), group->files.begin(), group->files.end());
    refuse("Multiple GGUF variant groups matched '" + variant + "': " + joined(contenders));
}

// Matches by the end of the file name, so "Q4_1" finds "Qwen3-8B-GGUF-Q4_1.gguf". Files with
// "mmproj" anywhere in their path are left out, as they would otherwise make a single match
// ambiguous. The result fills only the named entry and leaves the file list empty, which
// model_files allows for by reading both.
std::optional<GgufVariantSelection> select_suffix(const std::string& variant, const std::vector<std::string>& files) {
    std::vector<std::string> candidates;
    for (const std::string& f : files)
        if (iends_with(f, variant + ".gguf") && !icontains(f, "mmproj")) candidates.push_back(f);
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() > 1) refuse("Multiple .gguf files matched variant '" + variant + "': " + joined(candidates));
    return GgufVariantSelection{.named = {{"variant", candidates.front()}}};
}

// Looks first for files below a folder called exactly like the variant, and only without such
// files for top folders ending in it. For "Q4_0" the first pass takes "q4_0/a.gguf"; the second
// takes "Model-Q4_0/a.gguf" and "Model_Q4_0/a.gguf", and can gather files from several folders.
std::vector<std::string> folder_files(const std::string& variant, const std::vector<std::string>& files) {
    std::vector<std::string> found;
    for (const std::string& f : gguf_files(files))
        if (istarts_with(f, variant + "/")) found.push_back(f);
    if (!found.empty()) return found;
    for (const std::string& f : gguf_files(files)) {
        const size_t slash = f.find('/');
        if (slash == std::string::npos) continue;
        // The slash is kept so that the comparison is tied to the end of the folder name:
        // "Model-Q4_0_L/" does not match "Q4_0".
        const std::string top = f.substr(0, slash + 1);
        if (iends_with(top, "-" + variant + "/") || iends_with(top, "_" + variant + "/")) found.push_back(f);
    }
    return found;
}

// The weight-file extensions count even when the file is not listed, so a mistyped name is
// reported by model_files as a missing file and is not searched for as a folder or quantization.
// These tests respect letter case.
bool names_a_file(const std::string& variant, const std::vector<std::string>& files) {
    return variant.ends_with(".safetensors") || variant.ends_with(".pth") || variant.ends_with(".ckpt") ||
           listed(files, variant);
}

std::vector<std::string> folder_collection(const std::string& variant, const std::vector<std::string>& files) {
    // The closing slash keeps "unet" from also taking in "unet_v2/model.bin".
    const std::string prefix = variant.ends_with('/') ? variant : variant + "/";
    std::vector<std::string> found;
    std::copy_if(files.begin(), files.end(), std::back_inserter(found),
                 [&](const std::string& f) { return f.starts_with(prefix); });
    return found;
}

// Tries a single file, then a whole folder, then the GGUF rules. A missing single file throws a
// plain runtime_error, whereas a failed GGUF selection throws the refusal with the help text.
std::vector<std::string> model_files(const std::string& repo_id, const std::string& variant,
                                     const std::vector<std::string>& files) {
    if (names_a_file(variant, files)) {
        if (!listed(files, variant))
            throw std::runtime_error("Model file not found in repository " + repo_id + ": " + variant);
        return {variant};
    }
    std::vector<std::string> folder = folder_collection(variant, files);
    const bool has_gguf =
        std::any_of(folder.begin(), folder.end(), [](const std::string& f) { return f.ends_with(".gguf"); });
    // A folder is taken whole only when it holds no .gguf file. One that does goes on to the GGUF
    // selection, which leaves its other files out.
    if (!folder.empty() && !has_gguf) return folder;
    GgufVariantSelection selection = select_gguf_variant(repo_id, variant, files);
    // The named file usually stands in the file list too, so both go through OrderedNames: the
    // named one comes first and appears once.
    OrderedNames result;
    for (auto& [key, file] : selection.named) result.add(file);
    result.add_all(selection.files);
    return result.take();
}

// --- metadata ---

std::string tree_cache_key(const std::string& repo_id, const std::string& ref, const std::string& directory) {
    return repo_id + "\n" + ref + "\n" + directory;
}

// Collects the direct parent of each file, plus the root even when no file lies there.
// "unet/a/b.bin" adds "unet/a" but not "unet", since only the listing of the parent itself is
// searched for the file.
std::set<std::string> parent_directories(const std::vector<std::string>& files) {
    std::set<std::string> directories = {""};
    for (const std::string& file : files)
        if (const size_t slash = file.rfind('/'); slash != std::string::npos) directories.insert(file.substr(0, slash));
    return directories;
}

std::string tree_url(const std::string& repo_id, const std::string& ref, const std::string& directory) {
    std::string url = hf_endpoint() + "/api/models/" + utils::percent_encode(repo_id, true) + "/tree/" +
                      utils::percent_encode(ref, true);
    if (!directory.empty()) url += "/" + utils::percent_encode(directory, true);
    return url;
}

// One directory's entries by plain path; nothing for a failed listing.
std::optional<RepoFileMetadataMap> list_tree_directory(const std::string& repo_id, const std::string& ref,
                                                       const std::string& directory, const utils::HttpHeaders& headers,
                                                       const utils::CancelToken& cancel) {
    const auto response =
        utils::HttpClient::get(tree_url(repo_id, ref, directory), {.headers = headers,
                                                                   .policy = utils::HttpsOnly,
                                                                   .max_body_bytes = kMaxHubAnswerBytes,
                                                                   .budget = &hub_answer_budget(),
                                                                   .cancel = cancel});
    // Any other status is only logged at debug level and reported as nothing, which the caller
    // must keep apart from an empty map: that one stands for a listing that was answered.
    if (response.status_code != 200) {
        LOG_DEBUG(kLogTag) << "Could not fetch Hugging Face tree metadata for " << repo_id << " at " << ref;
        return std::nullopt;
    }
    const nlohmann::json document = parse_hub_json(response.body, "Hugging Face tree listing of " + repo_id);
    RepoFileMetadataMap entries;
    // An answer of another shape counts as a directory without entries, and the caller caches it
    // like any other listing.
    if (!document.is_array()) return entries;
    for (const nlohmann::json& element : document) {
        if (!element.is_object()) continue;
        const auto path = element.find("path");
        if (path == element.end() || !path->is_string()) continue;
        entries[path->get<std::string>()] = parse_tree_entry_metadata(element);
    }
    return entries;
}

// The error_code overload does not throw for a failed lookup; such a path simply counts as not
// being a regular file.
bool is_regular_file_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && !ec;
}

// Judges by presence and size alone and never hashes the content. With an expected size of 100, a
// local file of 99 bytes is incomplete.
bool file_complete(const fs::path& snapshot_dir, const std::string& file, uint64_t expected_size) {
    const fs::path local = snapshot_dir / utils::utf8_to_path(file);
    if (!is_regular_file_quietly(local)) return false;
    if (utils::path_exists(utils::utf8_to_path(utils::path_to_utf8(local) + ".partial"))) return false;
    // Zero stands for an unknown size, so presence has to be enough here.
    if (expected_size == 0) return true;
    std::error_code ec;
    const uint64_t size = fs::file_size(local, ec);
    return !ec && size == expected_size;
}

}  // namespace

const std::string& variant_help_text() {
    static const std::string text =
        "\n"
        "    The CHECKPOINT:VARIANT scheme is used to specify model files in remote registry repositories.\n"
        "\n"
        "    The VARIANT format can be one of several types:\n"
        "    0. wildcard (*): download all .gguf files in the repo\n"
        "    1. Full filename: exact file to download\n"
        "    2. None/empty: gets the first .gguf file in the repository (excludes mmproj files)\n"
        "    3. Quantization variant: find a single file ending with the variant name (case insensitive)\n"
        "    4. Folder name: downloads all .gguf files in the folder that matches the variant name (case "
        "insensitive)\n"
        "\n"
        "    Examples:\n"
        "    - \"ggml-org/gpt-oss-120b-GGUF:*\" -> downloads all .gguf files in repo\n"
        "    - \"unsloth/Qwen3-8B-GGUF:qwen3.gguf\" -> downloads \"qwen3.gguf\"\n"
        "    - \"unsloth/Qwen3-30B-A3B-GGUF\" -> downloads \"Qwen3-30B-A3B-GGUF.gguf\"\n"
        "    - \"unsloth/Qwen3-8B-GGUF:Q4_1\" -> downloads \"Qwen3-8B-GGUF-Q4_1.gguf\"\n"
        "    - \"unsloth/Qwen3-30B-A3B-GGUF:Q4_0\" -> downloads all files in \"Q4_0/\" folder\n"
        "    ";
    return text;
}

// An empty variant returns the whole listing untouched and never reaches the selection. Otherwise
// the model files come first, followed by those companions that the listing has.
std::vector<std::string> select_variant_files(const std::string& repo_id, const std::string& variant,
                                              const std::vector<std::string>& files) {
    if (variant.empty()) return files;
    OrderedNames result(model_files(repo_id, variant, files));
    for (const char* companion : {"config.json", "tokenizer.json", "tokenizer_config.json", "tokenizer.model"})
        if (listed(files, companion)) result.add(companion);
    return result.take();
}

// The order of the attempts is the rule: wildcard, exact file name, group name, file name ending,
// folder. An earlier match hides later ones, and an ambiguous group or ending throws at once
// instead of falling through to the next attempt.
GgufVariantSelection select_gguf_variant(const std::string& repo_id, const std::string& variant,
                                         const std::vector<std::string>& files) {
    if (variant == "*") {
        std::vector<std::string> found = gguf_files(files);
        if (found.empty()) refuse("No .gguf files found in repository " + repo_id);
        return sorted_selection(std::move(found));
    }
    if (iends_with(variant, ".gguf") || iends_with(variant, ".bin")) {
        // The extension is recognised in any letter case, but the name itself must match the
        // listing exactly: "Model.GGUF" is refused when the hub lists "model.gguf".
        if (!listed(files, variant)) refuse("File " + variant + " not found in remote model repository " + repo_id);
        return {.named = {{"variant", variant}}};
    }
    if (auto group = select_group(variant, files)) return std::move(*group);
    if (auto suffix = select_suffix(variant, files)) return std::move(*suffix);
    std::vector<std::string> folder = folder_files(variant, files);
    if (folder.empty()) refuse("No .gguf files found for variant " + variant);
    return sorted_selection(std::move(folder));
}

// Resolves the variant separately in each listing, so it must be found in both or the call throws.
// The files from the first listing lead, and those of the second follow where their names are new.
std::vector<std::string> append_variant_files(const std::string& repo_id, const std::string& variant,
                                              const std::vector<std::string>& a, const std::vector<std::string>& b) {
    OrderedNames result(select_variant_files(repo_id, variant, a));
    result.add_all(select_variant_files(repo_id, variant, b));
    return result.take();
}

// The base names keep their places at the front, and the variant's files are appended without
// duplicates. The base itself is not checked against either listing.
std::vector<std::string> merge_variant_files(const std::vector<std::string>& base, const std::string& repo_id,
                                             const std::string& variant, const std::vector<std::string>& a,
                                             const std::vector<std::string>& b) {
    OrderedNames result(base);
    result.add_all(append_variant_files(repo_id, variant, a, b));
    return result.take();
}

namespace {

// Places files under "<repo_dir>/snapshots/<commit>/" and keeps the subfolders of the name, unlike
// SiblingLayout.
class HfHubLayout final : public ArtifactLayout {
public:
    std::string snapshot_dir(const SnapshotLocation& location) const override {
        // An empty repo_dir or a commit that is not accepted as a single path component yields an
        // empty string, which file_path passes on instead of building a path from it.
        if (location.repo_dir.empty() || !utils::is_safe_path_component(location.commit)) return {};
        return utils::path_to_utf8(utils::utf8_to_path(location.repo_dir) / "snapshots" /
                                   utils::utf8_to_path(location.commit));
    }
    std::string file_path(const SnapshotLocation& location, const std::string& name) const override {
        if (!utils::is_safe_relative_path(name)) return {};
        const std::string dir = snapshot_dir(location);
        if (dir.empty()) return {};
        return utils::path_to_utf8(utils::utf8_to_path(dir) / utils::utf8_to_path(name));
    }
    void prepare(const SnapshotLocation& location) const override {
        if (location.repo_dir.empty()) return;
        // Records the commit as the main ref, which cached_repo_revision reads back later for
        // paths that do not show a commit themselves.
        backends::write_hf_ref_main(utils::utf8_to_path(location.repo_dir), location.commit);
    }
};

// Puts files straight into the folder of the main model file. Subfolders of the name are dropped:
// with main_path "/m/a.gguf", the name "vae/b.bin" becomes "/m/b.bin".
class SiblingLayout final : public ArtifactLayout {
public:
    std::string snapshot_dir(const SnapshotLocation& location) const override {
        if (location.main_path.empty()) return {};
        return utils::path_to_utf8(utils::utf8_to_path(location.main_path).parent_path());
    }
    std::string file_path(const SnapshotLocation& location, const std::string& name) const override {
        const std::string dir = snapshot_dir(location);
        if (dir.empty() || !utils::is_safe_relative_path(name)) return {};
        const size_t slash = name.find_last_of("/\\");
        const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
        const fs::path candidate = utils::utf8_to_path(dir) / utils::utf8_to_path(last);
        // Joining paths can replace the base instead of extending it, as a right-hand side with
        // its own drive does on Windows. The result therefore counts only when its parent is still
        // the folder itself.
        if (candidate.parent_path() != utils::utf8_to_path(dir)) return {};
        return utils::path_to_utf8(candidate);
    }
    void prepare(const SnapshotLocation&) const override {}
};

}  // namespace

const ArtifactLayout* hf_hub_layout() {
    // One shared, stateless instance. The pointer stays valid until exit, and callers must not
    // delete it.
    static const HfHubLayout layout;
    return &layout;
}

const ArtifactLayout* sibling_layout() {
    static const SiblingLayout layout;
    return &layout;
}

// Works on the text of the paths alone, without touching the disk or following links. With
// repo_dir "/c/m", the path "/c/m/snapshots/abc/x.gguf" leaves "abc/x.gguf" and so gives "abc".
std::string snapshot_revision_of_path(const fs::path& path, const fs::path& repo_dir) {
    if (path.empty() || repo_dir.empty()) return {};
    const fs::path relative = path.lexically_normal().lexically_relative((repo_dir / "snapshots").lexically_normal());
    // lexically_relative gives an empty path when the two have no relation, such as one absolute
    // and one relative. The first element of an empty path must not be read.
    if (relative.empty()) return {};
    const std::string first = utils::path_to_utf8(*relative.begin());
    // "." means the snapshots folder itself and ".." a path outside it; neither names a revision.
    return first == "." || first == ".." ? std::string() : first;
}

std::string cached_repo_revision(const fs::path& path, const fs::path& repo_dir) {
    // The commit in the path comes first because it describes this very file, while the main ref
    // may since have moved to another snapshot.
    if (std::string revision = snapshot_revision_of_path(path, repo_dir); !revision.empty()) return revision;
    return backends::read_hf_ref_main(repo_dir);
}

// For a file in LFS, the size and hash come from its "lfs" object, because the outer oid is that
// of the small pointer file kept in git. Other entries use their own fields.
RepoFileMetadata parse_tree_entry_metadata(const nlohmann::json& entry) {
    RepoFileMetadata metadata;
    if (!entry.is_object()) return metadata;
    if (const auto size = entry.find("size"); size != entry.end() && size->is_number_unsigned())
        metadata.size = size->get<uint64_t>();
    const auto lfs = entry.find("lfs");
    const bool has_lfs = lfs != entry.end() && lfs->is_object();
    const nlohmann::json& holder = has_lfs ? *lfs : entry;
    if (has_lfs)
        if (const auto size = lfs->find("size"); size != lfs->end() && size->is_number())
            metadata.size = utils::json_unsigned(*size).value_or(0);
    const auto oid = holder.find("oid");
    // Without an oid the hash and content_id stay unset, and snapshot_files_present does not
    // accept an empty content_id as a match.
    if (oid == holder.end() || !oid->is_string()) return metadata;
    metadata.hash_kind = has_lfs ? "sha256" : "git-sha1";
    metadata.hash = oid->get<std::string>();
    // The prefix keeps the two kinds of hash from ever comparing equal, so a file that moved from
    // git to LFS counts as changed.
    metadata.content_id = (has_lfs ? "lfs:" : "git:") + metadata.hash;
    return metadata;
}

// Makes one request per parent directory instead of one per file. "config.json" and "unet/x.bin"
// need the listings of the root and of "unet". Files that no listing shows are missing from the
// result, so callers must test for each key.
RepoFileMetadataMap fetch_file_metadata_for_ref(const std::string& repo_id, const std::string& ref,
                                                const std::vector<std::string>& files,
                                                const utils::HttpHeaders& headers, TreeMetadataCache* cache,
                                                const utils::CancelToken& cancel) {
    if (repo_id.empty() || ref.empty() || files.empty()) return {};
    RepoFileMetadataMap collected;
    for (const std::string& directory : parent_directories(files)) {
        const std::string key = tree_cache_key(repo_id, ref, directory);
        if (cache)
            if (const auto hit = cache->find(key); hit != cache->end()) {
                collected.insert(hit->second.begin(), hit->second.end());
                continue;
            }
        std::optional<RepoFileMetadataMap> entries = list_tree_directory(repo_id, ref, directory, headers, cancel);
        // A failed listing is skipped and not cached, so a later call with the same cache asks the
        // hub again.
        if (!entries) continue;
        if (cache) cache->emplace(key, *entries);
        collected.insert(entries->begin(), entries->end());
    }
    RepoFileMetadataMap result;
    for (const std::string& file : files)
        if (const auto it = collected.find(file); it != collected.end()) result[repo_id + ":" + file] = it->second;
    return result;
}

// True only when every file has the same content in both maps and lies complete on disk with the
// size from the reference. The first file that fails decides, and an empty file list is false
// rather than trivially true.
bool snapshot_files_present(const SnapshotComparison& snapshot, const RepoFileMetadataMap& reference,
                            const RepoFileMetadataMap& other) {
    const std::string& repo_id = snapshot.repo_id;
    const std::vector<std::string>& files = snapshot.files;
    const fs::path& snapshot_dir = snapshot.snapshot_dir;
    if (repo_id.empty() || files.empty() || snapshot_dir.empty() || !utils::path_exists(snapshot_dir)) return false;
    for (const std::string& file : files) {
        const std::string key = repo_id + ":" + file;
        const auto ref = reference.find(key);
        const auto second = other.find(key);
        if (ref == reference.end() || second == other.end()) return false;
        // Two entries without an id would compare equal, so the empty case is ruled out first;
        // unknown content must not pass for unchanged.
        if (ref->second.content_id.empty() || ref->second.content_id != second->second.content_id) return false;
        if (!file_complete(snapshot_dir, file, ref->second.size)) return false;
    }
    return true;
}

// Answers whether a newer commit left the wanted files as they are, so that the cached snapshot
// can still serve. With a commit that only edits the README, the weights keep their content ids
// and the result is true.
bool snapshot_still_current(const SnapshotComparison& comparison, const utils::HttpHeaders& headers,
                            TreeMetadataCache* cache) {
    // Binds by position: the names must follow the declared order of the SnapshotComparison
    // fields, and reordering those could swap the two revisions without a compile error.
    const auto& [repo_id, cached_revision, remote_revision, snapshot_dir, files] = comparison;
    if (repo_id.empty() || cached_revision.empty() || remote_revision.empty() || files.empty()) return false;
    // Equal revisions give false as well; true is kept for differing revisions with unchanged
    // files, so callers have to handle equality themselves.
    if (cached_revision == remote_revision) return false;
    try {
        const RepoFileMetadataMap remote = fetch_file_metadata_for_ref(repo_id, remote_revision, files, headers, cache);
        const RepoFileMetadataMap cached = fetch_file_metadata_for_ref(repo_id, cached_revision, files, headers, cache);
        // The remote metadata is the reference, so the files on disk are measured against the
        // sizes of the remote revision.
        return snapshot_files_present(comparison, remote, cached);
    } catch (const std::exception&) {
        // A failure while fetching or comparing counts as not current, so trouble with the hub
        // never confirms a snapshot.
        return false;
    }
}

// Groups the variants of the additional checkpoints by repository, so that each repository can be
// handled once. Roles are visited in sorted order, and a variant used by two roles appears twice.
std::map<std::string, std::vector<std::string>> extra_checkpoint_variants_by_repo(
    const std::string& recipe, const std::map<std::string, std::string>& checkpoints) {
    const backends::BackendOps& ops = backends::get_backend_ops(recipe);
    std::map<std::string, std::vector<std::string>> variants;
    for (const auto& [role, checkpoint] : checkpoints) {
        // The main checkpoint is left out here, as are roles that the recipe's backend handles
        // itself.
        if (role == "main" || ops.handles_checkpoint_role(role)) continue;
        const std::string repo = checkpoint_repo(checkpoint);
        const std::string variant = checkpoint_variant(checkpoint);
        // A checkpoint without a variant names no particular file and adds nothing, not even an
        // empty entry for its repository.
        if (!repo.empty() && !variant.empty()) variants[repo].push_back(variant);
    }
    return variants;
}

}  // namespace nimbo::models
