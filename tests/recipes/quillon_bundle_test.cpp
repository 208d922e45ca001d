// The Quillon bundle format: card and lock parsing with every refusal, the
// program files, the per-device quick starts and the helpers that describe a
// bundle (name, labels, size, repository id).

#include "server/recipes/quillon_bundle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nimbo::backends::quillon {
namespace {

using nlohmann::json;

// A card that parses together with lock_with(). A patch merges objects key by key, so changing
// only the revision of base keeps its kind and repository. Arrays are replaced as a whole, so a
// patched weights list drops the default entry, and a null value removes its key.
json card_with(const json& extra = json::object()) {
    json card = {{"model", {{"id", "acme/chat-7b"}}},
                 {"origins", {{"base", {{"kind", "hf"}, {"repository", "Up/Chat-7B"}, {"revision", "r1"}}}}},
                 {"weights", {{{"path", "w/a.bin"}, {"origin", "@base/model-a.bin"}}}}};
    card.merge_patch(extra);
    return card;
}

// The given entries are added after the two valid ones. Tests use that order to show which of two
// entries for the same origin counts.
json lock_with(json files = json::array()) {
    json all = {{{"origin", "@base/model-a.bin"}, {"sha256", "aa"}, {"size", 10}},
                {{"origin", "tokenizer.json"}, {"sha256", "tt"}, {"size", 3}}};
    for (auto& file : files) all.push_back(file);
    return {{"files", all}};
}

// Gives the text of the exception, or an empty string when the pair parses. Catching
// std::exception also turns the JSON library's own errors into text, which the last check on
// refusals needs.
std::string refusal(const json& card, const json& lock) {
    try {
        parse_quillon_bundle(card, lock);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(QuillonBundle, ABundleParsesIntoItsOriginAndOwnFiles) {
    json card = card_with();
    card["weights"].push_back({{"path", "w/a.bin"}, {"origin", "@base/model-a.bin"}});  // the same pair again
    card["ignored"] = {{"path", "x.bin"}, {"origin", "weights.bin"}};                   // no "@": not a reference
    // References inside the origins section are not collected. The lock has no digest for
    // @base/never.bin, so parsing would fail if this one were.
    card["origins"]["base"]["nested"] = {{"path", "n.bin"}, {"origin", "@base/never.bin"}};
    json lock = lock_with({{{"origin", "B.json"}, {"sha256", "b1"}, {"size", 0}},
                           {{"origin", "B.json"}, {"sha256", "b2"}, {"size", 5}},  // the later entry wins
                           {{"origin", "@base/unused.bin"}, {"sha256", "uu"}, {"size", 1}}});
    lock["origins"] = {{"base", {{"resolved", {{"revision", "r2"}}}}}};
    const QuillonBundle bundle = parse_quillon_bundle(card, lock);
    EXPECT_EQ(bundle.model_id, "acme/chat-7b");
    // The pair listed twice gives a single file, and the lock entry for unused.bin gives none
    // because nothing in the card refers to it.
    ASSERT_EQ(bundle.origin_files.size(), 1u);
    const QuillonOriginFile& file = bundle.origin_files[0];
    EXPECT_EQ(file.path, "w/a.bin");
    EXPECT_EQ(file.repository, "Up/Chat-7B");
    EXPECT_EQ(file.revision, "r2");  // the lock's resolved revision replaces the card's
    EXPECT_EQ(file.repo_path, "model-a.bin");
    EXPECT_EQ(file.size, 10);
    EXPECT_EQ(file.sha256, "aa");
    // Lock entries whose origin starts with @ belong to other repositories; just the plain names
    // become files of the bundle itself.
    ASSERT_EQ(bundle.bundle_files.size(), 2u);
    EXPECT_EQ(bundle.bundle_files[0].path, "B.json");  // byte order: B before t
    EXPECT_EQ(bundle.bundle_files[0].size, 5);
    EXPECT_EQ(bundle.bundle_files[0].sha256, "b2");
    EXPECT_EQ(bundle.bundle_files[1].path, "tokenizer.json");

    // An empty card revision is fine when the lock resolves it; no references give no origin files.
    json bare = {{"model", {{"id", "m"}}}, {"origins", {{"base", {{"kind", "hf"}, {"repository", "a/b"}}}}}};
    // The lock supplies revision c for an origin whose card entry has no revision key at all,
    // which would otherwise be refused as unpinned.
    const json resolved = {{"files", json::array()}, {"origins", {{"base", {{"resolved", {{"revision", "c"}}}}}}}};
    EXPECT_TRUE(parse_quillon_bundle(bare, resolved).origin_files.empty());
    EXPECT_TRUE(parse_quillon_bundle(bare, resolved).bundle_files.empty());
}

TEST(QuillonBundle, EveryRefusalNamesItsCause) {
    const json good_lock = lock_with();
    json lock_escape = lock_with({{{"origin", "model/../x"}, {"sha256", "s"}, {"size", 1}}});
    json two = card_with();
    // The reference sits under a key other than weights and must be found there too. It maps the
    // same path to a different origin, which is refused, while an exact repeat of a pair is
    // accepted.
    two["more"] = {{"path", "w/a.bin"}, {"origin", "@base/model-b.bin"}};
    json outside = card_with();
    outside["weights"][0]["path"] = "../a.bin";
    // Each row breaks one thing and leaves the rest valid, so the message has one possible cause.
    // The row with two origins adds a digest for model-b.bin, or the missing digest could be
    // reported instead. A null kind is removed by the patch and shows up as an empty kind. An
    // origin without a file part, or with .. in it, is reported like an undeclared one. A size
    // must be a whole number of zero or more, so -1, 1.5 and the string "10" are all malformed.
    const struct {
        json card, lock;
        std::string message;
    } cases[] = {
        {json::array(), good_lock, "Quillon card is not a JSON object"},
        {{{"model", "m"}}, good_lock, "Quillon card has no model.id"},
        {{{"model", {{"id", 42}}}}, good_lock, "Quillon card has no model.id"},
        {card_with({{"origins", {{"base", {{"kind", "ms"}}}}}}), good_lock,
         "Quillon origin 'base' has kind 'ms'; only Hugging Face origins are supported"},
        {card_with({{"origins", {{"base", {{"kind", nullptr}}}}}}), good_lock,
         "Quillon origin 'base' has kind ''; only Hugging Face origins are supported"},
        {card_with({{"origins", {{"base", {{"revision", ""}}}}}}), good_lock,
         "Quillon origin 'base' does not pin a repository revision"},
        {card_with(), json::array(), "Quillon lock has no files list"},
        {card_with(),
         {{"files", {{{"origin", "a"}, {"sha256", "s"}, {"size", -1}}}}},
         "Quillon lock has a malformed file entry"},
        {card_with(),
         {{"files", {{{"origin", "a"}, {"sha256", "s"}, {"size", 1.5}}}}},
         "Quillon lock has a malformed file entry"},
        {card_with(),
         {{"files", {{{"origin", "a"}, {"sha256", "s"}, {"size", "10"}}}}},
         "Quillon lock has a malformed file entry"},
        {outside, good_lock, "Quillon card places a file outside its folder: ../a.bin"},
        {two, lock_with({{{"origin", "@base/model-b.bin"}, {"sha256", "s"}, {"size", 1}}}),
         "Quillon card maps w/a.bin to two origins"},
        {card_with({{"weights", {{{"path", "a"}, {"origin", "@base"}}}}}), good_lock,
         "Quillon card names an undeclared origin: @base"},
        {card_with({{"weights", {{{"path", "a"}, {"origin", "@base/../x"}}}}}), good_lock,
         "Quillon card names an undeclared origin: @base/../x"},
        {card_with({{"weights", {{{"path", "a"}, {"origin", "@other/x"}}}}}), good_lock,
         "Quillon card names an undeclared origin: @other/x"},
        {card_with({{"weights", {{{"path", "a"}, {"origin", "@base/missing.bin"}}}}}), good_lock,
         "Quillon lock has no digest for @base/missing.bin"},
        {card_with(), lock_escape, "Quillon lock names a file outside the bundle: model/../x"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.card, c.lock), c.message) << c.card.dump() << c.lock.dump();
    // A resolution record that is not an object fails with the JSON library's own error.
    json lock = good_lock;
    lock["origins"] = {{"base", "r9"}};
    // Only part of the text is compared, because the library puts its own error prefix in front
    // and the type name after it.
    EXPECT_NE(refusal(card_with(), lock).find("cannot use value() with"), std::string::npos);
}

TEST(QuillonBundle, BundleRelativePaths) {
    // A leading ..a is an ordinary name, since .. is refused only as a whole segment.
    for (const char* good : {"a", "a/b.bin", "a.b/c", "..a/b"}) EXPECT_TRUE(is_bundle_relative_path(good)) << good;
    // Empty segments are refused wherever they occur, at the start, in the middle or at the end.
    // Backslashes and a drive prefix are refused on every platform.
    for (const char* bad : {"", "/a", "a//b", "a/", "./a", "a/../b", "..", "C:a", "a\\b"})
        EXPECT_FALSE(is_bundle_relative_path(bad)) << bad;
}

TEST(QuillonBundle, ProgramFilesComeFromInputsLibrariesAndTheirData) {
    // JSON objects iterate in key order, so program a comes before b although b is written first,
    // and its inputs come before its libraries. A library gives its own path and then its data.
    // Entries may be strings or objects with a path; an empty path is skipped and repeats are
    // kept, hence bin/prog.bin twice. The libraries of c form an object instead of a list and d is
    // a string, so both add nothing.
    const json card = {
        {"programs",
         {{"b", {{"inputs", {"bin/prog.bin", {{"path", "bin/prog.bin"}}, {{"path", ""}}}}}},
          {"a",
           {{"libraries", {{{"path", "lib/x.so"}, {"data", {"d/1", {{"path", "d/2"}}}}}}}, {"inputs", {"in/first"}}}},
          {"c", {{"libraries", {{"path", "ignored"}}}}},
          {"d", "not an object"}}}};
    EXPECT_EQ(quillon_program_files(card),
              (std::vector<std::string>{"in/first", "lib/x.so", "d/1", "d/2", "bin/prog.bin", "bin/prog.bin"}));
    EXPECT_TRUE(quillon_program_files(json::array()).empty());
    try {
        // An absolute path is an error and is not skipped like an empty one.
        quillon_program_files({{"programs", {{"p", {{"inputs", {"/etc/passwd"}}}}}}});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quillon card names a program file outside its folder: /etc/passwd");
    }
}

// Nests the record under the device name that the tests ask for; a lookup for another device would
// not find it.
json info_with(const json& quick) { return {{"devices", {{"kv601-16gb", {{"quick_start", quick}}}}}}; }

// Returns an empty string when the record is accepted, so a row expecting a message also fails if
// nothing is thrown.
std::string quick_refusal(const json& info) {
    try {
        quillon_quick_start(info, "kv601-16gb");
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(QuillonQuickStart, AValidRecordGivesPresetDeviceQueryAndArguments) {
    const QuillonQuickStart quick = quillon_quick_start(
        info_with({{"preset", "fast-1.0_b"},
                   {"device", "corvanegpu://0?mode=fast&slots=2"},
                   {"args", {"--memory_bytes=8589934592", "--parameter_mode=preload", "--memory_bytes=1"}}}),
        "kv601-16gb");
    EXPECT_EQ(quick.preset, "fast-1.0_b");
    EXPECT_EQ(quick.device, "mode=fast&slots=2");
    // Order and repeats are preserved: both --memory_bytes values remain, and neither replaces the
    // other.
    EXPECT_EQ(quick.args,
              (std::vector<std::string>{"--memory_bytes=8589934592", "--parameter_mode=preload", "--memory_bytes=1"}));
    const QuillonQuickStart bare =
        quillon_quick_start(info_with({{"device", "corvanegpu://0"}, {"args", json::array()}}), "kv601-16gb");
    // The preset may be left out and then reads as empty, while the rows below show that a device
    // and a list of arguments are required.
    EXPECT_EQ(bare.preset, "");
    EXPECT_EQ(bare.device, "");
    EXPECT_TRUE(bare.args.empty());
}

TEST(QuillonQuickStart, RefusalsNameTheKeyAndTheOffendingValue) {
    const std::string none = "Quillon bundle records no Quick start for kv601-16gb";
    const std::string key = " Nimbari does not allow for kv601-16gb: ";
    // The smallest record that is accepted. Each patch spoils one key of it, so the refusal can
    // only come from that key.
    const json ok = {{"device", "corvanegpu://0"}, {"args", json::array()}};
    const auto with = [&](const json& patch) {
        json q = ok;
        q.merge_patch(patch);
        return info_with(q);
    };
    // The first four rows share one message: no devices, devices that are not an object, a
    // different device, and a quick start that is not an object. A refused preset is shown as
    // JSON, with its quotes, while a device is shown as plain text, so an empty one leaves nothing
    // after the colon. Arguments given as one string instead of a list have a message of their
    // own.
    const struct {
        json info;
        std::string message;
    } cases[] = {
        {json::object(), none},
        {{{"devices", json::array()}}, none},
        {{{"devices", {{"other", {{"quick_start", ok}}}}}}, none},
        {info_with("a string"), none},
        {with({{"preset", "a b"}}), "Quillon bundle records a preset" + key + "\"a b\""},
        {with({{"preset", 7}}), "Quillon bundle records a preset" + key + "7"},
        {with({{"device", "corvanegpu://0?mode=a.b"}}),
         "Quillon bundle records a device" + key + "corvanegpu://0?mode=a.b"},
        {with({{"device", "cuda://0"}}), "Quillon bundle records a device" + key + "cuda://0"},
        {with({{"device", ""}}), "Quillon bundle records a device" + key},
        {with({{"args", "--memory_bytes=1"}}), "Quillon bundle records no Quick start flags for kv601-16gb"},
    };
    for (const auto& c : cases) EXPECT_EQ(quick_refusal(c.info), c.message) << c.info.dump();
    // The yes-or-no question must agree with the lookup: a quick start that is not an object
    // counts as none.
    EXPECT_FALSE(quillon_has_quick_start(info_with("a string"), "kv601-16gb"));
    EXPECT_TRUE(quillon_has_quick_start(info_with(ok), "kv601-16gb"));

    // An argument needs a known lower-case name, an = and a value that is not empty. The value a-b
    // is refused for its hyphen, and --threads=4 because its name is not among the allowed ones.
    for (const char* bad :
         {"--memory_bytes=", "--memory_bytes", "--Memory_bytes=1", "--pool_backing=a-b", "--threads=4"})
        EXPECT_EQ(quick_refusal(with({{"args", {bad}}})), "Quillon bundle records a serve argument" + key + bad) << bad;
    // An argument that is not a string is refused as well and shown as its JSON text.
    EXPECT_EQ(quick_refusal(with({{"args", {12}}})), "Quillon bundle records a serve argument" + key + "12");
    for (const char* good : {"--pool_backing=huge_pages", "--state_slab_bytes=1", "--weight_slab_bytes=Q"})
        EXPECT_TRUE(is_allowed_serve_arg(good)) << good;
}

TEST(QuillonHelpers, SuggestedNames) {
    const json qwen = {
        {"origins", {{"a", {{"repository", "Qwen/Qwen3-8B"}}}, {"b", {{"repository", "Qwen-Qwen3/x"}}}}}};
    // In the first row the owner and the ending -quillon are cut, leaving Qwen-Qwen3-8B; origin a
    // has the owner Qwen, so Qwen- is cut too and -Quillon is added. Taking origin b first would
    // cut Qwen-Qwen3- and leave 8B. The ending is matched by case, so X-Quillon keeps its own and
    // gets another. Neither cut may leave an empty name, which is why -quillon and Qwen- stay
    // whole.
    const struct {
        std::string repo;
        json card;
        std::string name;
    } cases[] = {
        {"acme/Qwen-Qwen3-8B-quillon", qwen, "Qwen3-8B-Quillon"},  // the first origin in key order wins
        {"acme/Mixtral-quillon", json(), "Mixtral-Quillon"},
        {"plain", json(), "plain-Quillon"},
        {"acme/X-Quillon", json(), "X-Quillon-Quillon"},
        {"acme/-quillon", json(), "-quillon-Quillon"},
        {"acme/Qwen-", {{"origins", {{"a", {{"repository", "Qwen/q"}}}}}}, "Qwen--Quillon"},
    };
    for (const auto& c : cases) EXPECT_EQ(quillon_suggested_name(c.repo, c.card), c.name) << c.repo;
}

TEST(QuillonHelpers, SuggestedLabelsFollowTheSupportedFeatures) {
    const auto info = [](const json& features) { return json{{"card", {{"features", features}}}}; };
    // Every feature is supported here, so the expected list also fixes the order of the labels.
    // The label coding has no feature behind it: it comes from Coder in the suggested name.
    const json all = {{"image_input", {{"status", "yes"}}},
                      {"tool_calling", {{"status", "yes"}}},
                      {"thinking", {{"status", "yes"}}},
                      {"speculative_decoding", {{"status", "yes"}, {"value", {{"method", "mtp"}}}}}};
    EXPECT_EQ(quillon_suggested_labels(info(all), "Qwen3-Coder-Next-Quillon"),
              (std::vector<std::string>{"chat", "vision", "tool-calling", "reasoning", "coding", "mtp"}));
    // A status counts only when it is exactly yes, so Yes and partial add nothing. Speculative
    // decoding gives a label for the method mtp but not for eagle, and Codestral in the name does
    // not count as coding.
    const json partial = {{"image_input", {{"status", "Yes"}}},
                          {"thinking", {{"status", "partial"}}},
                          {"speculative_decoding", {{"status", "yes"}, {"value", {{"method", "eagle"}}}}}};
    EXPECT_EQ(quillon_suggested_labels(info(partial), "Codestral-Quillon"), std::vector<std::string>{"chat"});
    // Without a readable card the result is still chat, not an empty list.
    EXPECT_EQ(quillon_suggested_labels(json::array(), "x"), std::vector<std::string>{"chat"});
}

TEST(QuillonHelpers, LockSizeAndRepositoryIds) {
    // Only whole sizes that are not negative are added. The -5, the 2.5 and the entry that is not
    // an object are skipped without an error, and the two equal sizes both count, so the sum is 10
    // + 10 = 20.
    const json lock = {{"files", {{{"size", 10}}, {{"size", -5}}, {{"size", 2.5}}, {{"size", 10}}, "x"}}};
    EXPECT_EQ(quillon_lock_size_bytes(lock), 20);
    EXPECT_EQ(quillon_lock_size_bytes(json::array()), 0);
    EXPECT_NO_THROW(require_org_name_repo_id("org/name"));
    EXPECT_NO_THROW(require_org_name_repo_id("Org-1/na.me_2"));
    // This rule is stricter than the one for bundle paths: org/..x is refused here although ..a/b
    // passes there. There must be exactly one slash with a name on both sides.
    for (const char* bad :
         {"org/name/extra", "/name", "org/", "org\\name", "org/na me", "org/../x", "org/..x", "org"}) {
        try {
            require_org_name_repo_id(bad);
            // ADD_FAILURE records the failure and does not return, so the remaining ids are still
            // tried.
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), std::string("Not an org/name repository id: ") + bad);
        }
    }
}

}  // namespace
}  // namespace nimbo::backends::quillon
