/*
 * Finds the GGUF files below one extra directory and turns them into "llamacpp" model records.
 * enumerate has walk collect and classify the files, then names loose files first, category
 * folders second and the remaining directories last. That order matters, because all three share
 * one set of taken names and the earlier model keeps the plain name. Loose and category files
 * become one model per shard group, while a directory becomes either one model or one per variant.
 * The shard functions at the end work on a single path and need no scan.
 */
#include "server/models/catalog/scan_catalog.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "server/gguf/gguf_variants.h"
#include "server/models/artifacts/model_files.h"
#include "server/models/folder_walk.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/model_type_labels.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelManager";
constexpr double kGiB = 1073741824.0;
const char* const kCategories[] = {"chat", "embeddings", "reranking"};

// These are full names with the "extra." prefix, unlike the entries of TakenNames, which lack it;
// unique_model_name adds the prefix before it looks here. Both functions return static sets, so
// callers can hold the result by reference.
const std::set<std::string>& reserved_names() {
    static const std::set<std::string> names = {"extra.chat", "extra.embeddings", "extra.reranking"};
    return names;
}

const std::set<std::string>& no_reserved_names() {
    static const std::set<std::string> none;
    return none;
}

std::string name_of(const fs::path& path) { return utils::path_to_utf8(path.filename()); }

// Byte order of the UTF-8 forms with '/' as separator.
bool text_less(const fs::path& a, const fs::path& b) {
    return utils::path_to_utf8(a.generic_string()) < utils::path_to_utf8(b.generic_string());
}

// The comparison is exact, so a folder called "Chat" is an ordinary directory.
bool is_category(const std::string& name) {
    return std::find(std::begin(kCategories), std::end(kCategories), name) != std::end(kCategories);
}

bool is_projector(const fs::path& path) { return utils::to_lower(name_of(path)).find("mmproj") != std::string::npos; }

// A file that vanishes or cannot be read during the scan counts as zero bytes and does not end the
// scan.
uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

void append_unique(std::vector<std::string>& labels, const std::string& label) {
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
}

// An empty path means that there is no projector and leaves the model as it is. The checkpoint
// holds the bare file name, the resolved path the full one.
void pair_projector(ModelInfo& model, const fs::path& projector) {
    if (projector.empty()) return;
    model.checkpoints["mmproj"] = name_of(projector);
    model.resolved_paths["mmproj"] = utils::path_to_utf8(projector);
    model.labels.push_back("vision");
}

void finish_labels(ModelInfo& model) {
    // The recipe's labels have to be in place before the type is read from the labels. Llm is the
    // value the type starts from.
    backends::add_recipe_labels(model.labels, "llamacpp");
    model.type = ModelType::Llm;
    try_model_type_from_labels(model.labels, model.type);
}

void answer_to(ModelInfo& model, const std::string& name) {
    model.additional_names.push_back(name);
    model.additional_names.push_back("extra." + name);
}

// Tests the file and then each folder above it up to and including the root: for /m/a/b.gguf with
// root /m these are the file, /m/a and /m. Paths are compared as normalised text, so the
// exclusions must be in normal form too. The last two tests on the way up end the loop at the top
// of the file system.
bool excluded(const fs::path& file, const fs::path& root, const std::set<fs::path>& exclusions) {
    if (exclusions.empty()) return false;
    for (fs::path p = file.lexically_normal();; p = p.parent_path()) {
        if (exclusions.count(p)) return true;
        if (p == root || !p.has_relative_path() || p.parent_path() == p) return false;
    }
}

// The walk's findings, classified.
struct Found {
    // Files lying directly in the root.
    std::vector<fs::path> loose;
    // Files lying directly in a category folder, keyed by that folder. The ordered maps make the
    // order of naming independent of the order in which the walk met the files.
    std::map<fs::path, std::vector<fs::path>> categories;
    // The files of every other folder, keyed by the folder that holds them.
    std::map<fs::path, std::vector<fs::path>> directories;
};

void classify(const fs::path& file, const fs::path& root, Found& found) {
    const fs::path parent = file.parent_path();
    if (parent == root) {
        found.loose.push_back(file);
        return;
    }
    // With root /m, chat/a.gguf has two parts and goes to the category, chat/x/a.gguf has three
    // and goes to the directory chat/x, and other/a.gguf goes to the directory other.
    const fs::path relative = file.lexically_relative(root);
    const std::string top = utils::path_to_utf8(*relative.begin());
    if (is_category(top) && std::distance(relative.begin(), relative.end()) == 2) {
        found.categories[root / top].push_back(file);
        return;
    }
    found.directories[parent].push_back(file);
}

Found walk(const fs::path& root, const std::set<fs::path>& exclusions) {
    Found found;
    FolderWalk folders(root);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied), end; it != end;
         ++it) {
        // An error on a single entry lands here and at most skips it. Opening the root and
        // stepping the iterator throw instead, which enumerate catches.
        std::error_code ec;
        // Links to directories are not descended into; a bind mount of an ancestor or a deep tree ends here.
        if (fs::is_directory(it->symlink_status(ec)) && !folders.enter(it->path(), it.depth() + 1))
            it.disable_recursion_pending();
        // This test follows links, so a link to a model file counts as a file although linked
        // folders are not entered.
        if (!it->is_regular_file(ec)) continue;
        const fs::path& file = it->path();
        const std::string name = name_of(file);
        // Auxiliary files are dropped before classification and so take no part in names, groups
        // or sizes.
        if (!utils::to_lower(name).ends_with(".gguf") || is_auxiliary_gguf_name(name)) continue;
        if (excluded(file, root, exclusions)) continue;
        classify(file, root, found);
    }
    return found;
}

}  // namespace

// The device is looked up once and given to every model of this catalog; without the recipe it is
// DEVICE_NONE.
ScanCatalog::ScanCatalog(std::string extra_models_dir) : extra_models_dir_(std::move(extra_models_dir)) {
    const backends::RecipeDef* def = backends::find_recipe_def("llamacpp");
    device_ = def ? def->device_type : DEVICE_NONE;
}

// The name is provisional: add_extra_model replaces it once a free one is chosen.
ModelInfo ScanCatalog::make_model_info(const std::string& name) const {
    ModelInfo model;
    model.name = name;
    model.recipe = "llamacpp";
    model.source = "extra_models_dir";
    model.suggested = true;
    model.downloaded = true;
    model.device = device_;
    model.labels = {"custom"};
    return model;
}

std::map<std::string, ModelInfo> ScanCatalog::enumerate(const std::set<fs::path>& exclusions) {
    std::map<std::string, ModelInfo> result;
    if (extra_models_dir_.empty()) return result;
    fs::path root = utils::utf8_to_path(extra_models_dir_).lexically_normal();
    // "/m/extra/" has an empty last part, which is cut here to give "/m/extra". Otherwise the
    // parent of a loose file would not equal the root in classify. A root such as "/" is its own
    // parent and stays.
    if (!root.has_filename() && root.has_parent_path() && root.parent_path() != root) root = root.parent_path();

    std::error_code ec;
    const fs::file_status status = fs::status(root, ec);
    // A missing directory is no error and gives an empty result without a log entry; other
    // failures are logged.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        LOG_ERROR(kTag) << "Cannot inspect extra models directory " << extra_models_dir_ << ": " << ec.message();
        return result;
    }
    if (!fs::is_directory(status)) return result;

    LOG_INFO(kTag) << "Scanning for GGUF models in: " << extra_models_dir_;
    Found found;
    try {
        // Assigned only when the whole walk succeeds, so an error halfway gives no models rather
        // than some of them.
        found = walk(root, exclusions);
    } catch (const fs::filesystem_error& e) {
        LOG_ERROR(kTag) << "Error scanning directory " << extra_models_dir_ << ": " << e.what();
        return result;
    }

    TakenNames taken;
    ExtraModels models{.models = result, .taken = taken};
    std::vector<fs::path> projectors;
    // Projectors found among loose files become no models and are paired with none.
    for (const auto& group : group_gguf_files(found.loose, projectors)) add_group_model(group, "", {}, models);
    for (const auto& [folder, files] : found.categories) {
        projectors.clear();
        const auto groups = group_gguf_files(files, projectors);
        // A projector is paired only when the category holds exactly one model, since with two
        // nothing tells which one it belongs to. The list is in text order, so the same one is
        // picked on every scan.
        const fs::path projector = groups.size() == 1 && !projectors.empty() ? projectors.front() : fs::path();
        for (const auto& group : groups) add_group_model(group, name_of(folder), projector, models);
    }
    for (auto& [directory, files] : found.directories) {
        std::sort(files.begin(), files.end(), text_less);
        add_directory_models(directory, files, root, models);
    }
    LOG_INFO(kTag) << "Discovered " << result.size() << " models from extra directory";
    return result;
}

void ScanCatalog::add_group_model(const std::vector<fs::path>& group, const std::string& category,
                                  const fs::path& projector, ExtraModels& found) const {
    const fs::path& first = group.front();
    std::string candidate;
    // Only a group of several shards is named by its common prefix. A lone file keeps its stem, so
    // a single m-00001-of-00002.gguf is named "m-00001-of-00002".
    if (group.size() < 2 || !parse_shard_suffix(name_of(first), &candidate, nullptr, nullptr))
        candidate = utils::path_to_utf8(first.stem());
    const std::string base = name_of(first.parent_path());

    ModelInfo model = make_model_info("extra." + candidate);
    model.checkpoints["main"] = utils::path_to_utf8(first);
    model.resolved_paths["main"] = utils::path_to_utf8(first);
    if (!category.empty()) append_unique(model.labels, category);
    finish_labels(model);
    uint64_t bytes = 0;
    for (const fs::path& file : group) bytes += file_size_or_zero(file);
    model.size = static_cast<double>(bytes) / kGiB;
    pair_projector(model, projector);
    // The first model of a category also answers to the category's name, unless a loose chat.gguf,
    // named earlier, has already taken "chat". The insert both tests and claims the name, so later
    // groups do not get it.
    if (!category.empty() && found.taken.names.insert(category).second) answer_to(model, category);
    add_extra_model(found, {.candidate = candidate, .base = base}, std::move(model),
                    category.empty() ? no_reserved_names() : reserved_names());
}

void ScanCatalog::add_directory_models(const fs::path& directory, std::vector<fs::path> files, const fs::path& root,
                                       ExtraModels& found) const {
    const std::string directory_name = name_of(directory);
    std::string candidate = directory_name;
    // The bases are what unique_model_name puts in front on a clash: a directory acme/llama
    // becomes "acme-llama" when "llama" is taken. Its variants use the directory's own name
    // instead, and inside a hub cache both use the owner.
    std::string directory_base = name_of(directory.parent_path());
    std::string variant_base = directory_name;
    const HubCacheIdentity identity = hub_cache_identity(directory, root);
    if (!identity.name.empty()) {
        candidate = identity.name;
        directory_base = variant_base = identity.owner;
    }
    const std::string category = extra_models_category(directory, root);
    const std::set<std::string>& reserved = category.empty() ? no_reserved_names() : reserved_names();

    uint64_t total = 0;
    std::vector<fs::path> projectors;
    std::vector<fs::path> model_files;
    for (const fs::path& file : files) {
        // The total includes the projectors; it is used only when the directory becomes a single
        // model.
        total += file_size_or_zero(file);
        (is_projector(file) ? projectors : model_files).push_back(file);
    }
    // A directory with nothing but projectors gives no model.
    if (model_files.empty()) return;
    // This file stands for the directory: a single model resolves to it, and the variant that
    // starts with it may answer to the directory's name.
    const fs::path first_file = *std::min_element(model_files.begin(), model_files.end());
    std::sort(projectors.begin(), projectors.end());
    const fs::path projector = projectors.empty() ? fs::path() : projectors.front();

    std::vector<std::string> names;
    std::vector<std::pair<std::string, uint64_t>> sizes;
    for (const fs::path& file : model_files) {
        names.push_back(name_of(file));
        sizes.emplace_back(names.back(), file_size_or_zero(file));
    }
    const GgufVariantSet set = group_gguf_variants(names, sizes);

    auto labelled = [&](ModelInfo& model) {
        if (!category.empty()) append_unique(model.labels, category);
        pair_projector(model, projector);
        finish_labels(model);
    };

    std::set<std::string> claimed;
    // Splitting needs at least two variants, each with a name other than its primary file and a
    // primary file that is present, and every model file must belong to a variant. One unclaimed
    // file makes the directory a single model, because it would otherwise appear in none.
    bool one_model_per_variant = set.variants.size() >= 2;
    for (const GgufVariant& variant : set.variants) {
        one_model_per_variant = one_model_per_variant && variant.name != variant.primary_file &&
                                std::find(names.begin(), names.end(), variant.primary_file) != names.end();
        claimed.insert(variant.files.begin(), variant.files.end());
    }
    for (const std::string& name : names) one_model_per_variant = one_model_per_variant && claimed.count(name);

    if (!one_model_per_variant) {
        ModelInfo model = make_model_info("extra." + candidate);
        // The checkpoint is the directory itself, while the resolved path has to be a file that
        // can be loaded.
        model.checkpoints["main"] = utils::path_to_utf8(directory);
        model.resolved_paths["main"] = utils::path_to_utf8(first_file);
        model.size = static_cast<double>(total) / kGiB;
        labelled(model);
        add_extra_model(found, {.candidate = candidate, .base = directory_base}, std::move(model), reserved);
        return;
    }
    for (const GgufVariant& variant : set.variants) {
        // Variants are named by file and not by repository, so the revision prefix has to be added
        // here; in identity.name it is already included.
        const std::string name = identity.revision_prefix + variant_model_name(variant.primary_file, variant.sharded);
        const fs::path main = directory / utils::utf8_to_path(variant.primary_file);
        ModelInfo model = make_model_info("extra." + name);
        model.checkpoints["main"] = utils::path_to_utf8(main);
        model.resolved_paths["main"] = utils::path_to_utf8(main);
        model.size = static_cast<double>(variant.size_bytes) / kGiB;
        labelled(model);
        // One variant keeps the plain directory name usable: for a folder "llama" it also answers
        // to "llama" and "extra.llama". Hub cache folders are left out.
        if (main == first_file && identity.name.empty() && found.taken.names.insert(directory_name).second)
            answer_to(model, directory_name);
        add_extra_model(found, {.candidate = name, .base = variant_base}, std::move(model), reserved);
    }
}

std::vector<std::vector<fs::path>> group_gguf_files(std::vector<fs::path> files, std::vector<fs::path>& projectors) {
    // Sorting first puts the shards of a group in order, so front() is its lowest shard, whose
    // path the model is loaded by.
    std::sort(files.begin(), files.end(), text_less);
    std::vector<std::vector<fs::path>> groups;
    std::map<std::pair<std::string, int>, size_t> shard_groups;
    for (fs::path& file : files) {
        if (is_projector(file)) {
            // Projectors are appended in text order to what the list already holds; a caller that
            // reuses the list clears it first.
            projectors.push_back(std::move(file));
            continue;
        }
        std::string prefix;
        int count = 0;
        if (parse_shard_suffix(name_of(file), &prefix, &count, nullptr)) {
            // The count is part of the key, so m-00001-of-00002 and m-00001-of-00003 land in
            // different groups. The map holds indexes because references into the vector would
            // break when it grows.
            const auto [it, inserted] = shard_groups.try_emplace({prefix, count}, groups.size());
            if (inserted) groups.emplace_back();
            groups[it->second].push_back(std::move(file));
            continue;
        }
        groups.push_back({std::move(file)});
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return text_less(a.front(), b.front()); });
    return groups;
}

// Recognises folders of the form models--acme--llama/snapshots/<revision>, or below one, and
// derives the name from the repository. An empty identity means that the folder is treated as an
// ordinary directory.
HubCacheIdentity hub_cache_identity(const fs::path& path, const fs::path& root) {
    fs::path snapshot;
    for (fs::path current = path;; current = current.parent_path()) {
        if (!current.has_filename()) return {};
        // Tested before the comparison with the root, so a root that is itself a snapshot folder
        // is still recognised.
        if (current.parent_path().filename() == "snapshots") {
            snapshot = current;
            break;
        }
        if (current == root || current.parent_path() == current) return {};
    }
    const fs::path repo_dir = snapshot.parent_path().parent_path();
    std::string rest = name_of(repo_dir);
    // The numbers cut off are the lengths of the two prefixes, 20 and 8 characters.
    if (rest.starts_with("modelscope--models--"))
        rest = rest.substr(20);
    else if (rest.starts_with("models--"))
        rest = rest.substr(8);
    else
        return {};
    std::string organisation;
    std::string repository = rest;
    // Only the first "--" separates: "acme--llama--7b" gives the owner "acme" and the repository
    // "llama--7b". Without one the whole rest is the repository and the owner stays empty.
    if (const size_t split = rest.find("--"); split != std::string::npos) {
        organisation = rest.substr(0, split);
        repository = rest.substr(split + 2);
    }
    if (repository.empty()) return {};
    const fs::path current_snapshot = backends::hf_snapshot_dir(repo_dir);
    if (current_snapshot.empty()) return {};

    HubCacheIdentity identity;
    // A folder below the snapshot adds its own name, so Q4 in a snapshot of "llama" gives
    // "llama-Q4".
    identity.name = path == snapshot ? repository : repository + "-" + name_of(path);
    // A snapshot other than the current one carries its revision in the name, as in "abc-llama",
    // which keeps it apart from the current one.
    if (snapshot.lexically_normal() != current_snapshot.lexically_normal()) {
        identity.revision_prefix = name_of(snapshot) + "-";
        identity.name = identity.revision_prefix + identity.name;
    }
    identity.owner = organisation.empty() ? identity.name : organisation;
    return identity;
}

std::string extra_models_category(const fs::path& path, const fs::path& root) {
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return {};
    // A category folder itself has one part and gives nothing, since its direct files go through
    // add_group_model; chat/x gives "chat".
    if (std::distance(relative.begin(), relative.end()) < 2) return {};
    const std::string top = utils::path_to_utf8(*relative.begin());
    return is_category(top) ? top : std::string();
}

bool is_auxiliary_gguf_name(const std::string& name) {
    // Case is ignored. "mtp-" counts only at the start, so my-mtp-x.gguf remains a model, whereas
    // "-mtp-ud-" counts anywhere.
    const std::string lowered = utils::to_lower(name);
    return lowered.starts_with("mtp-") || lowered.find("-mtp-ud-") != std::string::npos ||
           lowered.starts_with("dflash-") || lowered == "dflash.gguf";
}

// Tries the candidate, then the base in front of it, then numbers from 2 on: "m", "b-m", "b-m-2",
// "b-m-3". The chosen name is recorded at once, so two calls with the same set never return the
// same name.
std::string unique_model_name(TakenNames& taken, const std::set<std::string>& reserved, const std::string& candidate,
                              const std::string& base) {
    auto is_taken = [&](const std::string& name) { return taken.names.count(name) || reserved.count("extra." + name); };
    std::string chosen = candidate;
    if (is_taken(chosen)) chosen = base + "-" + candidate;
    if (is_taken(chosen)) {
        // Every number up to the tail's last one is taken already: names are only added.
        const std::string tail = chosen + "-";
        // A reference into the map, so the number stored below lets the next clash on this tail go
        // on from there.
        int& last = taken.last_number[tail];
        int n = std::max(last, 1) + 1;
        while (is_taken(tail + std::to_string(n))) ++n;
        last = n;
        chosen = tail + std::to_string(n);
    }
    taken.names.insert(chosen);
    return chosen;
}

void add_extra_model(ExtraModels& found, const ExtraName& name, ModelInfo model,
                     const std::set<std::string>& reserved) {
    model.name = "extra." + unique_model_name(found.taken, reserved, name.candidate, name.base);
    // The key is a copy because the model, with its name, is moved from in the next call.
    const std::string key = model.name;
    found.models.insert_or_assign(key, std::move(model));
}

std::string variant_model_name(const std::string& main_file, bool sharded) {
    std::string stem = utils::path_to_utf8(utils::utf8_to_path(main_file).stem());
    if (!sharded) return stem;
    // Only a first shard is shortened: m-00001-of-00003.gguf gives "m". A sharded file without one
    // of these marks keeps its whole stem.
    for (const char* suffix : {"-00001-of-", ".00001-of-", "_00001-of-"})
        if (const size_t at = stem.find(suffix); at != std::string::npos) return stem.substr(0, at);
    return stem;
}

// Reads the folder anew and returns the shards present there, in no particular order. A name
// without a shard suffix or a missing folder gives an empty list.
std::vector<fs::path> gguf_shard_set(const fs::path& path) {
    std::string prefix;
    int count = 0;
    if (!parse_shard_suffix(name_of(path), &prefix, &count, nullptr)) return {};
    std::error_code ec;
    const fs::path parent = path.parent_path();
    if (!fs::is_directory(parent, ec)) return {};
    std::vector<fs::path> members;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(parent, fs::directory_options::skip_permission_denied)) {
        std::error_code entry_error;
        if (entry.is_regular_file(entry_error) && is_shard_of(name_of(entry.path()), prefix, count))
            members.push_back(entry.path());
    }
    return members;
}

std::vector<std::string> gguf_shard_paths(const std::string& path) {
    // The given path comes first and is in the list even when no file exists there; the loop adds
    // the other shards and skips this one by its normalised form.
    std::vector<std::string> out = {path};
    const fs::path given = utils::utf8_to_path(path).lexically_normal();
    for (const fs::path& member : gguf_shard_set(utils::utf8_to_path(path)))
        if (member.lexically_normal() != given) out.push_back(utils::path_to_utf8(member));
    return out;
}

uint64_t gguf_total_size(const fs::path& path) {
    uint64_t total = 0;
    for (const fs::path& member : gguf_shard_set(path)) total += file_size_or_zero(member);
    return total;
}

}  // namespace nimbo::models
