/*
 * Checks how a GPU selection such as cuda0, a UUID or a PCI address turns into environment
 * variables for a backend child, and the exact text when it is refused. Hand-built JSON
 * inventories play the host's GPUs, and a table feeds them to apply_accelerator_device_env_vars,
 * which appends to the caller's Env or throws std::invalid_argument. The other checks need no
 * inventory: one compares a selection with the backend's name, the other looks it up in the device
 * list a child printed. Refusals are compared as whole strings, so rewording a message means
 * changing its row here.
 */
#include "server/backends/install/device_selection.h"

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"

namespace nimbo::backends {
namespace {

using json = nlohmann::json;
using Env = utils::EnvironmentOverrides;

// The list must be an array of objects, even for one GPU. The extra pair of braces in the
// constants below makes that array, because a braced list of string and value pairs alone would
// become a single object.
json with_gpus(const char* kind, json list) { return {{"devices", {{kind, std::move(list)}}}}; }

const json kOneNvidia =
    with_gpus("nvidia_gpu", {{{"available", true}, {"index", 0}, {"uuid", "GPU-aaaa"}, {"family", "sm_89"}}});
// The second GPU has no "index": its position counts, unavailable elements included.
const json kTwoNvidia =
    with_gpus("nvidia_gpu", {{{"available", true}, {"index", 0}, {"uuid", "GPU-aaaa"}, {"family", "sm_89"}},
                             {{"available", false}},
                             {{"available", true}, {"uuid", "GPU-bbbb"}, {"family", "sm_86"}},
                             {{"available", true}, {"index", 3}, {"family", "sm_86"}}});
// Neither GPU has a "vexa_index", so tessar0 can't be tied to one of them and is refused. With the
// single GPU of the next constant there is nothing to confuse, and tessar0 is accepted.
const json kTwoCorvaneUnordered = with_gpus("corvane_gpu", {{{"available", true}, {"pci_bus_id", "0000:03:00.0"}},
                                                            {{"available", true}, {"pci_bus_id", "0000:04:00.0"}}});
const json kOneCorvaneUnordered = with_gpus("corvane_gpu", {{{"available", true}}});
// Only the second GPU has a "uuid", so the two PCI selections in the table reach both ways of
// naming a device to the child.
const json kCorvaneIdentified = with_gpus(
    "corvane_gpu", {{{"available", true}, {"vexa_index", 0}, {"pci_bus_id", "0000:03:00.0"}},
                    {{"available", true}, {"vexa_index", 1}, {"uuid", "GPU-cccc-1"}, {"pci_bus_id", "0000:c3:00.0"}}});
// There is no "devices" key at all. The Vulkan rows use it to show that vulkan1 is taken from its
// number alone, without an inventory.
const json kNone = json::object();

// A null refusal means the call must succeed, and an empty env then means it adds nothing. An
// empty arch turns the CUDA architecture check off, while "sm_86" against a GPU of family sm_89 is
// refused.
struct Case {
    const char* backend;
    const char* selection;
    const json* gpus;
    Env env;                // what the child gets
    const char* refusal;    // or the exact refusal
    const char* arch = "";  // the CUDA asset architecture
};

TEST(DeviceSelection, SelectionsSetTheVisibilityVariablesOrAreRefusedWithTheirExactText) {
    // With one NVIDIA GPU the child gets the index, and with several it gets the UUID: cuda0
    // becomes "0" or "GPU-aaaa". That is why cuda3, present but without a UUID, is refused. Case
    // is ignored in a selection, but the value passed on is spelled as in the inventory, so
    // gpu-BBBB gives GPU-bbbb. The GPU at 0000:c3:00.0 is named by UUID in one variable and by 0
    // in the other, although its own vexa_index is 1.
    const Case cases[] = {
        {"cuda", "cuda0", &kOneNvidia, {{"CUDA_VISIBLE_DEVICES", "0"}}, nullptr},
        {"cuda", "cuda0", &kTwoNvidia, {{"CUDA_VISIBLE_DEVICES", "GPU-aaaa"}}, nullptr},
        {"cuda", "CUDA2", &kTwoNvidia, {{"CUDA_VISIBLE_DEVICES", "GPU-bbbb"}}, nullptr},
        {"cuda", "gpu-BBBB", &kTwoNvidia, {{"CUDA_VISIBLE_DEVICES", "GPU-bbbb"}}, nullptr},
        {"cuda", "cuda1", &kTwoNvidia, {}, "Selected GPU cuda1 is not available"},
        {"cuda", "cuda3", &kTwoNvidia, {}, "Cannot safely select cuda3: NVIDIA GPU UUID unavailable"},
        {"cuda", "GPU-zzzz", &kTwoNvidia, {}, "Selected GPU GPU-zzzz is not on this server"},
        {"cuda", "AUTO", &kOneNvidia, {}, "Invalid GPU selection 'AUTO' (expected cuda0, cuda1, ...)"},
        {"cuda", "cuda99999999999", &kOneNvidia, {}, "GPU index out of range: cuda99999999999"},
        {"cuda",
         "cuda0",
         &kOneNvidia,
         {},
         "Selected GPU cuda0 (sm_89) does not match the installed sd.cpp CUDA asset architecture sm_86",
         "sm_86"},
        {"cuda", "cuda0", &kOneNvidia, {{"CUDA_VISIBLE_DEVICES", "0"}}, nullptr, "sm_89"},
        {"tessar",
         "tessar0",
         &kTwoCorvaneUnordered,
         {},
         "Cannot safely select tessar0: this host has 2 Corvane GPUs and their Vexa device order is unknown. Use "
         "auto."},
        {"tessar", "tessar0", &kOneCorvaneUnordered, {{"VEXA_VISIBLE_DEVICES", "0"}}, nullptr},
        {"tessar", "tessar1", &kOneCorvaneUnordered, {}, "Selected GPU tessar1 is not available"},
        {"tessar-stable",
         "0000:C3:00.0",
         &kCorvaneIdentified,
         {{"TESSARRT_VISIBLE_DEVICES", "GPU-cccc-1"}, {"VEXA_VISIBLE_DEVICES", "0"}},
         nullptr},
        {"tessar", "0000:03:00.0", &kCorvaneIdentified, {{"VEXA_VISIBLE_DEVICES", "0"}}, nullptr},
        {"tessar", "0000:03:00.0", &kTwoCorvaneUnordered, {}, "Selected GPU 0000:03:00.0 is not on this server"},
        {"tessar-nightly",
         "tessar0",
         &kCorvaneIdentified,
         {},
         "GPU selection 'tessar0' is not supported by backend 'tessar-nightly'"},
        {"vulkan", "Vulkan1", &kNone, {{"GGML_VK_VISIBLE_DEVICES", "1"}}, nullptr},
        {"vulkan", "vulkan", &kNone, {}, "Invalid GPU selection 'vulkan' (expected vulkan0, vulkan1, ...)"},
        {"vulkan", "auto", &kNone, {}, nullptr},
        {"cpu", "cuda0", &kOneNvidia, {}, "GPU selection 'cuda0' is not supported by backend 'cpu'"},
        {"cpu", "auto", &kOneNvidia, {}, nullptr},
        {"tessar", "", &kTwoCorvaneUnordered, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.backend) + " / " + c.selection);
        // An entry that is already there must survive, and stay in front of what is added.
        Env env = {{"KEPT", "1"}};
        Env expected = {{"KEPT", "1"}};
        expected.insert(expected.end(), c.env.begin(), c.env.end());
        if (c.refusal) {
            try {
                apply_accelerator_device_env_vars(env, "Test", c.backend, c.selection, c.arch, *c.gpus);
                // ADD_FAILURE records the failure and carries on, so one wrongly accepted row
                // doesn't hide the rows after it.
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(), std::string(c.refusal));
            }
        } else {
            apply_accelerator_device_env_vars(env, "Test", c.backend, c.selection, c.arch, *c.gpus);
        }
        // This runs for refused rows too. Their env is empty, so it also proves that a refusal
        // leaves the caller's list untouched.
        EXPECT_EQ(env, expected);
    }
}

TEST(DeviceSelection, AutomaticCudaRespectsAnInheritedVisibilityAndSaysSo) {
    ::setenv("CUDA_VISIBLE_DEVICES", "1", 1);
    // The capture has to exist before the call, or the message would be missed.
    testing::LogCapture logs;
    Env env;
    apply_accelerator_device_env_vars(env, "Test", "cuda", "auto", "", kTwoNvidia);
    ::unsetenv("CUDA_VISIBLE_DEVICES");
    // The variable is already in this process's environment, so no override is added. It was unset
    // again just above because it is shared by the whole test process and would affect later CUDA
    // checks.
    EXPECT_TRUE(env.empty());
    EXPECT_TRUE(logs.contains("Respecting existing CUDA_VISIBLE_DEVICES=1"));
}

TEST(DeviceSelection, LlamaCppSelectionsOfAnotherKindContradictTheBackend) {
    struct Check {
        const char* backend;
        const char* selection;
        const char* refusal;
    };
    // The backend is quoted as the caller spelled it. In these rows the "(e.g. ...)" hint appears
    // only when a tessar device was selected, and its example follows the backend: CUDA0, Vulkan0,
    // or "a matching device" for cpu. The accepted rows show that "system" and "auto" take a
    // device of another kind, that "tessar-stable" counts as tessar, and that an empty selection
    // contradicts nothing.
    const Check checks[] = {
        {"vulkan", "CUDA0",
         "Device selection 'CUDA0' contradicts backend choice 'vulkan'. Expected a vulkan device identifier."},
        {"cuda", "tessar0",
         "Device selection 'tessar0' contradicts backend choice 'cuda'. Expected a cuda device identifier (e.g. "
         "CUDA0)."},
        {"Vulkan", "Tessar1",
         "Device selection 'Tessar1' contradicts backend choice 'Vulkan'. Expected a Vulkan device identifier (e.g. "
         "Vulkan0)."},
        {"cpu", "tessar0",
         "Device selection 'tessar0' contradicts backend choice 'cpu'. Expected a cpu device identifier (e.g. a "
         "matching device)."},
        {"cpu", "vulkan0",
         "Device selection 'vulkan0' contradicts backend choice 'cpu'. Expected a cpu device identifier."},
        {"vulkan", "Vulkan0", nullptr},
        {"tessar-stable", "Tessar0", nullptr},
        {"system", "CUDA0", nullptr},
        {"auto", "tessar0", nullptr},
        {"cuda", "", nullptr},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(std::string(c.backend) + " / " + c.selection);
        if (!c.refusal) {
            EXPECT_NO_THROW(check_device_selection_for_backend(c.backend, c.selection));
            continue;
        }
        try {
            check_device_selection_for_backend(c.backend, c.selection);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), std::string(c.refusal));
        }
    }
}

TEST(DeviceSelection, AChildsDeviceListingNamesTheSelectedDeviceOrTheRefusalListsWhatItReported) {
    // Of the five lines, three are devices. The heading has no tab and "\tstray" has no name
    // before its tab, so both are dropped, while "CPU" is kept with an empty description. The
    // carriage return and the trailing spaces are trimmed.
    const std::vector<ReportedDevice> devices =
        parse_backend_device_list("Available devices:\nVulkan0\tGPU A (RADV)\r\nVulkan1\tGPU B  \r\n\tstray\nCPU\t\n");
    // ASSERT stops the test here, since the next lines index into the vector.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[1].name, "Vulkan1");
    EXPECT_EQ(devices[1].description, "GPU B");
    EXPECT_EQ(devices[2].description, "");
    // The result is the child's own spelling, not the caller's.
    EXPECT_EQ(resolve_selected_gpu("VULKAN1", "vulkan", devices), "Vulkan1");
    try {
        // The refusal lists only devices of the backend's kind, so the CPU entry is left out.
        resolve_selected_gpu("vulkan2", "vulkan", devices);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "Selected GPU vulkan2 is not available. The backend reported: Vulkan0 (GPU A (RADV)), Vulkan1 (GPU B)");
    }
    try {
        // With no device of that kind to list, the refusal uses a different sentence.
        resolve_selected_gpu("tessar0", "tessar", devices);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Selected GPU tessar0 is not available: the backend reported no tessar devices");
    }
}

}  // namespace
}  // namespace nimbo::backends
