/*
 * Checks the recipe table and its lookup functions against the real rows rather than against
 * fixtures. The RecipeTable tests walk recipe_defs() and hold the rows to rules that tie their
 * fields together. The later groups call the free functions with fixed recipe names and compare
 * exact results, including what an unknown recipe such as "nope" yields. No test changes shared
 * state, so they can run in any order. A change to a row named here, or to the wording of a
 * message, has to be matched in these expectations.
 */
#include "server/recipes/recipe_catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace nimbo::backends {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Every row is found by its name and by its section, each its own. What the configuration, the router
// and the system information read of a row (its section, default section, backends in preference order,
// default mode) is pinned per backend by the document recipe_rows_test holds it to.
TEST(RecipeTable, EveryRowIsFoundByItsNameAndItsSection) {
    // insert().second turns false on a repeat, so one pass over the table finds a duplicate name
    // or section without comparing rows pairwise.
    std::set<std::string> names, sections;
    for (const RecipeDef* def : recipe_defs()) {
        SCOPED_TRACE(def->name);
        const std::string section = recipe_section_key(*def);
        EXPECT_TRUE(names.insert(def->name).second) << "two rows of one name";
        EXPECT_TRUE(sections.insert(section).second) << "two rows of one section";
        // Pointers are compared, so both lookups must hand back the very object that recipe_defs()
        // lists; an equal copy would fail.
        EXPECT_EQ(find_recipe_def(def->name), def);
        EXPECT_EQ(find_recipe_def_by_section(section), def);
    }
}

// Holds fields of one row against each other: options against the backend flag, variants against
// their descriptions, and container formats against container specs. A new row that fills one of a
// pair and forgets the other fails here, with its name in the trace.
TEST(RecipeTable, RowsAreInternallyConsistent) {
    for (const RecipeDef* def : recipe_defs()) {
        SCOPED_TRACE(def->name);
        std::set<std::string> option_names;
        // Collected over all options of the row and compared after the loop, because
        // selectable_backend must be true exactly when the row has an option of type BACKEND.
        bool has_backend_option = false;
        for (const RecipeOption& opt : def->options) {
            EXPECT_TRUE(option_names.insert(opt.name).second) << "duplicate option " << opt.name;
            if (opt.type_name == "BACKEND") {
                has_backend_option = true;
                // The option name is derived from the recipe name: "llamacpp" gives
                // "llamacpp_backend".
                EXPECT_EQ(opt.name, def->name + "_backend");
            }
            // Null is what RecipeOptions::default_value returns for an option it does not know, so
            // a null default in a row could not be told apart from a missing option.
            EXPECT_FALSE(opt.default_value.is_null()) << opt.name;
        }
        EXPECT_EQ(has_backend_option, def->selectable_backend);
        for (const BackendVariant& v : def->backends) {
            // Descriptions are keyed by backend name alone. Where a row has two variants of one
            // name, as gufo has for "tessar" on Linux and Windows, both share a single
            // description.
            EXPECT_EQ(def->backend_metadata.count(v.name), 1u) << "no description for " << v.name;
            EXPECT_FALSE(v.os.empty()) << v.name;
            EXPECT_FALSE(v.devices.empty()) << v.name;
            bool is_container_spec = def->container_specs.count(v.name) > 0;
            // The rule is checked in both directions: a container spec requires the Container
            // format here, and the Container format requires a spec below.
            if (is_container_spec) {
                EXPECT_EQ(v.format, BackendFormat::Container) << v.name;
            }
            // gufo's container entry is the one known exception without launch data.
            if (v.format == BackendFormat::Container && def->name != "gufo") {
                EXPECT_TRUE(is_container_spec) << v.name;
            }
        }
        for (const auto& [backend, meta] : def->backend_metadata) {
            EXPECT_FALSE(meta.description.empty()) << backend;
        }
        for (const auto& [backend, spec] : def->container_specs) {
            EXPECT_FALSE(spec.image.empty()) << backend;
            // Any '@' or ':' in the image text fails, wherever it stands, so a registry host
            // written with a port would be refused as well.
            EXPECT_EQ(spec.image.find('@'), std::string::npos) << "image must carry no digest";
            EXPECT_EQ(spec.image.find(':'), std::string::npos) << "image must carry no tag";
        }
    }
}

TEST(RecipeTable, OptionDefaultsKeepTheirJsonTypes) {
    const RecipeDef* sd = find_recipe_def("sd-cpp");
    ASSERT_NE(sd, nullptr);
    // Returns a pointer into the row's own option list, or null when the name is absent. The
    // return type is spelled out because the two return statements, a pointer and nullptr, would
    // otherwise deduce different types.
    auto option = [](const RecipeDef& def, const std::string& name) -> const RecipeOption* {
        for (const RecipeOption& o : def.options)
            if (o.name == name) return &o;
        return nullptr;
    };
    ASSERT_NE(option(*sd, "cfg_scale"), nullptr);
    // The JSON library remembers whether a number was stored as float or integer. A default
    // written as 7.0 passes this check, while 7 would fail it although the two compare equal.
    EXPECT_TRUE(option(*sd, "cfg_scale")->default_value.is_number_float());
    EXPECT_TRUE(option(*sd, "steps")->default_value.is_number_integer());
    EXPECT_TRUE(option(*sd, "flow_shift")->default_value.is_number_float());
    EXPECT_FALSE(option(*sd, "soft_pixel_cap")->user_configurable);
    // The number type must also survive the way from the option into the default configuration
    // section.
    EXPECT_TRUE(recipe_default_section(*sd)["cfg_scale"].is_number_float());

    const RecipeDef* murmelo = find_recipe_def("murmelo");
    ASSERT_NE(murmelo, nullptr);
    EXPECT_TRUE(option(*murmelo, "qwen_vae_enhance")->default_value.is_boolean());
    EXPECT_EQ(option(*murmelo, "lora_specs")->help, "Comma-separated LoRA specs, e.g. \"style:0.8,sub/detail:0.5\"");

    // Device options come before backend options in the generator rows.
    EXPECT_EQ(find_recipe_def("acestep")->options.front().name, "acestep_device");
    // In this row the backend option leads, and recipe_option_names likewise lists
    // llamacpp_backend ahead of llamacpp_device.
    EXPECT_EQ(find_recipe_def("llamacpp")->options.front().name, "llamacpp_backend");
}

TEST(RecipeLookups, NamesMatchExactly) {
    // Names are neither trimmed nor folded to one case: the empty text, capitals and a trailing
    // space each find nothing.
    EXPECT_EQ(find_recipe_def(""), nullptr);
    EXPECT_EQ(find_recipe_def("LLAMACPP"), nullptr);
    EXPECT_EQ(find_recipe_def("llamacpp "), nullptr);
    EXPECT_EQ(find_recipe_def("zunk"), nullptr);  // a section key, not a recipe name
    // Also fixes llamacpp as the first row of the table.
    EXPECT_EQ(find_recipe_def("llamacpp"), recipe_defs().front());
    // An unknown recipe has no modes, yet its default mode is still "chat". The labelling tests
    // below rely on that fallback when "nope" receives the "chat" label.
    EXPECT_TRUE(recipe_modes("nope").empty());
    EXPECT_EQ(RecipeDef::default_mode("nope"), "chat");
    // Name and section are separate keys. "sd-cpp" is the recipe name and "sdcpp" its section, and
    // the section lookup does not accept the name.
    EXPECT_EQ(find_recipe_def_by_section("sd-cpp"), nullptr);
    EXPECT_EQ(find_recipe_def_by_section("sdcpp"), find_recipe_def("sd-cpp"));
    EXPECT_TRUE(recipe_has_tessar_channels("llamacpp"));
    EXPECT_TRUE(recipe_has_tessar_channels("trellis"));
    EXPECT_FALSE(recipe_has_tessar_channels("vllm"));
    EXPECT_FALSE(recipe_has_tessar_channels("nope"));
    EXPECT_TRUE(recipe_supports_label("llamacpp", "zero-shot"));
    EXPECT_TRUE(recipe_supports_label("rvb", "systemone"));
    // Extra labels belong to a recipe, not to a mode: rvb and llamacpp both take "systemone", but
    // only llamacpp of the two takes "zero-shot".
    EXPECT_FALSE(recipe_supports_label("rvb", "zero-shot"));
    EXPECT_FALSE(recipe_supports_label("nope", "systemone"));
}

TEST(RecipeLookups, ModeNames) {
    // An empty type means that the text names no mode, which is how "vision", the empty text and
    // the capitalised "Chat" must come out.
    struct Case {
        const char* text;
        std::optional<ModelType> type;
    };
    const Case cases[] = {
        {"chat", ModelType::Llm},
        {"embeddings", ModelType::Embedding},
        {"embedding", ModelType::Embedding},
        {"reranking", ModelType::Reranking},
        {"transcription", ModelType::Transcription},
        {"image", ModelType::Image},
        {"tts", ModelType::Tts},
        {"audio-generation", ModelType::AudioGeneration},
        {"classification", ModelType::Classification},
        {"classifier", ModelType::Classification},
        {"3d", ModelType::Mesh},
        {"video", ModelType::Video},
        {"", std::nullopt},
        {"Chat", std::nullopt},
        {"vision", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mode_to_model_type(c.text), c.type) << c.text;
    }
    // An empty mode list sets no limit, so it accepts Video. A list with entries accepts a type
    // only if one of them maps to it: "vision" maps to none and adds nothing, and the singular
    // "embedding" counts like "embeddings".
    EXPECT_TRUE(mode_accepts_type({}, ModelType::Video));
    EXPECT_FALSE(mode_accepts_type({"chat", "vision"}, ModelType::Video));
    EXPECT_TRUE(mode_accepts_type({"vision", "embedding"}, ModelType::Embedding));
}

TEST(RecipeLookups, ModalityDisplayNames) {
    struct Case {
        const char* recipe;
        const char* display;
    };
    const Case cases[] = {
        {"kokoro", "Text-to-speech"},           {"moonshine", "Speech-to-text"}, {"acestep", "Audio generation"},
        {"cloud", "Text generation"},           {"sd-cpp", "Image generation"},  {"trellis", "3D generation"},
        {"onnxruntime", "Text classification"},
    };
    for (const Case& c : cases) EXPECT_EQ(modality_display_name(*find_recipe_def(c.recipe)), c.display) << c.recipe;
    // A row without modes, or with only a mode that has no display text, gives an empty name
    // instead of an error.
    RecipeDef no_modes;
    EXPECT_EQ(modality_display_name(no_modes), "");
    RecipeDef odd;
    odd.supported_modes = {"vision"};
    EXPECT_EQ(modality_display_name(odd), "");
}

// Labels are added at the end and the given ones keep their order. For moonshine, {"vision"} grows
// by two transcription labels, while a list that already holds both stays as it is. A label that
// names a mode, such as "embeddings" for llamacpp, keeps the default from being added; "x" names
// none, so "nope" still gets "chat".
TEST(RecipeLabels, AddRecipeLabels) {
    struct Case {
        const char* recipe;
        Strings labels;
        Strings expected;
    };
    const Case cases[] = {
        {"moonshine", {"vision"}, {"vision", "transcription", "realtime-transcription"}},
        {"moonshine", {"transcription", "realtime-transcription"}, {"transcription", "realtime-transcription"}},
        {"whispercpp", {}, {"transcription", "realtime-transcription"}},
        {"llamacpp", {"embeddings"}, {"embeddings"}},
        {"acestep", {}, {"audio-generation"}},
        {"nope", {"x"}, {"x", "chat"}},
        {"nope", {}, {"chat"}},
    };
    for (const Case& c : cases) {
        // add_recipe_labels edits its argument in place, so each constant case is copied first.
        Strings labels = c.labels;
        add_recipe_labels(labels, c.recipe);
        EXPECT_EQ(labels, c.expected) << c.recipe;
    }
}

TEST(RecipeLabels, ValidateModelLabels) {
    // An empty message means that the labels are accepted. Otherwise the whole text is compared,
    // so the order in which modes and labels are listed in it counts too.
    struct Case {
        const char* recipe;
        Strings labels;
        const char* message;
    };
    const Case cases[] = {
        {"llamacpp", {}, ""},
        {"llamacpp", {"embedding", "embeddings"}, ""},
        {"llamacpp", {"classification", "zero-shot"}, ""},
        {"llamacpp",
         {"embeddings", "reranking"},
         "a model deploys in exactly one mode, but these labels name two: 'embeddings' and 'reranking'. "
         "Register one model per mode."},
        {"llamacpp",
         {"image"},
         "recipe 'llamacpp' cannot serve 'image'. It serves 'chat', 'embeddings', 'reranking', 'classification'. "
         "Omit the label to deploy as 'chat'."},
        {"llamacpp",
         {"classification"},
         "recipe 'llamacpp' cannot serve 'classification' without one of the labels 'systemone', 'zero-shot'. "
         "Add that label, or omit 'classification' to deploy as 'chat'."},
        {"llamacpp",
         {"systemone"},
         "the 'systemone' label needs the 'classification' label: recipe 'llamacpp' serves 'systemone' models "
         "only in that mode. Add 'classification'."},
        {"rvb",
         {"classification"},
         "recipe 'rvb' cannot serve 'classification' without the 'systemone' label. Add that label, or omit "
         "'classification' to deploy as 'chat'."},
        {"rvb", {"classification", "systemone"}, ""},
        {"onnxruntime",
         {"chat"},
         "recipe 'onnxruntime' cannot serve 'chat'. It serves 'classification'. Omit the label to deploy as "
         "'classification'."},
        // Unknown recipes accept any single mode but still refuse two.
        {"nope", {"video"}, ""},
        {"nope",
         {"chat", "tts"},
         "a model deploys in exactly one mode, but these labels name two: 'chat' and 'tts'. Register one model "
         "per mode."},
    };
    // Two spellings of one mode, "embedding" and "embeddings", count as a single mode and pass,
    // whereas "embeddings" with "reranking" is refused although llamacpp serves both. For
    // llamacpp, "classification" and its companion label need each other: either one alone yields
    // a message naming what is missing.
    for (const Case& c : cases) {
        EXPECT_EQ(validate_model_labels(c.labels, c.recipe), c.message) << c.recipe;
    }
    EXPECT_EQ(quoted_list({}), "");
    EXPECT_EQ(quoted_list({"chat", "embeddings"}), "'chat', 'embeddings'");
}

TEST(RecipeVariants, BackendChoicePerOperatingSystem) {
    const RecipeDef& gufo = *find_recipe_def("gufo");
    // The same backend name resolves to different entries by operating system, here a container on
    // Linux and a native build on Windows, and to null where no entry lists the system.
    const BackendVariant* on_linux = find_backend_variant(gufo, "tessar", "linux");
    const BackendVariant* on_windows = find_backend_variant(gufo, "tessar", "windows");
    ASSERT_NE(on_linux, nullptr);
    ASSERT_NE(on_windows, nullptr);
    EXPECT_EQ(on_linux->format, BackendFormat::Container);
    EXPECT_EQ(on_windows->format, BackendFormat::Native);
    EXPECT_EQ(find_backend_variant(gufo, "tessar", "macos"), nullptr);

    const RecipeDef& moonshine = *find_recipe_def("moonshine");
    // The devices map leads from a device kind to the set of architectures it runs on; for "cpu",
    // Linux adds arm64 to what Windows has.
    EXPECT_EQ(find_backend_variant(moonshine, "cpu", "windows")->devices.at("cpu"), NameSet{"x86_64"});
    EXPECT_EQ(find_backend_variant(moonshine, "cpu", "linux")->devices.at("cpu"), (NameSet{"arm64", "x86_64"}));

    // The running system decides which entries apply.
#if defined(__linux__)
    EXPECT_EQ(host_os_name(), "linux");
#endif
    // Compares two truth values instead of assuming a host, so the test holds on any system: the
    // "system" entry must be found on Linux and must be absent elsewhere.
    EXPECT_EQ(find_backend_variant(*find_recipe_def("llamacpp"), "system", host_os_name()) != nullptr,
              host_os_name() == "linux");
}

TEST(RecipeVariants, FamilyLimits) {
    const RecipeDef& llama = *find_recipe_def("llamacpp");
    const BackendVariant& tessar = *find_backend_variant(llama, "tessar", "linux");
    // System and channel limits must both be met. kv213 passes on Linux with "stable", fails there
    // with "nightly", and fails on Windows even with "stable". kv210 is admitted on Linux with
    // "nightly" but not on Windows.
    struct Case {
        const char* family;
        const char* os;
        const char* channel;
        bool admitted;
    };
    const Case cases[] = {
        {"kv213", "linux", "stable", true},    {"kv213", "linux", "nightly", false},
        {"kv210", "linux", "nightly", true},   {"kv210", "windows", "stable", false},
        {"kv213", "windows", "stable", false}, {"kv501", "windows", "nightly", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(family_admitted(llama, tessar, c.family, c.os, c.channel), c.admitted)
            << c.family << " " << c.os << " " << c.channel;
    }
    // Channels count only for a tessar backend of a recipe with tessar channels.
    const RecipeDef& zunk = *find_recipe_def("llamacpp-zunk");
    const BackendVariant& zunk_backend = zunk.backends.front();
    EXPECT_TRUE(family_admitted(zunk, zunk_backend, "kv400", "linux", "nightly"));
    // The operating system limit still applies where channels are ignored, so "stable" does not
    // help kv400 on Windows.
    EXPECT_FALSE(family_admitted(zunk, zunk_backend, "kv400", "windows", "stable"));
    const RecipeDef& quillon = *find_recipe_def("quillon");
    // An empty channel does not lead to a refusal for this backend.
    EXPECT_TRUE(family_admitted(quillon, quillon.backends.front(), "kv501", "windows", ""));
}

// EXPECT_STREQ compares the characters, not the pointers. The row documents of recipe_rows_test
// contain these same texts, so renaming one changes those documents as well.
TEST(RecipeNames, ReportedEnumTexts) {
    EXPECT_STREQ(slot_policy_name(SlotPolicy::CoexistByType), "coexist_by_type");
    EXPECT_STREQ(slot_policy_name(SlotPolicy::Unmetered), "unmetered");
    EXPECT_STREQ(backend_tier_name(BackendTier::Guest), "guest");
    EXPECT_STREQ(backend_format_name(BackendFormat::Python), "python");
}

}  // namespace
}  // namespace nimbo::backends
