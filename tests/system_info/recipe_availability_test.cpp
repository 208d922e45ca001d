/*
 * Feeds hand-written device lists to build_recipes_info and checks what comes out for a backend
 * (state, message, action, version) and for its recipe (the default backend). A BackendHost
 * supplies the surroundings, meaning settings, installed programs and PATH, and has to exist
 * before the recipes are built. Building again picks up changes to those surroundings, so several
 * tests install something, rebuild and compare. Further tests cover GPU detection and the helpers
 * for names, states and setup failures.
 */
#include "server/system_info/recipe_availability.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/system_info/backend_host.h"

namespace nimbo {
namespace {

using nlohmann::json;
using testing::BackendHost;

// The two GPU lists show absence in different ways, one as an empty array and one as a single
// unavailable entry. Both must count as no GPU.
const json kCpuOnly = {{"cpu", {{"name", "Test CPU"}, {"family", "x86_64"}, {"available", true}}},
                       {"corvane_gpu", json::array()},
                       {"nvidia_gpu", json::array({{{"name", ""}, {"available", false}}})},
                       {"corvane_npu", {{"name", "Test CPU"}, {"available", false}}}};

// Works on a copy, so the shared baseline stays unchanged, and replaces the unavailable
// placeholder instead of adding a second entry beside it.
json with_nvidia(json gpu) {
    json devices = kCpuOnly;
    devices["nvidia_gpu"] = json::array({std::move(gpu)});
    return devices;
}

// Only the family varies while the name stays the same, so differences between tests come from the
// family alone.
json with_corvane(const std::string& family) {
    json devices = kCpuOnly;
    devices["corvane_gpu"] =
        json::array({{{"name", "Corvane Brevik 780M"}, {"available", true}, {"integrated", true}, {"family", family}}});
    return devices;
}

// The whole entry of llama.cpp's CPU backend on a CPU-only machine.
json llama_cpu_entry(const std::string& state, const std::string& message, const std::string& action) {
    // Comparing against a whole entry also catches surplus keys: a "version" on a backend that is
    // not installed would fail the test.
    return {{"state", state},
            {"message", message},
            {"action", action},
            {"devices", {"cpu"}},
            {"tier", "core"},
            {"format", "native"},
            {"description", "Uses only the CPU for inference."},
            {"author", "ggml-org and the llama.cpp contributors"},
            {"publisher", "ggml-org"},
            {"license", "MIT"},
            {"project_url", "https://github.com/ggml-org/llama.cpp"}};
}

// at() throws on a missing name, so a renamed recipe or backend stops the test instead of being
// compared as null.
json backend(const json& recipes, const std::string& recipe, const std::string& name) {
    return recipes.at(recipe).at("backends").at(name);
}

TEST(RecipesSection, CpuOnlyMachineWithNothingInstalled) {
    BackendHost host;
    const json recipes = build_recipes_info(kCpuOnly);
    const json llama = recipes.at("llamacpp");
    EXPECT_EQ(backend(recipes, "llamacpp", "cpu"),
              llama_cpu_entry("installable", "Backend is supported but not installed.",
                              R"(POST /v1/install {"recipe": "llamacpp", "backend": "cpu"})"));
    // On Linux the operating system is the reason given, and the entry names no device.
    EXPECT_EQ(backend(recipes, "llamacpp", "metal")["message"], "Requires macOS");
    EXPECT_EQ(backend(recipes, "llamacpp", "metal")["can_uninstall"], true);
    EXPECT_EQ(backend(recipes, "llamacpp", "metal")["devices"], json::array());
    // This backend depends on a program found in PATH rather than on an install, so the message
    // says what was looked for.
    EXPECT_EQ(backend(recipes, "llamacpp", "system")["message"], "llama-server not found in PATH");
    // No GPU of the type at all names the requirement.
    EXPECT_EQ(backend(recipes, "llamacpp", "tessar")["message"], "Requires Halden H100 series (Cordiel 1) Corvane GPU");
    EXPECT_EQ(backend(recipes, "llamacpp", "cuda")["message"], "Requires NVIDIA B100 / B200 (Blackwell) NVIDIA GPU");
    // Container backends run on Linux.
    EXPECT_EQ(backend(recipes, "llamacpp", "kerrow")["format"], "container");
    EXPECT_EQ(backend(recipes, "llamacpp", "kerrow")["state"], "unsupported");
    // The first supported backend in table order that runs on a device found
    // here: a GPU runtime on a machine with no GPU is never the automatic choice.
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["state"], "installable");
    EXPECT_EQ(llama["default_backend"], "cpu");
    EXPECT_EQ(llama["order"], 0);
    EXPECT_EQ(llama["display_name"], "Llama.cpp GPU");
    EXPECT_EQ(llama["web_display_name"], "llama.cpp GPU");
    EXPECT_EQ(llama["slot_policy"], "standard");
    EXPECT_EQ(llama["experimental"], false);
    EXPECT_EQ(llama["options"].size(), 3u);
    // Relies on the third support row being the NVIDIA one, so reordering the rows breaks this
    // check.
    EXPECT_EQ(llama["support"][2]["devices"][0]["device"], "nvidia_gpu");
    EXPECT_EQ(llama["support"][2]["os"], (json{"linux", "windows"}));
    // The cloud recipe may be absent or have no "backends" key; only an empty "backends" value
    // fails.
    EXPECT_FALSE(recipes.contains("cloud") && recipes["cloud"].contains("backends") &&
                 recipes["cloud"]["backends"].empty());
}

TEST(RecipesSection, EmptyDevicesStillHaveOneCpu) {
    BackendHost host;
    const json recipes = build_recipes_info(json::object());
    // The CPU of an empty section has no family, so the CPU backends name theirs.
    EXPECT_EQ(backend(recipes, "llamacpp", "cpu")["state"], "unsupported");
    EXPECT_EQ(backend(recipes, "llamacpp", "cpu")["message"], "Requires ARM64 processors CPU");
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["message"], "Requires ARM64 processors CPU");
    EXPECT_EQ(backend(recipes, "llamacpp", "tessar")["message"], "Requires Halden H100 series (Cordiel 1) Corvane GPU");
    // Without a usable backend the key is left out rather than set to an empty string, so readers
    // must test for it first.
    EXPECT_FALSE(recipes["llamacpp"].contains("default_backend"));
}

TEST(RecipesSection, InstalledBackendVersionRules) {
    BackendHost host;
    // The leading space and the CR LF are trimmed before the version is compared and reported.
    host.install("llamacpp", "cpu", "llama-server", " b8664\r\n");
    // b8000 is below the version the recipe needs, so this backend counts as present but not ready
    // for use.
    host.install("llamacpp", "vulkan", "llama-server", "b8000\n");
    json recipes = build_recipes_info(kCpuOnly);
    EXPECT_EQ(backend(recipes, "llamacpp", "cpu")["state"], "installed");
    EXPECT_EQ(backend(recipes, "llamacpp", "cpu")["version"], "b8664");
    EXPECT_EQ(backend(recipes, "llamacpp", "cpu")["action"], "");
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["state"], "update_required");
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["message"], "Backend update is required before use.");
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["action"],
              R"(POST /v1/install {"recipe": "llamacpp", "backend": "vulkan"})");
    // Both installed: the first in table order that is installed and finds its
    // device; the GPU runtime does not find a GPU here.
    EXPECT_EQ(recipes["llamacpp"]["default_backend"], "cpu");

    // The suffix does not make b8664 outdated, so a rebuilt package with the same number is
    // accepted.
    host.install("llamacpp", "vulkan", "llama-server", "b8664-hotfix\n");
    recipes = build_recipes_info(kCpuOnly);
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["state"], "installed");
}

TEST(RecipesSection, OnlyTheSecondInstalledBecomesDefault) {
    BackendHost host;
    host.install("llamacpp", "cpu", "llama-server", "b8664\n");
    // vulkan comes before cpu in table order but is neither installed nor able to find a GPU here,
    // so the default is cpu.
    EXPECT_EQ(build_recipes_info(kCpuOnly)["llamacpp"]["default_backend"], "cpu");
}

TEST(RecipesSection, LatestAndUserChosenVersions) {
    // "latest" follows upstream releases, while "b9100" asks for one particular version. The CPU
    // backend then counts as installed because the version on disk equals the one asked for.
    BackendHost host(json{{"llamacpp", {{"vulkan_bin", "latest"}, {"cpu_bin", "b9100"}}}});
    host.install("llamacpp", "vulkan", "llama-server", "b8700\n");
    host.install("llamacpp", "cpu", "llama-server", "b9100\n");
    json recipes = build_recipes_info(kCpuOnly);
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["state"], "installed");  // no backend manager to ask
    EXPECT_EQ(backend(recipes, "llamacpp", "cpu")["state"], "installed");

    // With a release lookup in place, b8700 is compared with b9000. The result is update_available
    // rather than update_required, and the version shown remains the installed one.
    set_latest_release_lookup([](const std::string&, const std::string&) { return std::string("b9000"); });
    recipes = build_recipes_info(kCpuOnly);
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["state"], "update_available");
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["message"], "Newer upstream release available: b9000");
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["version"], "b8700");
}

TEST(RecipesSection, CustomBinaryPathIsNeverOutdated) {
    BackendHost host;
    // The program belongs to the first host, which therefore has to stay alive while the second
    // one refers to its path.
    const auto program = host.install("elsewhere", "x", "my-llama", "");
    BackendHost custom(json{{"llamacpp", {{"cpu_bin", program.string()}}}});
    // A recorded b1 would normally call for an update; with a custom binary path configured it has
    // no effect on the state.
    custom.install("llamacpp", "cpu", "other", "b1\n");
    EXPECT_EQ(backend(build_recipes_info(kCpuOnly), "llamacpp", "cpu")["state"], "installed");
}

TEST(RecipesSection, AutomaticInstallsDisabled) {
    // This setting affects the two cases differently. A backend that is not installed becomes
    // unsupported, while an outdated one keeps its state and only loses the action, since no
    // install may be offered.
    BackendHost host(json{{"no_fetch_executables", true}});
    host.install("llamacpp", "vulkan", "llama-server", "b1\n");
    const json recipes = build_recipes_info(kCpuOnly);
    EXPECT_EQ(backend(recipes, "llamacpp", "cpu"),
              llama_cpu_entry("unsupported", "Automatic backend install is disabled.", ""));
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["state"], "update_required");
    EXPECT_EQ(backend(recipes, "llamacpp", "vulkan")["action"], "");
}

TEST(RecipesSection, ConfiguredAndSystemBackends) {
    {
        BackendHost host(json{{"llamacpp", {{"backend", "cuda"}}}});
        // A configured backend is the default even while it is unsupported.
        EXPECT_EQ(build_recipes_info(kCpuOnly)["llamacpp"]["default_backend"], "cuda");
    }
    {
        BackendHost host(json{{"llamacpp", {{"backend", "bogus"}}}});
        // The capture has to start before the build, because the warning is logged while the
        // default backend is being chosen.
        testing::LogCapture logs;
        EXPECT_EQ(build_recipes_info(kCpuOnly)["llamacpp"]["default_backend"], "cpu");
        EXPECT_TRUE(
            logs.contains("Ignoring unknown configured backend 'bogus' for recipe 'llamacpp'; falling back "
                          "to RECIPE_DEFS preference order."));
    }
    {
        BackendHost host;
        host.put_on_path("llama-server");
        // The system backend needs no detected device, so it is usable and becomes the default
        // even with an empty device list.
        const json recipes = build_recipes_info(json::object());
        EXPECT_EQ(backend(recipes, "llamacpp", "system")["state"], "installed");
        EXPECT_EQ(backend(recipes, "llamacpp", "system")["devices"], json::array());
        EXPECT_EQ(recipes["llamacpp"]["default_backend"], "system");
    }
    {
        // With prefer_system off, the program in PATH no longer wins, and the default is the CPU
        // backend although that is not installed yet.
        BackendHost host(json{{"llamacpp", {{"prefer_system", false}}}});
        host.put_on_path("llama-server");
        EXPECT_EQ(build_recipes_info(kCpuOnly)["llamacpp"]["default_backend"], "cpu");
    }
}

TEST(RecipesSection, NvidiaGpuMessages) {
    BackendHost host;
    // The driver is new enough, so the message blames the GPU's family. The compute capability is
    // added in parentheses because the entry has one.
    json recipes = build_recipes_info(with_nvidia({{"name", "NVIDIA GeForce GTX 1080"},
                                                   {"available", true},
                                                   {"family", "sm_61"},
                                                   {"compute_capability", "6.1"},
                                                   {"driver_version", "550.1"}}));
    EXPECT_EQ(backend(recipes, "llamacpp", "cuda")["message"], "Unsupported GPU: sm_61 (compute capability 6.1)");

    // The family is supported but 520.61.05 is below the required 525.60.13. The backend still
    // lists its device, since updating the driver is all that is needed.
    recipes = build_recipes_info(with_nvidia({{"name", "NVIDIA GeForce RTX 4090"},
                                              {"available", true},
                                              {"family", "sm_89"},
                                              {"driver_version", "520.61.05"}}));
    EXPECT_EQ(backend(recipes, "llamacpp", "cuda")["state"], "action_required");
    EXPECT_EQ(backend(recipes, "llamacpp", "cuda")["devices"], json::array({"nvidia_gpu"}));

    // With the driver missing the family is empty, so the message must name the driver instead of
    // an unsupported GPU.
    recipes = build_recipes_info(
        with_nvidia({{"name", "NVIDIA GPU [2684]"}, {"available", true}, {"family", ""}, {"driver_missing", true}}));
    EXPECT_EQ(backend(recipes, "llamacpp", "cuda")["state"], "unsupported");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(backend(recipes, "llamacpp", "cuda")["message"].get<std::string>().rfind("NVIDIA GPU found, but", 0), 0u);
}

TEST(RecipesSection, CorvaneFamiliesAndContainerBackends) {
    BackendHost host;
    json recipes = build_recipes_info(with_corvane("kv501"));
    EXPECT_EQ(backend(recipes, "llamacpp", "tessar")["state"], "installable");
    // With a GPU it runs on, the GPU runtime first in table order is the automatic choice.
    EXPECT_EQ(recipes["llamacpp"]["default_backend"], "vulkan");
    // The same container backend was unsupported on the CPU-only machine, so it needs a matching
    // GPU as well as Linux.
    EXPECT_EQ(backend(recipes, "llamacpp", "kerrow")["state"], "installable");
    EXPECT_EQ(backend(recipes, "llamacpp", "kerrow")["tier"], "guest");
    EXPECT_EQ(backend(recipes, "vllm", "tessar")["state"], "installable");
    EXPECT_EQ(recipes["vllm"]["experimental"], true);

    // The card's name is unchanged and the unknown family alone rules it out. There is no compute
    // capability in the entry, so the message ends after the family.
    recipes = build_recipes_info(with_corvane("kv999"));
    EXPECT_EQ(backend(recipes, "llamacpp", "tessar")["message"], "Unsupported GPU: kv999");
    // A family wildcard accepts every family with its prefix.
    recipes = build_recipes_info(with_corvane("kv405"));
    EXPECT_EQ(backend(recipes, "llamacpp", "tessar")["state"], "installable");
}

TEST(DetectedDevices, AGpuIsAnyDeviceButTheCpu) {
    // The entry has a name here, unlike the baseline's, yet must still not count while it is
    // unavailable.
    const json unavailable_nvidia = with_nvidia({{"name", "NVIDIA GPU"}, {"available", false}});
    struct Case {
        json devices;
        std::string os;
        bool gpu;
    };
    const Case cases[] = {
        {kCpuOnly, "linux", false},
        {json::object(), "linux", false},
        {unavailable_nvidia, "linux", false},
        {with_corvane("kv501"), "linux", true},
        {with_nvidia({{"name", "NVIDIA GeForce RTX 4090"}, {"available", true}, {"family", "sm_89"}}), "linux", true},
        {kCpuOnly, "macos", true},  // Metal on every Mac
    };
    // The devices and system are printed on failure, since the cases share one assertion and its
    // line would not tell which one failed.
    for (const Case& c : cases) EXPECT_EQ(gpu_detected(c.devices, c.os), c.gpu) << c.devices.dump() << " " << c.os;
}

TEST(RecipesSection, MalformedDevicesFailTheBuild) {
    BackendHost host;
    // A number where the name should be a string makes the build throw instead of returning a
    // partial result, so callers must expect json::exception.
    EXPECT_THROW(build_recipes_info(json{{"cpu", {{"name", 5}}}}), json::exception);
}

TEST(RecipeNames, OperatingSystems) {
    EXPECT_EQ(os_display_name("linux"), "Linux");
    EXPECT_EQ(os_display_name("macos"), "macOS");
    // A system without a special spelling just gets a capital first letter.
    EXPECT_EQ(os_display_name("haiku"), "Haiku");
    // An outdated backend still counts as installed, because its program is present.
    EXPECT_TRUE(is_installed_state("update_required"));
    EXPECT_FALSE(is_installed_state("installable"));
    json entry = json::object();
    // nullopt means there is nothing to report; the false result tells the caller that no failure
    // was applied.
    EXPECT_FALSE(apply_setup_check_failures(entry, std::nullopt));
    const SetupFailures failures =
        std::vector<SetupCheckFailure>{{"container_tool", "No container engine", {"Install podman"}, "See the guide"},
                                       {"device_groups", "Not in group video", {"Join video"}, "See the guide"}};
    EXPECT_TRUE(apply_setup_check_failures(entry, failures));
    // Messages are joined line by line and the fixes are numbered across both failures. The guide
    // line they share appears once, as the last step.
    EXPECT_EQ(entry, (json{{"state", "action_required"},
                           {"message", "No container engine\nNot in group video"},
                           {"action", "1. Install podman\n2. Join video\n3. See the guide"},
                           {"setup_checks", {"container_tool", "device_groups"}}}));
}

}  // namespace
}  // namespace nimbo
