#pragma once
// Which files of a repository a checkpoint needs, and whether a cached
// snapshot of them is still good. A checkpoint in a remote registry is
// written CHECKPOINT:VARIANT; the variant names a file, a folder, a GGUF
// quantisation group or all GGUF files, and the selection turns it and the
// repository's file list into the files to download (pure, no I/O). The
// metadata half reads per-file content ids from the Hugging Face tree API at a
// ref and answers whether a snapshot on disk holds a list of files completely
// and unchanged between two revisions.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/http/http_client.h"

namespace nimbo::models {

// --- Variant selection ---

// The primary file under "variant" and the further files (which may repeat it).
struct GgufVariantSelection {
    std::map<std::string, std::string> named{};
    std::vector<std::string> files{};
};

// Appended to every refusal of the GGUF selection; explains CHECKPOINT:VARIANT.
const std::string& variant_help_text();

// The files to download for the checkpoint, in selection order, with the
// root companion files (config.json, tokenizer files) that are listed. An
// empty variant is the whole listing unchanged. Throws std::runtime_error:
// "Model file not found in repository <repo>: <variant>" for a named file that
// is not listed, and the GGUF selection's refusals (which end with the help
// text). The repository id is only used in messages.
std::vector<std::string> select_variant_files(const std::string& repo_id, const std::string& variant,
                                              const std::vector<std::string>& files);
// The GGUF forms, in order: "*", a file name, a variant group, a quantisation
// suffix, a folder, a folder whose name ends with -VARIANT or _VARIANT.
// Ambiguous groups and suffixes are refused, listing the contenders.
GgufVariantSelection select_gguf_variant(const std::string& repo_id, const std::string& variant,
                                         const std::vector<std::string>& files);
// The selection over a, then each file of the selection over b not yet in it.
std::vector<std::string> append_variant_files(const std::string& repo_id, const std::string& variant,
                                              const std::vector<std::string>& a, const std::vector<std::string>& b);
// The base, then each file of append_variant_files not yet in it.
std::vector<std::string> merge_variant_files(const std::vector<std::string>& base, const std::string& repo_id,
                                             const std::string& variant, const std::vector<std::string>& a,
                                             const std::vector<std::string>& b);

// --- Cache layouts ---

// Where one repository snapshot lies: the repository's directory in the hub
// cache, the snapshot's commit directory name and the model's main file.
struct SnapshotLocation {
    std::string repo_dir{};   // may be empty
    std::string commit{};     // normally the registry's commit, else the revision asked for
    std::string main_path{};  // empty when the model has none
};

// Places the files of a snapshot. Refusals are empty answers, never throws.
class ArtifactLayout {
public:
    virtual ~ArtifactLayout() = default;
    // The directory holding the snapshot's files; empty when the location names none.
    virtual std::string snapshot_dir(const SnapshotLocation& location) const = 0;
    // The path of a file (its path in the repository, '/' or backslash separated); empty when refused.
    virtual std::string file_path(const SnapshotLocation& location, const std::string& name) const = 0;
    // Makes the snapshot the active one before files are placed in it.
    virtual void prepare(const SnapshotLocation& location) const = 0;
};

// The hub layout: <repo_dir>/snapshots/<commit>/<name>, with the commit (a
// safe single component) recorded in <repo_dir>/refs/main by prepare.
const ArtifactLayout* hf_hub_layout();
// Files beside the main file, by the last component of their name only.
const ArtifactLayout* sibling_layout();

// --- Cache paths ---

// The first component of the path relative to <repo_dir>/snapshots; empty
// when the path is empty, lies outside, or that component is "." or "..".
std::string snapshot_revision_of_path(const std::filesystem::path& path, const std::filesystem::path& repo_dir);
// The snapshot the path lies in, else the commit in refs/main; empty when neither.
std::string cached_repo_revision(const std::filesystem::path& path, const std::filesystem::path& repo_dir);

// --- File metadata at a ref ---

struct RepoFileMetadata {
    uint64_t size = 0;
    std::string content_id{};  // "lfs:<oid>" or "git:<oid>"; empty when the entry has neither
    std::string hash_kind{};   // "sha256", "git-sha1" or empty
    std::string hash{};
};

// Keyed by "<repo>:<path>"; per directory by the plain path.
using RepoFileMetadataMap = std::map<std::string, RepoFileMetadata>;
// "<repo>\n<ref>\n<directory>" -> that directory's entries; entries are never
// replaced. One caller (thread) at a time.
using TreeMetadataCache = std::map<std::string, RepoFileMetadataMap>;

RepoFileMetadata parse_tree_entry_metadata(const nlohmann::json& entry);

// One tree request per distinct parent directory (the root first), every URL
// piece percent-encoded; a non-200 directory is logged at debug level and
// leaves its files out. Files the listings do not mention are absent. Empty
// without a request when the repository, ref or file list is empty. Throws
// what the HTTP client and the JSON reader throw; `cancel` ends the requests.
RepoFileMetadataMap fetch_file_metadata_for_ref(const std::string& repo_id, const std::string& ref,
                                                const std::vector<std::string>& files,
                                                const utils::HttpHeaders& headers, TreeMetadataCache* cache = nullptr,
                                                const utils::CancelToken& cancel = {});

// A cached snapshot of a repository's files and the remote revision it may still serve.
struct SnapshotComparison {
    std::string repo_id;
    std::string cached_revision;
    std::string remote_revision;
    std::filesystem::path snapshot_dir;  // the cached revision's snapshot
    std::vector<std::string> files;
};

// True when every file has one non-empty content id in both maps and lies
// complete in the snapshot: a regular file (links followed), no ".partial"
// beside it, and the reference size when that is known. The revisions are
// not read.
bool snapshot_files_present(const SnapshotComparison& snapshot, const RepoFileMetadataMap& reference,
                            const RepoFileMetadataMap& other);

// True when the revisions differ, every file is unchanged between them and
// the cached snapshot holds it complete: the snapshot still serves the
// remote revision. Any failure answers false.
bool snapshot_still_current(const SnapshotComparison& comparison, const utils::HttpHeaders& headers,
                            TreeMetadataCache* cache = nullptr);

// The variants of the model's further checkpoints by repository (role order),
// skipping "main", roles the recipe's backend handles itself and checkpoints
// without a variant.
std::map<std::string, std::vector<std::string>> extra_checkpoint_variants_by_repo(
    const std::string& recipe, const std::map<std::string, std::string>& checkpoints);

}  // namespace nimbo::models
