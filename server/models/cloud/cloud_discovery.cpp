#include "server/models/cloud/cloud_discovery.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "server/utils/http/http_client.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo {

using nlohmann::json;

namespace {

constexpr int kListingTimeoutSeconds = 15;
constexpr size_t kLoggedBodyBytes = 200;

bool contains(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

bool array_has_string(const json& value, const std::string& text) {
    if (!value.is_array()) return false;
    for (const json& item : value) {
        if (item.is_string() && item.get_ref<const std::string&>() == text) return true;
    }
    return false;
}

bool member_has_string(const json& entry, const char* name, std::initializer_list<const char*> texts) {
    const auto it = entry.find(name);
    if (it == entry.end()) return false;
    for (const char* text : texts) {
        if (array_has_string(*it, text)) return true;
    }
    return false;
}

bool flag_is_true(const json& entry, const char* name) {
    const auto it = entry.find(name);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

std::string string_member(const json& entry, const char* name) {
    const auto it = entry.find(name);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t first_positive_field(const std::vector<const json*>& sources, std::initializer_list<const char*> names) {
    for (const json* source : sources) {
        for (const char* name : names) {
            const auto it = source->find(name);
            if (it == source->end()) continue;
            if (const int64_t value = positive_integer(*it); value > 0) return value;
        }
    }
    return 0;
}

}  // namespace

double price_value(const json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return -1;
    const std::string& text = value.get_ref<const std::string&>();
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE) return -1;
    return parsed;
}

int64_t positive_integer(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        return number > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || number <= 0 || number >= 9223372036854775808.0) return 0;
        return static_cast<int64_t>(number);
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty()) return 0;
        errno = 0;
        char* end = nullptr;
        const long long parsed = std::strtoll(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != '\0' || errno == ERANGE || parsed <= 0) return 0;
        return parsed;
    }
    return 0;
}

ModelType model_type_from_name(const std::string& id) {
    if (contains(id, {"flux", "stable-diffusion", "sdxl", "sd-", "dall-e", "gpt-image", "chatgpt-image", "sora"}))
        return ModelType::Image;
    if (contains(id, {"tts"})) return ModelType::Tts;
    if (contains(id, {"whisper", "transcribe", "realtime", "audio"})) return ModelType::Transcription;
    if (contains(id, {"rerank"})) return ModelType::Reranking;
    if (contains(id, {"embed", "bge-", "nomic-", "moderation"})) return ModelType::Embedding;
    return ModelType::Llm;
}

bool is_chat_model(const json& entry) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) return false;
    if (const auto kind = entry.find("kind"); kind != entry.end() && kind->is_string()) {
        const std::string& text = kind->get_ref<const std::string&>();
        if (text == "FLUMINA_BASE_MODEL" || contains(text, {"IMAGE", "AUDIO", "VIDEO", "EMBED"})) return false;
    }
    if (const auto chat = entry.find("supports_chat"); chat != entry.end() && chat->is_boolean())
        return chat->get<bool>();
    if (const auto caps = entry.find("capabilities"); caps != entry.end() && caps->is_array())
        return member_has_string(entry, "capabilities", {"chat", "chat.completions", "completion"});
    if (const auto arch = entry.find("architecture"); arch != entry.end() && arch->is_object()) {
        if (const auto modality = arch->find("modality"); modality != arch->end() && modality->is_string())
            return modality->get_ref<const std::string&>().find("->text") != std::string::npos;
    }
    if (const auto type = entry.find("type"); type != entry.end() && type->is_string()) {
        const std::string& text = type->get_ref<const std::string&>();
        if (text == "chat" || text == "language" || text == "code") return true;
        if (text == "image" || text == "embedding" || text == "rerank" || text == "moderation" || text == "audio")
            return false;
    }
    return model_type_from_name(entry["id"].get<std::string>()) == ModelType::Llm;
}

std::vector<std::string> capability_labels(const json& entry) {
    if (!entry.is_object()) return {};
    bool vision = flag_is_true(entry, "supports_image_input") || flag_is_true(entry, "supports_vision") ||
                  flag_is_true(entry, "vision") || member_has_string(entry, "modalities", {"image"}) ||
                  member_has_string(entry, "input_modalities", {"image"});
    if (!vision) {
        if (const auto arch = entry.find("architecture"); arch != entry.end() && arch->is_object())
            vision = member_has_string(*arch, "input_modalities", {"image"});
    }
    bool tools = flag_is_true(entry, "supports_tools") || flag_is_true(entry, "function_calling") ||
                 flag_is_true(entry, "supports_function_calling") ||
                 member_has_string(entry, "supported_parameters", {"tools", "tool_choice"}) ||
                 member_has_string(entry, "capabilities", {"tools", "function_calling", "tool_calling"});
    bool reasoning = flag_is_true(entry, "reasoning") || flag_is_true(entry, "supports_reasoning") ||
                     member_has_string(entry, "supported_parameters", {"reasoning", "include_reasoning"});
    bool has_metadata = false;
    for (const char* name :
         {"supports_image_input", "supports_vision", "vision", "supports_tools", "function_calling", "architecture",
          "capabilities", "supported_parameters", "modalities", "input_modalities"}) {
        has_metadata = has_metadata || entry.contains(name);
    }
    if (!has_metadata && entry.contains("id") && entry["id"].is_string()) {
        const std::string id = utils::to_lower(entry["id"].get<std::string>());
        vision = vision || contains(id, {"gpt-4o", "gpt-4.1", "gpt-5", "-vl", "vision", "llava", "pixtral"});
        tools = tools || contains(id, {"gpt-4", "gpt-5", "o1", "o3", "o4"});
        reasoning = reasoning || contains(id, {"o1", "o3", "o4", "reason", "-thinking"});
    }
    std::vector<std::string> labels;
    if (vision) labels.push_back("vision");
    if (tools) labels.push_back("tool-calling");
    if (reasoning) labels.push_back("reasoning");
    return labels;
}

std::string listed_model_name(const std::string& provider, const std::string& id) {
    std::string name = id;
    if (name.starts_with("accounts/")) {
        const std::string rest = name.substr(9);
        if (const size_t slash = rest.find('/'); slash != std::string::npos) {
            const std::string tail = rest.substr(slash + 1);
            if (tail.starts_with("models/")) name = rest.substr(0, slash) + "/" + tail.substr(7);
        }
    }
    if (name.starts_with(provider + "/")) name = name.substr(provider.size() + 1);
    return provider + "." + name;
}

std::pair<double, double> provider_pricing(const json& entry) {
    double input = -1;
    double output = -1;
    if (!entry.is_object()) return {input, output};
    const auto pricing = entry.find("pricing");
    if (pricing == entry.end() || !pricing->is_object()) return {input, output};
    const auto read = [&](const char* name, double scale) {
        const auto it = pricing->find(name);
        if (it == pricing->end()) return -1.0;
        const double value = price_value(*it);
        return value > 0 ? value * scale : -1.0;
    };
    if (pricing->contains("prompt") || pricing->contains("completion")) {
        input = read("prompt", 1000000.0);
        output = read("completion", 1000000.0);
    } else if (pricing->contains("input") || pricing->contains("output")) {
        input = read("input", 1.0);
        output = read("output", 1.0);
    }
    return {input, output};
}

std::pair<int64_t, int64_t> provider_limits(const json& entry) {
    if (!entry.is_object()) return {0, 0};
    std::vector<const json*> sources = {&entry};
    if (const auto top = entry.find("top_provider"); top != entry.end() && top->is_object()) sources.push_back(&*top);
    const int64_t context =
        first_positive_field(sources, {"context_length", "max_context_length", "context_window", "max_context_window"});
    int64_t output = first_positive_field(sources, {"max_completion_tokens", "max_output_tokens", "max_tokens"});
    if (const auto limits = entry.find("per_request_limits"); limits != entry.end() && limits->is_object()) {
        const int64_t per_request = first_positive_field(
            {&*limits}, {"completion_tokens", "max_completion_tokens", "max_output_tokens", "max_tokens"});
        if (per_request > 0 && (output == 0 || per_request < output)) output = per_request;
    }
    return {context, output};
}

std::vector<ModelInfo> discover_models(const CloudProvider& entry, const std::string& api_key) {
    const std::string& provider = entry.name;
    const std::string& base_url = entry.base_url;
    const CloudAuthHeader auth{.name = entry.auth_header_name, .prefix = entry.auth_header_prefix};
    if (api_key.empty()) return {};
    if (base_url.empty()) {
        LOG_WARNING("Cloud") << "Skipping discovery for provider '" << provider << "': no base_url configured";
        return {};
    }
    const std::string url = join_provider_url(base_url, "/models");
    utils::GetOptions options;
    for (const auto& [name, value] : provider_request_headers(auth, api_key, entry.wire_format))
        options.headers[name] = value;
    options.secret_headers = {auth.name};
    options.timeout_s = kListingTimeoutSeconds;
    options.max_body_bytes = kMaxProviderAnswerBytes;
    options.budget = &provider_answer_budget();
    options.policy = static_cast<utils::HttpSecurityPolicy>(plain_http_mode(base_url, entry.allow_insecure_http));
    utils::HttpResponse response;
    try {
        response = utils::HttpClient::get(url, options);
    } catch (const std::exception& e) {
        LOG_WARNING("Cloud") << "Model discovery failed for provider '" << provider << "': " << e.what();
        return {};
    }
    if (response.status_code != 200) {
        LOG_WARNING("Cloud") << "GET " << url << " returned HTTP " << response.status_code
                             << " \u2014 no models discovered for provider '" << provider
                             << "'. Body: " << response.body.substr(0, kLoggedBodyBytes);
        return {};
    }
    json document;
    try {
        document = json::parse(response.body);
    } catch (const json::parse_error& e) {
        LOG_WARNING("Cloud") << "Failed to parse /v1/models response from provider '" << provider << "': " << e.what();
        return {};
    }
    const json* entries = nullptr;
    if (document.is_array()) {
        entries = &document;
    } else if (document.is_object() && document.contains("data") && document["data"].is_array()) {
        entries = &document["data"];
    } else {
        LOG_WARNING("Cloud") << "/v1/models response from provider '" << provider
                             << "' is neither a JSON array nor an object with a 'data' array";
        return {};
    }
    std::vector<ModelInfo> models;
    for (const json& entry : *entries) {
        if (!is_chat_model(entry)) continue;
        const std::string id = string_member(entry, "id");
        ModelInfo model;
        model.name = listed_model_name(provider, id);
        model.checkpoints["main"] = id;
        model.recipe = "cloud";
        model.labels = {"cloud", "chat"};
        for (std::string& label : capability_labels(entry)) model.labels.push_back(std::move(label));
        model.suggested = true;
        model.downloaded = true;
        model.size = 0;
        model.type = ModelType::Llm;
        model.device = DEVICE_NONE;
        model.cloud_provider = provider;
        std::tie(model.max_context_window, model.max_output_tokens) = provider_limits(entry);
        std::tie(model.cost_input_per_million, model.cost_output_per_million) = provider_pricing(entry);
        models.push_back(std::move(model));
    }
    LOG_INFO("Cloud") << "Discovered " << models.size() << " model(s) from provider '" << provider << "' via " << url;
    return models;
}

}  // namespace nimbo
