// The usage and timings a backend's reply tells, read from the parsed reply
// or from its blocks as a stream event holds them, and the usage line the
// log shows of them.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/backends/streaming_proxy.h"
#include "server/fast_paths.h"
#include "server/utils/json/json_count.h"
#include "server/utils/json/json_walk.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

// The block of that name at the top level, else inside "response".
const json* find_block(const json& response, const char* name) {
    if (!response.is_object()) return nullptr;
    if (const auto it = response.find(name); it != response.end()) return &*it;
    const auto inner = response.find("response");
    if (inner == response.end() || !inner->is_object()) return nullptr;
    const auto it = inner->find(name);
    return it == inner->end() ? nullptr : &*it;
}

const json* member(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// What a parse makes of a value's checked text. Booleans, null and the
// numbers from_chars reads alike (an integer that fits as the parser's
// unsigned or signed integer, any other number its double unless out of
// range) are made without the parser; the rest goes to it.
json value_of(std::string_view text) {
    const char* first = text.data();
    const char* last = first + text.size();
    switch (text.front()) {
    case 't':
        return true;
    case 'f':
        return false;
    case 'n':
        return nullptr;
    case '"':
    case '{':
    case '[':
        return json::parse(first, last, nullptr, false);
    default:
        break;
    }
    if (text.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t negative = 0;
        std::uint64_t count = 0;
        const auto [end, error] =
            text.front() == '-' ? std::from_chars(first, last, negative) : std::from_chars(first, last, count);
        if (error == std::errc() && end == last) return text.front() == '-' ? json(negative) : json(count);
    }
    double number = 0.0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error == std::errc() && end == last) return number;
    return json::parse(first, last, nullptr, false);
}

using Member = UsageMember;

constexpr std::array<std::string_view, kUsageMembers> kMemberNames = {"prompt_tokens",         "input_tokens",
                                                                      "completion_tokens",     "output_tokens",
                                                                      "prefill_duration_ttft", "decoding_speed_tps",
                                                                      "prompt_tokens_details", "input_tokens_details",
                                                                      "cached_tokens",         "prompt_n",
                                                                      "predicted_n",           "prompt_ms",
                                                                      "predicted_per_second",  "cache_n"};

std::string_view name_of(Member member) { return kMemberNames[static_cast<std::size_t>(member)]; }

// The slots of the names of each length, for slot_of: no more than three
// share one; kUsageMembers fills the rest.
constexpr auto kSlotsByLength = [] {
    std::array<std::array<std::uint8_t, 3>, 25> slots{};
    for (auto& row : slots) row.fill(kUsageMembers);
    for (std::size_t slot = 0; slot < kUsageMembers; ++slot) {
        if (kMemberNames[slot].size() < 4) throw "same_name compares names of 4 bytes or more";
        auto& row = slots.at(kMemberNames[slot].size());
        std::size_t free = 0;
        while (row.at(free) != kUsageMembers) ++free;
        row[free] = static_cast<std::uint8_t>(slot);
    }
    return slots;
}();

// Whether two names of `size` bytes, 4 to 24, are alike: a few overlapping
// word loads where a call to memcmp would cost more than the compare.
bool same_name(const char* a, const char* b, std::size_t size) {
    const auto load = [](const char* p, auto word) {
        std::memcpy(&word, p, sizeof word);
        return word;
    };
    if (size < 8)
        return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) &&
               load(a + size - 4, std::uint32_t{}) == load(b + size - 4, std::uint32_t{});
    return load(a, std::uint64_t{}) == load(b, std::uint64_t{}) &&
           load(a + size - 8, std::uint64_t{}) == load(b + size - 8, std::uint64_t{}) &&
           (size <= 16 || load(a + 8, std::uint64_t{}) == load(b + 8, std::uint64_t{}));
}

// The slot of a member the rules read; kUsageMembers for any other name.
std::size_t slot_of(std::string_view name) {
    if (name.size() >= kSlotsByLength.size()) return kUsageMembers;
    for (const std::uint8_t slot : kSlotsByLength[name.size()])
        if (slot == kUsageMembers || same_name(name.data(), kMemberNames[slot].data(), name.size())) return slot;
    return kUsageMembers;
}

// Walks one value for read_usage_block.
class BlockWalk : utils::JsonWalk {
public:
    explicit BlockWalk(std::string_view text) : JsonWalk(text), begin_(text.data()) {}

    std::size_t read(UsageBlock& block) {
        block.found = 0;
        if (at('{') ? !object([&](std::string_view name) { return keep(name, block); }) : !skip_value()) return 0;
        const auto taken = static_cast<std::size_t>(p_ - begin_);
        block.text = std::string_view(begin_, taken);
        return taken;
    }

private:
    // The last member of a name wins, as a parse keeps it.
    bool keep(std::string_view name, UsageBlock& block) {
        const std::size_t slot = slot_of(name);
        const char* start = p_;
        const std::size_t details = slot - static_cast<std::size_t>(Member::PromptTokensDetails);
        if (details < 2 && at('{') ? !cached_tokens(block, kUsageMembers + details) : !skip_value()) return false;
        if (slot != kUsageMembers) keep_text(block, slot, start);
        return true;
    }

    static_assert(static_cast<std::size_t>(Member::InputTokensDetails) ==
                  static_cast<std::size_t>(Member::PromptTokensDetails) + 1);

    // A details object, in the same walk: its last "cached_tokens" into `slot`.
    bool cached_tokens(UsageBlock& block, std::size_t slot) {
        block.found &= ~(std::uint32_t{1} << slot);
        return object([&](std::string_view name) {
            const char* start = p_;
            if (!skip_value()) return false;
            if (name == name_of(Member::CachedTokens)) keep_text(block, slot, start);
            return true;
        });
    }

    // The value that ended at p_.
    void keep_text(UsageBlock& block, std::size_t slot, const char* start) {
        block.texts[slot] = {start, static_cast<std::size_t>(p_ - start)};
        block.found |= std::uint32_t{1} << slot;
    }

    const char* begin_;
};

// The fast path of read_usage_block, for a block as llama-server writes it:
// an object in the compact form (utils::compact_object) whose members each
// hold a number the walk takes without reading it (utils::plain_number_end),
// or a details object of the same kind. It is read as BlockWalk reads it, in
// one pass over the bytes; any other text reads as 0, for BlockWalk to read
// whole.
class FlatBlock {
public:
    explicit FlatBlock(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()) {}

    std::size_t read(UsageBlock& block) const {
        block.found = 0;
        const char* end = utils::compact_object(begin_, end_, [&](std::string_view name, const char* value) {
            const std::size_t slot = slot_of(name);
            const std::size_t details = slot - static_cast<std::size_t>(Member::PromptTokensDetails);
            const char* after = details < 2 && *value == '{' ? cached_tokens(value, block, kUsageMembers + details)
                                                             : utils::plain_number_end(value, end_);
            if (after && slot != kUsageMembers) keep(block, slot, value, after);
            return after;
        });
        if (!end) return 0;
        const auto taken = static_cast<std::size_t>(end - begin_);
        block.text = std::string_view(begin_, taken);
        return taken;
    }

private:
    // A details object at p: its last "cached_tokens" into `slot`.
    const char* cached_tokens(const char* p, UsageBlock& block, std::size_t slot) const {
        block.found &= ~(std::uint32_t{1} << slot);
        return utils::compact_object(p, end_, [&](std::string_view name, const char* value) {
            const char* after = utils::plain_number_end(value, end_);
            if (after && name == name_of(Member::CachedTokens)) keep(block, slot, value, after);
            return after;
        });
    }

    static void keep(UsageBlock& block, std::size_t slot, const char* value, const char* after) {
        block.texts[slot] = {value, static_cast<std::size_t>(after - value)};
        block.found |= std::uint32_t{1} << slot;
    }

    const char* begin_;
    const char* end_;
};

// A member's value text as a rule reads it: a number without the parser
// where the integer reading or from_chars reads it as the parser does,
// anything else parsed (value_of).
struct ValueText {
    std::string_view text;

    bool is_number() const { return text.front() == '-' || (text.front() >= '0' && text.front() <= '9'); }
};

// The rules read kept texts and parsed values through the same names.
using nimbo::usage_count;
using nimbo::usage_number;

std::optional<std::int32_t> usage_count(const ValueText& value, std::string_view name) {
    if (const auto integer = utils::short_json_integer(value.text)) return utils::integer_count(*integer);
    return usage_count(value_of(value.text), name);
}

std::optional<double> usage_number(const ValueText& value, std::string_view name) {
    // The parser's integer is its double only through get<double>: "-0" is 0.
    if (const auto integer = utils::short_json_integer(value.text)) return static_cast<double>(*integer);
    double number = 0.0;
    const char* last = value.text.data() + value.text.size();
    if (const auto [end, error] = std::from_chars(value.text.data(), last, number); error == std::errc() && end == last)
        return number;
    return usage_number(value_of(value.text), name);
}

// The names are literals, so each is its own NUL-terminated text.
bool has(const json& block, Member name) { return block.contains(name_of(name).data()); }
const json* lookup(const json& block, Member name) { return member(block, name_of(name).data()); }
bool has(const UsageBlock& block, Member name) { return !block.value(name).empty(); }
std::optional<ValueText> lookup(const UsageBlock& block, Member name) {
    const std::string_view text = block.value(name);
    if (text.empty()) return std::nullopt;
    return ValueText{text};
}

// A details object's "cached_tokens" when that is a number; else nothing.
std::optional<json> cached_of(const json& usage, Member details_name) {
    const json* details = lookup(usage, details_name);
    if (!details || !details->is_object()) return std::nullopt;
    const json* cached = lookup(*details, Member::CachedTokens);
    if (!cached || !cached->is_number()) return std::nullopt;
    return *cached;
}
std::optional<ValueText> cached_of(const UsageBlock& usage, Member details_name) {
    if (!usage.value(details_name).starts_with('{')) return std::nullopt;
    const std::string_view cached = usage.cached_tokens(details_name);
    if (cached.empty() || !ValueText{cached}.is_number()) return std::nullopt;
    return ValueText{cached};
}

template <typename Block>
void read_cached(const Block& usage, Member details_name, bool& done, std::int32_t& out) {
    if (done) return;
    const auto cached = cached_of(usage, details_name);
    if (!cached) return;
    if (const auto value = usage_count(*cached, name_of(Member::CachedTokens))) out = *value;
    done = true;
}

template <typename Block>
void read_count(const Block& object, Member name, std::int32_t& out) {
    if (const auto value = lookup(object, name))
        if (const auto count = usage_count(*value, name_of(name))) out = *count;
}

template <typename Block>
void read_number(const Block& object, Member name, double& out, double scale = 1.0) {
    if (const auto value = lookup(object, name))
        if (const auto number = usage_number(*value, name_of(name))) out = *number / scale;
}

void skip_odd_value(std::string_view name, const json& value) {
    LOG_DEBUG("Telemetry") << "Skipping usage value '" << name << "' of type " << value.type_name();
}

}  // namespace

std::optional<std::int32_t> usage_count(const json& value, std::string_view name) {
    if (const auto count = utils::json_count(value)) return count;
    skip_odd_value(name, value);
    return std::nullopt;
}

std::optional<double> usage_number(const json& value, std::string_view name) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number() && std::isfinite(value.get<double>())) return value.get<double>();
    skip_odd_value(name, value);
    return std::nullopt;
}

namespace {

// The rules, read alike from parsed blocks and from their texts; the
// timings are read after the usage, so that they win.
template <typename Block>
void read_usage_rules(const Block& usage, StreamingProxy::TelemetryData& data) {
    const Member input = has(usage, Member::PromptTokens) ? Member::PromptTokens : Member::InputTokens;
    if (const auto value = lookup(usage, input))
        if (const auto count = usage_count(*value, name_of(input))) {
            data.input_tokens = *count;
            data.prompt_tokens = *count;
        }
    read_count(usage, has(usage, Member::CompletionTokens) ? Member::CompletionTokens : Member::OutputTokens,
               data.output_tokens);
    read_number(usage, Member::PrefillDurationTtft, data.time_to_first_token);
    read_number(usage, Member::DecodingSpeedTps, data.tokens_per_second);
    bool cached = false;
    read_cached(usage, Member::PromptTokensDetails, cached, data.cached_tokens);
    read_cached(usage, Member::InputTokensDetails, cached, data.cached_tokens);
}

template <typename Block>
void read_timings_rules(const Block& timings, StreamingProxy::TelemetryData& data) {
    read_count(timings, Member::PromptN, data.input_tokens);
    read_count(timings, Member::PredictedN, data.output_tokens);
    read_number(timings, Member::PromptMs, data.time_to_first_token, 1000.0);
    read_number(timings, Member::PredictedPerSecond, data.tokens_per_second);
    if (const auto value = lookup(timings, Member::CacheN); value && value->is_number())
        if (const auto count = usage_count(*value, name_of(Member::CacheN))) data.cached_tokens = *count;
}

}  // namespace

void read_usage_and_timings(const json& response, StreamingProxy::TelemetryData& data) {
    const json* usage = find_block(response, "usage");
    const json* timings = find_block(response, "timings");
    if (usage && usage->is_object()) read_usage_rules(*usage, data);
    if (timings && timings->is_object()) read_timings_rules(*timings, data);
}

std::size_t read_usage_block(std::string_view text, UsageBlock& block) {
    if constexpr (kFastPaths)
        if (const std::size_t taken = FlatBlock(text).read(block)) return taken;
    return BlockWalk(text).read(block);
}

void read_usage_and_timings(const UsageBlock* usage, const UsageBlock* timings, StreamingProxy::TelemetryData& data) {
    if (usage && usage->text.starts_with('{')) read_usage_rules(*usage, data);
    if (timings && timings->text.starts_with('{')) read_timings_rules(*timings, data);
}

StreamingProxy::TelemetryData telemetry_from_response(const json& response) {
    StreamingProxy::TelemetryData data;
    read_usage_and_timings(response, data);
    return data;
}

namespace {

// A number's digits, written where the line's text goes on.
char* write_count(char* to, std::int64_t count) { return std::to_chars(to, to + 20, count).ptr; }

char* write_text(char* to, std::string_view text) { return std::copy_n(text.data(), text.size(), to); }

}  // namespace

std::string usage_line(std::string_view model, const StreamingProxy::TelemetryData& usage, int ttft_decimals) {
    // The counts and their labels are written into one buffer and appended
    // at once: appending each literal measured it and checked the room again.
    // Three counts of 20 digits at most and the labels fit.
    char counts[128];
    char* end = write_text(counts, ", tokens=");
    end = write_count(end, static_cast<std::int64_t>(usage.input_tokens) + usage.output_tokens);
    end = write_text(end, " (in=");
    end = write_count(end, usage.input_tokens);
    end = write_text(end, ", out=");
    end = write_count(end, usage.output_tokens);
    end = write_text(end, "), ttft=");
    constexpr std::string_view kStart = "Inference completed: model=";
    constexpr std::string_view kRateLabel = "s, tps=";
    // Room for the two times as usually written (a larger one grows the line).
    constexpr size_t kTimesRoom = 40;
    std::string line;
    line.reserve(kStart.size() + model.size() + static_cast<size_t>(end - counts) + kRateLabel.size() + kTimesRoom);
    line.append(kStart).append(model).append(counts, end);
    if (ttft_decimals == 2) {
        utils::append_fixed_2(line, usage.time_to_first_token);
    } else {
        // Room for the 309 digits of the largest double and its decimals.
        char text[352];
        line.append(text, std::to_chars(text, text + sizeof text, usage.time_to_first_token, std::chars_format::fixed,
                                        ttft_decimals)
                              .ptr);
    }
    line.append(kRateLabel);
    utils::append_fixed_2(line, usage.tokens_per_second);
    return line;
}

void StreamingProxy::TelemetryData::print() const {
    if (input_tokens <= 0 && output_tokens <= 0) return;
    LOG_INFO_DEFERRED_TEXT("Telemetry", usage_line(model, *this, 3));
}

}  // namespace nimbo
