#include "server/services/model_list.h"

#include <nlohmann/json.hpp>

#include "server/backends/recipe_catalog.h"
#include "server/models/model_manager.h"
#include "server/utils/log.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::vector<utils::FileStamp> checkpoint_stamps(const ModelInfo& model, utils::FileStamper& stamper) {
    std::vector<utils::FileStamp> stamps;
    for (const auto& [role, checkpoint] : model.checkpoints)
        stamps.push_back(stamper.stamp(model.resolved_checkpoint_path(role)));
    return stamps;
}

void warn_left_out(const std::string& id, const std::exception& e) {
    // One row that cannot be shown must not take the whole list away from every client.
    LOG_WARNING("Server") << "Model '" << id << "' is left out of the model list: " << e.what();
}

}  // namespace

void ModelList::refresh(const ModelJsonView& view) {
    const ModelManager& models = view.models();
    const uint64_t generation = models.current_model_set_generation();
    std::string defaults = dump(view.configured_defaults());
    if (&view == view_ && generation != 0 && generation == generation_ && defaults == defaults_) return;
    forget_rows();
    all_ = models.get_models();
    downloaded_ = models.get_downloaded_models();
    view_ = &view;
    // Kept only when no other set was published while it was read.
    generation_ = generation != 0 && models.model_set_generation() == generation ? generation : 0;
    defaults_ = std::move(defaults);
}

void ModelList::forget_rows() {
    rows_.clear();
    for (Listing& listing : listings_) listing = {};
}

bool ModelList::still_current(const ModelJsonView& view, const Listing& listing, const Entries& entries) const {
    if (listing.text.empty() || generation_ == 0 || view.any_model_loaded() || entries != listing.entries) return false;
    utils::FileStamper stamper;
    for (size_t i = 0; i < entries.size(); ++i)
        if (checkpoint_stamps(*entries[i].second, stamper) != listing.rows[i]->stamps) return false;
    return true;
}

bool ModelList::append_row(const ModelJsonView& view, const std::string& id, const ModelInfo& model, bool include_paths,
                           size_t kind, utils::FileStamper& stamper, std::string& out, const Row*& kept) {
    kept = nullptr;
    try {
        if (backends::is_collection_recipe(model.recipe)) {
            out += dump(view.model_to_json(id, model, 0, include_paths));
            return true;
        }
        Row& row = rows_[RowKey{id, &model, include_paths}];
        row.kind = kind;
        row.pass = pass_;
        std::vector<utils::FileStamp> stamps = checkpoint_stamps(model, stamper);
        if (row.text.empty() || stamps != row.stamps) {
            // Stamped first: a change while the presence is worked out shows at the next request.
            row.stamps = std::move(stamps);
            row.state.statuses = view.models().checkpoint_statuses(model);
            row.text.clear();
        }
        const int64_t loaded = view.loaded_context_length(id);
        if (loaded <= 0 && row.configured_context < 0) row.configured_context = view.configured_context_length(model);
        const int64_t context = loaded > 0 ? loaded : row.configured_context;
        if (row.text.empty() || context != row.state.context_length) {
            row.state.context_length = context;
            row.text = dump(view.model_to_json(id, model, 0, include_paths, row.state));
        }
        out += row.text;
        kept = &row;
        return true;
    } catch (const std::exception& e) {
        rows_.erase(RowKey{id, &model, include_paths});
        warn_left_out(id, e);
        return false;
    }
}

std::string ModelList::body(const ModelJsonView& view, bool show_all, bool include_paths) {
    std::lock_guard lock(mutex_);
    refresh(view);
    Entries entries = view.models().list_entries_with_aliases(show_all ? all_ : downloaded_);
    const size_t kind = (show_all ? 2 : 0) + (include_paths ? 1 : 0);
    Listing& listing = listings_[kind];
    if (still_current(view, listing, entries)) return listing.text;
    listing = {};
    ++pass_;
    // Kept whole only when every row came from a kept row and nothing was loaded while it was written.
    bool keep = generation_ != 0 && !view.any_model_loaded();
    std::vector<const Row*> rows;
    rows.reserve(entries.size());
    utils::FileStamper stamper;
    std::string out;
    // Grown in place, a list of thousands of rows is copied and faulted in again at every doubling.
    out.reserve(last_size_ + last_size_ / 8);
    out = R"({"data":[)";
    bool first = true;
    for (const auto& [id, model] : entries) {
        const size_t mark = out.size();
        if (!first) out += ',';
        const Row* row = nullptr;
        if (append_row(view, id, *model, include_paths, kind, stamper, out, row))
            first = false;
        else
            out.resize(mark);
        keep = keep && row != nullptr;
        rows.push_back(row);
    }
    out += R"(],"object":"list"})";
    last_size_ = out.size();
    if (generation_ == 0) {
        forget_rows();
        return out;
    }
    // Rows of this kind the list no longer shows (a removed alias, say).
    std::erase_if(rows_, [&](const auto& entry) { return entry.second.kind == kind && entry.second.pass != pass_; });
    if (keep && !view.any_model_loaded()) listing = {.entries = std::move(entries), .rows = std::move(rows), .text = out};
    return out;
}

}  // namespace nimbo
