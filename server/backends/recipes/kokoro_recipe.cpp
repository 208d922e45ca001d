/*
 * Defines the text-to-speech row, with a Metal variant for macOS and an x86_64 CPU variant for
 * Linux and Windows. make() builds it on the first kokoro_recipe() call, and later calls return
 * the stored record.
 */
#include "server/backends/recipes/recipe_rows.h"

namespace nimbo::backends::recipes {

namespace {

RecipeDef make() {
    // Author and URL are held once because both metadata entries use them, which keeps the two
    // from drifting apart.
    const std::string author = "Lucas Jin and the Kokoros contributors";
    const std::string url = "https://github.com/lucasjinreal/Kokoros";
    // Variants and metadata are matched by name, so "metal" and "cpu" must be spelled alike in
    // both lists. The binary list names "cpu" alone.
    return RecipeDef{
        .name = "kokoro",
        .display_name = "Kokoro",
        .executable = "koko.exe",
        .device_type = DEVICE_CPU,
        .slot_policy = SlotPolicy::Standard,
        .selectable_backend = false,
        .uses_ctx_size = false,
        .backends =
            {
                {"metal",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"macos"},
                 {{"metal", {}}},
                 "Apple Silicon GPU",
                 {}},
                {"cpu",
                 BackendTier::Core,
                 BackendFormat::Native,
                 {"linux", "windows"},
                 {{"cpu", {"x86_64"}}},
                 "x86_64 CPU",
                 {}},
            },
        .backend_metadata =
            {
                {"metal",
                 {"Kokoros, a Rust runtime for the Kokoro text-to-speech model, on Apple Silicon.", author, "Nimbari",
                  "Apache-2.0", url}},
                {"cpu",
                 {"Kokoros, a Rust runtime for the Kokoro text-to-speech model, on the CPU.", author, "Nimbari",
                  "Apache-2.0", url}},
            },
        .supported_modes = {"tts"},
        .bin_backends = {"cpu"},
    };
}

}  // namespace

const RecipeDef& kokoro_recipe() {
    static const RecipeDef def = make();
    return def;
}

}  // namespace nimbo::backends::recipes
