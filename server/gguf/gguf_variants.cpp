/*
 * Turns a flat list of file names into ranked model variants by matching quantization tokens in
 * names, without opening a file. Names are first filtered and split into projector files, draft
 * models and main models; main files are then grouped by top-level folder or, at the top level, by
 * shard base. Files without a token become variants only when that grouping yields nothing. The
 * variants are sorted by preference, and each is paired with the draft whose directory and bit
 * width lie closest. The code keeps no state between calls apart from two compiled patterns.
 */
#include "server/gguf/gguf_variants.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include <re2/re2.h>

#include "server/utils/text/text.h"

namespace nimbo::models {
namespace {

// The token must start the text or follow a separator, and be followed by a
// separator, ".gguf" at the end, or the end. The trailing part is consumed
// instead of looked ahead at (RE2 has no lookahead); the capture is the same.
const RE2& quant_token_pattern() {
    // Optional parts are taken greedily but the closing separator must still match, so
    // "model-Q4_K_M.gguf" yields Q4_K_M, while "model-Q3_K_XS.gguf" yields Q3_K because XS is not
    // a listed suffix of the Q form and the underscore serves as the separator.
    static const RE2 pattern(
        "(?i)(?:^|[-._/])((?:UD[-_])?(?:Q\\d+(?:_\\d)?(?:_K)?(?:_(?:M|S|L|XL|XXL))?|IQ\\d+(?:_(?:M|S|L|XS|XXS|NL))?|"
        "F(?:16|32)|BF16|MXFP\\d+(?:_MOE)?))(?:[-._/]|\\.gguf$|$)");
    return pattern;
}

// Captures what precedes the shard number: "m-Q4_0-00001-of-00003.gguf" gives "m-Q4_0", the same
// for each shard of a run. Both numbers must have exactly five digits.
const RE2& shard_pattern() {
    static const RE2 pattern("(?i)^(.+)[-._]\\d{5}-of-\\d{5}\\.gguf$");
    return pattern;
}

std::string upper(std::string text) {
    // The cast to unsigned char matters: std::toupper is undefined for negative values, which
    // bytes of non-ASCII names can be where char is signed.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

uint64_t sum_sizes(const std::vector<std::string>& files, const std::unordered_map<std::string, uint64_t>& sizes) {
    uint64_t total = 0;
    for (const std::string& file : files)
        if (const auto it = sizes.find(file); it != sizes.end()) total += it->second;
    return total;
}

// Both lists hold full relative paths, since grouping needs the folder and draft pairing compares
// directories; the set receives only the base names of drafts and projectors.
struct Sorted {
    std::vector<std::string> main;
    std::vector<std::string> drafts;
};

// A listed name that is no plain relative path ("..", "./x", "/x", "a//b",
// a backslash) would name a variant or a file outside the repository's folder.
bool plain_relative_path(const std::string& name) {
    if (name.empty() || name.find('\\') != std::string::npos) return false;
    for (size_t start = 0;;) {
        const size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty part covers a leading, doubled or trailing slash: "a//b" splits into "a", ""
        // and "b" and is refused at the second part.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

Sorted sort_files(const std::vector<std::string>& names, GgufVariantSet& set) {
    Sorted out;
    for (const std::string& name : names) {
        const std::string lowered = utils::to_lower(name);
        if (!lowered.ends_with(".gguf") || !plain_relative_path(name)) continue;
        // Tested on the whole path and before the draft check, so a file in a folder named mmproj
        // counts as a projector, and so does "mtp-mmproj.gguf".
        if (lowered.find("mmproj") != std::string::npos) {
            set.mmproj_files.push_back(file_basename(name));
        } else if (is_draft_file(name)) {
            set.draft_files.push_back(file_basename(name));
            out.drafts.push_back(name);
        } else {
            out.main.push_back(name);
        }
    }
    std::sort(set.mmproj_files.begin(), set.mmproj_files.end());
    std::sort(set.draft_files.begin(), set.draft_files.end());
    std::sort(out.drafts.begin(), out.drafts.end());
    return out;
}

void add_folder_variants(const std::map<std::string, std::vector<std::string>>& folders,
                         const std::unordered_map<std::string, uint64_t>& sizes, GgufVariantSet& set) {
    // The binding copies each map entry, so sorting and moving the files leaves the caller's map
    // intact. A folder exists in the map only once a file was added, which keeps front() valid.
    for (auto [folder, files] : folders) {
        std::sort(files.begin(), files.end());
        GgufVariant variant;
        // Without a token in the folder name, quant stays empty and the folder itself becomes the
        // name; pick_draft_file then looks for a token in the primary file's name.
        if (find_quant_token(folder, variant.quant))
            variant.name = variant.quant;
        else
            variant.name = folder;
        variant.primary_file = files.front();
        variant.sharded = true;
        variant.size_bytes = sum_sizes(files, sizes);
        variant.files = std::move(files);
        set.variants.push_back(std::move(variant));
    }
}

// Top-level files; returns the files without a token.
std::vector<std::string> add_top_level_variants(std::vector<std::string> files,
                                                const std::unordered_map<std::string, uint64_t>& sizes,
                                                GgufVariantSet& set) {
    // Zero-padded shard numbers sort in numeric order, so each group's first file is its lowest
    // shard and becomes the primary file.
    std::sort(files.begin(), files.end());
    std::vector<std::string> tokenless;
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> groups;  // base -> (token, files)
    std::map<std::string, int> groups_per_token;
    for (const std::string& file : files) {
        std::string token;
        if (!find_quant_token(file, token)) {
            tokenless.push_back(file);
            continue;
        }
        std::string base;
        // An unsharded file is its own base, extension included, so it forms a group of one.
        if (!RE2::FullMatch(file, shard_pattern(), &base)) base = file;
        auto [it, inserted] = groups.try_emplace(base, token, std::vector<std::string>{});
        // Counts groups, not files: three shards of one model add 1, while "a-Q4_0.gguf" and
        // "b-Q4_0.gguf" add 2.
        if (inserted) ++groups_per_token[token];
        it->second.second.push_back(file);
    }
    for (auto& [base, group] : groups) {
        auto& [token, group_files] = group;
        GgufVariant variant;
        variant.quant = token;
        const std::string& first = group_files.front();
        // A token shared by several groups cannot tell them apart, so each takes its first file's
        // name without extension, such as "a-Q4_0" and "b-Q4_0". The reference to that file must
        // be used before group_files is moved below.
        variant.name = groups_per_token[token] == 1 ? token : first.substr(0, first.rfind('.'));
        variant.primary_file = first;
        variant.sharded = group_files.size() > 1;
        variant.size_bytes = sum_sizes(group_files, sizes);
        variant.files = std::move(group_files);
        set.variants.push_back(std::move(variant));
    }
    return tokenless;
}

}  // namespace

// On failure out is left as it was, so callers passing an empty string can read empty as "no
// token".
bool find_quant_token(const std::string& name, std::string& out) {
    std::string token;
    if (!RE2::PartialMatch(name, quant_token_pattern(), &token)) return false;
    out = upper(token);
    return true;
}

std::string gguf_quant_of(const std::string& name) {
    std::string token;
    find_quant_token(name, token);
    return token;
}

int quant_bits_of(const std::string& name) {
    // Only the base name counts, so "Q8_0/model-Q4_0.gguf" gives 4. The first run of digits is the
    // width: UD-Q4_K_XL gives 4 and BF16 gives 16.
    const std::string token = gguf_quant_of(file_basename(name));
    const size_t digit = token.find_first_of("0123456789");
    if (digit == std::string::npos) return 0;
    size_t end = digit;
    while (end < token.size() && std::isdigit(static_cast<unsigned char>(token[end]))) ++end;
    return std::stoi(token.substr(digit, end - digit));
}

// The comparison is case-sensitive and relies on find_quant_token having put the token in upper
// case.
int quant_preference_rank(const std::string& token) {
    static const std::pair<const char*, int> kRanks[] = {{"Q4_K_M", 1}, {"UD-Q4_K_XL", 2}, {"Q8_0", 3}, {"Q4_0", 4}};
    for (const auto& [name, rank] : kRanks)
        if (token == name) return rank;
    return 100;
}

// Looks at the base name alone, ignoring case, so a folder called "mtp-x" does not make its files
// drafts.
DraftKind draft_kind_of(const std::string& path) {
    const std::string name = utils::to_lower(file_basename(path));
    if (name.starts_with("mtp-") || name.find("-mtp-ud-") != std::string::npos) return DraftKind::Mtp;
    if (name.starts_with("dflash-") || name == "dflash.gguf") return DraftKind::Dflash;
    return DraftKind::None;
}

bool is_draft_file(const std::string& path) { return draft_kind_of(path) != DraftKind::None; }

std::string file_basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last component is dropped as the file name: "a/b/c.gguf" gives "a" and "b", and "c.gguf"
// gives nothing.
std::vector<std::string> dir_components(const std::string& path) {
    const size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return {};
    std::vector<std::string> parts;
    size_t start = 0;
    const std::string dir = path.substr(0, last);
    while (true) {
        const size_t slash = dir.find('/', start);
        parts.push_back(dir.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Compares whole components from the left, so folders "Q4_K" and "Q4_K_M" share nothing despite
// the common prefix.
size_t shared_dir_depth(const std::string& a, const std::string& b) {
    const auto da = dir_components(a);
    const auto db = dir_components(b);
    size_t depth = 0;
    while (depth < da.size() && depth < db.size() && da[depth] == db[depth]) ++depth;
    return depth;
}

// The first pass settles which kind of draft is present; if two kinds are mixed, no draft is
// paired at all. The second pass ranks the candidates of that kind.
std::string pick_draft_file(const GgufVariant& variant, const std::vector<std::string>& draft_paths) {
    DraftKind common = DraftKind::None;
    for (const std::string& path : draft_paths) {
        const DraftKind kind = draft_kind_of(path);
        if (kind == DraftKind::None) continue;
        if (common == DraftKind::None)
            common = kind;
        else if (kind != common)
            return {};
    }
    if (common == DraftKind::None) return {};
    std::string target = variant.quant;
    if (target.empty()) find_quant_token(file_basename(variant.primary_file), target);
    const int target_bits = target.empty() ? 0 : quant_bits_of(target);

    struct Candidate {
        size_t depth;
        bool exact;
        int distance;
        std::string path;
    };
    std::optional<Candidate> best;
    for (const std::string& path : draft_paths) {
        if (draft_kind_of(path) != common) continue;
        std::string token;
        const bool has_token = find_quant_token(file_basename(path), token);
        const int bits = has_token ? quant_bits_of(path) : 0;
        // With a Q4_K_M target, a Q4_0 draft has distance 0 and a Q8_0 draft 4. A draft without a
        // token counts as 0 bits, hence also 4. With no target token each distance is 0 and the
        // path decides.
        Candidate c{shared_dir_depth(variant.primary_file, path), !target.empty() && has_token && token == target,
                    target_bits <= 0 ? 0 : std::abs(bits - target_bits), path};
        // Directory depth outranks everything: a Q8_0 draft beside the model beats an exact match
        // higher up. Then come exact token, smaller bit distance and lower path; exact is negated
        // because false sorts first. The path makes the choice independent of list order.
        const bool better = !best || c.depth > best->depth ||
                            (c.depth == best->depth && std::make_tuple(!c.exact, c.distance, c.path) <
                                                           std::make_tuple(!best->exact, best->distance, best->path));
        if (better) best = std::move(c);
    }
    return best ? best->path : std::string();
}

GgufVariantSet group_gguf_variants(const std::vector<std::string>& names,
                                   const std::vector<std::pair<std::string, uint64_t>>& size_list) {
    std::unordered_map<std::string, uint64_t> sizes;
    // A path listed twice keeps its last size.
    for (const auto& [path, size] : size_list) sizes[path] = size;
    GgufVariantSet set;
    Sorted sorted = sort_files(names, set);

    std::map<std::string, std::vector<std::string>> folders;
    std::vector<std::string> top_level;
    for (std::string& file : sorted.main) {
        const size_t slash = file.find('/');
        // Only the first folder level forms the key, so "Q4_0/x/m.gguf" is grouped under "Q4_0".
        if (slash != std::string::npos && slash > 0)
            folders[file.substr(0, slash)].push_back(std::move(file));
        else
            top_level.push_back(std::move(file));
    }
    add_folder_variants(folders, sizes, set);
    const std::vector<std::string> tokenless = add_top_level_variants(std::move(top_level), sizes, set);
    // Reached when no folder and no top-level token produced a variant; each file then stands
    // alone under its full name with an empty quant. Otherwise token-less files are left out.
    if (set.variants.empty()) {
        for (const std::string& file : tokenless) {
            const auto it = sizes.find(file);
            set.variants.push_back({.name = file,
                                    .primary_file = file,
                                    .files = {file},
                                    .sharded = false,
                                    .size_bytes = it == sizes.end() ? 0 : it->second});
        }
    }
    // Equal ranks fall back to the name, which orders the many variants at rank 100
    // alphabetically.
    std::stable_sort(set.variants.begin(), set.variants.end(), [](const GgufVariant& a, const GgufVariant& b) {
        return std::make_pair(quant_preference_rank(a.quant), a.name) <
               std::make_pair(quant_preference_rank(b.quant), b.name);
    });
    // Uses the full draft paths, so draft_file keeps its folder, unlike the base names in the
    // set's draft_files.
    for (GgufVariant& variant : set.variants) variant.draft_file = pick_draft_file(variant, sorted.drafts);
    return set;
}

}  // namespace nimbo::models
