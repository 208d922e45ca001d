/*
 * Turns a pull request into a row of the user catalog and files on disk. A definition is checked
 * and reduced to a row by user_model_entry, written by register_user_models inside a
 * ModelStore::Write, and its files are fetched by fetch_model. Pull strings these steps together
 * for one request and runs itself again for each component of a collection. Running fetches are
 * listed by model name so that stop_fetches can end them, and a mutex per repository keeps two
 * fetches from writing the same files. Change notices go out after the write they tell of has been
 * committed.
 */
#include "server/models/ingest/ingest.h"

#include <filesystem>

#include "server/config/runtime_config.h"
#include "server/model_registry/registry_files.h"
#include "server/models/artifacts/artifact_store.h"
#include "server/models/artifacts/registry_repository.h"
#include "server/models/catalog/json_catalog.h"
#include "server/models/catalog/user_catalog_file.h"
#include "server/models/change_notifier.h"
#include "server/models/ingest/ingest_collections.h"
#include "server/models/store/alias_manager.h"
#include "server/models/store/host_fit_filter.h"
#include "server/models/store/store.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"
#include "server/service_errors.h"
#include "server/system_info/backend_support.h"
#include "server/utils/http/cancellable_lock.h"
#include "server/utils/json/json_file.h"
#include "server/utils/lifetime/scope_exit.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelManager";

// Shared by the check of the hints and by the list of keys a stored row may hold, so that a hint
// added here is both stored and checked.
const std::vector<std::string>& routing_hint_keys() {
    static const std::vector<std::string> keys = {"cost_tier", "cost_input_per_million", "cost_output_per_million",
                                                  "latency_ms_hint"};
    return keys;
}

// The fields copied from a definition into its stored row; another field of the definition is
// dropped. "labels" and "suggested" are missing here because user_model_entry sets them itself.
const std::vector<std::string>& user_row_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> list = {"checkpoints", "checkpoint",      "recipe",     "mmproj",        "size",
                                         "components",  "recipe_options",  "routing",    "system_prompt", "version",
                                         "source",      "registry_source", "auto_update"};
        for (const std::string& key : routing_hint_keys()) list.push_back(key);
        return list;
    }();
    return keys;
}

// An absent key, a value that is no string and a container that is no object all give the empty
// string, so callers read empty as "not stated" and need no type checks of their own.
std::string string_member(const json& object, const std::string& key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_user_name(const std::string& name) { return name.rfind("user.", 0) == 0; }

[[noreturn]] void throw_cancelled() { throw TransferError("Download cancelled", true); }

// An empty request means the definition does not state the field, which is no difference. For a
// recipe stored as 'a' and requested as 'b' the entry reads "recipe (existing='a',
// requested='b')".
void append_difference(std::vector<std::string>& list, const std::string& label, const std::string& existing,
                       const std::string& requested) {
    if (requested.empty() || requested == existing) return;
    list.push_back(label + " (existing='" + existing + "', requested='" + requested + "')");
}

// The tier is one of four exact words and the other hints are JSON numbers from 0 up: a latency of
// 0 is accepted, while -1 and the string "5" are not.
bool accepted_hint(const std::string& key, const json& value) {
    if (key == "cost_tier") {
        if (!value.is_string()) return false;
        const std::string tier = value.get<std::string>();
        return tier == "free" || tier == "low" || tier == "medium" || tier == "high";
    }
    return value.is_number() && value.get<double>() >= 0;
}

}  // namespace

// --- helpers ----------------------------------------------------------------------------------

std::vector<std::string> invalid_routing_keys(const json& row) {
    std::vector<std::string> invalid;
    if (!row.is_object()) return invalid;
    for (const std::string& key : routing_hint_keys()) {
        const auto it = row.find(key);
        // A null hint counts as not set, so it is not reported as invalid.
        if (it == row.end() || it->is_null()) continue;
        if (!accepted_hint(key, *it)) invalid.push_back(key);
    }
    return invalid;
}

// Returns the refusal, or an empty string for a name that may be registered. The limit counts
// bytes, not characters: 128 characters of two UTF-8 bytes each just fit, one more does not. An
// empty name passes here.
std::string registration_name_problem(const std::string& name) {
    constexpr size_t kMaxNameBytes = 256;
    for (const char c : name) {
        // Where char is signed, the bytes of a UTF-8 sequence are negative and would otherwise
        // compare as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return "Model names may not hold control characters (newline, NUL, ESC ...): " + log::printable(name);
    }
    if (name.size() > kMaxNameBytes)
        return "Model names hold at most " + std::to_string(kMaxNameBytes) + " bytes; this one has " +
               std::to_string(name.size());
    return "";
}

// Checks the backend arguments among the row's options, and of those just the string values,
// against what the backends forbid. The first refusal found is returned, and empty means none.
std::string stored_options_problem(const json& definition) {
    const json args = backends::select_backend_args(parse_row_recipe_options(definition));
    for (const auto& [key, value] : args.items())
        if (value.is_string())
            if (std::string refusal = backends::check_forbidden_args(key, value.get<std::string>(), true);
                !refusal.empty())
                return refusal;
    return "";
}

// Reads the checkpoints as the model set would and returns the first reason against one of them,
// naming its role. A source passed in goes before the one in the definition, as it does in the row
// that user_model_entry builds.
std::string definition_checkpoint_problem(const json& definition, const std::string& source) {
    if (!definition.is_object()) return "";
    ModelInfo model;
    try {
        parse_checkpoints(model, definition);
    } catch (const std::exception& e) {
        // A checkpoint that is no text: the model set cannot read the row either.
        return e.what();
    }
    const bool hub = checkpoints_name_hub_repositories(string_member(definition, "recipe"),
                                                       source.empty() ? string_member(definition, "source") : source);
    for (const auto& [role, checkpoint] : model.checkpoints) {
        std::string reason = unsafe_checkpoint_reason(checkpoint);
        // Asked just for checkpoints that name hub repositories, and after the general check,
        // whose reason takes precedence.
        if (reason.empty() && hub) reason = shared_cache_folder_reason(checkpoint);
        if (!reason.empty()) return "the checkpoint '" + role + "' (" + checkpoint + ") is not valid: " + reason;
    }
    return "";
}

// Returns the name without its prefix, which is the key in the user document, and the row to
// store. Every refusal is thrown before the pair is returned, so a caller that builds its rows
// first has written nothing when one definition is bad.
std::pair<std::string, json> user_model_entry(const std::string& name, const json& definition,
                                              const std::string& source) {
    if (const std::string problem = registration_name_problem(name); !problem.empty())
        throw InvalidModelDefinitionError(problem);
    if (const std::string problem = stored_options_problem(definition); !problem.empty())
        throw InvalidModelDefinitionError(model_error_message(name, problem));
    if (const std::string problem = definition_checkpoint_problem(definition, source); !problem.empty())
        throw InvalidModelDefinitionError(model_error_message(name, problem));
    const std::string recipe = string_member(definition, "recipe");
    const std::string bare = strip_user_prefix(name);
    json row = json::object();
    if (definition.is_object())
        for (const std::string& key : user_row_keys())
            if (const auto it = definition.find(key); it != definition.end()) row[key] = *it;
    const json options = parse_row_recipe_options(definition);
    // Replaces the raw value copied above with the parsed one, and sets the key even when there
    // are no options: register_user_models reads it through a const row, where the key must exist.
    row["recipe_options"] = options.is_object() ? options : json::object();
    std::string problem;
    const std::set<std::string> labels = derive_labels(definition, &problem);
    if (!problem.empty()) throw InvalidModelDefinitionError(model_error_message(name, problem));
    // A bad hint is worth a warning and no refusal; the value stays in the row as given.
    for (const std::string& key : invalid_routing_keys(row))
        LOG_WARNING(kTag) << "Model '" << name << "': " << key << " = " << row[key].dump()
                          << " is ignored by routing (expected "
                          << (key == "cost_tier" ? "free, low, medium or high" : "a non-negative number") << ")";
    row["labels"] = json(std::vector<std::string>(labels.begin(), labels.end()));
    row["suggested"] = true;
    // The caller's source goes over one copied from the definition; an empty argument leaves the
    // definition's own in place.
    if (!source.empty()) row["source"] = source;
    // A collection with a main checkpoint has a repository whose manifest lists its components, so
    // a stored list would be a second and possibly older answer. A collection without one keeps
    // its list, which is then the sole record of its parts.
    if (backends::is_collection_recipe(recipe)) {
        std::string main = string_member(row, "checkpoint");
        if (main.empty() && row.contains("checkpoints")) main = string_member(row["checkpoints"], "main");
        if (!main.empty()) row.erase("components");
    }
    return {bare, row};
}

// The registry may be named by either field. With one of them given, that one's token is returned;
// with both, the tokens have to agree or the call throws. A source that is no registry is passed
// over, leaving the token of registry_source, or empty when that is missing too.
std::string definition_registry_token(const json& definition) {
    const std::string source = string_member(definition, "source");
    const std::string registry_source = string_member(definition, "registry_source");
    std::string token;
    if (!registry_source.empty()) token = registry_token(parse_registry_id(registry_source));
    if (!is_registry_source(source)) return token;
    const std::string source_token = registry_token(parse_registry_id(source));
    if (!token.empty() && token != source_token)
        throw std::invalid_argument("Model source and registry_source identify different registries");
    return source_token;
}

// Takes a recipe together with at least one checkpoint that is a non-empty string, under
// "checkpoint" or under any role of "checkpoints". A definition of {"recipe": "r", "checkpoints":
// {"main": ""}} is therefore not enough.
bool is_registrable_definition(const json& definition) {
    if (!definition.is_object() || string_member(definition, "recipe").empty()) return false;
    if (!string_member(definition, "checkpoint").empty()) return true;
    const auto it = definition.find("checkpoints");
    if (it == definition.end() || !it->is_object()) return false;
    for (const auto& [role, value] : it->items())
        if (value.is_string() && !value.get<std::string>().empty()) return true;
    return false;
}

// One checkpoint from elsewhere makes the answer false. So does a model with no checkpoints, which
// would otherwise pass the loop untested and be taken as having its files in place.
bool all_checkpoints_local(const ArtifactSourceBinder& binder, const ModelInfo& model) {
    if (model.checkpoints.empty()) return false;
    for (const auto& [role, checkpoint] : model.checkpoints)
        if (binder.bind(model, role)->kind() != ArtifactSourceKind::LocalPath) return false;
    return true;
}

// Drops the final report of each component, answering true so that the transfer goes on. With
// three components the client sees one completion, sent by pull_collection at the end, and not
// three. The callback passed in must not be empty, since it is called without a test.
DownloadProgressCallback without_completion_report(DownloadProgressCallback progress) {
    return [progress = std::move(progress)](const DownloadProgress& report) {
        if (report.complete) return true;
        return progress(report);
    };
}

// Compares just what the definition states: a role or field it leaves out is no difference. When
// it has a "checkpoints" object, that is compared role by role and the single "checkpoint" is not
// looked at. The result is empty when nothing differs, else the differences joined by "; ".
std::string registration_differences(const ModelInfo& model, const json& definition) {
    std::vector<std::string> list;
    if (definition.contains("checkpoints") && definition["checkpoints"].is_object()) {
        for (const auto& [role, value] : definition["checkpoints"].items())
            if (value.is_string())
                append_difference(list, "checkpoint[" + role + "]", model.checkpoint(role), value.get<std::string>());
    } else {
        append_difference(list, "checkpoint", model.checkpoint("main"), string_member(definition, "checkpoint"));
    }
    append_difference(list, "recipe", model.recipe, string_member(definition, "recipe"));
    append_difference(list, "source", model_registry_token(model), definition_registry_token(definition));
    // The definition names the mmproj by its variant while the model holds a full checkpoint, so
    // the requested one is first built from a main checkpoint: the definition's own, or the stored
    // one when it states none.
    if (const std::string mmproj = string_member(definition, "mmproj"); !mmproj.empty()) {
        std::string main;
        if (definition.contains("checkpoints")) main = string_member(definition["checkpoints"], "main");
        if (main.empty()) main = string_member(definition, "checkpoint");
        if (main.empty()) main = model.checkpoint("main");
        append_difference(list, "mmproj", model.checkpoint("mmproj"), with_checkpoint_variant(main, mmproj));
    }
    std::string joined;
    for (const std::string& entry : list) joined += (joined.empty() ? "" : "; ") + entry;
    return joined;
}

// Tells whether the row now in the document is a router's. Callers ask before they overwrite or
// erase the row, since the answer is gone afterwards.
bool is_collection_router_entry(const json& document, const std::string& bare_name) {
    if (!document.is_object()) return false;
    const auto it = document.find(bare_name);
    return it != document.end() && backends::is_router_recipe(string_member(*it, "recipe"));
}

// --- the service --------------------------------------------------------------------------------

ModelIngest::ModelIngest(IngestDeps deps)
    : deps_(std::move(deps)), collections_(std::make_unique<CollectionIngest>(&deps_, this)) {}

ModelIngest::~ModelIngest() = default;

// The model's own registry goes first, then the one the dependencies resolve, then Hugging Face.
// chosen_registry passes an empty ModelInfo on purpose: that skips the first step and gives the
// registry designated for models that pin none.
RegistryId ModelIngest::registry_id_for(const ModelInfo& model) const {
    if (!model.registry_source.empty()) return parse_registry_id(model.registry_source);
    if (deps_.resolve_registry)
        if (const auto chosen = deps_.resolve_registry()) return *chosen;
    return RegistryId{hugging_face_registry().token};
}

// fetch_model hands this object to the backend as its fetch service. This call takes no repository
// lock itself; the one fetch_model holds around download_model covers it.
void ModelIngest::fetch(const ModelInfo& model, const std::function<bool(const DownloadProgress&)>& progress,
                        const utils::HttpRequestCancel& cancel) {
    const DownloadProgressCallback copy = progress;
    download_from_registry(model, copy, cancel);
}

std::optional<std::string> ModelIngest::validate_collection_definition(const std::string& name,
                                                                       const json& definition) const {
    return collections_->validate_collection_definition(name, definition);
}

void ModelIngest::apply_collection_manifest(ModelInfo& model) const { collections_->apply_collection_manifest(model); }

// --- user rows --------------------------------------------------------------------------------

void ModelIngest::register_user_models(const std::vector<std::pair<std::string, json>>& entries,
                                       const std::string& source, bool is_admin) {
    if (entries.empty()) return;
    std::vector<std::pair<std::string, json>> rows;
    // All rows are built before the write begins, so one bad definition among several throws while
    // none of them has been stored.
    for (const auto& [name, definition] : entries) rows.push_back(user_model_entry(name, definition, source));
    bool announce = false;
    {
        ModelStore::Write write(*deps_.models);
        deps_.user_catalog->update([&](json& document) {
            // Runs over every row before the first is assigned. The backend arguments of the new
            // row are compared with those stored, and with an empty object when there is no stored
            // row. So a caller without admin rights can neither change nor drop arguments, nor
            // bring them in with a new model, while a row that repeats the stored ones passes.
            if (!is_admin)
                for (const auto& [bare, row] : rows) {
                    json existing = json::object();
                    if (const auto it = document.find(bare); it != document.end()) {
                        existing = parse_row_recipe_options(*it);
                        if (!existing.is_object()) existing = json::object();
                    }
                    if (backends::select_backend_args(row["recipe_options"]) != backends::select_backend_args(existing))
                        throw BackendArgsAuthorizationError(
                            "Admin authorization is required to change registered backend arguments");
                }
            for (const auto& [bare, row] : rows) {
                // Looked up before the assignment below, so that a router replaced by another
                // recipe is announced as well as a new router.
                if (!announce)
                    announce = is_collection_router_entry(document, bare) ||
                               backends::is_router_recipe(string_member(row, "recipe"));
                // The row is replaced as a whole and not merged: a field of the old row that the
                // definition leaves out, such as a size saved by an earlier fetch, is gone.
                document[bare] = row;
            }
            return true;
        });
        write.invalidate();
        write.commit();
    }
    // Outside the block, so that the write has been committed and released when the snapshot is
    // taken and the listeners are told.
    if (announce) deps_.notifier->publish_models_changed(deps_.models->snapshot()->generation);
}

void ModelIngest::register_local_model(const std::string& name, const json& definition, const std::string& source,
                                       bool is_admin) {
    register_user_models({{name, definition}}, source, is_admin);
}

void ModelIngest::remove_user_model_entry(const std::string& name) {
    const std::string bare = strip_user_prefix(name);
    bool announce = false;
    bool saved = false;
    {
        ModelStore::Write write(*deps_.models);
        saved = deps_.user_catalog->update([&](json& document) {
            // Returning false says the document is unchanged; saved is then false, and neither the
            // invalidation nor the notice below takes place.
            if (!document.contains(bare)) return false;
            announce = is_collection_router_entry(document, bare);
            document.erase(bare);
            return true;
        });
        if (saved) write.invalidate();
        write.commit();
    }
    if (saved && announce) deps_.notifier->publish_models_changed(deps_.models->snapshot()->generation);
}

// Unlike remove_user_model_entry this publishes no change and does not ask whether the row was
// there: erasing an absent key does nothing, and the model set is invalidated either way. A name
// without the "user." prefix is left alone.
void ModelIngest::forget_registered_model(const std::string& name) {
    if (!is_user_name(name)) return;
    ModelStore::Write write(*deps_.models);
    deps_.user_catalog->update([&](json& document) {
        document.erase(strip_user_prefix(name));
        return true;
    });
    write.invalidate();
    LOG_INFO("ModelIngest") << "Removed " << log::excerpt(name) << " from user_models.json";
    write.commit();
}

bool ModelIngest::has_user_model_entry(const std::string& name) const {
    const auto documents = deps_.user_catalog->snapshot();
    // Tried with the name as given and then with what it resolves to, so that an alias finds the
    // row of its model.
    return find_user_model_entry(documents, name) || find_user_model_entry(documents, deps_.models->resolve_name(name));
}

// Empty means either that there is no such user row or that nothing is wrong with it, so the
// result alone does not show that the row exists. Problems with the row's fields are reported
// before those with its checkpoints, which are judged by the row's own source.
std::string ModelIngest::unusable_row_problem(const std::string& name) const {
    if (!is_user_name(name)) return "";
    const auto documents = deps_.user_catalog->snapshot();
    if (!documents.user || !documents.user->is_object()) return "";
    const auto it = documents.user->find(strip_user_prefix(name));
    if (it == documents.user->end()) return "";
    if (std::string problem = row_field_problem(*it); !problem.empty()) return problem;
    return definition_checkpoint_problem(*it, "");
}

bool ModelIngest::holds_unusable_row(const std::string& name) const { return !unusable_row_problem(name).empty(); }

ModelInfo ModelIngest::model_info(const std::string& name) const { return *deps_.models->get(name); }

// --- fetching ----------------------------------------------------------------------------------

std::shared_ptr<std::mutex> ModelIngest::fetch_lock_for(const std::string& key) {
    std::lock_guard lock(fetch_locks_mutex_);
    // The entry is made on first use. The map's mutex guards just this lookup; the caller waits
    // for the returned mutex after it has been released, so a long download does not block fetches
    // of other repositories.
    auto& entry = fetch_locks_[key];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

// Several fetches of one name may run at once, each with its own entry and stop flag. The returned
// pointer is what identifies the entry, so end_fetch has to be given the same one.
std::shared_ptr<ModelIngest::RunningFetch> ModelIngest::begin_fetch(const std::string& name) {
    auto fetch = std::make_shared<RunningFetch>();
    std::lock_guard lock(running_mutex_);
    running_.emplace(name, fetch);
    return fetch;
}

void ModelIngest::end_fetch(const std::shared_ptr<RunningFetch>& fetch) {
    {
        std::lock_guard lock(running_mutex_);
        for (auto it = running_.begin(); it != running_.end(); ++it)
            if (it->second == fetch) {
                running_.erase(it);
                break;
            }
    }
    running_ended_.notify_all();
}

// Flags the fetches listed under the name and waits until none is left. The wait gives up the
// mutex meanwhile, which end_fetch needs to remove its entry. False means that the time ran out
// with a fetch still running, so its files may still be in use.
bool ModelIngest::stop_fetches(const std::string& name, std::chrono::milliseconds wait) {
    std::unique_lock lock(running_mutex_);
    const auto [first, last] = running_.equal_range(name);
    for (auto it = first; it != last; ++it) it->second->stop = true;
    return running_ended_.wait_for(lock, wait, [&] { return running_.count(name) == 0; });
}

void ModelIngest::fetch_model(const ModelInfo& model, bool do_not_upgrade, const DownloadProgressCallback& progress,
                              const utils::CancelToken& cancel) {
    // Files on this machine are not downloaded, but each has to be usable now: a missing one is
    // refused by role. Roles that the backend handles itself are left to it.
    if (deps_.binder && all_checkpoints_local(*deps_.binder, model)) {
        const backends::BackendOps& ops = backends::get_backend_ops(model.recipe);
        for (const auto& [role, checkpoint] : model.checkpoints) {
            if (ops.handles_checkpoint_role(role)) continue;
            const Presence presence = deps_.binder->bind(model, role)->presence();
            if (!presence.present)
                throw MissingCheckpointError("model '" + model.name + "' uses files on this machine, and its '" + role +
                                                 "' file is unusable: " + presence.reason,
                                             role);
        }
        LOG_INFO(kTag) << "Model " << model.name << " uses files on this machine; nothing to download";
        return;
    }

    // A delete of the model stops the fetch as its own cancel would.
    const std::shared_ptr<RunningFetch> running = begin_fetch(model.name);
    // Declared before the repository lock, so it runs after that lock has been released: when
    // stop_fetches sees the fetch gone, its lock is free as well. It also runs when the download
    // throws.
    utils::ScopeExit end_running([&] { end_fetch(running); });
    const utils::CancelToken stoppable{.cancelled = cancel.cancelled, .should_cancel = [&cancel, &running] {
                                           return running->stop.load() || cancel.should_abort();
                                       }};

    // Two fetches of one repository never write one ".partial" at once: the
    // second waits here and then finds the first one's files in place.
    const std::string key = model_registry_token(model) + ":" + checkpoint_repo(model.checkpoint("main"));
    // The key is built from the registry and the main repository without the variant, so two
    // variants of one repository wait for each other, while the same repository name on two
    // registries does not. The shared pointer stands before the lock object, which keeps the mutex
    // alive until it is unlocked.
    const std::shared_ptr<std::mutex> repo_lock = fetch_lock_for(key);
    std::unique_lock held(*repo_lock, std::defer_lock);
    // The wait ends on the caller's cancel and on a delete of the model, and not just when the
    // other fetch is done.
    if (!utils::lock_unless_cancelled(held, stoppable)) throw_cancelled();

    backends::BackendOpsContext context;
    context.artifact_store = deps_.store;
    context.fetch_service = this;
    context.cancel = stoppable;
    const DownloadPolicy policy = download_policy_for(deps_.store, model);

    std::optional<DownloadProgress> held_report;
    DownloadProgressCallback callback = progress;
    // For files of the store the completion report is held back until the checks after the
    // download have passed. A client would otherwise be told of success and then get the error
    // thrown below. Returning true lets the download finish as if the report had been delivered.
    if (policy == DownloadPolicy::Store && progress)
        callback = [&progress, &held_report](const DownloadProgress& report) {
            if (!report.complete) return progress(report);
            held_report = report;
            return true;
        };
    backends::get_backend_ops(model.recipe).download_model(model, do_not_upgrade, callback, context);
    deps_.models->patch_download(deps_.store, model.name, true, &model);

    // The source setting or the row may have changed while the download ran, so the model is read
    // again: it must still use the registry fetched from and be complete there.
    if (policy == DownloadPolicy::Store) {
        const ModelInfo now = model_info(model.name);
        if (model_registry_token(now) != model_registry_token(model) || !now.downloaded || !deps_.store->complete(now))
            throw std::runtime_error("Downloaded model is unavailable under the current source; retry the pull");
    }

    // The size found for the downloaded files is kept in the user's row. The name is resolved
    // first, and a row deleted during the download is not created again: the update then returns
    // false and nothing is invalidated.
    const std::string scoped = deps_.models->resolve_name(model.name);
    if (is_user_name(scoped))
        if (const auto stored = deps_.models->find(scoped)) {
            const double size = stored->size;
            const bool saved = deps_.user_catalog->update([&](json& document) {
                const auto it = document.find(strip_user_prefix(scoped));
                if (it == document.end()) return false;
                (*it)["size"] = size;
                return true;
            });
            if (saved) deps_.models->invalidate();
        }
    // Last of all, once the size is saved; the client's answer no longer matters, as there is
    // nothing left to cancel.
    if (held_report && progress) (void)progress(*held_report);
}

// --- pull ----------------------------------------------------------------------------------------

// One pull, as named steps: read the definition, settle whether the model is
// registered already (and whether this definition replaces it), check a new
// registration, register a collection's components, refresh the registry a
// built-in model pins none of, then pull a collection's components or
// register and download a single model. `visited` holds the collections
// being pulled, so that a cycle of components is refused.
class ModelIngest::Pull {
public:
    // Keeps references to the request, its name and the visited set, so all three have to outlive
    // run(). Both places that create a Pull keep them as locals around the call.
    Pull(ModelIngest& ingest, const PullRequest& request, std::set<std::string>& visited)
        : ingest_(ingest), deps_(ingest.deps_), request_(request), name_(request.name), visited_(visited) {}

    void run() {
        read_definition();
        settle_registration();
        // Asked after settle_registration, because a pull by name alone has an empty recipe until
        // that step takes it from the registered model. The repository and variant below wait for
        // the checkpoint in the same way.
        is_collection_ = backends::is_collection_recipe(recipe_);
        if (!registered_) check_new_registration();
        repo_part_ = checkpoint_repo(checkpoint_);
        variant_part_ = checkpoint_variant(checkpoint_);
        if (is_collection_) {
            register_collection();
            if (request_.register_only) return;
        }
        token_ = definition_registry_token(copy_);
        if (!request_.register_only && registered_) refresh_registry_choice();
        if (is_collection_) return pull_collection();
        if (!register_single_model()) return;
        download_single_model();
    }

private:
    void read_definition() {
        // A definition that is no object counts as an empty one, which makes the request a pull by
        // name.
        copy_ = request_.definition.is_object() ? request_.definition : json::object();
        if (copy_.contains("checkpoints")) {
            if (!copy_["checkpoints"].is_object() || !copy_["checkpoints"].contains("main"))
                throw std::runtime_error(
                    "If present, the `checkpoints` property must be an object and must contain `main`");
            checkpoint_ = string_member(copy_["checkpoints"], "main");
        } else {
            checkpoint_ = string_member(copy_, "checkpoint");
        }
        recipe_ = string_member(copy_, "recipe");
        // Records what the client itself named, before a source is filled in here or in
        // settle_registration, which asks for this.
        names_source_ = copy_.contains("source") || copy_.contains("registry_source");
        // An existing path on this machine is recognised without a source. "/models/a.gguf" has a
        // root directory and counts as local if the file exists; "org/name" has none and stays a
        // repository; a checkpoint with "://" is not tried as a path at all.
        if (!names_source_ && !backends::is_collection_recipe(recipe_) &&
            checkpoint_.find("://") == std::string::npos && !checkpoint_.empty()) {
            const fs::path path = utils::utf8_to_path(checkpoint_);
            if (path.has_root_directory() && utils::path_exists(path)) copy_["source"] = "local_path";
        }
        if ((!checkpoint_.empty() || !recipe_.empty()) && !is_user_name(name_))
            throw std::runtime_error(
                "When providing 'checkpoint' or 'recipe', the model name must include the `user.` prefix, for "
                "example `user.Phi-4-Mini-GGUF`. Received: " +
                name_);
    }

    // A model of the set stays registered unless this definition replaces or
    // overwrites it; a definition that differs from it is refused.
    void settle_registration() {
        // Kept apart from registered_, which is set back to false below when the definition
        // replaces the row. check_new_registration needs to tell such a model from one the set
        // left out.
        in_model_set_ = deps_.models->contains(name_);
        registered_ = in_model_set_;
        if (!registered_) return;
        const ModelInfo model = ingest_.model_info(name_);
        // A local file found for the definition keeps its source.
        if (!names_source_ && !copy_.contains("source")) copy_["source"] = model_registry_token(model);
        const bool has_definition =
            !recipe_.empty() || !checkpoint_.empty() || copy_.contains("checkpoints") || copy_.contains("components");
        // Replacing needs all four: a pull that just registers, the wish to replace, a user model,
        // and a definition with something in it. An empty definition would otherwise wipe out a
        // good row.
        if (request_.register_only && request_.replace_existing && is_user_name(name_) && has_definition) {
            if (backends::is_collection_recipe(recipe_)) refuse_invalid_collection();
            registered_ = false;
            LOG_INFO(kTag) << "Replacing user model definition: " << name_;
        } else if (backends::is_collection_recipe(recipe_) && copy_.contains("components")) {
            // Checked before registered_ is cleared, so a collection with a bad definition leaves
            // the stored one as it is.
            refuse_invalid_collection();
            registered_ = false;
            LOG_INFO(kTag) << "Overwriting collection: " << name_;
        } else if (!checkpoint_.empty()) {
            const std::string differences = registration_differences(model, copy_);
            if (!differences.empty())
                // The client's definition against what is stored: refused as its request, nothing changed.
                throw NimboException(ErrorKind::InvalidRequest,
                                     "Model '" + name_ + "' is already registered with different model metadata: " +
                                         differences + ". Choose a different model name for this registry checkpoint.");
            // The metadata agree here. A definition with a recipe is complete enough to be stored
            // again, which takes over its other fields; with a checkpoint alone the row stays and
            // lends its recipe.
            if (!recipe_.empty())
                registered_ = false;
            else
                recipe_ = model.recipe;
        } else {
            // No checkpoint was given, so the registered model supplies both values for the steps
            // that follow.
            checkpoint_ = model.checkpoint("main");
            recipe_ = model.recipe;
        }
    }

    // Turns a problem found by the validation into an exception; a valid collection passes without
    // effect.
    void refuse_invalid_collection() const {
        if (const auto problem = ingest_.validate_collection_definition(name_, copy_))
            throw std::runtime_error(*problem);
    }

    void check_new_registration() const {
        // A row the model set left out; a model of the set that is defined again is not that,
        // nor is a row it can never offer that a definition replaces.
        const bool replaces_unusable = !recipe_.empty() && ingest_.holds_unusable_row(name_);
        const bool left_out = !in_model_set_ && !replaces_unusable;
        // Any catalog's row, a configured one too; refused as a name the set does not offer.
        const std::string reason = left_out ? deps_.models->filter_reason(name_) : std::string();
        if (left_out && (!reason.empty() || ingest_.has_user_model_entry(name_)))
            throw UnknownModelError("Model '" + name_ + "' is not available on this system. " + reason);
        // A pull does not follow an alias, as a delete does not: the refusal names the model it stands for.
        if (const auto target = is_user_name(name_) ? std::nullopt : deps_.models->alias_target(name_))
            throw UnknownModelError(alias_pull_refusal(name_, *target));
        // Comes after the alias test, whose refusal names the target and tells the client more
        // than the missing prefix does.
        if (!is_user_name(name_))
            throw UnknownModelError(
                "When registering a new model, the model name must include the `user` namespace, for example "
                "`user.Phi-4-Mini-GGUF`. Received: " +
                log::excerpt(name_));
        if (is_collection_) {
            refuse_invalid_collection();
            LOG_INFO(kTag) << "Registering new collection: " << name_;
            return;
        }
        if (recipe_.empty())
            throw std::runtime_error("Model " + name_ +
                                     " is not registered with Nimbari Server. To register it, provide the "
                                     "`recipe` argument.");
        if (checkpoint_.empty() && !request_.allow_without_checkpoint)
            throw std::runtime_error("Model " + name_ +
                                     " is not registered with Nimbari Server. To register and install it, provide "
                                     "the `checkpoint` and `recipe` arguments.");
        // The checkpoint is empty here just when the request allows it, and then there is nothing
        // for the backend to judge. The recipe was tested above, since it picks the backend.
        if (!checkpoint_.empty())
            if (const std::string refused = backends::get_backend_ops(recipe_).validate_checkpoint(checkpoint_);
                !refused.empty())
                throw std::runtime_error(refused);
        LOG_INFO(kTag) << "Registering new user model: " << name_;
    }

    void register_collection() {
        // With both "components" and "models" in the definition, register_components does the
        // registering and returns the names to pull. Otherwise a new user collection is stored as
        // a single row. registered_now_ is set in that second case alone, so
        // unregister_new_collection takes back no collection registered the first way.
        if (copy_.contains("models") && copy_["models"].is_array() && copy_.contains("components") &&
            copy_["components"].is_array()) {
            inline_components_ =
                ingest_.collections_->register_components({.components = copy_["components"],
                                                           .models = copy_["models"],
                                                           .registry = definition_registry_token(copy_),
                                                           .is_admin = request_.is_admin},
                                                          name_, copy_);
            registered_ = true;
        } else if (is_user_name(name_) && !registered_) {
            ingest_.register_local_model(name_, copy_, "", request_.is_admin);
            registered_ = registered_now_ = true;
        }
    }

    // A built-in model whose row pins no registry follows the source setting:
    // the registry it is pulled from is written into the model set first.
    void refresh_registry_choice() {
        ModelInfo model = ingest_.model_info(name_);
        const bool store_fetched = download_policy_for(deps_.store, model) == DownloadPolicy::Store;
        const bool collection_with_main = is_collection_ && !model.checkpoint("main").empty();
        const bool complete_now = model.downloaded && (is_collection_ || deps_.store->complete(model));
        // Leaves the choice as it is when the store does not fetch the model and it is no
        // collection with a repository. The same holds when the definition names no registry, no
        // upgrade is wanted and the files are complete: asking again could point a finished model
        // at another registry.
        if (!(store_fetched || collection_with_main) || (token_.empty() && request_.do_not_upgrade && complete_now))
            return;
        if (!pins_no_registry(model)) return;
        // Noted once here, because the setting may change during the pull. A model that began
        // offline keeps its stored registry, and download_single_model does not fetch it even if
        // the setting has changed by then.
        offline_from_start_ = token_.empty() && !is_collection_ && config_ && config_->offline();
        const auto [chosen, selection] = chosen_registry(model, complete_now);
        // Writes to the model set just when the registry or the way it was chosen differs from
        // what is there.
        if (!offline_from_start_ && (chosen != model.registry_source || selection != model.registry_choice))
            model = with_registry(model, chosen, selection);
        refreshed_ = model;
    }

    // The model is a built-in row that names no source and is registered as the row says.
    bool pins_no_registry(const ModelInfo& model) const {
        // The built-in row is parsed again into a candidate, with the backend's adjustments
        // applied, because the model in the set may carry a registry that an earlier choice wrote
        // there. The row pins none if the candidate has neither source. Its checkpoints and recipe
        // must also equal the model's, or the model in the set is not the one the row describes.
        const auto documents = deps_.user_catalog->snapshot();
        const auto entry = find_user_model_entry(documents, name_);
        if (!entry || entry->kind != RowDocument::Builtin || !documents.builtin) return false;
        json row = documents.builtin->at(entry->key);
        validate_model_sources(row, std::string());
        ModelInfo candidate;
        parse_row_source(candidate, row);
        parse_checkpoints(candidate, row);
        candidate.recipe = model.recipe;
        candidate.labels = model.labels;
        backends::get_backend_ops(model.recipe).adjust_model_info(candidate);
        return candidate.source.empty() && candidate.registry_source.empty() &&
               candidate.checkpoints == model.checkpoints && string_member(row, "recipe") == model.recipe;
    }

    // (registry token, how it was chosen: "auto", the designated token, or empty).
    std::pair<std::string, std::string> chosen_registry(const ModelInfo& model, bool complete_now) const {
        const std::string designated = registry_token(ingest_.registry_id_for(ModelInfo{}));
        // With the automatic source, a registry named by the definition goes first, then the one a
        // complete model already came from, so that finished files stay valid, and then the
        // designated one. The second value is "auto" in all three cases.
        if (deps_.is_auto_source && deps_.is_auto_source()) {
            if (!token_.empty()) return {token_, "auto"};
            if (!model.registry_source.empty() && complete_now) return {model.registry_source, "auto"};
            return {designated, "auto"};
        }
        // Without the automatic source, no named registry gives the designated one and an empty
        // choice. Naming "x" while "y" is designated gives "x" with the choice "y".
        return {token_.empty() ? designated : token_, token_.empty() ? std::string() : designated};
    }

    ModelInfo with_registry(const ModelInfo& before, const std::string& chosen, const std::string& selection) {
        {
            ModelStore::Write write(*deps_.models);
            auto& models = write.models();
            // The model was copied before this write began, so the row is compared again: if its
            // recipe or checkpoints have changed since, the registry chosen for the old row is not
            // put on the new one.
            if (const auto it = models.find(before.name); it != models.end() && it->second.recipe == before.recipe &&
                                                          it->second.checkpoints == before.checkpoints) {
                it->second.registry_source = chosen;
                it->second.registry_choice = selection;
            }
            write.commit();
        }
        ModelInfo model = ingest_.model_info(name_);
        // If the set did not take the choice, the pull goes on with a copy that has it. Its paths
        // are then worked out again, and for a collection its components too, as they depend on
        // the registry.
        if (model.registry_source == chosen) return model;
        model.registry_source = chosen;
        if (is_collection_) {
            model.components.clear();
            ingest_.apply_collection_manifest(model);
        }
        deps_.store->resolve_model_paths(model);
        return model;
    }

    void pull_collection() {
        // If A lists B and B lists A, a pull of A notes A, then B, and finds A again here. Without
        // this test the nested pulls would go on without end.
        if (visited_.count(name_))
            throw std::runtime_error("Cycle detected in collection components: '" + name_ +
                                     "' transitively references itself. Edit the offending collection in "
                                     "user_models.json to remove the cycle.");
        visited_.insert(name_);
        const ModelInfo model = refreshed_ ? *refreshed_ : ingest_.model_info(name_);
        const std::string collection_token = model_registry_token(model);
        const std::vector<std::string> components = collection_components(model, collection_token);
        LOG_INFO(kTag) << "Downloading " << components.size() << " component(s) for collection: " << name_;
        const DownloadProgressCallback wrapped =
            request_.progress ? without_completion_report(request_.progress) : request_.progress;
        // Components are pulled one after another, and an exception from one ends the whole pull.
        for (const std::string& component : components) pull_component(component, wrapped);
        if (!repo_part_.empty()) {
            // A collection with a repository of its own is read afresh after its components came
            // in. If its registry is another by now, the components fetched belong to the old one
            // and the pull fails.
            deps_.models->invalidate();
            const ModelInfo now = ingest_.model_info(name_);
            if (model_registry_token(now) != collection_token) {
                unregister_new_collection();
                throw std::runtime_error("Model source changed during download; retry the pull");
            }
            if (!now.downloaded) throw std::runtime_error("Downloaded collection is unavailable; retry the pull");
        }
        // The single completion report of the collection, in place of those
        // without_completion_report held back.
        if (request_.progress) {
            DownloadProgress done;
            done.percent = 100;
            done.complete = true;
            (void)request_.progress(done);
        }
        // Taken out again, so the set holds just the path from the first collection down to this
        // one. Two collections that share a third are therefore no cycle. An exception skips this,
        // but it also ends the outer pull that owns the set.
        visited_.erase(name_);
    }

    // The inline components, else the model's, else (or, when upgrading,
    // always) those its manifest repository lists; a collection registered by
    // this pull is unregistered when none resolve.
    std::vector<std::string> collection_components(const ModelInfo& model, const std::string& collection_token) {
        std::vector<std::string> components = inline_components_ ? *inline_components_ : model.components;
        try {
            // With do_not_upgrade the manifest is asked for just when no component is known, and a
            // cached copy is preferred; an upgrade reads it each time, since the list may have
            // grown.
            if (!inline_components_ && !repo_part_.empty() && (components.empty() || !request_.do_not_upgrade))
                components =
                    ingest_.collections_->register_manifest_components({.source = repo_part_,
                                                                        .registry = collection_token,
                                                                        .prefer_cache = request_.do_not_upgrade,
                                                                        .is_admin = request_.is_admin});
            if (components.empty()) throw std::runtime_error("Collection '" + name_ + "' has no components defined");
        } catch (...) {
            // The row was stored before its components were known; left behind, it would offer a
            // collection that has no parts.
            unregister_new_collection();
            throw;
        }
        return components;
    }

    void pull_component(const std::string& component, const DownloadProgressCallback& progress) {
        // A component missing from the model set is skipped with a warning, so the others are
        // still pulled.
        if (!deps_.models->contains(component)) {
            LOG_WARNING(kTag) << "Skipping unknown component: " << component;
            return;
        }
        if (request_.do_not_upgrade && deps_.models->is_downloaded(deps_.store, component)) {
            LOG_INFO(kTag) << "Component already downloaded: " << component;
            return;
        }
        LOG_INFO(kTag) << "Downloading component: " << component;
        // Carries no definition, so the component is pulled as the registered model it is. The
        // visited set is passed on, which lets a component be a collection itself and still have
        // cycles found.
        const PullRequest part{.name = component,
                               .do_not_upgrade = request_.do_not_upgrade,
                               .progress = progress,
                               .cancel = request_.cancel,
                               .is_admin = request_.is_admin};
        Pull(ingest_, part, visited_).run();
    }

    void unregister_new_collection() {
        // A collection that was there before this pull stays, even when its components cannot be
        // resolved.
        if (!registered_now_) return;
        LOG_WARNING(kTag) << "Component resolution failed; unregistering "
                          << "collection: " << name_;
        ingest_.remove_user_model_entry(name_);
    }

    // Registers a new model and saves the requested options; false when the
    // pull ends there (register only).
    bool register_single_model() {
        // Tested before the row is written, so an unsupported recipe leaves no model behind.
        // Turning the model filter off turns off this test too.
        if (!(config_ && config_->disable_model_filtering()))
            if (const std::string reason = recipe_unsupported_reason(recipe_); !reason.empty())
                throw std::runtime_error("Model '" + name_ + "' cannot be used on this system (recipe: " + recipe_ +
                                         "): " + reason);
        if (is_user_name(name_) && !registered_) ingest_.register_local_model(name_, copy_, "", request_.is_admin);
        model_ = refreshed_ ? *refreshed_ : ingest_.model_info(name_);
        // Here the backend does the download and not the store, so the registry the definition
        // names is put on this copy for the backend to read.
        if (!token_.empty() && download_policy_for(deps_.store, model_) == DownloadPolicy::Backend)
            model_.registry_source = token_;
        if (copy_.contains("recipe_options") && copy_["recipe_options"].is_object()) {
            json options = model_.recipe_options.to_json();
            if (!options.is_object()) options = json::object();
            // Merged key by key over the stored options: {"a": 1, "b": 2} with a request of {"b":
            // 3} gives {"a": 1, "b": 3}. Options the request leaves out keep their value.
            for (const auto& [key, value] : copy_["recipe_options"].items()) options[key] = value;
            model_.recipe_options = RecipeOptions(model_.recipe, options);
            deps_.save_options(model_, request_.is_admin);
        }
        return !request_.register_only;
    }

    void download_single_model() {
        if (deps_.binder && all_checkpoints_local(*deps_.binder, model_)) return;
        LOG_INFO(kTag) << "Downloading model: " << repo_part_
                       << (variant_part_.empty() ? std::string() : " (variant: " + variant_part_ + ")");
        if (offline_from_start_ || (config_ && config_->offline())) {
            LOG_INFO(kTag) << "Offline mode enabled, skipping download";
            // Skipping the download counts as success for most models. One that began offline, or
            // whose registry was chosen by this pull, must be complete already, since the client
            // would otherwise take missing files for a finished pull.
            if (offline_from_start_ || (refreshed_ && token_.empty())) {
                const ModelInfo now = ingest_.model_info(name_);
                if (!(now.downloaded && deps_.store->complete(now)))
                    throw std::runtime_error("Offline mode interrupted model download; retry the pull when online");
            }
            return;
        }
        if (request_.do_not_upgrade && deps_.models->is_downloaded(deps_.store, name_)) {
            LOG_INFO(kTag) << "Model already downloaded and do_not_upgrade=true, using cached version";
            return;
        }
        // Compared with the paths after the fetch, so that listeners hear of an update just when
        // the model now resolves to other files, and not for a fetch that found everything
        // current.
        const auto before = deps_.models->resolved_paths_of(model_);
        ingest_.fetch_model(model_, request_.do_not_upgrade, request_.progress, request_.cancel);
        const auto after = deps_.models->resolved_paths_of(model_);
        if (before != after) deps_.notifier->publish_model_updated(name_);
    }

    ModelIngest& ingest_;
    const IngestDeps& deps_;
    const PullRequest& request_;
    const std::string& name_;
    std::set<std::string>& visited_;
    // May be null, so each use tests it first; without a configuration the pull counts as online
    // and with the model filter on.
    const RuntimeConfig* const config_ = RuntimeConfig::instance();
    json copy_;  // the definition, completed as the pull goes
    std::string checkpoint_;
    std::string recipe_;
    bool names_source_ = false;
    bool in_model_set_ = false;
    // False sends the pull through check_new_registration and lets it write a row, also for a
    // known model whose definition is being replaced.
    bool registered_ = false;
    bool registered_now_ = false;  // this pull registered the collection
    bool is_collection_ = false;
    std::string repo_part_;
    std::string variant_part_;
    std::optional<std::vector<std::string>> inline_components_;
    std::string token_;  // the registry the definition names; empty for none
    // The model with its registry settled. Empty when refresh_registry_choice left early, and
    // later steps then read the model from the set.
    std::optional<ModelInfo> refreshed_;
    bool offline_from_start_ = false;
    ModelInfo model_;  // the single model being pulled
};

void ModelIngest::pull(const PullRequest& request) {
    // One set for the whole request, handed by reference to every nested pull; requests that run
    // at the same time do not see each other's.
    std::set<std::string> visited;
    Pull(*this, request, visited).run();
}

}  // namespace nimbo::models
