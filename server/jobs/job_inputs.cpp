#include "server/jobs/job_inputs.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "server/jobs/job_ordered_json.h"
#include "server/utils/json/json_walk.h"

namespace nimbo::jobs {
namespace {

// Containers the writer follows by recursion; a deeper text is left to the library.
constexpr int kWrittenDepth = 256;

const std::shared_ptr<const std::string>& empty_object_text() {
    static const std::shared_ptr<const std::string> text = std::make_shared<const std::string>("{}");
    return text;
}

// The names of one object seen so far: a few are compared one by one, more
// are hashed.
class NameSet {
public:
    // False when the name was seen before.
    bool add(std::string_view name) {
        if (!hashed_.empty()) return hashed_.emplace(name).second;
        if (std::find(few_.begin(), few_.end(), name) != few_.end()) return false;
        few_.emplace_back(name);
        if (few_.size() > kFew) hashed_.insert(few_.begin(), few_.end());
        return true;
    }

private:
    static constexpr std::size_t kFew = 16;
    std::vector<std::string> few_;
    std::unordered_set<std::string> hashed_;
};

// Writes the compact form of a text's value in one walk. It gives up, for the
// library to read the text instead, on what it cannot write in one pass: a
// repeated name (whose last value goes to the first one's place) and nesting
// beyond kWrittenDepth.
class CompactWriter final : public utils::JsonWalk {
public:
    CompactWriter(std::string_view text, std::string& out) : JsonWalk(text), out_(out) {}

    // False when the library must read the text.
    bool write() { return begin_document() && value(0) && end_of_document(); }

private:
    bool value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
        case '{':
            return depth < kWrittenDepth && object_value(depth);
        case '[':
            return depth < kWrittenDepth && array_value(depth);
        case '"': {
            ++p_;
            std::string_view text;
            if (!string_text(text, decoded_)) return false;
            append_string(text);
            return true;
        }
        case 't':
        case 'f':
        case 'n': {
            const char* start = p_;
            if (!literal()) return false;
            out_.append(start, static_cast<std::size_t>(p_ - start));
            return true;
        }
        default:
            return number_value();
        }
    }

    bool object_value(int depth) {
        out_ += '{';
        bool first = true;
        NameSet names;
        const bool read = object([&](std::string_view name) {
            if (!names.add(name)) return false;
            if (!first) out_ += ',';
            first = false;
            append_string(name);
            out_ += ':';
            return value(depth + 1);
        });
        out_ += '}';
        return read;
    }

    bool array_value(int depth) {
        out_ += '[';
        bool first = true;
        const bool read = array([&] {
            if (!first) out_ += ',';
            first = false;
            return value(depth + 1);
        });
        out_ += ']';
        return read;
    }

    // A number as the library writes the value it reads: a short integer's
    // digits (without a "-" before 0), any other through the library.
    bool number_value() {
        const char* start = p_;
        if (!number(nullptr)) return false;
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
        if (const std::optional<std::int64_t> integer = utils::short_json_integer(text)) {
            out_ += std::to_string(*integer);
        } else {
            out_ += ojson::parse(text).dump();
        }
        return true;
    }

    // Text without a byte to escape is written as it is, as the library
    // writes it; any other through the library.
    void append_string(std::string_view text) {
        const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
        });
        if (plain) {
            out_ += '"';
            out_ += text;
            out_ += '"';
        } else {
            out_ += ojson(std::string(text)).dump(-1, ' ', false, ojson::error_handler_t::replace);
        }
    }

    std::string& out_;
    std::string decoded_;
};

// Finds the text of the value a path names in a compact text, which repeats
// no name: the first member of a name is the only one.
class PathWalk final : public utils::JsonWalk {
public:
    using JsonWalk::JsonWalk;

    std::optional<std::string_view> find(const std::vector<PathStep>& steps) {
        if (!begin_document()) return std::nullopt;
        for (const PathStep& step : steps) {
            if (!enter(step)) return std::nullopt;
        }
        const char* start = p_;
        if (!skip_value()) return std::nullopt;
        return std::string_view(start, static_cast<std::size_t>(p_ - start));
    }

private:
    // Moves to the value the step names inside the current one.
    bool enter(const PathStep& step) {
        bool found = false;
        if (at('{')) {
            object([&](std::string_view name) {
                found = name == step.name;
                return !found && skip_value();
            });
        } else if (at('[') && step.index) {
            std::size_t index = 0;
            array([&] {
                found = index++ == *step.index;
                return !found && skip_value();
            });
        }
        return found;
    }
};

// The spans of the values of the top-level "inputs" members of an object's
// text; false for a text the walk does not read as an object.
class TopLevelInputs final : public utils::JsonWalk {
public:
    using JsonWalk::JsonWalk;

    bool find(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& spans) {
        if (!begin_document() || !at('{')) return false;
        const bool read = object([&](std::string_view name) {
            const char* start = p_;
            if (!skip_value()) return false;
            if (name == "inputs")
                spans.emplace_back(static_cast<std::size_t>(start - text.data()),
                                   static_cast<std::size_t>(p_ - text.data()));
            return true;
        });
        return read && end_of_document();
    }
};

}  // namespace

std::string compact_json_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (CompactWriter(text, out).write()) return out;
    return parse_ordered(text).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

JobInputs::JobInputs() : text_(empty_object_text()) {}

JobInputs JobInputs::of(const ojson& value) {
    if (value.is_null()) return {};
    return of_compact_text(value.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

JobInputs JobInputs::of_compact_text(std::string text) {
    JobInputs inputs;
    if (text != "null") inputs.text_ = std::make_shared<const std::string>(std::move(text));
    return inputs;
}

ojson JobInputs::value() const { return parse_ordered(*text_); }

std::optional<ojson> JobInputs::find(const std::vector<PathStep>& steps) const {
    const std::optional<std::string_view> found = PathWalk(*text_).find(steps);
    if (!found) return std::nullopt;
    return parse_ordered(*found);
}

JobInputs JobInputs::in_file(std::string file, std::string sha256) const {
    JobInputs stored = *this;
    stored.file_ = std::move(file);
    stored.sha256_ = std::move(sha256);
    return stored;
}

JobDefinitionText read_job_definition(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (!TopLevelInputs(text).find(text, spans)) {
        // The library reads what the walk does not, and says why it refuses the rest.
        JobDefinitionText read{.definition = parse_ordered(text)};
        if (const auto given = read.definition.find("inputs"); given != read.definition.end()) {
            read.inputs = JobInputs::of(*given);
            *given = nullptr;
        }
        return read;
    }
    // The document is read without the inputs, which are most of a large body.
    std::string rest;
    std::size_t at = 0;
    for (const auto& [begin, end] : spans) {
        rest.append(text.substr(at, begin - at));
        rest += "null";
        at = end;
    }
    rest.append(text.substr(at));
    JobDefinitionText read{.definition = parse_ordered(rest)};
    if (!spans.empty()) {
        const auto [begin, end] = spans.back();
        read.inputs = JobInputs::of_compact_text(compact_json_text(text.substr(begin, end - begin)));
    }
    return read;
}

}  // namespace nimbo::jobs
