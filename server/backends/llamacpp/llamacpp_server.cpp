/*
 * Runs one llama-server child for a model and answers API requests through it. A load settles the
 * options, installs and finds the program, then hands launch_child the steps that find the
 * checkpoint, build the command and create the process. Building the command also fills the
 * per-model state: token windows, rule head, decision type and child alias. Later requests depend
 * on that state, so they need a finished load. Text requests are adjusted by rules and their
 * replies renamed to the client's model name, embeddings are measured against the window, and
 * classification goes through the rule head or the decision model.
 */
#include "server/backends/llamacpp/llamacpp_server.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/decision_classification.h"
#include "server/backends/llamacpp/auto_tune.h"
#include "server/backends/llamacpp/decision_model.h"
#include "server/backends/llamacpp/llamacpp_args.h"
#include "server/backends/llamacpp/llamacpp_command.h"
#include "server/backends/llamacpp/llamacpp_install.h"
#include "server/backends/llamacpp/llamacpp_launch.h"
#include "server/backends/llamacpp/llamacpp_options_check.h"
#include "server/backends/llamacpp/request_rules.h"
#include "server/backends/llamacpp/rulehead_checkpoint.h"
#include "server/backends/llamacpp/rulehead_classify.h"
#include "server/backends/llamacpp/slot_action.h"
#include "server/backends/llamacpp/stream_model_name.h"
#include "server/backends/reply_facts.h"
#include "server/backends/text_reply.h"
#include "server/fast_paths.h"
#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/service_errors.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/backend_policy.h"
#include "server/system_info/host_probes.h"
#include "server/system_info/recipe_availability.h"
#include "server/system_info/system_info.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/machine/process_budget.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;
using namespace llamacpp;

constexpr const char* kRecipe = "llamacpp";

bool child_output_shown(const std::string& level) { return level == "info" || level == "debug" || level == "trace"; }

// Resolved against this process's current directory; the file need not exist.
std::string absolute_utf8(const std::string& path) {
    return utils::path_to_utf8(std::filesystem::absolute(utils::utf8_to_path(path)));
}

// A string member of a JSON object; empty when absent or of another type.
std::string string_member(const json& object, const char* name) {
    const auto it = object.is_object() ? object.find(name) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The environment form and the config.json form of a variant's bin setting.
std::string bin_setting_names(const std::string& variant) {
    const std::string key = backend_key(kRecipe, variant);
    const auto [section, setting] = bin_setting_location(kRecipe, key);
    return bin_setting_env_name(kRecipe, key) + " (config.json: " + section + "." + setting + ")";
}

// A llama-server that is not where the variant looks for it, or could not be
// installed: what failed first (a system_bin naming nothing leads, as the
// setting that was meant to be used), then the settings that point at one.
// A configuration problem: evicting other models and retrying cannot cure it.
ConfigurationException missing_executable(const std::string& variant, const std::string& what) {
    const std::string missing_system = missing_bin_setting_text(kRecipe, "system");
    if (variant == "system") {
        // A setting that names a missing program is reported before `what`, because the cure is
        // then to correct that setting and not to add one.
        if (!missing_system.empty())
            return ConfigurationException(missing_system +
                                          ". Point it at the llama-server to run, or unset it and "
                                          "put the program's directory on PATH");
        return ConfigurationException(what + ". Set " + bin_setting_names("system") +
                                      " to the llama-server to run, or put its directory on PATH");
    }
    // The message grows in a fixed order: the cause, the "system" way out, the CPU way out, then
    // the variant's own setting. For "cpu" with no broken system setting it reads "No llama-server
    // for the llamacpp:cpu backend: ", `what`, the advice to set or find a system program, and the
    // cpu setting.
    std::string message = "No llama-server for the llamacpp:" + variant + " backend: ";
    message += missing_system.empty() ? what : missing_system + "; instead: " + what;
    message += missing_system.empty()
                   ? ". Set " + bin_setting_names("system") +
                         " to a llama-server you have, or put its directory on PATH, and the \"system\" backend runs it"
                   : ". Point that setting at a llama-server that exists, and the \"system\" backend runs it";
    // Advice to fall back to the CPU backend would be circular when that is the one that failed.
    if (variant != "cpu")
        message +=
            "; or install the CPU backend with POST /v1/install {\"recipe\": \"llamacpp\", \"backend\": "
            "\"cpu\"} and choose it (config.json: llamacpp.backend = \"cpu\")";
    message += "; or set " + bin_setting_names(variant) + " to a llama-server built for that backend";
    return ConfigurationException(message);
}

// The device a child of the variant computes on, as /metrics and the health
// record label it: the CPU backend's always the CPU, and a llama-server of the
// machine's own runs on the CPU when the machine has no GPU.
uint32_t child_device(const std::string& variant) {
    if (variant == "cpu") return DEVICE_CPU;
    // Variants other than "cpu" and "system" count as GPU without a look at the machine.
    if (variant != "system") return DEVICE_GPU;
    const std::shared_ptr<const json> info = system_info_snapshot();
    const json devices = info ? info->value("devices", json::object()) : json::object();
    try {
        return gpu_detected(devices, current_os_name()) ? DEVICE_GPU : DEVICE_CPU;
    } catch (const json::exception&) {
        // A device record of an unexpected shape doesn't stop the load; the child is then labelled
        // GPU.
        return DEVICE_GPU;
    }
}

// The child writes its slot files there for the clients of this server: only its user may look in.
void make_private_folders(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        const std::filesystem::path path = utils::utf8_to_path(folder);
        utils::create_directories_checked(path);
        // `replace` also narrows a folder that existed before: on POSIX, mode 0755 becomes 0700.
        // It runs before the child is started, so the folders are closed by the time it writes.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }
}

// The program the variant runs, installed first by `install` where the variant installs.
std::string locate_executable(const std::function<void()>& install, const std::string& variant) {
    // The order of the handlers matters. filesystem_error is a runtime_error, so it has to be
    // caught first or a disk problem would be reported as a missing llama-server. invalid_argument
    // is a logic_error, which the runtime_error handler doesn't catch, hence its own.
    try {
        install();
        return find_backend_executable(llamacpp_install_params(), variant);
    } catch (const std::filesystem::filesystem_error&) {
        throw;
    } catch (const ConfigurationException&) {
        throw;  // a Tessar setup problem passes unchanged
    } catch (const std::runtime_error& e) {
        throw missing_executable(variant, e.what());
    } catch (const std::invalid_argument& e) {
        throw missing_executable(variant, e.what());  // a bin setting naming nothing
    }
}

}  // namespace

// What load has settled before the child starts.
struct LlamaCppServer::LoadPlan {
    // One object on load's stack, filled in two stages: variant, device and executable before
    // launch_child, the command and model files inside its spec step.
    std::string variant;
    bool container = false;
    // Stays empty for a container variant.
    std::string executable;
    std::string device;
    Command command;
    // Entries can be empty: main when the child downloads its weights, draft when the command
    // doesn't pass it, mmproj and lora when the model has none.
    std::vector<std::string> model_files;  // main, mmproj, passed draft, lora
};

LlamaCppServer::LlamaCppServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : WrappedServer("llama-server", std::move(log_level), model_manager, backend_manager) {}

LlamaCppServer::~LlamaCppServer() = default;

void LlamaCppServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                          bool) {
    LOG_INFO("LlamaCpp") << "Loading model: " << model_name;
    LOG_DEBUG("LlamaCpp") << "Per-model settings: " << options.to_log_string(false);
    // The context size and the plan are read first, so a bad option fails before a backend is
    // installed.
    const int32_t ctx = ctx_size_from_option(options.get("ctx_size"));
    const OptionPlan chosen = plan_llamacpp_options(model_name, model, options);
    LoadPlan plan;
    plan.variant = chosen.variant;
    plan.container = chosen.container;
    plan.device = chosen.device;
    LOG_INFO("LlamaCpp") << "Using LlamaCpp Backend: " << plan.variant;
    set_device_flags(child_device(plan.variant));
    if (plan.container) {
        install_backend_variant(kRecipe, plan.variant);
    } else {
        plan.executable = locate_executable([&] { install_backend_variant(kRecipe, plan.variant); }, plan.variant);
    }

    // The main path found by the first step is the argument of the second. All three steps hold
    // load's locals by reference, so they must not be kept beyond this call.
    const int port = launch_child({
        .checkpoint =
            [&] {
                const std::string main_path = model.resolved_checkpoint_path("main");
                // With "hf_load" an empty path is expected, since llama-server fetches the weights
                // itself; for other models it means the file is missing.
                if (main_path.empty() && !model.extra_bool("hf_load", false))
                    throw MissingFileException("GGUF file not found for checkpoint: " + model.checkpoint("main"));
                if (!main_path.empty()) LOG_DEBUG("LlamaCpp") << "Using GGUF: " << main_path;
                return main_path;
            },
        .spec =
            [&](const std::string& main_path, int chosen_port) {
                // The reset has to come before load_rule_head, because it drops any rule head. The
                // other way round, the new head would be lost and the command built as for a model
                // without one.
                reset_model_state(model_name, model);
                load_rule_head(model_name, model);
                const bool rule_head = rule_head_ != nullptr;
                // The trained context is raised to at least 0 before the unsigned cast: an unknown
                // length stored as -1 would otherwise become 18446744073709551615.
                const int32_t ctx_arg = llamacpp_context_arg({
                    .requested = ctx,
                    .systemone_encoder = is_systemone_encoder(model),
                    .trained_context = static_cast<uint64_t>(std::max<int64_t>(model.max_context_window, 0)),
                    .rule_head = rule_head,
                    .embedding = model.type == ModelType::Embedding,
                });
                // These are the same inputs the options check builds from, completed with what a
                // running child needs: port, log level and threads.
                CommandInputs inputs = llamacpp_command_inputs(model, chosen, ctx_arg, rule_head);
                inputs.port = chosen_port;
                inputs.debug_log = is_debug_log_level();
                inputs.threads = utils::usable_cpu_count();
                plan.command = build_llamacpp_command(inputs);
                make_private_folders(plan.command.server_folders);
                // Copied out of the command because the plan ends with load, while the request
                // checks need these values as long as the child runs.
                token_window_ = plan.command.token_window;
                embedding_window_ = plan.command.embedding_window;
                embeds_ = plan.command.embeddings;
                plan.model_files = {main_path, model.resolved_checkpoint_path("mmproj"),
                                    plan.command.draft_passed ? model.resolved_checkpoint_path("draft") : std::string(),
                                    model.resolved_checkpoint_path("lora")};
                LOG_INFO("LlamaCpp") << "Starting llama-server...";
                return launch_spec(plan, model_name);
            },
        .process =
            [&] {
                const std::string dir =
                    utils::path_to_utf8(utils::utf8_to_path(absolute_utf8(plan.executable)).parent_path());
                // Output is captured at each log level; the level decides just whether it is kept.
                return std::make_unique<NativeProcess>(
                    ChildOutput{.keep = child_output_shown(log_level_), .capture = true}, dir);
            },
    });
    // The child has a fixed HTTP thread for each connection kept
    // (kChildHttpThreads), so an idle one never keeps a request or a health
    // check waiting: every connection its concurrent requests opened may stay.
    // Its stream's end (the chunk provider saying no more) ends the connection too.
    utils::HttpClient::keep_idle_connections(port, {.limit = kIdleChildConnections, .closes_streams = true});
}

// Clears what an earlier model left, so that a load that stops halfway doesn't leave the old
// windows or head to be applied to the new model. A window of 0 means no limit is known, and
// embeddings and reranking then skip their length handling.
void LlamaCppServer::reset_model_state(const std::string& model_name, const ModelInfo& model) {
    load_name_ = model_name;
    is_systemone_ = has_label(model.labels, "systemone");
    decision_type_ = model.gguf.decision_type;
    max_head_tokens_ = model.gguf.max_head_tokens;
    token_window_ = 0;
    embedding_window_ = 0;
    embeds_ = false;
    if (is_systemone_ && model.gguf.architecture.empty())
        LOG_WARNING("LlamaCpp") << "Could not read the GGUF header of decision model '" << model_name
                                << "', so if it is an encoder it keeps llama-server's default batch sizes";
    rule_head_.reset();
    token_state_.reset();
}

void LlamaCppServer::load_rule_head(const std::string& model_name, const ModelInfo& model) {
    // Without such a checkpoint rule_head_ stays null, which is how load and classify tell the two
    // kinds of model apart.
    if (!has_rulehead_checkpoint(model)) return;
    const std::string path = model.resolved_checkpoint_path("rulehead");
    // A model that names a rule head but has no file for it fails to load, instead of starting and
    // answering classification some other way.
    if (path.empty()) throw std::runtime_error(missing_rulehead_message(model_name, model.checkpoint("rulehead")));
    rule_head_ = read_rule_head_file(path, model.gguf.embedding_length);
    LOG_INFO("LlamaCpp") << "Prompt-router encoder: nimbarid applies its rule head (" << rule_head_->dim << "x"
                         << rule_head_->width << ") to llama-server's token vectors";
}

BackendLaunchSpec LlamaCppServer::launch_spec(const LoadPlan& plan, const std::string& model_name) {
    if (plan.container) {
        // The pin is checked first, so a bad one is reported as such.
        const std::string image = container_image_reference(kRecipe, plan.variant);
        (void)container_model_files(plan.model_files);
        throw std::runtime_error("llamacpp:" + plan.variant + " runs in the container " + image + " of model '" +
                                 model_name + "', and container children are not available in this build");
    }
    BackendLaunchSpec spec{.executable = absolute_utf8(plan.executable), .args = plan.command.args};
    spec.api_key_env = "LLAMA_API_KEY";
    // The child names its model as the model list shows it.
    const std::string listed = model_manager_ ? model_manager_->display_name(model_name) : model_name;
    // Kept for streaming: forward_streaming_request compares it with the name the client asked for
    // to decide whether chunks need renaming.
    child_alias_ = child_model_alias(listed);
    spec.env = llamacpp_environment(
        {.variant = plan.variant, .executable = spec.executable, .device = plan.device, .model_name = listed});
    spec.env.insert(spec.env.end(), plan.command.env.begin(), plan.command.env.end());
    return spec;
}

// The request's own name comes first, then the loaded name, then the name given to load, which
// covers the time before a loaded name is set. Callers pass an empty object to get the loaded
// model's name. A "model" member must be a string, or get throws.
std::string LlamaCppServer::client_model_name(const json& request) const {
    if (request.is_object() && request.contains("model")) return request["model"].get<std::string>();
    const std::string loaded = loaded_model_name();
    return loaded.empty() ? load_name_ : loaded;
}

json LlamaCppServer::rewrite_model_field(json answer, const json& request) const {
    // The member is replaced, never added: an error object without "model" goes back as it came.
    if (answer.is_object() && answer.contains("model")) answer["model"] = client_model_name(request);
    return answer;
}

json LlamaCppServer::chat_completion(const json& request, const CallRecord& call) {
    // This and the next two take just the `answer` of the reply. They rely on a call that doesn't
    // let the reply pass on as text, because text_reply then fills `body` and leaves `answer`
    // unset.
    return text_reply(TextKind::Chat, request, call).answer;
}

json LlamaCppServer::completion(const json& request, const CallRecord& call) {
    return text_reply(TextKind::Completion, request, call).answer;
}

json LlamaCppServer::responses(const json& request, const CallRecord& call) {
    return text_reply(TextKind::Responses, request, call).answer;
}

TextReply LlamaCppServer::text_reply(TextKind kind, const json& request, const CallRecord& call) {
    const char* path = "/v1/responses";
    // The starting values are those of Responses, so its case has nothing to set. Chat gets both
    // rules, a plain completion the token limit rule alone, Responses the tools rule alone.
    RequestRules rules = RequestRules::Tools;
    switch (kind) {
    case TextKind::Chat:
        path = "/v1/chat/completions";
        rules = RequestRules::Both;
        break;
    case TextKind::Completion:
        path = "/v1/completions";
        rules = RequestRules::MaxTokens;
        break;
    case TextKind::Responses:
        break;
    }
    // The client's text goes out from where it is unless a rule changes the request.
    const std::string* body = call.text;
    std::string written;
    if (request_rules_change(request, rules)) {
        // The request is const and may be large, so it is copied only once a rule is known to
        // change it.
        json changed = request;
        apply_request_rules(changed, rules);
        written = changed.dump();
        body = &written;
    } else if (!body) {
        written = request.dump();
        body = &written;
    }
    std::string reply;
    // A value here is a failure and becomes the answer, renamed like any other; otherwise the
    // child's text is in `reply`.
    if (auto failure = post_for_reply(path, *body, 0, reply, call))
        return {.answer = rewrite_model_field(std::move(*failure), request)};
    ReplyFacts facts;
    // read_reply_facts must run first, as passes_unchanged judges the facts it fills in. A reply
    // that passes both is moved out as text without being parsed, with the usage picked from it
    // alongside.
    if (call.passes_reply_on([&] { return read_reply_facts(reply, facts) && passes_unchanged(kind, facts, request); }))
        return {.body = std::move(reply), .records_usage = facts.usage_or_timings, .usage = std::move(facts.usage)};
    return {.answer = rewrite_model_field(parse_reply(reply), request)};
}

// An error goes to the route's error answer, a completion without choices to
// its refusal, another model name is rewritten, and a byte order mark or a
// NUL byte the parser passed over would be left for the client's parser:
// those replies are parsed.
bool LlamaCppServer::passes_unchanged(TextKind kind, const ReplyFacts& facts, const json& request) const {
    if (!facts.bare || facts.error != ReplyMember::Absent) return false;
    if (kind == TextKind::Completion && !facts.choices) return false;
    // Without a model name there is nothing to rewrite. With one, the reply passes only if the
    // name is what the client should read: a child answering "m1" to a request for "user.m1" makes
    // this false, and the reply is parsed and renamed.
    if (facts.model == ReplyMember::Absent) return true;
    if (facts.model != ReplyMember::String) return false;
    // The request's own name, read where it is; any other case as client_model_name reads it.
    const auto requested = request.find("model");
    if (requested != request.end() && requested->is_string())
        return facts.model_name == requested->get_ref<const std::string&>();
    return facts.model_name == client_model_name(request);
}

void LlamaCppServer::forward_streaming_request(const std::string& path, const std::string& body,
                                               httplib::DataSink& sink, bool event_stream, int timeout_seconds,
                                               const CallRecord& call, const TelemetryCallback& on_telemetry) {
    // Read without a parse, and parsed and written again only when a rule may change it: most bodies go on as
    // they came.
    const RequestTextFacts facts = read_request_text_facts(body);
    const bool chat = path == "/v1/chat/completions";
    std::string rewritten;
    // A cheap filter that has to let through each body the rules could change, so a new rule needs
    // its condition here too. A chat body with "max_completion_tokens" and no "max_tokens" passes
    // it, as does a "tools" array; a chat body with both limits and no tools doesn't.
    const bool may_change =
        facts.object && ((chat && facts.max_completion_tokens && !facts.max_tokens) || facts.tools_array);
    // Other paths skip the rules. With kFastPaths off, each chat and Responses body is parsed,
    // whatever the filter says.
    if ((chat || path == "/v1/responses") && (may_change || !kFastPaths)) {
        // With exceptions off, malformed text gives a discarded value instead of a throw.
        json parsed = json::parse(body, nullptr, false);
        const RequestRules rules = chat ? RequestRules::Both : RequestRules::Tools;
        // The filter says "may"; this check on the parsed request decides.
        if (request_rules_change(parsed, rules)) {
            apply_request_rules(parsed, rules);
            rewritten = parsed.dump();
        }
    }
    // Empty can stand for "unchanged" because dump writes at least one character for any JSON
    // value.
    const std::string& sent = rewritten.empty() ? body : rewritten;
    const std::string& requested = facts.model;
    // The chunks name the model by the child's alias; a client that asked by another name reads its own.
    if (event_stream && !requested.empty() && !child_alias_.empty() && requested != child_alias_) {
        StreamModelRename rename(sink, child_alias_, requested);
        WrappedServer::forward_streaming_request(path, sent, rename.sink(), event_stream, timeout_seconds, call,
                                                 on_telemetry);
        // Flushed after the forward has returned, when no further chunk can arrive.
        rename.flush();
        return;
    }
    WrappedServer::forward_streaming_request(path, sent, sink, event_stream, timeout_seconds, call, on_telemetry);
}

std::optional<utils::ForwardedBody::Target> LlamaCppServer::unchanged_body_target(const std::string& path) const {
    // No target without a living child, so the caller must handle an empty result.
    if (!is_alive()) return std::nullopt;
    return utils::ForwardedBody::Target{.url = base_url() + path, .headers = child_auth_headers()};
}

json LlamaCppServer::embeddings(const json& request, const CallRecord& call) {
    // llama-server's own answer advises a flag that the model's type decides
    // here; the embeddings route refuses such a model before it loads.
    if (!embeds_) {
        const std::string requested = string_member(request, "model");
        return {{"error",
                 {{"message", not_embedding_model_message(requested.empty() ? load_name_ : requested)},
                  {"type", "not_supported_error"},
                  {"status_code", 501}}}};
    }
    // Lengths are checked before the child sees the request, so an input that is too long gets a
    // precise answer. With a window of 0 the request goes on unmeasured.
    if (embedding_window_ > 0 && request.is_object() && request.contains("input")) {
        const json& input = request["input"];
        const auto limit = static_cast<size_t>(embedding_window_);
        // A text of n bytes holds at most n tokens and the two special ones:
        // only longer texts are counted.
        const auto tokens_of = [&](const json& item) -> size_t {
            // An array item is already a list of token ids, so its size is the count.
            if (item.is_array()) return item.size();
            // 0 stands for "short enough". With a limit of 512, a text of 510 bytes gives 512 and
            // is not tokenized; one of 511 bytes is sent to the child for a count.
            if (!item.is_string() || item.get_ref<const std::string&>().size() + 2 <= limit) return 0;
            const json reply = tokenize({{"content", item}, {"add_special", true}}, call);
            const auto tokens = reply.is_object() ? reply.find("tokens") : reply.end();
            // A reply without a token list also counts as 0, which leaves the verdict to the
            // child's own embeddings answer.
            return reply.is_object() && tokens != reply.end() && tokens->is_array() ? tokens->size() : 0;
        };
        // An array of numbers is a single input of token ids: [1, 2, 3] is one input, ["a", "b"]
        // and [[1, 2], [3]] are two. An empty array counts as one input of size 0 and is
        // forwarded.
        const bool list = input.is_array() && !input.empty() && !input.front().is_number();
        const size_t count = list ? input.size() : 1;
        for (size_t i = 0; i < count; ++i) {
            const size_t tokens = tokens_of(list ? input[i] : input);
            // Exactly the limit still fits. The first input beyond it ends the loop: with a limit
            // of 512 and a second text of 600 tokens, the error says "input 2 is 600 tokens" and
            // no later input is counted.
            if (tokens <= limit) continue;
            return {{"error",
                     {{"message", "input " + std::to_string(i + 1) + " is " + std::to_string(tokens) +
                                      " tokens, more than the model's context of " + std::to_string(limit) + " tokens"},
                      {"type", "invalid_request_error"},
                      {"code", "context_length_exceeded"},
                      {"status_code", 400},
                      {"n_prompt_tokens", tokens},
                      {"input_number", i + 1},
                      {"n_ctx", limit}}}};
        }
    }
    return forward_request("/v1/embeddings", request, call);
}

json LlamaCppServer::reranking(const json& request, const CallRecord& call) {
    // The batch holds the context (embedding_rows): past it, it is the query and document that are too
    // long, not a flag the child's 500 advises.
    const json answer = forward_request("/v1/rerank", request, call);
    // Unlike embeddings, nothing is counted beforehand: the child's answer is examined afterwards,
    // and just when a window is known.
    return embedding_window_ > 0 ? llamacpp::rewrite_batch_size_error(answer, embedding_window_, "this reranker")
                                 : answer;
}

json LlamaCppServer::tokenize(const json& request, const CallRecord& call) {
    return forward_request("/tokenize", request, call);
}

json LlamaCppServer::get_slots() { return forward_get_request("/slots"); }

json LlamaCppServer::slots_action(int32_t slot_id, const std::string& action, const json& body,
                                  const CallRecord& call) {
    return forward_request(slot_action_path(slot_id, action), body, call);
}

json LlamaCppServer::classify(const json& request, const CallRecord& call) {
    // The rule head is asked about first, so a model that has one uses it even if it also carries
    // the "systemone" label.
    if (rule_head_) return classify_with_rule_head(request, call);
    // The empty object makes the error name the loaded model, not the name in the request.
    if (!is_systemone_) return not_decision_model_error(client_model_name(json::object()), "Classification");
    return classify_with_decision_model(request, call);
}

json LlamaCppServer::classify_with_rule_head(const json& request, const CallRecord& call) {
    // The child is reached through two callbacks that borrow `call`, so they are valid for this
    // request alone. "/embedding" may answer with a bare array, which ObjectOrArray lets through.
    const RuleHeadChild child{
        .tokenize = [this, &call](const json& body) { return tokenize(body, call); },
        .embedding =
            [this, &call](const json& body) {
                return forward_request("/embedding", body, call, 0, ChildReply::ObjectOrArray);
            },
    };
    // token_state_ goes along with the head because both belong to the loaded model;
    // reset_model_state drops them together.
    return llamacpp::classify_with_rule_head(request, {rule_head_, token_window_, token_state_}, child);
}

json LlamaCppServer::classify_with_decision_model(const json& request, const CallRecord& call) {
    const json* text = nullptr;
    if (request.is_object()) {
        // "text" wins when both are present: a "text" that isn't a string is refused even beside a
        // valid "input".
        const auto it = request.contains("text") ? request.find("text") : request.find("input");
        if (it != request.end()) text = &*it;
    }
    if (!text || !text->is_string())
        return decision_error_json("Missing 'input' (or 'text') string in classify request");
    const auto labels = request.find("labels");
    // `request` is known to be an object here, since `text` was found in it. A null "labels"
    // counts as missing.
    if (labels == request.end() || labels->is_null())
        return decision_error_json(
            "this model scores a label list supplied per request; include a \"labels\" array in the request body");
    int32_t top_k = 0;
    try {
        // A bad top_k, like bad labels below, is returned as an error object before the child is
        // asked anything.
        top_k = classify_top_k(request);
    } catch (const NimboException& e) {
        return decision_error_json(e.message());
    }
    nlohmann::ordered_json decision;
    try {
        decision = build_decision_request(text->get<std::string>(), *labels);
    } catch (const std::invalid_argument& e) {
        return decision_error_json(e.what());
    }
    // The decision request keeps its member order on the way to the child.
    const SystemOneCalls calls{
        .tokenize = [this, &call](const json& body) { return tokenize(body, call); },
        .post = [this, &decision,
                 &call](const json&) { return json::parse(forward_request("/v1/systemone", decision, call).dump()); },
    };
    const DecisionModel model{
        .decision_type = decision_type_, .max_head_tokens = max_head_tokens_, .token_window = token_window_};
    const json answer = systemone_request(json::parse(decision.dump()), model, calls);
    // An error has no scores to read, so it is returned as it is and not reported as an unreadable
    // reply.
    if (answer.is_object() && answer.contains("error")) return answer;
    try {
        return parse_decision_scores(answer, *labels, top_k);
    } catch (const std::exception& e) {
        // The request was already checked, so a failure to read the scores is reported as the
        // backend's and not the client's.
        return make_error_json(e.what(), kBackendErrorType);
    }
}

nlohmann::ordered_json LlamaCppServer::systemone(const nlohmann::ordered_json& request, const CallRecord& call) {
    if (!is_systemone_) return not_decision_model_error(client_model_name(json::object()), "SystemOne");
    // The request stays ordered all the way here, so `post` can send the body it is given, unlike
    // in classify_with_decision_model.
    const SystemOneCalls calls{
        .tokenize = [this, &call](const json& body) { return tokenize(body, call); },
        .post = [this,
                 &call](const nlohmann::ordered_json& body) { return forward_request("/v1/systemone", body, call); },
    };
    const DecisionModel model{
        .decision_type = decision_type_, .max_head_tokens = max_head_tokens_, .token_window = token_window_};
    nlohmann::ordered_json answer = systemone_request(request, model, calls);
    // client_model_name takes plain JSON, hence the conversion; the lost order doesn't matter for
    // reading one member.
    if (answer.is_object() && answer.contains("model")) answer["model"] = client_model_name(json(request));
    return answer;
}

}  // namespace nimbo::backends
