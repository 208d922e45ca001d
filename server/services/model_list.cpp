#include "server/services/model_list.h"

#include <nlohmann/json.hpp>

#include "server/backends/recipe_catalog.h"
#include "server/models/model_manager.h"
#include "server/utils/log.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::vector<utils::FileStamp> checkpoint_stamps(const ModelInfo& model) {
    std::vector<utils::FileStamp> stamps;
    for (const auto& [role, checkpoint] : model.checkpoints)
        stamps.push_back(utils::file_stamp(model.resolved_checkpoint_path(role)));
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
    rows_.clear();
    all_ = models.get_models();
    downloaded_ = models.get_downloaded_models();
    view_ = &view;
    // Kept only when no other set was published while it was read.
    generation_ = generation != 0 && models.model_set_generation() == generation ? generation : 0;
    defaults_ = std::move(defaults);
}

bool ModelList::append_row(const ModelJsonView& view, const std::string& id, const ModelInfo& model, bool include_paths,
                           std::string& out) {
    try {
        if (backends::is_collection_recipe(model.recipe)) {
            out += dump(view.model_to_json(id, model, 0, include_paths));
            return true;
        }
        Row& row = rows_[RowKey{id, &model, include_paths}];
        std::vector<utils::FileStamp> stamps = checkpoint_stamps(model);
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
    std::string out;
    // Grown in place, a list of thousands of rows is copied and faulted in again at every doubling.
    out.reserve(last_size_ + last_size_ / 8);
    out = R"({"data":[)";
    bool first = true;
    for (const auto& [id, model] : view.models().list_entries_with_aliases(show_all ? all_ : downloaded_)) {
        const size_t mark = out.size();
        if (!first) out += ',';
        if (append_row(view, id, *model, include_paths, out))
            first = false;
        else
            out.resize(mark);
    }
    out += R"(],"object":"list"})";
    if (generation_ == 0) rows_.clear();
    last_size_ = out.size();
    return out;
}

}  // namespace nimbo
