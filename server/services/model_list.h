#pragma once
// The body of the OpenAI-style model list, served from the published model
// set. Each row (one model object, as ModelJsonView writes it) is written
// once per model-set generation and kept as text. A request asks again only
// what may change while the set stays: the aliases, a loaded instance's
// context, the configuration's option defaults (on a change of those, every
// row is written again) and a stamp of each checkpoint file (one stat); the
// checkpoints' presence is worked out again only for a row whose stamps
// changed. Collections nest their components' objects and are written every
// time. One mutex serialises the requests; a row that cannot be written is
// left out with a warning, as before, and never kept.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "nimbo/model_info.h"
#include "server/services/model_json_view.h"
#include "server/utils/file_stamp.h"

namespace nimbo {

class ModelList {
public:
    // {"data": [model objects], "object": "list"}: every model of the set
    // (show_all) or the downloaded ones, then the aliases of listed models,
    // byte for byte as dumping the objects built by model_to_json gives it.
    std::string body(const ModelJsonView& view, bool show_all, bool include_paths);

private:
    struct Row {
        std::vector<utils::FileStamp> stamps;  // of each checkpoint's resolved path, in role order
        ModelObjectState state;
        int64_t configured_context = -1;  // -1: not asked yet
        std::string text;                 // empty: to be written
    };
    // By id, model record and include_paths.
    using RowKey = std::tuple<std::string, const ModelInfo*, bool>;

    // The rows' basis is still the view's current set and configuration;
    // otherwise the set is read again and the rows are dropped.
    void refresh(const ModelJsonView& view);
    // Appends the row of one model object; false when it cannot be written.
    bool append_row(const ModelJsonView& view, const std::string& id, const ModelInfo& model, bool include_paths,
                    std::string& out);

    std::mutex mutex_;
    // Guarded by mutex_: the basis of the rows and the rows.
    const ModelJsonView* view_ = nullptr;
    uint64_t generation_ = 0;                      // 0: nothing kept
    std::string defaults_;                         // configured_defaults, dumped
    std::map<std::string, ModelInfo> all_;         // as get_models answers it
    std::map<std::string, ModelInfo> downloaded_;  // as get_downloaded_models answers it
    std::map<RowKey, Row> rows_;
    size_t last_size_ = 0;  // of the last body
};

}  // namespace nimbo
