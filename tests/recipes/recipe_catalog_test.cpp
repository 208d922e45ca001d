#include "server/recipes/recipe_catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace nimbo::backends {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// The facts the configuration, the router and the system information rely on.
struct RowFacts {
    const char* name;
    const char* section;
    bool has_executable;
    const char* default_section;  // JSON text; "{}" means no section
    Strings linux_backends;       // preference order on Linux
    Strings windows_backends;
    const char* default_mode;
    SlotPolicy slot;
    DeviceType device;
};

// Every row of the table, in table order.
const std::vector<RowFacts> kExpectedRows = {
    {"llamacpp",
     "llamacpp",
     true,
     R"({"backend":"auto","args":"","tessar_args":"","vulkan_args":"","cuda_args":"","cpu_args":"",
           "tessar_bin":"builtin","vulkan_bin":"builtin","cuda_bin":"builtin","cpu_bin":"builtin",
           "prefer_system":true})",
     {"system", "cuda", "vulkan", "tessar", "cpu", "kerrow", "lumbrabox"},
     {"cuda", "vulkan", "tessar", "cpu"},
     "chat",
     SlotPolicy::Standard,
     DEVICE_GPU},
    {"llamacpp-zunk",
     "zunk",
     true,
     R"({"args":"","zunk_bin":"builtin"})",
     {"zunk"},
     {},
     "chat",
     SlotPolicy::Standard,
     DEVICE_GPU},
    {"quillon",
     "quillon",
     true,
     R"({"args":"","zunk_bin":"builtin"})",
     {"zunk"},
     {"zunk"},
     "chat",
     SlotPolicy::Standard,
     DEVICE_GPU},
    {"whispercpp",
     "whispercpp",
     true,
     R"({"backend":"auto","args":"","cpu_args":"","npu_args":"","vulkan_args":"","tessar_args":"",
           "cpu_bin":"builtin","npu_bin":"builtin"})",
     {"vulkan", "tessar", "cpu"},
     {"npu", "vulkan", "tessar", "cpu"},
     "transcription",
     SlotPolicy::Standard,
     DEVICE_CPU},
    {"moonshine",
     "moonshine",
     true,
     R"({"args":"","cpu_args":"","cpu_bin":"builtin"})",
     {"cpu"},
     {"cpu"},
     "transcription",
     SlotPolicy::Standard,
     DEVICE_CPU},
    {"kokoro", "kokoro", true, R"({"cpu_bin":"builtin"})", {"cpu"}, {"cpu"}, "tts", SlotPolicy::Standard, DEVICE_CPU},
    {"sd-cpp",
     "sdcpp",
     true,
     R"({"backend":"auto","args":"","cpu_args":"","tessar_args":"","vulkan_args":"","cuda_args":"",
           "cpu_bin":"builtin","tessar_bin":"builtin","vulkan_bin":"builtin","cuda_bin":"builtin",
           "cfg_scale":7.0,"height":512,"steps":20,"width":512})",
     {"cuda", "vulkan", "tessar", "cpu"},
     {"cuda", "vulkan", "tessar", "cpu"},
     "image",
     SlotPolicy::Standard,
     DEVICE_CPU},
    {"rvb",
     "rvb",
     true,
     R"({"args":"","prefer_system":false})",
     {"npu"},
     {"npu"},
     "chat",
     SlotPolicy::CoexistByType,
     DEVICE_NPU},
    {"talvorai-llm",
     "talvorai",
     true,
     R"({"server_bin":"builtin"})",
     {"npu"},
     {"npu"},
     "chat",
     SlotPolicy::ExclusiveNpu,
     DEVICE_NPU},
    {"vllm", "vllm", true, R"({"backend":"auto","args":""})", {"tessar"}, {}, "chat", SlotPolicy::Standard, DEVICE_GPU},
    {"murmelo",
     "murmelo",
     true,
     R"({"backend":"auto","tessar_bin":"builtin","cuda_bin":"builtin","lora_dir":"","upscaler_dir":""})",
     {"tessar", "cuda"},
     {"tessar"},
     "image",
     SlotPolicy::Standard,
     DEVICE_GPU},
    {"ds4", "ds4", true, R"({"args":""})", {"tessar"}, {}, "chat", SlotPolicy::Standard, DEVICE_GPU},
    {"tessarfpx", "tessarfpx", true, R"({"args":""})", {"tessar"}, {}, "chat", SlotPolicy::Standard, DEVICE_GPU},
    {"brassling", "brassling", false, "{}", {"tessar"}, {}, "chat", SlotPolicy::ExclusiveHost, DEVICE_GPU},
    {"gufo", "gufo", true, R"({"args":""})", {"tessar"}, {"tessar"}, "chat", SlotPolicy::Standard, DEVICE_GPU},
    {"cloud", "cloud", false, "{}", {}, {}, "chat", SlotPolicy::Unmetered, DEVICE_NONE},
    {"thinksound",
     "thinksound",
     true,
     R"({"backend":"auto","vulkan_bin":"builtin","tessar_bin":"builtin","cuda_bin":"builtin"})",
     {"cuda", "vulkan", "tessar"},
     {"cuda", "vulkan", "tessar"},
     "audio-generation",
     SlotPolicy::Standard,
     DEVICE_GPU},
    {"acestep",
     "acestep",
     true,
     R"({"backend":"auto","vulkan_bin":"builtin","tessar_bin":"builtin","cuda_bin":"builtin"})",
     {"cuda", "vulkan", "tessar"},
     {"cuda", "vulkan", "tessar"},
     "audio-generation",
     SlotPolicy::Standard,
     DEVICE_GPU},
    {"onnxruntime",
     "onnxruntime",
     true,
     R"({"args":"","cpu_args":"","cpu_bin":"builtin"})",
     {"cpu"},
     {"cpu"},
     "classification",
     SlotPolicy::Standard,
     DEVICE_CPU},
    {"trellis",
     "trellis",
     true,
     R"({"backend":"auto","args":"","vulkan_bin":"builtin","tessar_bin":"builtin","cuda_bin":"builtin",
           "cuda12_bin":"builtin"})",
     {"cuda12", "cuda", "vulkan", "tessar"},
     {"cuda12", "cuda", "vulkan", "tessar"},
     "3d",
     SlotPolicy::Standard,
     DEVICE_GPU},
    {"openmoss",
     "openmoss",
     true,
     R"({"backend":"auto","vulkan_bin":"builtin","cuda_bin":"builtin"})",
     {"cuda", "vulkan"},
     {"cuda", "vulkan"},
     "tts",
     SlotPolicy::Standard,
     DEVICE_GPU},
};

Strings backend_names(const RecipeDef& def, std::string_view os) {
    Strings names;
    for (const BackendVariant* v : backends_for_os(def, os)) names.push_back(v->name);
    return names;
}

TEST(RecipeTable, RowsInOrderWithTheirSettingsBackendsAndModes) {
    const auto& defs = recipe_defs();
    const auto& rows = kExpectedRows;
    ASSERT_EQ(defs.size(), 21u);
    ASSERT_EQ(rows.size(), defs.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const RowFacts& row = rows[i];
        const RecipeDef& def = *defs[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(def.name, row.name);
        EXPECT_EQ(find_recipe_def(row.name), &def);
        EXPECT_EQ(recipe_section_key(def), row.section);
        EXPECT_EQ(find_recipe_def_by_section(row.section), &def);
        EXPECT_EQ(!def.executable.empty(), row.has_executable);
        EXPECT_EQ(recipe_default_section(def), json::parse(row.default_section));
        EXPECT_EQ(backend_names(def, "linux"), row.linux_backends);
        EXPECT_EQ(backend_names(def, "windows"), row.windows_backends);
        EXPECT_EQ(RecipeDef::default_mode(row.name), row.default_mode);
        EXPECT_EQ(def.slot_policy, row.slot);
        EXPECT_EQ(def.device_type, row.device);
    }
}

TEST(RecipeTable, RowsAreInternallyConsistent) {
    for (const RecipeDef* def : recipe_defs()) {
        SCOPED_TRACE(def->name);
        std::set<std::string> option_names;
        bool has_backend_option = false;
        for (const RecipeOption& opt : def->options) {
            EXPECT_TRUE(option_names.insert(opt.name).second) << "duplicate option " << opt.name;
            if (opt.type_name == "BACKEND") {
                has_backend_option = true;
                EXPECT_EQ(opt.name, def->name + "_backend");
            }
            EXPECT_FALSE(opt.default_value.is_null()) << opt.name;
        }
        EXPECT_EQ(has_backend_option, def->selectable_backend);
        for (const BackendVariant& v : def->backends) {
            EXPECT_EQ(def->backend_metadata.count(v.name), 1u) << "no description for " << v.name;
            EXPECT_FALSE(v.os.empty()) << v.name;
            EXPECT_FALSE(v.devices.empty()) << v.name;
            bool is_container_spec = def->container_specs.count(v.name) > 0;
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
            EXPECT_EQ(spec.image.find('@'), std::string::npos) << "image must carry no digest";
            EXPECT_EQ(spec.image.find(':'), std::string::npos) << "image must carry no tag";
        }
    }
}

TEST(RecipeTable, OptionDefaultsKeepTheirJsonTypes) {
    const RecipeDef* sd = find_recipe_def("sd-cpp");
    ASSERT_NE(sd, nullptr);
    auto option = [](const RecipeDef& def, const std::string& name) -> const RecipeOption* {
        for (const RecipeOption& o : def.options)
            if (o.name == name) return &o;
        return nullptr;
    };
    ASSERT_NE(option(*sd, "cfg_scale"), nullptr);
    EXPECT_TRUE(option(*sd, "cfg_scale")->default_value.is_number_float());
    EXPECT_TRUE(option(*sd, "steps")->default_value.is_number_integer());
    EXPECT_TRUE(option(*sd, "flow_shift")->default_value.is_number_float());
    EXPECT_FALSE(option(*sd, "soft_pixel_cap")->user_configurable);
    EXPECT_TRUE(recipe_default_section(*sd)["cfg_scale"].is_number_float());

    const RecipeDef* murmelo = find_recipe_def("murmelo");
    ASSERT_NE(murmelo, nullptr);
    EXPECT_TRUE(option(*murmelo, "qwen_vae_enhance")->default_value.is_boolean());
    EXPECT_EQ(option(*murmelo, "lora_specs")->help, "Comma-separated LoRA specs, e.g. \"style:0.8,sub/detail:0.5\"");

    // Device options come before backend options in the generator rows.
    EXPECT_EQ(find_recipe_def("acestep")->options.front().name, "acestep_device");
    EXPECT_EQ(find_recipe_def("llamacpp")->options.front().name, "llamacpp_backend");
}

TEST(RecipeLookups, NamesMatchExactly) {
    EXPECT_EQ(find_recipe_def(""), nullptr);
    EXPECT_EQ(find_recipe_def("LLAMACPP"), nullptr);
    EXPECT_EQ(find_recipe_def("llamacpp "), nullptr);
    EXPECT_EQ(find_recipe_def("zunk"), nullptr);  // a section key, not a recipe name
    EXPECT_EQ(find_recipe_def("llamacpp"), recipe_defs().front());
    EXPECT_TRUE(recipe_modes("nope").empty());
    EXPECT_EQ(RecipeDef::default_mode("nope"), "chat");
    EXPECT_EQ(find_recipe_def_by_section("sd-cpp"), nullptr);
    EXPECT_EQ(find_recipe_def_by_section("sdcpp"), find_recipe_def("sd-cpp"));
    EXPECT_TRUE(recipe_has_tessar_channels("llamacpp"));
    EXPECT_TRUE(recipe_has_tessar_channels("trellis"));
    EXPECT_FALSE(recipe_has_tessar_channels("vllm"));
    EXPECT_FALSE(recipe_has_tessar_channels("nope"));
    EXPECT_TRUE(recipe_supports_label("llamacpp", "zero-shot"));
    EXPECT_TRUE(recipe_supports_label("rvb", "systemone"));
    EXPECT_FALSE(recipe_supports_label("rvb", "zero-shot"));
    EXPECT_FALSE(recipe_supports_label("nope", "systemone"));
}

TEST(RecipeLookups, ModeNames) {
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
    RecipeDef no_modes;
    EXPECT_EQ(modality_display_name(no_modes), "");
    RecipeDef odd;
    odd.supported_modes = {"vision"};
    EXPECT_EQ(modality_display_name(odd), "");
}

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
        Strings labels = c.labels;
        add_recipe_labels(labels, c.recipe);
        EXPECT_EQ(labels, c.expected) << c.recipe;
    }
}

TEST(RecipeLabels, ValidateModelLabels) {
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
    for (const Case& c : cases) {
        EXPECT_EQ(validate_model_labels(c.labels, c.recipe), c.message) << c.recipe;
    }
    EXPECT_EQ(quoted_list({}), "");
    EXPECT_EQ(quoted_list({"chat", "embeddings"}), "'chat', 'embeddings'");
}

TEST(RecipeVariants, BackendChoicePerOperatingSystem) {
    const RecipeDef& gufo = *find_recipe_def("gufo");
    const BackendVariant* on_linux = find_backend_variant(gufo, "tessar", "linux");
    const BackendVariant* on_windows = find_backend_variant(gufo, "tessar", "windows");
    ASSERT_NE(on_linux, nullptr);
    ASSERT_NE(on_windows, nullptr);
    EXPECT_EQ(on_linux->format, BackendFormat::Container);
    EXPECT_EQ(on_windows->format, BackendFormat::Native);
    EXPECT_EQ(find_backend_variant(gufo, "tessar", "macos"), nullptr);

    const RecipeDef& moonshine = *find_recipe_def("moonshine");
    EXPECT_EQ(find_backend_variant(moonshine, "cpu", "windows")->devices.at("cpu"), NameSet{"x86_64"});
    EXPECT_EQ(find_backend_variant(moonshine, "cpu", "linux")->devices.at("cpu"), (NameSet{"arm64", "x86_64"}));

    // The running system decides which entries apply.
#if defined(__linux__)
    EXPECT_EQ(host_os_name(), "linux");
#endif
    EXPECT_EQ(find_backend_variant(*find_recipe_def("llamacpp"), "system", host_os_name()) != nullptr,
              host_os_name() == "linux");
}

TEST(RecipeVariants, FamilyLimits) {
    const RecipeDef& llama = *find_recipe_def("llamacpp");
    const BackendVariant& tessar = *find_backend_variant(llama, "tessar", "linux");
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
    EXPECT_FALSE(family_admitted(zunk, zunk_backend, "kv400", "windows", "stable"));
    const RecipeDef& quillon = *find_recipe_def("quillon");
    EXPECT_TRUE(family_admitted(quillon, quillon.backends.front(), "kv501", "windows", ""));
}

TEST(RecipeNames, ReportedEnumTexts) {
    EXPECT_STREQ(slot_policy_name(SlotPolicy::CoexistByType), "coexist_by_type");
    EXPECT_STREQ(slot_policy_name(SlotPolicy::Unmetered), "unmetered");
    EXPECT_STREQ(backend_tier_name(BackendTier::Guest), "guest");
    EXPECT_STREQ(backend_format_name(BackendFormat::Python), "python");
}

}  // namespace
}  // namespace nimbo::backends
