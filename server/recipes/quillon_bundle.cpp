/*
 * Turns the JSON of a bundle's card, lock and info into checked plain values, and derives a
 * display name, labels and a total size from them. Parsing first builds one table of origins and
 * one of locked files, then walks the card and joins each "@" reference with both tables; lock
 * entries without "@" become the bundle's own files. The quick-start functions read the info JSON
 * apart from that, and pass on values only after testing their characters against fixed sets. The
 * parsers stop at the first refusal by throwing, while the naming, label and size helpers treat
 * missing or mistyped members as absent. The one lasting state is a constant empty object.
 */
#include "server/recipes/quillon_bundle.h"

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/utils/text/text.h"

namespace nimbo::backends::quillon {

namespace {

using nlohmann::json;

// The member when `value` is an object that has it, else an empty object.
const json& member_or_empty(const json& value, const std::string& name) {
    // Static, so that the returned reference outlives the call. Otherwise the result points into
    // `value`, which must therefore outlive it.
    static const json empty = json::object();
    if (!value.is_object()) return empty;
    const auto it = value.find(name);
    // A found member is returned whatever its type, so callers still test for an object or array
    // before they iterate.
    return it == value.end() ? empty : *it;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether each character is an ASCII letter, a digit or one of `extra`. Empty text passes, so a
// caller that needs a value tests for that itself.
bool all_of(std::string_view text, std::string_view extra) {
    for (const char c : text)
        if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
    return true;
}

// A non-negative JSON integer, else -1.
int64_t non_negative_integer(const json& value) {
    if (value.is_number_unsigned()) {
        // Compared before the cast, because a larger value would turn negative:
        // 9223372036854775808 is one above the int64_t maximum and gives -1.
        const uint64_t n = value.get<uint64_t>();
        return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<int64_t>() >= 0 ? value.get<int64_t>() : -1;
    return -1;
}

// Where the files of one named origin come from; both texts are non-empty once the entry is in the
// table.
struct Origin {
    std::string repository;
    std::string revision;
};

// What the lock records for one file. Size 0 is valid.
struct LockEntry {
    int64_t size = 0;
    std::string sha256;
};

// Builds the table from origin name to repository and revision. A card without an "origins" object
// gives an empty table, and the walk then refuses any "@" reference it checks.
std::map<std::string, Origin> origins_table(const json& card, const json& lock) {
    std::map<std::string, Origin> table;
    const auto origins = card.find("origins");
    if (origins == card.end() || !origins->is_object()) return table;
    const json& resolutions = member_or_empty(lock, "origins");
    for (const auto& [name, origin] : origins->items()) {
        const std::string kind = json_string_member(origin, "kind");
        // A missing or non-text kind reads as empty and is refused here too.
        if (kind != "hf")
            throw std::runtime_error("Quillon origin '" + name + "' has kind '" + kind +
                                     "'; only Hugging Face origins are supported");
        Origin entry{json_string_member(origin, "repository"), json_string_member(origin, "revision")};
        if (resolutions.is_object() && resolutions.contains(name)) {
            // A record that is not an object fails with the JSON library's own type error.
            const std::string resolved =
                json_string_member(resolutions[name].value("resolved", json::object()), "revision");
            // The lock's revision wins: with "main" in the card and "3f2a" resolved in the lock,
            // the entry holds "3f2a".
            if (!resolved.empty()) entry.revision = resolved;
        }
        // Tested after the override, so a card may leave out the revision when the lock resolves
        // one.
        if (entry.repository.empty() || entry.revision.empty())
            throw std::runtime_error("Quillon origin '" + name + "' does not pin a repository revision");
        table.emplace(name, std::move(entry));
    }
    return table;
}

// Keys the lock's entries by their whole "origin" text: "@name/path" for an upstream file, a plain
// relative path for one the bundle carries.
std::map<std::string, LockEntry> lock_table(const json& lock) {
    if (!lock.is_object() || !lock.contains("files") || !lock["files"].is_array())
        throw std::runtime_error("Quillon lock has no files list");
    std::map<std::string, LockEntry> table;
    for (const json& entry : lock["files"]) {
        const std::string origin = json_string_member(entry, "origin");
        const std::string sha256 = json_string_member(entry, "sha256");
        // -1 stands for a size that is absent, negative, fractional or too large, so one test
        // below refuses them all.
        const int64_t size = entry.is_object() && entry.contains("size") ? non_negative_integer(entry["size"]) : -1;
        if (origin.empty() || sha256.empty() || size < 0)
            throw std::runtime_error("Quillon lock has a malformed file entry");
        // Assignment, not emplace: a repeated origin keeps its last entry.
        table[origin] = {size, sha256};
    }
    return table;
}

// The card walk: every object with a non-empty "path" and "origin", outside
// members named "origins", is checked and recorded once per path.
class ReferenceWalk {
public:
    // Keeps references to both tables and the output list, which must outlive the walk. Paths
    // already seen belong to the object, so one walk covers one card.
    ReferenceWalk(const std::map<std::string, Origin>& origins, const std::map<std::string, LockEntry>& lock,
                  std::vector<QuillonOriginFile>& out)
        : origins_(origins), lock_(lock), out_(out) {}

    // Goes depth first and checks an object before its members. An object that is itself a
    // reference is still descended into, so references nested in it are found too.
    void visit(const json& value) {
        if (value.is_array()) {
            for (const json& element : value) visit(element);
            return;
        }
        if (!value.is_object()) return;
        const std::string path = json_string_member(value, "path");
        const std::string origin = json_string_member(value, "origin");
        if (!path.empty() && !origin.empty()) check(path, origin);
        for (const auto& [key, member] : value.items())
            if (key != "origins") visit(member);
    }

private:
    void check(const std::string& path, const std::string& origin) {
        // Without "@" there is no origin to look up; the bundle's own files are listed from the
        // lock instead.
        if (!origin.starts_with("@")) return;
        if (!is_bundle_relative_path(path))
            throw std::runtime_error("Quillon card places a file outside its folder: " + path);
        if (const auto seen = seen_.find(path); seen != seen_.end()) {
            // The same path with the same origin again is harmless and gives no second entry; a
            // different origin would make two sources compete for one file.
            if (seen->second != origin) throw std::runtime_error("Quillon card maps " + path + " to two origins");
            return;
        }
        seen_.emplace(path, origin);
        const size_t slash = origin.find('/');
        // "@base/sub/w.bin" has its first slash at 5, so the name is "base" and the repository
        // path "sub/w.bin". Without a slash both stay empty, and the test below refuses the
        // reference.
        const std::string name = slash == std::string::npos ? "" : origin.substr(1, slash - 1);
        const std::string repo_path = slash == std::string::npos ? "" : origin.substr(slash + 1);
        const auto declared = origins_.find(name);
        if (declared == origins_.end() || !is_bundle_relative_path(repo_path))
            throw std::runtime_error("Quillon card names an undeclared origin: " + origin);
        // The lock is searched with the unsplit text, "@" included, as lock_table stored it.
        const auto locked = lock_.find(origin);
        if (locked == lock_.end()) throw std::runtime_error("Quillon lock has no digest for " + origin);
        out_.push_back({.path = path,
                        .repository = declared->second.repository,
                        .revision = declared->second.revision,
                        .repo_path = repo_path,
                        .size = locked->second.size,
                        .sha256 = locked->second.sha256});
    }

    const std::map<std::string, Origin>& origins_;
    const std::map<std::string, LockEntry>& lock_;
    std::vector<QuillonOriginFile>& out_;
    // Card path to the origin text first seen for it.
    std::map<std::string, std::string> seen_;
};

// Appends the path of a program file element (a text, or an object's "path").
void add_program_path(const json& element, std::vector<std::string>& out) {
    const std::string path = element.is_string() ? element.get<std::string>() : json_string_member(element, "path");
    // An element that gives no path is skipped, not refused.
    if (path.empty()) return;
    if (!is_bundle_relative_path(path))
        throw std::runtime_error("Quillon card names a program file outside its folder: " + path);
    out.push_back(path);
}

// Each name ends in "=", so a prefix match covers the whole flag name: "--memory_bytes_x=1"
// matches none of them.
const char* const kServeArgNames[] = {
    "--memory_bytes=", "--parameter_mode=", "--pool_backing=", "--state_slab_bytes=", "--weight_slab_bytes="};

}  // namespace

std::string json_string_member(const json& value, const std::string& name) {
    if (!value.is_object()) return {};
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks the text piece by piece between slashes. "a/b" passes, while "a//b", "a/" and "a/../b"
// fail on an empty or ".." piece.
bool is_bundle_relative_path(const std::string& text) {
    if (text.empty() || text.front() == '/' || text.find_first_of("\\:") != std::string::npos) return false;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('/', start);
        // For the last piece `end` is npos, and the huge count that results is cut by substr to
        // the rest of the text.
        const std::string_view piece = std::string_view(text).substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// Both tables must be complete before the walk, which looks each reference up in them. An
// exception leaves no partial bundle behind.
QuillonBundle parse_quillon_bundle(const json& card, const json& lock) {
    if (!card.is_object()) throw std::runtime_error("Quillon card is not a JSON object");
    QuillonBundle bundle;
    bundle.model_id = json_string_member(member_or_empty(card, "model"), "id");
    if (bundle.model_id.empty()) throw std::runtime_error("Quillon card has no model.id");
    const std::map<std::string, Origin> origins = origins_table(card, lock);
    const std::map<std::string, LockEntry> locked = lock_table(lock);
    ReferenceWalk(origins, locked, bundle.origin_files).visit(card);
    for (const auto& [origin, entry] : locked) {
        // These entries only serve the walk's lookups. One that the card does not reference
        // appears in neither list of the bundle.
        if (origin.starts_with("@")) continue;
        if (!is_bundle_relative_path(origin))
            throw std::runtime_error("Quillon lock names a file outside the bundle: " + origin);
        bundle.bundle_files.push_back({.path = origin, .size = entry.size, .sha256 = entry.sha256});
    }
    return bundle;
}

std::vector<std::string> quillon_program_files(const json& card) {
    std::vector<std::string> files;
    const json& programs = member_or_empty(card, "programs");
    // "programs" may be present with another type, which counts as naming no files.
    if (!programs.is_object()) return files;
    for (const auto& [name, program] : programs.items()) {
        if (!program.is_object()) continue;
        for (const char* list : {"inputs", "libraries"}) {
            const auto it = program.find(list);
            if (it == program.end() || !it->is_array()) continue;
            for (const json& element : *it) {
                // The element's own path goes before those of its "data". An object without a path
                // still has its "data" read; a plain text has none.
                add_program_path(element, files);
                if (!element.is_object()) continue;
                const auto data = element.find("data");
                if (data == element.end() || !data->is_array()) continue;
                for (const json& entry : *data) add_program_path(entry, files);
            }
        }
    }
    return files;
}

bool quillon_has_quick_start(const json& info, const std::string& key) {
    const json& entry = member_or_empty(member_or_empty(info, "devices"), key);
    return entry.is_object() && entry.contains("quick_start") && entry["quick_start"].is_object();
}

QuillonQuickStart quillon_quick_start(const json& info, const std::string& key) {
    // This test also guards the chained lookups below, since operator[] on a const JSON value
    // requires the key to exist.
    if (!quillon_has_quick_start(info, key))
        throw std::runtime_error("Quillon bundle records no Quick start for " + key);
    const json& record = info["devices"][key]["quick_start"];
    QuillonQuickStart quick;

    // An absent preset and an explicit null both arrive as null and leave the preset empty; any
    // other non-text value is refused.
    const json preset = record.value("preset", json());
    if (preset.is_string()) quick.preset = preset.get<std::string>();
    if (!(preset.is_null() || preset.is_string()) || !all_of(quick.preset, "-._"))
        throw std::runtime_error("Quillon bundle records a preset Nimbari does not allow for " + key + ": " +
                                 preset.dump());

    const std::string device = json_string_member(record, "device");
    const size_t query = device.find('?');
    if (query != std::string::npos) quick.device = device.substr(query + 1);
    if (!device.starts_with("corvanegpu://") || !all_of(quick.device, "&=_"))
        throw std::runtime_error("Quillon bundle records a device Nimbari does not allow for " + key + ": " + device);

    const auto args = record.find("args");
    if (args == record.end() || !args->is_array())
        throw std::runtime_error("Quillon bundle records no Quick start flags for " + key);
    for (const json& element : *args) {
        // A non-text element becomes empty text, which matches no flag name, so it takes the same
        // refusal; the message then prints the element itself.
        const std::string text = element.is_string() ? element.get<std::string>() : std::string();
        if (!is_allowed_serve_arg(text))
            throw std::runtime_error("Quillon bundle records a serve argument Nimbari does not allow for " + key +
                                     ": " + (element.is_string() ? text : element.dump()));
        quick.args.push_back(text);
    }
    return quick;
}

// "--memory_bytes=4096" passes; "--memory_bytes=" fails for its empty value and
// "--memory_bytes=4,096" for the comma.
bool is_allowed_serve_arg(const std::string& arg) {
    for (const char* name : kServeArgNames) {
        if (!arg.starts_with(name)) continue;
        const std::string_view value = std::string_view(arg).substr(std::string_view(name).size());
        // The first matching name decides, as no listed name is a prefix of another.
        return !value.empty() && all_of(value, "_");
    }
    return false;
}

// "hub/Acme-Tiny-quillon" with an origin repository "Acme/Tiny" becomes "Acme-Tiny", then "Tiny",
// and returns "Tiny-Quillon". Both the suffix and the organisation are matched with their exact
// case.
std::string quillon_suggested_name(const std::string& repo_id, const json& card) {
    static constexpr std::string_view kSuffix = "-quillon";
    const size_t slash = repo_id.find('/');
    std::string name = slash == std::string::npos ? repo_id : repo_id.substr(slash + 1);
    // The strict size test keeps a name that is nothing but the suffix from becoming empty.
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
    const json& origins = member_or_empty(card, "origins");
    if (origins.is_object())
        for (const auto& [key, origin] : origins.items()) {
            const std::string repository = json_string_member(origin, "repository");
            const std::string organisation = repository.substr(0, repository.find('/'));
            // The 2 stands for the dash and at least one character after it: "Acme" needs a name
            // of 6 or more, such as "Acme-x".
            if (organisation.empty() || organisation.size() + 2 > name.size() || !name.starts_with(organisation + "-"))
                continue;
            name.erase(0, organisation.size() + 1);
            // One organisation is removed at most, even if the shortened name starts with another.
            break;
        }
    return name + "-Quillon";
}

std::vector<std::string> quillon_suggested_labels(const json& info, const std::string& model_name) {
    const json& features = member_or_empty(member_or_empty(info, "card"), "features");
    // A missing level anywhere on the way reads as empty text, so only an explicit "yes" counts as
    // support.
    const auto supported = [&features](const std::string& feature) {
        return json_string_member(member_or_empty(features, feature), "status") == "yes";
    };
    std::vector<std::string> labels = {"chat"};
    if (supported("image_input")) labels.push_back("vision");
    if (supported("tool_calling")) labels.push_back("tool-calling");
    if (supported("thinking")) labels.push_back("reasoning");
    if (utils::to_lower(model_name).find("coder") != std::string::npos) labels.push_back("coding");
    if (supported("speculative_decoding")) {
        const json& value = member_or_empty(member_or_empty(features, "speculative_decoding"), "value");
        const std::string method = json_string_member(value, "method");
        // Any other method adds no label, though the feature is supported.
        if (method == "mtp" || method == "dflash") labels.push_back(method);
    }
    return labels;
}

// Entries without a usable size are skipped, where lock_table would throw, so a total can be had
// from a lock that does not parse.
int64_t quillon_lock_size_bytes(const json& lock) {
    const json& files = member_or_empty(lock, "files");
    if (!files.is_array()) return 0;
    int64_t total = 0;
    for (const json& entry : files) {
        const int64_t size = entry.is_object() && entry.contains("size") ? non_negative_integer(entry["size"]) : -1;
        if (size > 0) total += size;
    }
    return total;
}

void require_org_name_repo_id(const std::string& text) {
    const size_t slash = text.find('/');
    // The character set has to admit "/", so a second slash needs its own search. ".." is refused
    // inside a piece as well, as in "a..b/c".
    const bool ok = slash != std::string::npos && slash > 0 && slash + 1 < text.size() &&
                    text.find('/', slash + 1) == std::string::npos && all_of(text, "-._/") &&
                    text.find("..") == std::string::npos;
    if (!ok) throw std::invalid_argument("Not an org/name repository id: " + text);
}

}  // namespace nimbo::backends::quillon
