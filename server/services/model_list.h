#pragma once
// The body of the OpenAI-style model list, served from the published model
// set. Each body is published with what it was written from (its basis: the
// model set's, the aliases' and the configuration's generations, the router's
// loaded servers, the checkpoint files' watch) and handed out shared, never
// copied, to every request that finds the same basis; such a request takes no
// lock and stats no file. The checkpoint files are watched (models::FileWatch):
// the kernel reports a file removed, added or rewritten before the call that
// made the change returns, so the next request writes the body again. Where
// the watch cannot vouch for every file (a remote file system, no inotify),
// every request is written as below, under the mutex.
//
// Writing a body: each row (one model object, as ModelJsonView writes it) is
// written once per model-set generation and kept as text, and so is the whole
// body of each kind of list while the loaded servers stay the same. A writer
// asks again only what may change while the set stays: the aliases, the
// router's loaded servers (a change writes the loaded instances' contexts
// again), the configuration's generation (on a change, every row is written
// again) and a stamp of each checkpoint file (one stat); the checkpoints'
// presence is worked out again only for a row whose stamps changed. Rows are
// worked out by a few threads for a large set, and the configured context
// once per recipe, architecture and option set. Collections nest their
// components' objects and are written every time. One mutex serialises the
// writers; a row that cannot be written is left out with a warning, as
// before, and never kept; rows no longer listed (a removed alias) are dropped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "server/models/file_watch.h"
#include "server/recipes/model_info.h"
#include "server/services/model_json_view.h"
#include "server/utils/paths/file_stamp.h"

namespace nimbo {

// Which models a list shows, and how.
struct ListedModels {
    bool show_all = false;       // every model of the set, else the downloaded ones
    bool include_paths = false;  // each model's resolved checkpoint paths too
};

class ModelList {
public:
    // {"data": [model objects], "object": "list"}: every model of the set
    // (show_all) or the downloaded ones, then the aliases of listed models,
    // byte for byte as dumping the objects built by model_to_json gives it.
    std::shared_ptr<const std::string> body(const ModelJsonView& view, const ListedModels& which);

private:
    // What a body was written from; while all of it stays, so does the body.
    struct Basis {
        const ModelJsonView* view = nullptr;
        uint64_t models = 0;  // the model set's generation; 0: nothing is published
        uint64_t aliases = 0;
        uint64_t settings = 0;
        LoadedServersStamp loaded{};
        uint64_t files = 0;  // the watch's generation
        bool operator==(const Basis&) const = default;
    };
    struct Published {
        Basis basis;
        std::shared_ptr<const std::string> text;
    };

    struct Row {
        std::vector<utils::FileStamp> stamps;  // of each checkpoint's resolved path, in role order
        ModelObjectState state;
        int64_t configured_context = -1;  // -1: not asked yet
        std::string text;                 // empty: to be written
        size_t kind = 0;                  // of the listing it belongs to
        uint64_t pass = 0;                // the last body written with it
    };
    // By id, model record and include_paths.
    using RowKey = std::tuple<std::string, const ModelInfo*, bool>;
    using Entries = std::vector<std::pair<std::string, const ModelInfo*>>;
    // The last body of one kind of list (show_all, include_paths), written
    // from rows alone while the loaded servers stayed the same; no text: none kept.
    struct Listing {
        Entries entries;
        std::vector<const Row*> rows;  // of each entry
        LoadedServersStamp loaded;     // the view's loaded_stamp it was written under
        std::shared_ptr<const std::string> text;
    };
    // One entry of a body being written: its row (null for a collection),
    // the collection's text, or why it cannot be shown.
    struct Slot {
        Row* row = nullptr;
        std::string text;
        std::string error;
        bool failed = false;
    };

    // Lock free: read before anything it vouches for is.
    Basis basis_now(const ModelJsonView& view);
    // The published body of the kind while its basis stays; null otherwise.
    std::shared_ptr<const std::string> published_body(size_t kind, const Basis& basis) const;
    // Writes the body of one kind of list; `kept`: every row came from a kept
    // row, and the body may be handed out again while its basis stays.
    std::shared_ptr<const std::string> write_body(const ModelJsonView& view, const ListedModels& which, size_t kind,
                                                  bool& kept);
    // Watches the checkpoint files of the entries and of the last body of
    // every other kind, when they are other files than those watched or one
    // of those changed.
    void watch_files(const ModelJsonView& view, const Entries& entries, size_t kind);
    // The rows' basis is still the view's current set and configuration;
    // otherwise the set is read again and the rows are dropped.
    void refresh(const ModelJsonView& view);
    // The models of one kind of list as the set gave them at refresh.
    const std::map<std::string, ModelInfo>& listed(const ModelJsonView& view, bool show_all);
    // Whether the kept listing is still what the entries would give: the same
    // loaded servers, the same entries, and every checkpoint's stamp unchanged.
    bool still_current(const Listing& listing, const Entries& entries, const LoadedServersStamp& loaded) const;
    // Brings one slot's row (or collection text) up to date; safe to run for
    // different slots at once.
    void write_slot(const ModelJsonView& view, const std::string& id, const ModelInfo& model, bool include_paths,
                    utils::FileStamper& stamper, Slot& slot);
    // The configured context of a model, asked of the view once per key.
    int64_t configured_context(const ModelJsonView& view, const ModelInfo& model);
    void forget_rows();

    // By kind; written under mutex_, read without it.
    std::atomic<std::shared_ptr<const Published>> published_[4];
    models::FileWatch watch_;  // its own synchronisation; watched by the writer under mutex_

    std::mutex mutex_;
    // Guarded by mutex_: the files watched, the basis of the rows and the rows.
    std::vector<std::string> paths_[4];  // by kind: the checkpoint files of its last body
    std::vector<std::string> watched_paths_;
    uint64_t watched_at_ = 0;  // the watch's generation when they were looked up
    const ModelJsonView* view_ = nullptr;
    uint64_t generation_ = 0;                                     // 0: nothing kept
    uint64_t settings_ = 0;                                       // the view's settings_generation
    std::optional<std::map<std::string, ModelInfo>> all_;         // as get_models answers it
    std::optional<std::map<std::string, ModelInfo>> downloaded_;  // as get_downloaded_models answers it
    std::map<RowKey, Row> rows_;
    Listing listings_[4];                      // by kind: show_all * 2 + include_paths
    std::mutex contexts_mutex_;                // taken under mutex_, by the threads writing rows
    std::map<std::string, int64_t> contexts_;  // configured_ctx_size by recipe, architecture and options
    uint64_t pass_ = 0;                        // bodies written
    size_t last_size_ = 0;                     // of the last body
};

}  // namespace nimbo
