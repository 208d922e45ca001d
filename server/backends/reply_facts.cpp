#include "server/backends/reply_facts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "server/utils/json_walk.h"

namespace nimbo {

namespace {

// A member as usage_count and usage_number take it: only numbers and booleans count.
struct UsageValue {
    enum class Kind : std::uint8_t { Absent, Number, Boolean, Other };
    Kind kind = Kind::Absent;
    double value = 0.0;  // a boolean as 1 or 0

    bool present() const { return kind != Kind::Absent; }
    bool counts() const { return kind == Kind::Number || kind == Kind::Boolean; }
    // As utils::json_count: truncated toward zero, clamped to 32 bits.
    std::int32_t count() const {
        constexpr double kLow = std::numeric_limits<std::int32_t>::min();
        constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
        return static_cast<std::int32_t>(std::clamp(std::trunc(value), kLow, kHigh));
    }
};

// "prompt_tokens_details" or "input_tokens_details".
struct UsageDetails {
    bool object = false;
    UsageValue cached_tokens{};
};

struct UsageBlock {
    bool present = false;
    bool object = false;
    UsageValue prompt_tokens, input_tokens, completion_tokens, output_tokens, prefill_duration_ttft, decoding_speed_tps;
    UsageDetails prompt_details, input_details;
};

struct TimingsBlock {
    bool present = false;
    bool object = false;
    UsageValue prompt_n{};
    UsageValue predicted_n{};
    UsageValue prompt_ms{};
    UsageValue predicted_per_second{};
    UsageValue cache_n{};
};

// "usage" and "timings" of one object: the reply's top level or its "response".
struct Blocks {
    UsageBlock usage{};
    TimingsBlock timings{};
};

class ReplyReader : utils::JsonWalk {
public:
    ReplyReader(std::string_view body, ReplyFacts& facts) : JsonWalk(body), facts_(facts) {}

    bool document() {
        const bool marked = at('\xEF');
        if (!begin_document() || !at('{')) return false;
        if (!object([this](std::string_view name) { return top_member(name); })) return false;
        if (!end_of_document()) return false;
        facts_.bare = !marked && p_ == end_;
        apply();
        return true;
    }

private:
    bool top_member(std::string_view name) {
        if (name == "model") return model();
        if (name == "error") return shape_only(facts_.error);
        if (name == "choices") {
            facts_.choices = true;
            return skip_value();
        }
        if (name == "response") return response();
        return blocks_member(name, top_);
    }

    bool blocks_member(std::string_view name, Blocks& blocks) {
        if (name == "usage") return usage(blocks.usage);
        if (name == "timings") return timings(blocks.timings);
        return skip_value();
    }

    bool model() {
        facts_.model_name.clear();
        if (!at('"')) return shape_only(facts_.model);
        facts_.model = ReplyMember::String;
        ++p_;
        return string(&facts_.model_name);
    }

    bool shape_only(ReplyMember& member) {
        const char c = next();
        member = c == '"' ? ReplyMember::String : c == 'n' ? ReplyMember::Null : ReplyMember::Other;
        return skip_value();
    }

    bool response() {
        response_ = {};
        response_object_ = at('{');
        if (!response_object_) return skip_value();
        return object([this](std::string_view name) { return blocks_member(name, response_); });
    }

    bool value(UsageValue& out) {
        const char c = next();
        if (c == 't' || c == 'f') {
            out = {.kind = UsageValue::Kind::Boolean, .value = c == 't' ? 1.0 : 0.0};
            return literal();
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            out.kind = UsageValue::Kind::Number;
            return number(&out.value);
        }
        out = {.kind = UsageValue::Kind::Other};
        return skip_value();
    }

    bool details(UsageDetails& out) {
        out = UsageDetails{};
        out.object = at('{');
        if (!out.object) return skip_value();
        return object([this, &out](std::string_view name) {
            return name == "cached_tokens" ? value(out.cached_tokens) : skip_value();
        });
    }

    bool usage(UsageBlock& block) {
        block = UsageBlock{};
        block.present = true;
        block.object = at('{');
        if (!block.object) return skip_value();
        return object([this, &block](std::string_view name) {
            if (name == "prompt_tokens") return value(block.prompt_tokens);
            if (name == "input_tokens") return value(block.input_tokens);
            if (name == "completion_tokens") return value(block.completion_tokens);
            if (name == "output_tokens") return value(block.output_tokens);
            if (name == "prefill_duration_ttft") return value(block.prefill_duration_ttft);
            if (name == "decoding_speed_tps") return value(block.decoding_speed_tps);
            if (name == "prompt_tokens_details") return details(block.prompt_details);
            if (name == "input_tokens_details") return details(block.input_details);
            return skip_value();
        });
    }

    bool timings(TimingsBlock& block) {
        block = TimingsBlock{};
        block.present = true;
        block.object = at('{');
        if (!block.object) return skip_value();
        return object([this, &block](std::string_view name) {
            if (name == "prompt_n") return value(block.prompt_n);
            if (name == "predicted_n") return value(block.predicted_n);
            if (name == "prompt_ms") return value(block.prompt_ms);
            if (name == "predicted_per_second") return value(block.predicted_per_second);
            if (name == "cache_n") return value(block.cache_n);
            return skip_value();
        });
    }

    // As read_usage_and_timings over the parsed reply.
    void apply() {
        facts_.usage_or_timings = top_.usage.present || top_.timings.present;
        StreamingProxy::TelemetryData& data = facts_.usage;
        const auto set_count = [](const UsageValue& v, std::int32_t& out) {
            if (v.counts()) out = v.count();
        };
        const auto set_number = [](const UsageValue& v, double& out, double scale) {
            if (v.counts()) out = v.value / scale;
        };
        // The block at the top level, else inside an object "response".
        const UsageBlock& usage = top_.usage.present || !response_object_ ? top_.usage : response_.usage;
        if (usage.object) {
            const UsageValue& input = usage.prompt_tokens.present() ? usage.prompt_tokens : usage.input_tokens;
            if (input.counts()) data.input_tokens = data.prompt_tokens = input.count();
            set_count(usage.completion_tokens.present() ? usage.completion_tokens : usage.output_tokens,
                      data.output_tokens);
            set_number(usage.prefill_duration_ttft, data.time_to_first_token, 1.0);
            set_number(usage.decoding_speed_tps, data.tokens_per_second, 1.0);
            for (const UsageDetails* details : {&usage.prompt_details, &usage.input_details}) {
                if (!details->object || details->cached_tokens.kind != UsageValue::Kind::Number) continue;
                data.cached_tokens = details->cached_tokens.count();
                break;
            }
        }
        const TimingsBlock& timings = top_.timings.present || !response_object_ ? top_.timings : response_.timings;
        if (timings.object) {
            set_count(timings.prompt_n, data.input_tokens);
            set_count(timings.predicted_n, data.output_tokens);
            set_number(timings.prompt_ms, data.time_to_first_token, 1000.0);
            set_number(timings.predicted_per_second, data.tokens_per_second, 1.0);
            if (timings.cache_n.kind == UsageValue::Kind::Number) data.cached_tokens = timings.cache_n.count();
        }
    }

    ReplyFacts& facts_;
    Blocks top_;
    Blocks response_;
    bool response_object_ = false;
};

}  // namespace

bool read_reply_facts(std::string_view body, ReplyFacts& facts) {
    facts = {};
    return ReplyReader(body, facts).document();
}

}  // namespace nimbo
