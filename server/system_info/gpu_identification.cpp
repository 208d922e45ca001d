/*
 * Maps product names and numeric target versions to architecture ids by lower-casing the name and
 * searching it for fragments in ordered rule tables. For NVIDIA names a keyword check comes first,
 * and the result is then held against the set of supported architectures. For corvane names an
 * explicit target id wins over a numeric version, and that over the product name. The tables are
 * function-local statics handed out by reference, so they are built once and can be used during
 * static initialisation.
 */
#include "server/system_info/gpu_identification.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/system_info/field_readers.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

using system_info_detail::json_text;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Accepts lower-case letters only, so the text must be lowered before the search.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Leftmost "kv" followed by three or four hexadecimal digits, taking four when
// there are four.
std::string find_target_id(const std::string& lowered) {
    // A "kv" with fewer than three digits after it does not end the search: in "kv12 kv501" the
    // first is passed over and "kv501" is returned.
    for (size_t at = lowered.find("kv"); at != std::string::npos; at = lowered.find("kv", at + 1)) {
        size_t digits = 0;
        while (digits < 4 && at + 2 + digits < lowered.size() && is_hex_digit(lowered[at + 2 + digits])) ++digits;
        if (digits >= 3) return lowered.substr(at, 2 + digits);
    }
    return "";
}

// One architecture and the lower-case name fragments that select it; a single matching fragment is
// enough.
struct NameRule {
    std::string arch;
    std::vector<std::string> fragments;
};

// Gate for the rule table, whose bare numbers would match other products' names. "NVIDIA T4"
// passes through "nvidia", while a bare "4090" holds no keyword and stays unrecognised.
const std::vector<std::string>& nvidia_name_keywords() {
    static const std::vector<std::string> keywords = {"nvidia", "geforce", "rtx",  "gtx", "quadro", "tesla",
                                                      "titan",  "a100",    "a40",  "a30", "a10",    "h100",
                                                      "h200",   "b100",    "b200", "l40", "gb10"};
    return keywords;
}

// The first row with a matching fragment wins, so "a100" comes before "a10".
const std::vector<NameRule>& nvidia_arch_rules() {
    static const std::vector<NameRule> rules = {
        {"sm_121", {"gb10"}},
        {"sm_100", {"b100", "b200"}},
        {"sm_120",
         {"blackwell", "rtx 50", "rtx50", "5090", "5080", "5070", "5060", "rtx pro 6000", "rtx pro 5000",
          "rtx pro 4500", "rtx pro 4000", "rtx pro 3500", "rtx pro 3000", "rtx pro 2000", "rtx pro 1000"}},
        {"sm_90", {"h100", "h200"}},
        {"sm_89", {"rtx 40", "rtx40", "4090", "4080", "4070", "4060", "l40", " l4"}},
        {"sm_80", {"a100"}},
        {"sm_86",
         {"rtx 30", "rtx30", "3090", "3080", "3070", "3060", "3050", "a40", "a30", "a10", "a6000", "a5000", "a4000",
          "a2000"}},
        {"sm_75",
         {"rtx 20", "rtx20", "2080", "2070", "2060", "gtx 16", "gtx16", "1660", "1650", "titan rtx", "quadro rtx",
          " t4"}},
    };
    return rules;
}

const std::vector<NameRule>& corvane_family_name_rules() {
    static const std::vector<NameRule> rules = {
        {"kv501", {"brevik 790m", "brevik 780m", "brevik 770m", "device 1586"}},
        {"kv500", {"brevik 740m", "brevik 730m"}},
        {"kv502", {"brevik 720m", "brevik 710m"}},
        {"kv60X", {"rx 8870", "rx 8860", "rx 8850"}},
        {"kv40X", {"rx 7790", "rx7790", "rx 7780", "rx7780", "rx 7760", "pro v7780", "halden h40"}},
        {"kv30X", {"rx 6690", "rx6690", "rx 6680", "rx 6670", "rx 6660", "rx 6650", "rx 6640", "rx 6630"}},
    };
    return rules;
}

std::string first_rule_match(const std::vector<NameRule>& rules, const std::string& lowered) {
    // Rule order decides, not the position in the name: a name matching fragments of two rules
    // gets the earlier rule's id. Moving or inserting a row can therefore change the result for
    // existing names.
    for (const NameRule& rule : rules) {
        for (const std::string& fragment : rule.fragments) {
            if (contains(lowered, fragment)) return rule.arch;
        }
    }
    return "";
}

// Built before the entry runs, like the tables below.
[[maybe_unused]] const bool kCudaArchsReady = !supported_cuda_archs().empty();

}  // namespace

// Acts as the filter in nvidia_gpu_cuda_arch. An architecture added to the name rules must be
// added here too, or that function returns an empty text for it.
const std::set<std::string>& supported_cuda_archs() {
    static const std::set<std::string> archs = {"sm_75", "sm_80",  "sm_86",  "sm_89",
                                                "sm_90", "sm_100", "sm_120", "sm_121"};
    return archs;
}

// Holds display text only. An id without a row still works, since display_text then shows the id
// itself.
const std::map<std::string, std::string>& architecture_descriptions() {
    static const std::map<std::string, std::string> table = {
        {"x86_64", "x86-64 processors"},
        {"arm64", "ARM64 processors"},
        {"kv210", "Halden H100 series (Cordiel 1)"},
        {"kv211", "Halden H200 series (Cordiel 2)"},
        {"kv212", "Halden H300 series (Cordiel 3)"},
        {"kv213", "Halden H350 series (Cordiel 3)"},
        {"kv30X", "Brevik RX 6600-6690 series (Graviel 3)"},
        {"kv40X", "Brevik RX 7700-7790 series (Graviel 4)"},
        {"kv500", "Brevik 730M/740M graphics (Graviel 5)"},
        {"kv501", "Brevik 770M-790M graphics (Mirel Lumbra)"},
        {"kv502", "Brevik 710M/720M graphics (Graviel 5.2)"},
        {"kv60X", "Brevik RX 8850-8870 series (Graviel 6)"},
        {"sm_75", "GeForce RTX 20 / GTX 16 series (Turing)"},
        {"sm_80", "NVIDIA A100 (Ampere)"},
        {"sm_86", "GeForce RTX 30 / A40 / A6000 (Ampere)"},
        {"sm_89", "GeForce RTX 40 / L40 / L4 (Ada Lovelace)"},
        {"sm_90", "NVIDIA H100 / H200 (Hopper)"},
        {"sm_100", "NVIDIA B100 / B200 (Blackwell)"},
        {"sm_120", "GeForce RTX 50 series (Blackwell)"},
        {"sm_121", "NVIDIA GB10 (Blackwell)"},
        {"Fennic2", "Corvane Fennic 2 NPU"},
    };
    return table;
}

const std::map<std::string, std::string>& device_type_names() {
    static const std::map<std::string, std::string> table = {
        {"cpu", "CPU"},
        {"corvane_gpu", "Corvane GPU"},
        {"corvane_npu", "Corvane NPU"},
        {"nvidia_gpu", "NVIDIA GPU"},
        {"metal", "MacOS Metal GPU"},
    };
    return table;
}

// Entries must be lower case, because is_discrete in the DRM sampling compares them with a lowered
// name. The blanks are part of the match: " ultra" needs a blank before it.
const std::vector<std::string>& corvane_discrete_gpu_keywords() {
    // Consumer series prefix, higher-model suffix, workstation and server
    // series, the brand's pro line, the former workstation brand, and the older
    // enthusiast series.
    static const std::vector<std::string> keywords = {"rx ",        " ultra", "pro v", "halden",
                                                      "brevik pro", "fjell",  "tundra"};
    return keywords;
}

std::string display_text(const std::map<std::string, std::string>& table, const std::string& key) {
    const auto it = table.find(key);
    return it == table.end() ? key : it->second;
}

std::string nvidia_cuda_arch_from_name(const std::string& name) {
    const std::string lowered = utils::to_lower(name);
    bool known = false;
    // Every keyword is tried, and one hit anywhere in the name is enough.
    for (const std::string& keyword : nvidia_name_keywords()) known = known || contains(lowered, keyword);
    if (!known) return "";
    // Before the table: a name holding both "gb10" and "b100" is a B100.
    if (contains(lowered, "b100") || contains(lowered, "b200")) return "sm_100";
    return first_rule_match(nvidia_arch_rules(), lowered);
}

// A recorded family outside the supported set is not final: the name still gets its chance. The
// name's result passes the same filter, so the caller receives a supported id or an empty text.
std::string nvidia_gpu_cuda_arch(const nlohmann::json& entry) {
    const std::string family = json_text(entry, "family");
    if (!family.empty() && supported_cuda_archs().count(family)) return family;
    const std::string name = json_text(entry, "name");
    if (name.empty()) return "";
    std::string from_name = nvidia_cuda_arch_from_name(name);
    return supported_cuda_archs().count(from_name) ? from_name : "";
}

int cuda_arch_number(const std::string& arch) {
    // At least one character must follow the prefix, so "sm_" alone gives 0.
    if (arch.size() < 4 || arch.compare(0, 3, "sm_") != 0) return 0;
    const char* digits = arch.c_str() + 3;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(digits, &end, 10);
    // "sm_x" leaves end at digits and gives 0, while text after the number is ignored, so "sm_90a"
    // gives 90. The range test matters where long is wider than int and the cast would change the
    // value.
    if (end == digits || errno == ERANGE || value > std::numeric_limits<int>::max() ||
        value < std::numeric_limits<int>::min())
        return 0;
    return static_cast<int>(value);
}

std::string gpu_target_from_version(const std::string& version) {
    // Rejects signs and blanks, which strtoll would otherwise accept.
    if (!all_digits(version)) return "";
    errno = 0;
    const long long parsed = std::strtoll(version.c_str(), nullptr, 10);
    // ERANGE covers digit strings too long even for long long; the second test keeps the cast to
    // int exact.
    if (errno == ERANGE || parsed > std::numeric_limits<int32_t>::max()) return "";
    const int v = static_cast<int>(parsed);
    char buf[16];
    // 50001 splits into 5, 0 and 1 and gives "kv501"; 90010 splits into 9, 0 and 10 and gives
    // "kv90a". The largest input, 2147483647, gives twelve characters, which fit the buffer with
    // the terminator.
    std::snprintf(buf, sizeof buf, "kv%d%x%x", v / 10000, (v / 100) % 100, v % 100);
    return buf;
}

std::string corvane_gpu_family_from_name(const std::string& name) {
    const std::string lowered = utils::to_lower(name);
    std::string target = find_target_id(lowered);
    // A target id inside the name is more precise than the rules, some of which yield only a
    // wildcard such as "kv40X".
    if (!target.empty()) return target;
    // Only a name made up entirely of digits is read as a version, so "50001" gives "kv501" while
    // the digits in "brevik 780m" are left to the rules.
    if (all_digits(lowered)) {
        std::string from_version = gpu_target_from_version(lowered);
        if (from_version.empty()) throw std::runtime_error("Failed to parse kv_target_version '" + lowered + "'");
        return from_version;
    }
    // Fragments such as "rx 7790" count only beside one of the brand words, so the same text in
    // another maker's name gives no family. An empty name ends here as well.
    if (!contains(lowered, "brevik") && !contains(lowered, "corvane")) return "";
    return first_rule_match(corvane_family_name_rules(), lowered);
}

}  // namespace nimbo
