// The bodies of the job operations: what each reads of its params, which
// service it calls and how it fails. Params arrive in the ordered form and go
// to the services plain; the services' answers come back ordered.

#include "server/services/job_ops/job_ops.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/request_middleware.h"
#include "server/jobs/job_error.h"
#include "server/models/model_manager.h"
#include "server/recipes/model_info.h"
#include "server/recipes/model_type_labels.h"
#include "server/router/router.h"
#include "server/server_context.h"
#include "server/service_errors.h"
#include "server/services/audio_formats.h"
#include "server/services/host_usage.h"
#include "server/services/job_ops/job_media_io.h"
#include "server/services/job_ops/job_model_state.h"
#include "server/services/model_json_view.h"
#include "server/services/model_loader.h"
#include "server/services/video_store.h"
#include "server/system_info/system_info.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"

namespace nimbo {

using json = nlohmann::json;
using jobs::JobError;
using jobs::ojson;

namespace {

// The router reads the flag only; its interface predates const flags.
std::atomic<bool>* flag(const std::atomic<bool>& cancel) { return const_cast<std::atomic<bool>*>(&cancel); }

// The record of a job's call: nothing but the job's cancel flag cancels it.
CallRecord job_call(const std::atomic<bool>& cancel) { return {.cancel = {.cancelled = flag(cancel)}}; }

void throw_if_interrupted(const std::atomic<bool>& cancel) {
    // Uses the same kind and text as collect_streamed_media, so a cancelled step reads the same
    // whichever of the two notices it.
    if (cancel.load()) throw JobError(ErrorKind::Cancelled, "interrupted");
}

// A text member of the params, "" when absent or null; another kind is
// refused in the words of the routes' own checks.
std::string string_or_empty(const json& params, const char* key) {
    // On a value that is no object, find returns end(), so such params count as having no member
    // at all.
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) return {};
    if (!it->is_string()) throw JobError(ErrorKind::InvalidRequest, std::string("'") + key + "' must be a string");
    return it->get<std::string>();
}

// What the operation bodies need of the server. The pointers are borrowed and are used without a
// null test, so build must be given a context that has them set and that outlives the providers.
struct Services {
    Router* router = nullptr;
    ModelManager* models = nullptr;
    ModelLoader* loader = nullptr;
    const ModelJsonView* json_view = nullptr;
    ServerContext usage{};  // the metrics platform and the CPU sample of the host usage document
    // Read once when the providers are built; a later change of the environment is not seen.
    bool admin_key_configured = false;
};

// --- Models and the machine ---------------------------------------------------

ojson models_body(const Services& s) {
    // Starts as an array, so a server without models answers with an empty list and not with null.
    ojson data = ojson::array();
    for (const auto& [name, info] : s.models->get_models())
        data.push_back(jobs::to_ordered(s.json_view->model_to_json(name, info, 0, false)));
    ojson result = ojson::object();
    result["data"] = std::move(data);
    result["object"] = "list";
    return result;
}

ojson model_body(const Services& s, const std::string& name) {
    const std::optional<models::ModelMatch> match = s.models->find_model(name);
    // An unknown model is answered with null, not with an error; the caller decides what that
    // means.
    if (!match || !match->info) return nullptr;
    // The document carries the display name of the match, which may differ from the name that was
    // asked for.
    return jobs::to_ordered(s.json_view->model_to_json(match->display_name, *match->info, 0, false));
}

// --- Loading ------------------------------------------------------------------

ojson load_body(const Services& s, jobs::JobModelStates& states, const ojson& step_params, bool admin_authorized,
                const std::atomic<bool>& cancel) {
    if (!step_params.is_object() || !step_params.contains("model") || !step_params["model"].is_string())
        throw JobError(ErrorKind::InvalidRequest, "load requires a 'model' string");
    const std::string name = step_params["model"].get<std::string>();
    // Existence is tested before the download state, so a mistyped name is not reported as a model
    // that still has to be downloaded.
    if (!s.models->model_exists(name))
        throw JobError(ErrorKind::NotFound, "unknown model '" + log::excerpt(name) + "'");
    if (!s.models->is_model_downloaded(name))
        throw JobError(ErrorKind::NotFound, "model '" + log::excerpt(name) + "' is not downloaded");
    const ModelInfo info = s.models->get_model_info(name);
    // The step's params are the load options as a whole, with "model" and "pinned" still among
    // them.
    const json params = jobs::to_plain(step_params);
    // Has to come before the load, since options that need admin rights would otherwise already
    // have reached the backend.
    jobs::check_job_load_options(
        params, {.admin_key_configured = s.admin_key_configured, .admin_authorized = admin_authorized});
    // Stays empty when the step does not say, which leaves the standard choice to the router;
    // false would be an explicit choice.
    std::optional<bool> pinned;
    if (params.contains("pinned") && params["pinned"].is_boolean()) pinned = params["pinned"].get<bool>();
    try {
        jobs::load_model_for_job(*s.router, name, info, {.options = params, .pinned = pinned, .cancel = &cancel});
    } catch (const ModelLoadRefusedException& e) {
        // Options the backend cannot start with are the request's fault, other failures below are
        // internal. Handlers are tried in order, so this narrower one has to stand first.
        throw JobError(ErrorKind::InvalidRequest, e.what());
    } catch (const std::exception& e) {
        throw JobError(ErrorKind::Internal, e.what());
    }
    // Recorded before the interruption check: the model is loaded by now, and if the throw came
    // first, the reconcile would not know that it has to unload it.
    states.record_load(name);
    throw_if_interrupted(cancel);

    // Reads back what the router holds for the loaded model, so the result shows the options in
    // effect and not just those the step named.
    const models::RecipeOptions loaded = s.router->get_loaded_recipe_options(name);
    ojson result = ojson::object();
    result["loaded"] = true;
    result["model"] = name;
    // The key is made from the recipe: for a recipe named "abc" it is "abc_backend". A value that
    // is no string is left out of the result.
    if (const json backend = loaded.get(info.recipe + "_backend"); backend.is_string())
        result["backend"] = backend.get<std::string>();
    // Likewise left out when the loaded options hold no number for it.
    if (const json ctx_size = loaded.get("ctx_size"); ctx_size.is_number())
        result["ctx_size"] = ctx_size.get<int64_t>();
    return result;
}

ojson unload_body(const Services& s, jobs::JobModelStates& states, const ojson& params) {
    // Stays empty when "model" is missing or no string, and an empty name means every model.
    std::string name;
    if (params.is_object() && params.contains("model") && params["model"].is_string())
        name = params["model"].get<std::string>();
    // A named model that is not running is no error; the router is simply not asked to unload it.
    if (name.empty() || s.router->is_model_loaded(name)) s.router->unload_model(name);
    // Done even when nothing was unloaded, so that a record of a model that has stopped by other
    // means goes away too.
    states.record_unload(name);
    return ojson::object();
}

// --- Chat and images ------------------------------------------------------------

ojson chat_body(const Services& s, const ojson& params, const std::atomic<bool>& cancel) {
    CallRecord call = job_call(cancel);
    const json result = s.router->chat_completion(jobs::to_plain(params), call);
    // The router hands a backend failure back as an answer with "error"; it has to become an
    // exception here or the step would count as done.
    if (result.is_object() && result.contains("error"))
        throw JobError(ErrorKind::BackendFailed, jobs::backend_error_message(result, "chat failed"));
    return jobs::to_ordered(result);
}

// Selects the router call and the operation name; Edit and Variation also have their image inputs
// laid out first.
enum class ImageOp { Generation, Edit, Variation };

ojson image_body(const Services& s, ImageOp op, const ojson& step_params, const std::atomic<bool>& cancel) {
    // A job cancelled before this step starts does not reach the backend at all.
    throw_if_interrupted(cancel);
    json params = jobs::to_plain(step_params);
    json result;
    // Used in the error texts of collect_image_output, for example "image_edits failed"; the
    // initial value is the one for Generation.
    const char* name = "image_generations";
    switch (op) {
    case ImageOp::Generation:
        result = s.router->image_generation(params, job_call(cancel));
        break;
    case ImageOp::Edit:
        name = "image_edits";
        jobs::normalize_image_inputs(params, true);
        result = s.router->image_edit(params, job_call(cancel));
        break;
    case ImageOp::Variation:
        name = "image_variations";
        // A variation reads its image in the same layout as an edit, hence edit mode here too.
        jobs::normalize_image_inputs(params, true);
        result = s.router->image_variation(params, job_call(cancel));
        break;
    }
    // Comes before the answer is looked at, since a cancelled call may answer with an error that
    // would then be reported as a backend failure.
    throw_if_interrupted(cancel);
    return jobs::collect_image_output(result, name);
}

// --- Speech, audio and 3D --------------------------------------------------------

// The params plain, without the streaming switches: the media is collected whole.
json unstreamed(const ojson& step_params) {
    json params = jobs::to_plain(step_params);
    params.erase("stream");
    params.erase("stream_format");
    return params;
}

// A missing format is passed on as null and any other value unchanged, whatever its kind; judging
// it is left to the format resolvers.
json response_format_of(const json& params) {
    const auto it = params.find("response_format");
    return it == params.end() ? json(nullptr) : *it;
}

// The text in `what` brings its own article, as in "model 'abc' is not a text-to-speech model".
void require_model_type(const Services& s, const std::string& model, ModelType type, const char* what) {
    const std::optional<ModelInfo> info = s.router->find_model_info(model);
    if (!info) throw JobError(ErrorKind::NotFound, "unknown model '" + log::excerpt(model) + "'");
    if (info->type != type)
        throw JobError(ErrorKind::InvalidRequest, "model '" + log::excerpt(model) + "' is not " + what);
}

ojson audio_speech_body(const Services& s, const ojson& step_params, const std::atomic<bool>& cancel) {
    throw_if_interrupted(cancel);
    json params = unstreamed(step_params);
    const std::string model = string_or_empty(params, "model");
    // The format is settled before the model's type is checked, so when both are wrong the step
    // fails with the format error.
    const AudioFormatSelection selection =
        resolve_speech_format(*s.router, model, response_format_of(params), /*stream=*/false);
    jobs::check_audio_format(selection);
    require_model_type(s, model, ModelType::Tts, "a text-to-speech model");
    // A missing "input" is handed over as null, so the same check covers absent and blank text.
    // The function returns the refusal text, and an empty one means the input is accepted.
    if (const std::string refusal = blank_speech_input_refusal(params.value("input", json())); !refusal.empty()) {
        throw JobError(ErrorKind::InvalidRequest, refusal);
    }
    // The backend gets the resolved format, the same one the result reports; a format chosen by
    // default would otherwise be missing from the request.
    params["response_format"] = selection.format;
    // An empty voice is taken as no voice given, so the backend does not receive an empty name.
    if (params.contains("voice") && params["voice"] == "") params.erase("voice");
    // The lambda captures params by reference. That holds because collect_streamed_media runs the
    // producer before it returns.
    return jobs::collect_streamed_media(
        "audio_speech", cancel,
        [&](httplib::DataSink& sink, const CallRecord& call) { s.router->text_to_speech_stream(params, sink, call); },
        {.content_type = selection.content_type, .format = selection.format, .headers = selection.headers});
}

ojson audio_generations_body(const Services& s, const ojson& step_params, const std::atomic<bool>& cancel) {
    throw_if_interrupted(cancel);
    json params = unstreamed(step_params);
    const std::string model = string_or_empty(params, "model");
    // Not const, since the check below may still add an error to a selection that was resolved
    // without one.
    AudioFormatSelection selection = resolve_audio_generation_format(*s.router, model, response_format_of(params));
    // When the model lists no formats of its own, the known audio formats are the measure. An
    // unknown "xyz" gets this text, and check_audio_format adds the format: "Unsupported audio
    // format requested: 'xyz'".
    if (selection.error.empty() && s.router->audio_generation_formats(model).empty() &&
        !is_known_audio_format(selection.format))
        selection.error = "Unsupported audio format requested";
    jobs::check_audio_format(selection);
    require_model_type(s, model, ModelType::AudioGeneration, "an audio-generation model");
    // As in the speech body, the backend is asked for the very format the result will name.
    params["response_format"] = selection.format;
    return jobs::collect_streamed_media(
        "audio_generations", cancel,
        [&](httplib::DataSink& sink, const CallRecord& call) { s.router->audio_generation_stream(params, sink, call); },
        {.content_type = selection.content_type, .format = selection.format, .headers = selection.headers});
}

ojson model_3d_body(const Services& s, const ojson& step_params, const std::atomic<bool>& cancel) {
    throw_if_interrupted(cancel);
    json params = jobs::to_plain(step_params);
    // Plain mode: the backend gets one "image" as bare base64, taken from "image_data" when
    // "image" is missing.
    jobs::normalize_image_inputs(params, false);
    // The form is fixed and has no headers, so the result has no "headers" member.
    return jobs::collect_streamed_media("model_3d_generations", cancel,
                                        [&](httplib::DataSink& sink, const CallRecord& call) {
                                            s.router->model_3d_generation_stream(params, sink, call);
                                        },
                                        {.content_type = "model/gltf-binary", .format = "glb"});
}

// --- Video -------------------------------------------------------------------------

// Gives the reserved clip name back on every way out unless a clip was stored.
class VideoReservation {
public:
    explicit VideoReservation(std::string name) : name_(std::move(name)) {}
    ~VideoReservation() {
        // Runs on normal returns and on exceptions alike, so the code that uses the reservation
        // needs no cleanup of its own.
        if (!kept_) video_store::release_reservation(name_);
    }
    // A copy would give the same name back a second time, possibly while the clip is still being
    // made.
    VideoReservation(const VideoReservation&) = delete;
    VideoReservation& operator=(const VideoReservation&) = delete;
    const std::string& name() const { return name_; }
    // To be called only after the clip has been written; from then on the name belongs to a stored
    // file.
    void keep() { kept_ = true; }

private:
    std::string name_;
    bool kept_ = false;
};

// Loads the video model unless it runs; what this call loaded itself, by canonical name.
std::map<std::string, int32_t> load_video_model(const Services& s, const std::string& model, const json& params,
                                                const std::atomic<bool>& cancel) {
    // Stays empty when the lookup fails. The type check is then skipped, and ensure_loaded gets
    // the name as it is.
    std::optional<ModelInfo> info;
    try {
        info = s.models->get_model_info(model);
    } catch (const std::exception&) {
        // The loader reports an unknown model itself.
    }
    ModelType type = ModelType::Llm;
    // Refused both when the labels yield no type and when they yield one other than Video.
    if (info && (!try_model_type_from_labels(info->labels, type) || type != ModelType::Video))
        throw JobError(ErrorKind::InvalidRequest, "model '" + log::excerpt(model) + "' is not a video model");
    // Must be read before ensure_loaded, after which the model runs in either case and its origin
    // can no longer be told.
    const bool was_loaded = s.router->is_model_loaded(model);
    // Of the step's params only "ctx_size" is a load option here; a null one counts as not given.
    const json options = params.contains("ctx_size") && !params["ctx_size"].is_null()
                             ? json{{"ctx_size", params["ctx_size"]}}
                             : json::object();
    s.loader->ensure_loaded(model, options, ResidencyClass::Standard, {.flag = flag(cancel)});
    std::map<std::string, int32_t> loaded_here;
    // A model that ran before is not listed, so a rollback cannot unload it. These loads are not
    // entered in JobModelStates, which is why the video step has a rollback of its own.
    if (!was_loaded) loaded_here[s.router->resolve_model_name(model)] = s.router->get_model_pid(model);
    return loaded_here;
}

// An interrupted generation unloads the models it loaded itself.
void rollback_video_loads(const Services& s, const std::map<std::string, int32_t>& loaded_here,
                          const std::atomic<bool>& cancel) {
    // Needs both conditions: without a cancellation the model stays loaded after a failure, and
    // with an empty map there is nothing to undo.
    if (cancel.load() && !loaded_here.empty()) s.router->unload_job_models(loaded_here, {});
}

ojson generate_video_body(const Services& s, const ojson& step_params, const std::string& job_id,
                          const std::atomic<bool>& cancel) {
    json params = jobs::to_plain(step_params);
    // The check reports by text: an empty string means the params are fine, anything else becomes
    // the error message.
    if (const std::string problem = video_store::parse_params(params); !problem.empty())
        throw JobError(ErrorKind::InvalidRequest, problem);
    // The backends read these as text: a null one is none, another kind fails the job before anything loads.
    for (const char* name : {"model", "clip_file", "prompt", "negative_prompt", "sampling_method", "output_format"}) {
        // Called for its check alone, the result is dropped. After it the member is absent, null
        // or a string, so the next line has only the null to deal with.
        string_or_empty(params, name);
        if (const auto it = params.find(name); it != params.end() && it->is_null()) params.erase(it);
    }
    const std::string model = string_or_empty(params, "model");
    // From here on a throw gives the name back through the destructor.
    VideoReservation reservation(video_store::reserve_output(string_or_empty(params, "clip_file"), job_id));

    std::map<std::string, int32_t> loaded_here;
    // Without a model name nothing is loaded here, loaded_here stays empty and the rollbacks below
    // do nothing.
    if (!model.empty()) {
        loaded_here = load_video_model(s, model, params, cancel);
        // The flag may have been set during a long load. The generation is then not started, and a
        // model loaded for it is unloaded again.
        if (cancel.load()) {
            rollback_video_loads(s, loaded_here, cancel);
            throw JobError(ErrorKind::Cancelled, "interrupted");
        }
    }
    json result = s.router->video_generation(params, job_call(cancel));
    if (result.is_object() && result.contains("error")) {
        // A reference into result, which therefore must not change while error is in use.
        const json& error = result["error"];
        // True only for {"error": {"details": {"backend_job_settled": true}}}. A missing member
        // counts as false, and so does the text "true", because the comparison is with a boolean.
        const bool settled = error.is_object() && error.contains("details") && error["details"].is_object() &&
                             error["details"].value("backend_job_settled", json(false)) == true;
        // Comes before the throws below; after them loaded_here would be gone. An error marked as
        // settled leaves the models as they are.
        if (!settled) rollback_video_loads(s, loaded_here, cancel);
        // An interruption takes precedence over the backend's error, which may only be its
        // consequence.
        throw_if_interrupted(cancel);
        throw JobError(ErrorKind::BackendFailed, jobs::backend_error_message(result, "video generation failed"));
    }
    // Tested before the clip is stored, so an interrupted step writes no file and its reserved
    // name is given back.
    throw_if_interrupted(cancel);
    if (result.is_object() && result.contains("b64_json") && result["b64_json"].is_string()) {
        // Cut short at a bad byte, the clip would be stored as if whole.
        const std::optional<std::string> clip =
            utils::base64_decode_strict(result["b64_json"].get_ref<const std::string&>());
        if (!clip)
            throw JobError(ErrorKind::BackendFailed,
                           "video generation failed: the backend's result could not be decoded (its b64_json is "
                           "not valid base64)");
        // An empty clip is no video: the job would complete with nothing to play.
        if (clip->empty())
            throw JobError(ErrorKind::BackendFailed,
                           "video generation failed: the backend's result holds an empty clip");
        // Written first, kept second: if the write throws, the reservation is still released.
        video_store::write(reservation.name(), *clip);
        reservation.keep();
        // The clip is in the store now, so the job's result carries its file name instead of the
        // whole base64 text.
        result.erase("b64_json");
        // Replaces a name the backend may have sent along, as the clip lies under the reserved
        // one.
        result["clip_file"] = reservation.name();
    }
    // A backend's own clip name counts only when it is a clip name of the store.
    if (result.is_object() && result.contains("clip_file") && result["clip_file"].is_string() &&
        video_store::is_valid_file_name(result["clip_file"].get<std::string>()))
        return jobs::to_ordered(result);
    // Reached when the answer has neither a "b64_json" string nor a valid clip name.
    throw JobError(ErrorKind::BackendFailed, "video generation returned no clip");
}

}  // namespace

jobs::OpProviders JobOps::build(const ServerContext& context, std::shared_ptr<jobs::JobModelStates>* states_out) {
    // Shared ownership: the lambdas below hold copies of this pointer, so the services live as
    // long as any provider that uses them.
    const auto s = std::make_shared<Services>();
    s->router = context.router;
    s->models = context.model_manager;
    s->loader = context.model_loader;
    s->json_view = context.model_json_view;
    // Of usage only these two members are filled; code that is given s->usage must not count on
    // the others.
    s->usage.metrics_platform = context.metrics_platform;
    s->usage.cpu_sample = context.cpu_sample;
    s->admin_key_configured = !admin_key_from_environment().empty();
    // Dereferences the router and the model manager, so both have to be set in the context. The
    // load and unload steps and the slot hooks share this one object, which is how a load recorded
    // by one is found by the other.
    const auto states = std::make_shared<jobs::JobModelStates>(*s->router, *s->models, s->admin_key_configured);
    // The caller gets the same object, not a copy, and so sees the live records of the jobs.
    if (states_out) *states_out = states;

    jobs::OpProviders p;
    p.system_info = [] { return jobs::to_ordered(get_system_info_with_cache()); };
    p.system_stats = [s] { return system_stats_json(s->usage); };
    p.models = [s] { return models_body(*s); };
    p.model = [s](const std::string& name) { return model_body(*s, name); };
    p.load = [s, states](const ojson& params, bool admin_authorized, const std::atomic<bool>& cancel) {
        return load_body(*s, *states, params, admin_authorized, cancel);
    };
    // The flag has no name because it is not used: once begun, an unload runs to its end.
    p.unload = [s, states](const ojson& params, const std::atomic<bool>&) { return unload_body(*s, *states, params); };
    p.chat = [s](const ojson& params, const std::atomic<bool>& cancel) { return chat_body(*s, params, cancel); };
    p.generate_video = [s](const ojson& params, const std::string& job_id, const std::atomic<bool>& cancel) {
        return generate_video_body(*s, params, job_id, cancel);
    };
    p.image_generations = [s](const ojson& params, const std::atomic<bool>& cancel) {
        return image_body(*s, ImageOp::Generation, params, cancel);
    };
    p.image_edits = [s](const ojson& params, const std::atomic<bool>& cancel) {
        return image_body(*s, ImageOp::Edit, params, cancel);
    };
    p.image_variations = [s](const ojson& params, const std::atomic<bool>& cancel) {
        return image_body(*s, ImageOp::Variation, params, cancel);
    };
    p.audio_speech = [s](const ojson& params, const std::atomic<bool>& cancel) {
        return audio_speech_body(*s, params, cancel);
    };
    p.audio_generations = [s](const ojson& params, const std::atomic<bool>& cancel) {
        return audio_generations_body(*s, params, cancel);
    };
    p.model_3d_generations = [s](const ojson& params, const std::atomic<bool>& cancel) {
        return model_3d_body(*s, params, cancel);
    };
    // The hooks from here on capture only the states, which reach the router and the models
    // through their own references.
    p.acquire_exclusive_slot = [states](const std::string& id, const std::atomic<bool>* cancel) {
        return states->acquire_exclusive_slot(id, cancel);
    };
    p.release_exclusive_slot = [states] { states->release_exclusive_slot(); };
    p.reconcile_job_models = [states](const std::string& id) { states->reconcile_job_models(id); };
    p.restore_job_models = [states](const std::string& id, const ojson& manifest, bool admin_authorized,
                                    const std::atomic<bool>* cancel) {
        return states->restore_job_models(id, manifest, admin_authorized, cancel);
    };
    p.forget_job = [states](const std::string& id) { states->forget_job(id); };
    return p;
}

}  // namespace nimbo
