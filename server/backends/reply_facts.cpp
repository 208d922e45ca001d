#include "server/backends/reply_facts.h"

#include "server/fast_paths.h"
#include "server/utils/json/json_walk.h"

namespace nimbo {

namespace {

// "usage" and "timings" in one object: the reply's top level or its
// "response" (the last of a repeated member, as a parse keeps it).
struct Blocks {
    UsageBlock usage;
    UsageBlock timings;
};

class ReplyReader : utils::JsonWalk {
public:
    ReplyReader(std::string_view body, ReplyFacts& facts) : JsonWalk(body), facts_(facts), begin_(body.data()) {}

    bool document() {
        if constexpr (kFastPaths) {
            if (compact_document()) return true;
            // What the compact reading took goes, for the walk to read the reply again from its start.
            facts_.model = ReplyMember::Absent;
            facts_.model_name.clear();
            facts_.choices = false;
            top_ = {};
            p_ = begin_;
        }
        const bool marked = at('\xEF');
        if (!begin_document() || !at('{')) return false;
        if (!object([this](std::string_view name) { return top_member(name); })) return false;
        if (!end_of_document()) return false;
        facts_.bare = !marked && p_ == end_;
        read_usage();
        return true;
    }

private:
    // The fast path of document(), for a reply as llama-server writes it: an
    // object in the compact form (utils::compact_object) and nothing around
    // it, whose "model" is a string of plain bytes, with no "error" and no
    // "response". Any other reply is left to the walk.
    bool compact_document() {
        const char* end = utils::compact_object(
            p_, end_, [this](std::string_view name, const char* value) { return compact_member(name, value); });
        if (!end || end != end_) return false;
        p_ = end;
        facts_.bare = true;
        read_usage();
        return true;
    }

    // The end of a member's value, read as top_member reads it; else null.
    const char* compact_member(std::string_view name, const char* value) {
        if (name == "model") {
            const char* end = *value == '"' ? utils::plain_string_end(value + 1, end_) : end_;
            if (end == end_ || *end != '"') return nullptr;
            facts_.model = ReplyMember::String;
            facts_.model_name.assign(value + 1, end);
            return end + 1;
        }
        if (name == "error" || name == "response") return nullptr;
        if (name == "choices") facts_.choices = true;
        if (name == "usage" || name == "timings") {
            p_ = value;
            return block(name == "usage" ? top_.usage : top_.timings) ? p_ : nullptr;
        }
        if (const char* end = utils::compact_value_end(value, end_)) return end;
        // A value in another form, as white space inside it, is walked alone.
        p_ = value;
        return skip_value() ? p_ : nullptr;
    }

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
        if (name == "usage") return block(blocks.usage);
        if (name == "timings") return block(blocks.timings);
        return skip_value();
    }

    // The block's one walk: it keeps the members its rules read.
    bool block(UsageBlock& block) {
        const std::size_t taken = read_usage_block(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), block);
        p_ += taken;
        return taken != 0;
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
        response_.usage.text = {};
        response_.timings.text = {};
        response_object_ = at('{');
        if (!response_object_) return skip_value();
        return object([this](std::string_view name) { return blocks_member(name, response_); });
    }

    // The blocks are read as the walk kept them, by the rules a whole parsed
    // reply is read by: a block at the top level, else the one inside an
    // object "response".
    void read_usage() {
        facts_.usage_or_timings = !top_.usage.text.empty() || !top_.timings.text.empty();
        const auto block = [this](const UsageBlock& top, const UsageBlock& inner) -> const UsageBlock* {
            const UsageBlock& read = !top.text.empty() || !response_object_ ? top : inner;
            return read.text.empty() ? nullptr : &read;
        };
        read_usage_and_timings(block(top_.usage, response_.usage), block(top_.timings, response_.timings),
                               facts_.usage);
    }

    ReplyFacts& facts_;
    Blocks top_;
    Blocks response_;
    bool response_object_ = false;
    const char* begin_;
};

}  // namespace

bool read_reply_facts(std::string_view body, ReplyFacts& facts) {
    facts = {};
    return ReplyReader(body, facts).document();
}

bool read_event_usage(std::string_view event, StreamingProxy::TelemetryData& usage) {
    ReplyFacts facts;
    facts.usage = usage;
    if (!ReplyReader(event, facts).document()) return false;
    usage = std::move(facts.usage);
    return facts.error == ReplyMember::String || facts.error == ReplyMember::Other;
}

}  // namespace nimbo
