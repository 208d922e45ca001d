#include "server/services/model_list.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include <nlohmann/json.hpp>

#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/lifetime/parallel_for.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

using json = nlohmann::json;
using models::RecipeOptions;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::vector<utils::FileStamp> checkpoint_stamps(const ModelInfo& model, utils::FileStamper& stamper) {
    std::vector<utils::FileStamp> stamps;
    for (const auto& [role, checkpoint] : model.checkpoints)
        stamps.push_back(stamper.stamp(model.resolved_checkpoint_path(role)));
    return stamps;
}

// Calls job(begin, end) over consecutive stretches of [0, count) on a few
// threads for a large list; each stretch is short enough to share the work
// and long enough for one stamper to hold its folder open across it.
void for_each_job(size_t count, const std::function<void(size_t, size_t)>& job) {
    constexpr size_t kRowsPerJob = 64;
    constexpr size_t kJobsPerThread = 4;
    utils::parallel_for((count + kRowsPerJob - 1) / kRowsPerJob, kJobsPerThread,
                        [&](size_t n) { job(n * kRowsPerJob, std::min(count, (n + 1) * kRowsPerJob)); });
}

void warn_left_out(const std::string& id, const std::string& why) {
    // One row that cannot be shown must not take the whole list away from every client.
    LOG_WARNING("Server") << "Model '" << id << "' is left out of the model list: " << why;
}

}  // namespace

void ModelList::refresh(const ModelJsonView& view) {
    const ModelManager& models = view.models();
    const uint64_t generation = models.current_model_set_generation();
    const uint64_t settings = view.settings_generation();
    if (&view == view_ && generation != 0 && generation == generation_ && settings == settings_) return;
    forget_rows();
    all_.reset();
    downloaded_.reset();
    view_ = &view;
    generation_ = generation;
    settings_ = settings;
}

const std::map<std::string, ModelInfo>& ModelList::listed(const ModelJsonView& view, bool show_all) {
    std::optional<std::map<std::string, ModelInfo>>& models = show_all ? all_ : downloaded_;
    if (models) return *models;
    // Each kind copied only when first asked for: a large set's copy is dear.
    models = show_all ? view.models().get_models() : view.models().get_downloaded_models();
    // Rows are kept only when no other set was published while it was read.
    if (view.models().model_set_generation() != generation_) generation_ = 0;
    return *models;
}

void ModelList::forget_rows() {
    rows_.clear();
    for (Listing& listing : listings_) listing = {};
    contexts_.clear();
}

bool ModelList::still_current(const Listing& listing, const Entries& entries, const LoadedServersStamp& loaded) const {
    if (!listing.text || generation_ == 0 || loaded != listing.loaded || entries != listing.entries) return false;
    std::atomic<bool> changed{false};
    for_each_job(entries.size(), [&](size_t begin, size_t end) {
        utils::FileStamper stamper;
        for (size_t i = begin; i < end && !changed.load(std::memory_order_relaxed); ++i)
            if (checkpoint_stamps(*entries[i].second, stamper) != listing.rows[i]->stamps) changed = true;
    });
    return !changed;
}

int64_t ModelList::configured_context(const ModelJsonView& view, const ModelInfo& model) {
    const RecipeOptions& options = model.recipe_options;
    std::string key =
        model.recipe + '\0' + model.gguf.architecture + '\0' + options.recipe + '\0' + dump(options.values);
    {
        std::lock_guard lock(contexts_mutex_);
        if (const auto it = contexts_.find(key); it != contexts_.end())
            return ModelJsonView::context_or_window(it->second, model);
    }
    const int64_t configured = view.configured_ctx_size(model);
    std::lock_guard lock(contexts_mutex_);
    contexts_.emplace(std::move(key), configured);
    return ModelJsonView::context_or_window(configured, model);
}

void ModelList::write_slot(const ModelJsonView& view, const std::string& id, const ModelInfo& model, bool include_paths,
                           utils::FileStamper& stamper, Slot& slot) {
    try {
        if (!slot.row) {
            slot.text = dump(view.model_to_json(id, model, 0, include_paths));
            return;
        }
        Row& row = *slot.row;
        std::vector<utils::FileStamp> stamps = checkpoint_stamps(model, stamper);
        if (row.text.empty() || stamps != row.stamps) {
            // Stamped first: a change while the presence is worked out shows at the next request.
            row.stamps = std::move(stamps);
            row.state.statuses = view.models().checkpoint_statuses(model);
            row.text.clear();
        }
        const int64_t loaded = view.loaded_context_length(id);
        if (loaded <= 0 && row.configured_context < 0) row.configured_context = configured_context(view, model);
        const int64_t context = loaded > 0 ? loaded : row.configured_context;
        if (row.text.empty() || context != row.state.context_length) {
            row.state.context_length = context;
            row.text = dump(view.model_to_json(id, model, 0, include_paths, row.state));
        }
    } catch (const std::exception& e) {
        slot.failed = true;
        slot.error = e.what();
    }
}

ModelList::Basis ModelList::basis_now(const ModelJsonView& view) {
    const ModelManager& models = view.models();
    return {.view = &view,
            .models = models.current_model_set_generation(),
            .aliases = models.alias_generation(),
            .settings = view.settings_generation(),
            .loaded = view.loaded_stamp(),
            .files = watch_.generation()};
}

std::shared_ptr<const std::string> ModelList::published_body(size_t kind, const Basis& basis) const {
    if (basis.models == 0 || !watch_.exact()) return nullptr;
    const std::shared_ptr<const Published> published = published_[kind].load();
    return published && published->basis == basis ? published->text : nullptr;
}

void ModelList::watch_files(const ModelJsonView& view, const Entries& entries, size_t kind) {
    std::vector<std::string>& paths = paths_[kind];
    paths.clear();
    // A collection's object nests its components' objects, as deep as the view writes them.
    const std::function<void(const ModelInfo&, int)> add = [&](const ModelInfo& model, int depth) {
        for (const auto& [role, path] : model.resolved_paths) paths.push_back(path);
        if (!backends::is_collection_recipe(model.recipe) || depth >= ModelJsonView::kMaxNesting) return;
        for (const std::string& component : model.components)
            if (const auto info = view.models().find_model_info(component)) add(*info, depth + 1);
    };
    for (const auto& [id, model] : entries) add(*model, 0);
    std::vector<std::string> watched;
    for (const std::vector<std::string>& kind_paths : paths_)
        watched.insert(watched.end(), kind_paths.begin(), kind_paths.end());
    std::sort(watched.begin(), watched.end());
    watched.erase(std::unique(watched.begin(), watched.end()), watched.end());
    const uint64_t files = watch_.generation();
    if (watched == watched_paths_ && files == watched_at_) return;
    watch_.watch(watched);
    watched_paths_ = std::move(watched);
    watched_at_ = files;
}

std::shared_ptr<const std::string> ModelList::body(const ModelJsonView& view, const ListedModels& which) {
    const size_t kind = (which.show_all ? 2 : 0) + (which.include_paths ? 1 : 0);
    if (auto published = published_body(kind, basis_now(view))) return published;
    std::lock_guard lock(mutex_);
    const Basis basis = basis_now(view);
    // Another request may have written it meanwhile.
    if (auto published = published_body(kind, basis)) return published;
    bool kept = false;
    std::shared_ptr<const std::string> out = write_body(view, which, kind, kept);
    if (kept) published_[kind].store(std::make_shared<const Published>(Published{.basis = basis, .text = out}));
    return out;
}

std::shared_ptr<const std::string> ModelList::write_body(const ModelJsonView& view, const ListedModels& which,
                                                         size_t kind, bool& kept) {
    const auto [show_all, include_paths] = which;
    refresh(view);
    LoadedServersStamp loaded = view.loaded_stamp();
    Entries entries = view.models().list_entries_with_aliases(listed(view, show_all));
    // Before any file is stamped: a change after the stamp is reported.
    watch_files(view, entries, kind);
    Listing& listing = listings_[kind];
    if (still_current(listing, entries, loaded)) {
        kept = true;
        return listing.text;
    }
    listing = {};
    ++pass_;
    // Kept whole only when every row came from a kept row and no server came or went while it was written;
    // published when no row failed, its basis vouching for the collections' components too.
    bool keep = generation_ != 0;
    bool publish = keep;
    std::vector<Slot> slots(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& [id, model] = entries[i];
        if (backends::is_collection_recipe(model->recipe)) continue;
        Row& row = rows_[RowKey{id, model, include_paths}];
        row.kind = kind;
        row.pass = pass_;
        slots[i].row = &row;
    }
    for_each_job(entries.size(), [&](size_t begin, size_t end) {
        utils::FileStamper stamper;
        for (size_t i = begin; i < end; ++i)
            write_slot(view, entries[i].first, *entries[i].second, include_paths, stamper, slots[i]);
    });
    std::vector<const Row*> rows;
    rows.reserve(entries.size());
    auto out = std::make_shared<std::string>();
    // Grown in place, a list of thousands of rows is copied and faulted in again at every doubling.
    out->reserve(last_size_ + last_size_ / 8);
    *out = R"({"data":[)";
    bool first = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Slot& slot = slots[i];
        if (slot.failed) {
            rows_.erase(RowKey{entries[i].first, entries[i].second, include_paths});
            warn_left_out(entries[i].first, slot.error);
            keep = publish = false;
            rows.push_back(nullptr);
            continue;
        }
        if (!first) *out += ',';
        first = false;
        *out += slot.row ? slot.row->text : slot.text;
        keep = keep && slot.row != nullptr;
        rows.push_back(slot.row);
    }
    *out += R"(],"object":"list"})";
    last_size_ = out->size();
    if (generation_ == 0) {
        forget_rows();
        return out;
    }
    // Rows of this kind the list no longer shows (a removed alias, say).
    std::erase_if(rows_, [&](const auto& entry) { return entry.second.kind == kind && entry.second.pass != pass_; });
    if (view.loaded_stamp() != loaded) return out;
    kept = publish;
    if (keep) listing = {.entries = std::move(entries), .rows = std::move(rows), .loaded = loaded, .text = out};
    return out;
}

}  // namespace nimbo
