/*
 * Reads price and speed hints from a model record, and rewrites a chat body so that its thinking
 * switches take a form carried by other members. The cost half fills a CostInfo with optional
 * fields and turns it into JSON. In the thinking half, set_request_thinking first reads the
 * switches, then applies them, then erases them, so a second call on the same body changes
 * nothing.
 */
#include "server/routing_policy/routing_services.h"

#include <nlohmann/json.hpp>

namespace nimbo {

namespace {

std::optional<double> row_number(const ModelInfo& model, const std::string& key) {
    const auto it = model.extra.find(key);
    if (it == model.extra.end() || !it->second.is_number()) return std::nullopt;
    const double value = it->second.get<double>();
    return value >= 0 ? std::optional<double>(value) : std::nullopt;
}

// A negative own price means that none is set, while 0 is a real price: own 0 stays 0 whatever the
// row says, and own -1 with 2.5 in the row gives 2.5.
std::optional<double> own_or_row(double own, const ModelInfo& model, const std::string& key) {
    return own >= 0 ? std::optional<double>(own) : row_number(model, key);
}

bool thinking_switched_off(const nlohmann::json& body) {
    // A boolean here decides alone, so true wins even over "thinking" false.
    if (const auto it = body.find("enable_thinking"); it != body.end() && it->is_boolean()) return !it->get<bool>();
    const auto it = body.find("thinking");
    if (it == body.end()) return false;
    if (it->is_boolean()) return !it->get<bool>();
    if (!it->is_object()) return false;
    const auto type = it->find("type");
    return type != it->end() && *type == "disabled";
}

// User messages whose content is no string, such as an array of parts, are passed over, so the
// prefix can land on an earlier user message.
bool prefix_last_user_message(nlohmann::json& body) {
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return false;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (!it->is_object() || it->value("role", nlohmann::json()) != "user") continue;
        auto content = it->find("content");
        if (content == it->end() || !content->is_string()) continue;
        *content = "/no_think\n" + content->get<std::string>();
        return true;
    }
    return false;
}

bool switch_thinking_off(nlohmann::json& body) {
    bool changed = false;
    if (body.value("reasoning_effort", nlohmann::json()) != "none") {
        body["reasoning_effort"] = "none";
        changed = true;
    }
    auto kwargs = body.find("chat_template_kwargs");
    if (kwargs == body.end()) {
        body["chat_template_kwargs"] = {{"enable_thinking", false}};
        // A missing member reads as null, which differs from false, so it is set too. A
        // "chat_template_kwargs" that is no object stays untouched.
        changed = true;
    } else if (kwargs->is_object() && kwargs->value("enable_thinking", nlohmann::json()) != false) {
        (*kwargs)["enable_thinking"] = false;
        changed = true;
    }
    // The call stands first because || stops at a true left side; with changed in front, the
    // prefix would be skipped after either edit above.
    return prefix_last_user_message(body) || changed;
}

}  // namespace

bool set_request_thinking(nlohmann::json& body) {
    if (!body.is_object()) return false;
    bool changed = thinking_switched_off(body) && switch_thinking_off(body);
    // erase stands before || for the same reason: the switch must go even when something has
    // already changed.
    changed = body.erase("enable_thinking") > 0 || changed;
    changed = body.erase("thinking") > 0 || changed;
    return changed;
}

CostInfo cost_info_from_model(const ModelInfo& model) {
    CostInfo cost;
    cost.cost_input_per_million = own_or_row(model.cost_input_per_million, model, "cost_input_per_million");
    cost.cost_output_per_million = own_or_row(model.cost_output_per_million, model, "cost_output_per_million");
    if (const auto it = model.extra.find("cost_tier"); it != model.extra.end() && it->second.is_string()) {
        const std::string tier = it->second.get<std::string>();
        if (tier == "free" || tier == "low" || tier == "medium" || tier == "high") cost.cost_tier = tier;
    }
    cost.latency_ms_hint = row_number(model, "latency_ms_hint");
    return cost;
}

// Unset fields are left out rather than written as null, while a price of 0 is written.
nlohmann::json cost_info_to_json(const CostInfo& cost) {
    nlohmann::json out = nlohmann::json::object();
    if (cost.cost_tier) out["cost_tier"] = *cost.cost_tier;
    if (cost.cost_input_per_million) out["cost_input_per_million"] = *cost.cost_input_per_million;
    if (cost.cost_output_per_million) out["cost_output_per_million"] = *cost.cost_output_per_million;
    if (cost.latency_ms_hint) out["latency_ms_hint"] = *cost.latency_ms_hint;
    return out;
}

}  // namespace nimbo
