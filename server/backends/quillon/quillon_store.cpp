/*
 * Finds, verifies, downloads and deletes Quillon bundles in the Hugging Face cache. A lookup
 * through quillon_bundle_dir tries one snapshot after another; quillon_bundle_complete accepts a
 * marker of the current format or, without a marker, hashes against the lock, and a directory that
 * passes by hashing is then given a marker. A download goes through run, which deletes the marker
 * before fetching and writes it again after the lock check, so the marker is what joins the two
 * paths. Both use place_origin_file for origin files and quillon_file_matches for comparisons.
 */
#include "server/backends/quillon/quillon_store.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/quillon/quillon_device.h"
#include "server/model_registry/model_registry.h"
#include "server/model_registry/registry_descriptors.h"
#include "server/model_registry/registry_errors.h"
#include "server/models/artifacts/artifact_sources.h"
#include "server/models/artifacts/artifact_transfer.h"
#include "server/models/artifacts/registry_repository.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/model_info.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends::quillon {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTag = "Quillon";

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && !ec;
}

// Every file the lock names matches its size and digest, in place or (for an
// origin file) as a verified copy in its origin repository's cache. Sizes
// first, so an incomplete directory is refused before anything is hashed.
bool files_match_lock(const fs::path& dir) {
    const json card = read_quillon_json(dir / "model.json");
    const QuillonBundle bundle = parse_quillon_bundle(card, read_quillon_json(dir / "model.json.lock"));
    // Program files are tested for presence alone; sizes and digests are compared for the lock's
    // two lists below.
    for (const std::string& program : quillon_program_files(card))
        if (!regular_file(dir / utils::utf8_to_path(program))) return false;
    // Origin files that fail the size test are not refused yet. Their addresses are compared again
    // below, which works because bundle is const and its vector does not move.
    std::vector<const QuillonOriginFile*> elsewhere;
    for (const QuillonBundleFile& file : bundle.bundle_files)
        if (!quillon_file_matches(dir / utils::utf8_to_path(file.path), file.size, "sha256", "")) return false;
    for (const QuillonOriginFile& file : bundle.origin_files)
        if (!quillon_file_matches(dir / utils::utf8_to_path(file.path), file.size, "sha256", ""))
            elsewhere.push_back(&file);
    for (const QuillonBundleFile& file : bundle.bundle_files)
        if (!quillon_file_matches(dir / utils::utf8_to_path(file.path), file.size, "sha256", file.sha256)) return false;
    for (const QuillonOriginFile& file : bundle.origin_files) {
        const bool in_place = std::find(elsewhere.begin(), elsewhere.end(), &file) == elsewhere.end();
        if (in_place && !quillon_file_matches(dir / utils::utf8_to_path(file.path), file.size, "sha256", file.sha256))
            return false;
        // A file that is not in place may still count: find_cached_origin_file hashes the cached
        // copies, so a bundle can be complete before record_checked_bundle has placed everything.
        if (!in_place && find_cached_origin_file(file).empty()) return false;
    }
    return true;
}

// An unreadable time becomes the smallest value, so the newest-first sort in quillon_bundle_dir
// puts that directory last instead of failing the lookup.
fs::file_time_type write_time_or_oldest(const fs::path& path) {
    std::error_code ec;
    const fs::file_time_type time = fs::last_write_time(path, ec);
    return ec ? fs::file_time_type::min() : time;
}

// The "quillon" member is the one quillon_bundle_complete compares, so after a change of
// kQuillonStoreFormat a marker holding the former value no longer counts as complete.
void write_marker_file(const fs::path& dir, const std::string& model_id, const std::string& repo_id,
                       const std::string& revision) {
    const json marker = {
        {"model_id", model_id}, {"quillon", kQuillonStoreFormat}, {"repo_id", repo_id}, {"revision", revision}};
    std::ofstream out(dir / kQuillonMarker, std::ios::binary | std::ios::trunc);
    out << marker.dump(2);
    // Flushing pushes buffered bytes out, so a write that fails late, for example on a full disk,
    // shows in the stream state tested next. A failed open is caught there too.
    out.flush();
    if (!out) throw std::runtime_error("Cannot record the completed Quillon bundle");
}

// A directory without a marker is judged by hashing every file, possibly many
// GB: once it checks out it gets the download's marker, its origin files
// placed first, so the next lookup reads the marker alone.
void record_checked_bundle(const fs::path& dir, const std::string& repo_id) {
    try {
        const QuillonBundle bundle =
            parse_quillon_bundle(read_quillon_json(dir / "model.json"), read_quillon_json(dir / "model.json.lock"));
        // The marker must come after every origin file is in place, since a marked directory is
        // accepted without looking at them again. If one cannot be placed, the directory stays
        // unmarked and the next lookup hashes it again.
        for (const QuillonOriginFile& file : bundle.origin_files)
            if (!place_origin_file(file, dir)) return;
        write_marker_file(dir, bundle.model_id, repo_id, utils::path_to_utf8(dir.filename()));
        LOG_INFO(kTag) << "Recorded the checked Quillon bundle " << utils::path_to_utf8(dir);
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "Cannot record the checked Quillon bundle " << utils::path_to_utf8(dir) << ": "
                          << e.what();
    }
}

// The answer is settled before recording starts, so a cache that cannot be written still yields
// true; the directory merely stays unmarked.
bool complete_and_recorded(const fs::path& dir, const std::string& repo_id) {
    if (!quillon_bundle_complete(dir)) return false;
    if (!regular_file(dir / kQuillonMarker)) record_checked_bundle(dir, repo_id);
    return true;
}

bool contains_path(const std::vector<models::RepoFile>& files, const std::string& path) {
    return std::any_of(files.begin(), files.end(), [&](const models::RepoFile& f) { return f.path == path; });
}

// Precondition: the path is listed. There is no end check before the dereference, so run calls
// contains_path for each name first.
const models::RepoFile& listed_file(const std::vector<models::RepoFile>& files, const std::string& path) {
    return *std::find_if(files.begin(), files.end(), [&](const models::RepoFile& f) { return f.path == path; });
}

}  // namespace

fs::path quillon_repo_cache_dir(const std::string& repo_id) {
    const models::RegistryId hub{models::hugging_face_registry().token};
    return utils::utf8_to_path(utils::get_hf_cache_dir()) /
           utils::utf8_to_path(models::repo_cache_dir_name(repo_id, hub));
}

fs::path quillon_bundle_dir(const std::string& checkpoint) {
    const std::string repo_id = models::checkpoint_repo(checkpoint);
    require_org_name_repo_id(repo_id);
    const fs::path repo_dir = quillon_repo_cache_dir(repo_id);
    const fs::path main = hf_snapshot_dir(repo_dir);
    if (!main.empty() && complete_and_recorded(main, repo_id)) return main;

    std::vector<std::pair<fs::file_time_type, fs::path>> others;
    std::error_code ec;
    // A missing snapshots directory sets ec, so the body never runs and the result is empty. An
    // error while iterating ends the scan but keeps the directories gathered so far.
    for (fs::directory_iterator it(repo_dir / "snapshots", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Skips main because it was already refused above, and checking it again could mean
        // hashing many GB twice.
        if (!it->is_directory(type_ec) || type_ec || it->path() == main) continue;
        others.emplace_back(write_time_or_oldest(it->path()), it->path());
    }
    // Times were read once during the scan, so the order holds even though recording a bundle
    // writes into its directory. Times 30, 10, 20 are tried as 30, 20, 10.
    std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [time, dir] : others)
        if (complete_and_recorded(dir, repo_id)) return dir;
    return {};
}

// The card is required even beside a marker. A marker decides alone: one of another format gives
// false without trying the hashes, and an unreadable one throws into the catch, which also gives
// false.
bool quillon_bundle_complete(const fs::path& dir) {
    try {
        if (!regular_file(dir / "model.json")) return false;
        const fs::path marker = dir / kQuillonMarker;
        if (regular_file(marker)) {
            const json record = read_quillon_json(marker);
            return json_string_member(record, "quillon") == kQuillonStoreFormat;
        }
        return files_match_lock(dir);
    } catch (const std::exception&) {
        return false;
    }
}

// Candidates are tested in the order they are added, and the first match wins. Revision and digest
// become single path components here, so a value that fails is_safe_path_component just drops its
// candidate.
fs::path find_cached_origin_file(const QuillonOriginFile& file) {
    const fs::path repo_dir = quillon_repo_cache_dir(file.repository);
    std::vector<fs::path> candidates;
    if (utils::is_safe_path_component(file.revision))
        candidates.push_back(repo_dir / "snapshots" / file.revision / utils::utf8_to_path(file.repo_path));
    if (utils::is_safe_path_component(file.sha256)) candidates.push_back(repo_dir / "blobs" / file.sha256);
    if (const fs::path current = hf_snapshot_dir(repo_dir); !current.empty())
        candidates.push_back(current / utils::utf8_to_path(file.repo_path));
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        // canonical fails on a missing file, which skips the candidate, and resolves symbolic
        // links, so place_origin_file hard-links the real file rather than a link to it.
        const fs::path final_path = fs::canonical(candidate, ec);
        if (ec) continue;
        // Every copy is checked against the lock's digest before it stands in.
        if (quillon_file_matches(final_path, file.size, "sha256", file.sha256)) return final_path;
    }
    return {};
}

// A file already in place is accepted on size alone. Both callers bring in the digest elsewhere:
// record_checked_bundle runs after files_match_lock has hashed the files in place, and run hands
// the digest to the transfer.
bool place_origin_file(const QuillonOriginFile& file, const fs::path& bundle_dir) {
    const fs::path target = bundle_dir / utils::utf8_to_path(file.path);
    if (quillon_file_matches(target, file.size, "sha256", "")) return true;
    const fs::path source = find_cached_origin_file(file);
    if (source.empty()) return false;
    std::error_code ignored;
    // create_hard_link fails when the target exists, so a leftover goes first. Unlinking it also
    // keeps the copy below from writing through an old link into a shared file.
    fs::remove(target, ignored);
    fs::create_directories(target.parent_path(), ignored);
    std::error_code ec;
    fs::create_hard_link(source, target, ec);
    // Hard links need source and target on one file system that supports them; otherwise the bytes
    // are copied.
    if (ec) {
        ec.clear();
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return false;
    }
    LOG_INFO(kTag) << "Reusing " << utils::path_to_utf8(source) << " for " << file.path;
    return true;
}

// Checks run from cheap to costly: type, size, then the digest, which needs the whole file read.
bool quillon_file_matches(const fs::path& path, int64_t size, const std::string& algorithm, const std::string& digest) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    const uintmax_t actual = fs::file_size(path, ec);
    // The sign is tested before the cast, since -1 would become the largest uintmax_t value and
    // compare as a real size.
    if (ec || size < 0 || actual != static_cast<uintmax_t>(size)) return false;
    if (digest.empty()) return true;
    std::string error;
    return utils::HttpClient::verify_file_against_hash(utils::path_to_utf8(path), algorithm, digest, error);
}

// A negative size matches nothing, so the file is removed; when the size cannot be read, the file
// stays. For a symbolic link the target's size is compared, but the link is what gets removed.
void remove_if_size_differs(const fs::path& path, int64_t size) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return;
    const uintmax_t actual = fs::file_size(path, ec);
    if (!ec && (size < 0 || actual != static_cast<uintmax_t>(size))) fs::remove(path, ec);
}

json read_quillon_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + utils::path_to_utf8(path));
    // The extra parentheses around the first iterator keep this a variable; without them the line
    // would declare a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return utils::parse_json_file_text(text, utils::path_to_utf8(path));
}

models::ArtifactRef quillon_bundle_ref(const std::string& checkpoint, const std::string& registry_token) {
    if (registry_token != models::hugging_face_registry().token)
        throw std::runtime_error("Quillon bundles download from Hugging Face only");
    // The id goes into the registry's URLs and the cache's directory names: nothing but org/name.
    const std::string repo_id = models::checkpoint_repo(checkpoint);
    require_org_name_repo_id(repo_id);
    // This revision does not choose what run lists: list_bundle names the format tag itself and
    // then falls back.
    return {.host = registry_token, .repository = repo_id, .revision = "main"};
}

// --- The download ----------------------------------------------------------------------------

QuillonBundleDownload::QuillonBundleDownload(std::unique_ptr<models::FetchableRepository> repository,
                                             models::DownloadProgressCallback progress, utils::CancelToken cancel,
                                             std::string device_key)
    : repository_(std::move(repository)),
      repo_id_(repository_->ref.repository),
      progress_(std::move(progress)),
      cancel_(std::move(cancel)),
      device_key_(std::move(device_key)) {}

// Defined here because the header only forward-declares FetchableRepository, and destroying the
// unique_ptr needs the complete type.
QuillonBundleDownload::~QuillonBundleDownload() = default;

models::RepoListing QuillonBundleDownload::list_bundle() const {
    try {
        return repository_->list_files(repo_id_, kQuillonStoreFormat, {});
    } catch (const models::RegistryNotFoundError&) {
        LOG_INFO(kTag) << repo_id_ << " has no " << kQuillonStoreFormat << " tag; using its default branch";
    }
    return repository_->list_files(repo_id_, "", {});
}

// The steps depend on their order: clear the marker, fetch and parse the card and lock, fetch the
// rest, check it, write the marker, then move refs/main. An exception stops the later steps, so
// refs/main is not moved to a bundle that failed.
void QuillonBundleDownload::run() {
    const models::RepoListing listing = list_bundle();
    repo_dir_ =
        utils::utf8_to_path(utils::get_hf_cache_dir()) / utils::utf8_to_path(repository_->cache_dir_name(repo_id_));
    // The commit names the directory when the listing has one, otherwise the listed revision does.
    // It is checked because it becomes a path component.
    const std::string revision = listing.commit.empty() ? listing.revision : listing.commit;
    if (!utils::is_safe_path_component(revision))
        throw std::runtime_error("Refusing to download " + repo_id_ + " into revision '" + revision + "'");
    bundle_dir_ = repo_dir_ / "snapshots" / revision;
    std::error_code ignored;
    fs::create_directories(bundle_dir_, ignored);
    // A rerun into an existing directory must lose its marker before any file changes; otherwise
    // an interrupted run would still look complete.
    fs::remove(bundle_dir_ / kQuillonMarker, ignored);

    std::vector<models::RepoFile> files;
    for (const models::RepoFile& file : listing.files) {
        if (file.is_directory || file.path == ".gitattributes") continue;
        // Listed names are joined to bundle_dir_ later, so one that would leave the folder stops
        // the download before any transfer starts.
        if (!is_bundle_relative_path(file.path))
            throw std::runtime_error("Quillon bundle file escapes its folder: " + file.path);
        files.push_back(file);
    }
    const auto plan_listed = [&](models::DownloadPlan& plan, const models::RepoFile& file) {
        remove_if_size_differs(bundle_dir_ / utils::utf8_to_path(file.path), static_cast<int64_t>(file.size));
        plan.files.push_back({.name = file.path,
                              .url = repository_->download_url({.repo_id = repo_id_,
                                                                .revision = listing.commit,
                                                                .commit_is_sha = listing.commit_is_sha,
                                                                .file = file.path}),
                              .size = file.size,
                              .hash = {file.hash_kind, file.hash}});
    };

    // The card and the lock first: they say what else to fetch.
    models::DownloadPlan card_plan{.download_path = utils::path_to_utf8(bundle_dir_)};
    for (const char* name : {"model.json", "model.json.lock"}) {
        if (!contains_path(files, name))
            throw std::runtime_error(repo_id_ + " is not a Quillon bundle: it has no " + name);
    }
    for (const char* name : {"model.json", "model.json.lock"}) plan_listed(card_plan, listed_file(files, name));
    // info.json joins the small first transfer so that an unsupported device is refused before the
    // rest is fetched. Without a device key or without that file, no check takes place.
    const bool check_support = !device_key_.empty() && contains_path(files, "info.json");
    if (check_support) plan_listed(card_plan, listed_file(files, "info.json"));
    execute_plan(card_plan, false);
    if (check_support && !quillon_device_supported(read_quillon_json(bundle_dir_ / "info.json"), device_key_))
        throw std::runtime_error(repo_id_ + " is not supported on this GPU (" + device_key_ + ")");
    const QuillonBundle bundle = parse_quillon_bundle(read_quillon_json(bundle_dir_ / "model.json"),
                                                      read_quillon_json(bundle_dir_ / "model.json.lock"));

    models::DownloadPlan plan{.download_path = utils::path_to_utf8(bundle_dir_)};
    for (const models::RepoFile& file : files) plan_listed(plan, file);
    for (const QuillonOriginFile& file : bundle.origin_files) {
        remove_if_size_differs(bundle_dir_ / utils::utf8_to_path(file.path), file.size);
        (void)place_origin_file(file, bundle_dir_);  // a placed file is found in place by the transfer
        // An origin file is fetched from its own repository at its own revision: repo_path locates
        // it there, while path is where it lands in the bundle.
        plan.files.push_back({.name = file.path,
                              .url = repository_->download_url({.repo_id = file.repository,
                                                                .revision = file.revision,
                                                                .commit_is_sha = models::is_commit_sha(file.revision),
                                                                .file = file.repo_path}),
                              .size = static_cast<uint64_t>(file.size),
                              .hash = {"sha256", file.sha256}});
    }
    execute_plan(plan, true);
    check_lock(bundle);
    write_marker(bundle, listing.commit);
    write_hf_ref_main(repo_dir_, revision);
    if (progress_) {
        models::DownloadProgress done;
        done.percent = 100;
        done.complete = true;
        (void)progress_(done);
    }
}

// Both plans of run share the request headers, the cancel token and the confinement to the
// repository's cache directory, which is wider than the one bundle directory.
void QuillonBundleDownload::execute_plan(const models::DownloadPlan& plan, bool with_progress) const {
    models::execute(models::default_file_transfers(), plan,
                    {.headers = repository_->request_headers(),
                     .progress = with_progress ? progress_ : models::DownloadProgressCallback(),
                     .cancel = cancel_,
                     .confine_to = {utils::path_to_utf8(repo_dir_)}});
}

// Origin files are not covered here; their digests travel with the transfer plan.
void QuillonBundleDownload::check_lock(const QuillonBundle& bundle) const {
    for (const QuillonBundleFile& file : bundle.bundle_files) {
        const fs::path path = bundle_dir_ / utils::utf8_to_path(file.path);
        if (quillon_file_matches(path, file.size, "sha256", file.sha256)) continue;
        // Left in place it would pass the next download's size check unverified.
        std::error_code ignored;
        fs::remove(path, ignored);
        throw std::runtime_error(file.path + " does not match the bundle's lock");
    }
}

void QuillonBundleDownload::write_marker(const QuillonBundle& bundle, const std::string& commit) const {
    write_marker_file(bundle_dir_, bundle.model_id, repo_id_, commit);
}

void download_bundle_for_load(const ModelManager* manager, const std::string& checkpoint, const ModelInfo& model,
                              const std::string& device_key, const utils::CancelToken& cancel) {
    const std::string registry = manager ? manager->registry_id_for(model).token : models::model_registry_token(model);
    const models::ArtifactRef ref = quillon_bundle_ref(checkpoint, registry);
    // Serves when there is no manager or the manager has no binder. It is a named local so that
    // the reference chosen below stays valid for the call.
    const models::ArtifactSourceBinder fallback;
    const models::ArtifactSourceBinder* binder = manager ? manager->artifact_source_binder() : nullptr;
    QuillonBundleDownload download((binder ? *binder : fallback).repository_for(ref, {}), {}, cancel, device_key);
    download.run();
}

void remove_quillon_bundle(const std::string& checkpoint) {
    const std::string repo_id = models::checkpoint_repo(checkpoint);
    // The id becomes the target of a recursive delete, so its form is checked first.
    require_org_name_repo_id(repo_id);
    const fs::path dir = quillon_repo_cache_dir(repo_id);
    std::error_code ec;
    // A plain remove handles a missing or empty directory and unlinks a symbolic link without
    // following it. Only a directory with content goes on to remove_all; systems may report that
    // case as either of the two codes tested.
    fs::remove(dir, ec);
    if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) {
        ec.clear();
        fs::remove_all(dir, ec);
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw std::runtime_error("Failed to remove the Quillon bundle for " + checkpoint + ": " + ec.message());
}

}  // namespace nimbo::backends::quillon
