/*
 * Parses JSON text into a document whose members keep the order of the text. The parser's events
 * drive a builder with a stack of open containers: key picks the slot for the next value, place
 * fills that slot, appends to the open array or sets the root, and a container just placed becomes
 * the new top. When a name repeats, the last value wins at the first position, so
 * {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
 */
#include "server/jobs/job_ordered_json.h"

#include <memory>
#include <unordered_set>
#include <utility>

namespace nimbo::jobs {
namespace {

using Members = ojson::object_t::Container;

// Exposes the ordered object's underlying sequence, so a member can be appended without the name
// scan that the library's own insertion makes. get_ref throws when the value is no object.
Members& members_of(ojson& object) { return object.get_ref<ojson::object_t&>(); }

// The SAX events of one text made into a document. Small objects look for a
// repeated name member by member; an object past kIndexFrom members keeps an
// index of its names, so that no member costs more than a constant.
class OrderedBuilder {
public:
    explicit OrderedBuilder(ojson& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(ojson::number_integer_t value) { return put(value); }
    bool number_unsigned(ojson::number_unsigned_t value) { return put(value); }
    bool number_float(ojson::number_float_t value, const ojson::string_t&) { return put(value); }
    bool string(ojson::string_t& value) { return put(std::move(value)); }
    bool binary(ojson::binary_t& value) { return put(ojson::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(ojson::object()); }
    bool start_array(std::size_t) { return open(ojson::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(ojson::string_t& name);
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    static constexpr std::size_t kIndexFrom = 16;
    // The index holds positions and reads the names through the container object, so it survives a
    // reallocation of the members.
    struct NameHash {
        const Members* members;
        std::size_t operator()(std::size_t i) const { return std::hash<std::string>()((*members)[i].first); }
    };
    struct NameEqual {
        const Members* members;
        bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
    };
    using NameIndex = std::unordered_set<std::size_t, NameHash, NameEqual>;
    struct Open {
        // Stays valid while the container is open: only the innermost one grows, so the parent
        // storage this points into does not move before then.
        ojson* value;
        std::unique_ptr<NameIndex> index{};
    };

    ojson* place(ojson value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        ojson& top = *open_.back().value;
        if (!top.is_array()) {
            *member_ = std::move(value);
            return member_;
        }
        auto& elements = top.get_ref<ojson::array_t&>();
        elements.push_back(std::move(value));
        return &elements.back();
    }
    bool put(ojson value) {
        place(std::move(value));
        return true;
    }
    bool open(ojson value) {
        open_.push_back({.value = place(std::move(value))});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
    // The index of an earlier member named as the last one, or npos.
    std::size_t earlier_member(Open& frame, Members& members);

    ojson& root_;
    std::vector<Open> open_;
    ojson* member_ = nullptr;  // where the value of the last name goes
};

std::size_t OrderedBuilder::earlier_member(Open& frame, Members& members) {
    const std::size_t last = members.size() - 1;
    if (!frame.index && members.size() <= kIndexFrom) {
        for (std::size_t i = 0; i < last; ++i)
            if (members[i].first == members[last].first) return i;
        return std::string::npos;
    }
    if (!frame.index) {
        frame.index = std::make_unique<NameIndex>(2 * members.size(), NameHash{&members}, NameEqual{&members});
        for (std::size_t i = 0; i < last; ++i) frame.index->insert(i);
    }
    // A failed insert yields the position of the equal name, and the last position, which key then
    // removes, does not enter the index.
    const auto [at, added] = frame.index->insert(last);
    return added ? std::string::npos : *at;
}

bool OrderedBuilder::key(ojson::string_t& name) {
    Open& frame = open_.back();
    Members& members = members_of(*frame.value);
    // The name goes in first because the lookup compares names by position. member_ is set only
    // afterwards, as this growth may move the members.
    members.emplace_back(std::move(name), nullptr);
    const std::size_t earlier = earlier_member(frame, members);
    if (earlier != std::string::npos) members.pop_back();
    member_ = &members[earlier == std::string::npos ? members.size() - 1 : earlier].second;
    return true;
}

}  // namespace

ojson parse_ordered(std::string_view text) {
    ojson document;
    OrderedBuilder builder(document);
    // The returned bool needs no check, since each handler returns true or throws.
    ojson::sax_parse(text, &builder);
    return document;
}

// Does not look for an existing member, so the key must be new to the object, or the name would
// appear twice. A null value becomes an object first.
void append_new_member(ojson& object, std::string key, ojson value) {
    if (object.is_null()) object = ojson::object();
    members_of(object).emplace_back(std::move(key), std::move(value));
}

}  // namespace nimbo::jobs
