/*
 * Turns a model's options into an OptionPlan, the plan into CommandInputs, and, for a check
 * without a load, the inputs into a trial command whose failure is the refusal text. The first two
 * steps are shared with the real load, so a new option belongs in them and not in the check.
 * Custom arguments that get through the trial build are put to the installed program last. The
 * answers to that question are the one state kept here, shared by all threads under a mutex.
 */
#include "server/backends/llamacpp/llamacpp_options_check.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "server/backends/backend_manager.h"
#include "server/backends/llamacpp/auto_tune.h"
#include "server/backends/llamacpp/llama_server_version.h"
#include "server/backends/llamacpp/llamacpp_args.h"
#include "server/backends/llamacpp/llamacpp_install.h"
#include "server/config/config_validation.h"
#include "server/recipes/backend_args.h"
#include "server/system_info/backend_locations.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends::llamacpp {

namespace {

constexpr const char* kRecipe = "llamacpp";

// A string option as the JSON library reads one; unset (null) reads as empty.
std::string string_option(const models::RecipeOptions& options, const std::string& name) {
    // Another JSON type than string makes get throw; a load lets that out, and
    // llamacpp_options_refusal returns its text.
    const nlohmann::json value = options.get(name);
    return value.is_null() ? std::string() : value.get<std::string>();
}

// The installed program of the variant, or empty while there is none to ask.
std::string installed_executable(const OptionPlan& plan) {
    // A container variant has no program on the host to question.
    if (plan.container) return "";
    try {
        return find_backend_executable(llamacpp_install_params(), plan.variant);
    } catch (const std::exception&) {
        // A failed lookup counts as "not installed" and so as no refusal: the options can be saved
        // before the backend is there.
        return "";
    }
}

// The program's answer to the arguments, asked once per program file and
// argument text: every load of a model asks again, and the answer of the same
// file does not change. `checked` are the tokens of `custom_args` the program is asked about: neither the
// server-folder flags nor the secrets the child reads from its environment.
std::string cached_argument_refusal(const std::string& executable, const std::string& custom_args,
                                    const std::vector<std::string>& checked) {
    static std::mutex mutex;
    static std::map<std::string, std::string> answers;
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(utils::utf8_to_path(executable), ec);
    // The write time makes a replaced program count as a new one: path "/opt/llama-server", time
    // 1700 and "-b 512" give "/opt/llama-server\n1700\n-b 512", and an update changes the middle
    // part. An unreadable time counts as 0. Entries stay until the process ends.
    const std::string key =
        executable + '\n' + std::to_string(ec ? 0 : written.time_since_epoch().count()) + '\n' + custom_args;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (const auto it = answers.find(key); it != answers.end()) return it->second;
    }
    // Asked with the mutex released, so a slow program doesn't hold up checks of other arguments.
    // Two threads may ask the same question at once; emplace keeps the first answer.
    std::string refusal = llama_server_argument_refusal(executable, checked);
    const std::lock_guard<std::mutex> lock(mutex);
    answers.emplace(key, refusal);
    return refusal;
}

}  // namespace

OptionPlan plan_llamacpp_options(const std::string& model_name, const ModelInfo& model,
                                 const models::RecipeOptions& options) {
    OptionPlan plan;
    plan.device = string_option(options, "llamacpp_device");
    // "auto" and an unset device are the same from here on: both leave the device empty.
    if (plan.device == "auto") plan.device.clear();
    plan.backend = string_option(options, "llamacpp_backend");
    plan.custom_args = string_option(options, "llamacpp_args");
    plan.variant = apply_tessar_channel(plan.backend);
    validate_recipe_backend_choice(kRecipe, plan.backend);
    plan.container = find_container_spec(kRecipe, plan.variant) != nullptr;
    // Thrown while planning, so a load stops before it installs the container variant.
    if (plan.container && model.extra_bool("hf_load", false))
        throw std::runtime_error("Model '" + model_name +
                                 "' has llama-server download its own weights, which llamacpp:" + plan.variant +
                                 " cannot do from its container's private network. Load it on a llamacpp backend "
                                 "that runs on the host.");
    return plan;
}

// `rule_head` comes from the caller because the two callers know it differently: the load passes
// whether it has read a head, the check whether the model names one. Either a rule head or a
// systemone encoder sets `encoder`. Port, log level and thread count are left for the load to fill
// in.
CommandInputs llamacpp_command_inputs(const ModelInfo& model, const OptionPlan& plan, int32_t ctx_arg, bool rule_head) {
    return {
        .variant = plan.variant,
        .container = plan.container,
        .hf_load = model.extra_bool("hf_load", false),
        .main_checkpoint = model.checkpoint("main"),
        .main_path = model.resolved_checkpoint_path("main"),
        .mmproj_path = model.resolved_checkpoint_path("mmproj"),
        .draft_path = model.resolved_checkpoint_path("draft"),
        .draft_checkpoint = model.checkpoint("draft"),
        .lora_path = model.resolved_checkpoint_path("lora"),
        .dflash_label = has_label(model.labels, "dflash"),
        .device = plan.device,
        .type = model.type,
        .rule_head = rule_head,
        .encoder = is_systemone_encoder(model) || rule_head,
        .ctx_arg = ctx_arg,
        .custom_args = plan.custom_args,
        .cache_dir = utils::get_cache_dir(),
    };
}

std::string llamacpp_options_refusal(const ModelInfo& model, const models::RecipeOptions& options) {
    try {
        const OptionPlan plan = plan_llamacpp_options(model.name, model, options);
        CommandInputs inputs = llamacpp_command_inputs(model, plan, ctx_size_from_option(options.get("ctx_size")),
                                                       has_rulehead_checkpoint(model));
        inputs.quiet = true;
        // Built even without custom arguments, since building can itself refuse the options;
        // nothing is started.
        const Command command = build_llamacpp_command(inputs);
        if (plan.custom_args.empty()) return "";
        const std::string executable = installed_executable(plan);
        if (executable.empty()) return "";
        return cached_argument_refusal(executable, plan.custom_args, command.checked_args);
    } catch (const std::exception& e) {
        // Any standard exception on the way, from an unreadable option to a refused command,
        // becomes the answer.
        return e.what();
    }
}

}  // namespace nimbo::backends::llamacpp
