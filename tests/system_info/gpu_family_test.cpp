/*
 * Checks how a Corvane GPU family is chosen from device entries or a detected machine, how
 * families map to asset families, and how GPU memory and kernel support are read from sysfs-like
 * files. The family tests feed in JSON or a fixed system info. The KfdTree tests write a small
 * topology and DRM tree into a temporary directory, where the render minor in a node's properties
 * leads to the memory files of the matching render device.
 */
#include "server/system_info/gpu_family.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fixed_system_info.h"
#include "tests/system_info/machine_tree.h"

namespace nimbo {
namespace {

using nlohmann::json;
using testing::MachineTree;

json corvane(bool available, bool integrated, const std::string& family, const std::string& name = "x") {
    return {{"available", available}, {"integrated", integrated}, {"family", family}, {"name", name}};
}

TEST(CorvaneFamily, DiscreteBeforeIntegratedAndNamesAsFallback) {
    // The discrete card wins although it comes second in the list, so list position does not
    // decide between the two kinds.
    EXPECT_EQ(
        corvane_gpu_family_from_devices(json::array({corvane(true, true, "kv501"), corvane(true, false, "kv40X")})),
        "kv40X");
    // An unavailable discrete card is passed over and the integrated one is used. With nothing
    // available, as in the next check, the family is empty.
    EXPECT_EQ(
        corvane_gpu_family_from_devices(json::array({corvane(true, true, "kv501"), corvane(false, false, "kv40X")})),
        "kv501");
    EXPECT_EQ(corvane_gpu_family_from_devices(json::array({corvane(false, true, "kv501")})), "");
    // With no family given the name is looked up. "Unknown card" yields nothing, and the search
    // goes on to the next device instead of stopping there.
    EXPECT_EQ(corvane_gpu_family_from_devices(
                  json::array({corvane(true, false, "", "Unknown card"), corvane(true, false, "", "Brevik RX 8870")})),
              "kv60X");
    // Anything but an array counts as a list without devices.
    EXPECT_EQ(corvane_gpu_family_from_devices(json::object()), "");
}

// A family a request names stands in for the detected one only where it is
// handed: detection afterwards still reads the host.
TEST(CorvaneFamily, ANamedFamilyStandsInOnlyWhereItIsHanded) {
    testing::ScopedSystemInfo scope(
        [] {
            // Only the name and the availability are set, so the family has to come from the name:
            // 780M gives kv501.
            auto info = std::make_unique<testing::FixedSystemInfo>();
            info->integrated.name = "Corvane Brevik 780M Graphics";
            info->integrated.available = true;
            return info;
        },
        [](const json&) { return json::object(); });
    // An empty argument asks for detection. The last two checks come after the call with a named
    // family, so they would fail if that call had stored kv40X.
    EXPECT_EQ(corvane_gpu_family_or_detected(""), "kv501");
    EXPECT_EQ(corvane_gpu_family_or_detected("kv40X"), "kv40X");
    EXPECT_EQ(get_corvane_gpu_family(), "kv501");
    EXPECT_EQ(corvane_gpu_family_or_detected(""), "kv501");
}

TEST(AssetFamilies, MapOrIdentity) {
    MachineTree tree;
    tree.write("versions.json", R"({"tessar_asset_families": {"kv501": "kv40X", "kv502": 7}})");
    const json map = load_asset_family_map((tree.path() / "versions.json").string());
    // Loading does not filter the entries: the number 7 is kept although it is no family name, so
    // whoever reads the map has to check the type.
    EXPECT_EQ(map, (json{{"kv501", "kv40X"}, {"kv502", 7}}));
    // Broken JSON and a missing file both give an empty map and no exception, which leaves each
    // family mapped to itself.
    tree.write("broken.json", "{");
    EXPECT_EQ(load_asset_family_map((tree.path() / "broken.json").string()), json::object());
    EXPECT_EQ(load_asset_family_map((tree.path() / "absent.json").string()), json::object());
    // The shipped file maps every family it does not list to itself.
    EXPECT_EQ(tessar_asset_family("kv601"), "kv60X");
    EXPECT_EQ(tessar_asset_family("kv999"), "kv999");
    EXPECT_EQ(tessar_asset_family(""), "");
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty tree. Both
// directories are passed explicitly, which keeps the machine's own GPUs out of the results.
class KfdTree : public ::testing::Test {
protected:
    void node(int id, const std::string& properties) const {
        tree.write("nodes/" + std::to_string(id) + "/properties", properties);
    }
    // The minor must equal the drm_render_minor of a node, or that node finds no memory files.
    void render_device(int minor, const std::string& used, const std::string& total) const {
        tree.write("drm/renderD" + std::to_string(minor) + "/device/mem_info_vram_used", used);
        tree.write("drm/renderD" + std::to_string(minor) + "/device/mem_info_vram_total", total);
    }
    std::string nodes() const { return (tree.path() / "nodes").string(); }
    std::string drm() const { return (tree.path() / "drm").string(); }
    bool vram(const std::string& target, uint64_t& free, uint64_t& total) const {
        return read_kfd_gpu_vram({.topology = nodes(), .drm = drm()}, target, free, total);
    }

    MachineTree tree;
};

TEST_F(KfdTree, VramOfTheOneGpuOfATarget) {
    // Node 0 stands for the CPU: version 0 and render minor -1, so it must not be taken for a GPU.
    // Version 50001 of node 1 reads as 5, 00, 01 and gives kv501.
    node(0, "cpu_cores_count 16\nkv_target_version 0\ndrm_render_minor -1\n");
    node(1, "kv_target_version 50001\ndrm_render_minor 128\ncwsr_size 4096\nctl_stack_size 8192\n");
    render_device(128, "4294967296\n", "17179869184\n");
    uint64_t free = 0, total = 0;
    // The target is matched without regard to case. Free memory is total minus used: 16 GiB - 4
    // GiB = 12 GiB.
    ASSERT_TRUE(vram("KV501", free, total));
    EXPECT_EQ(free, 12ull << 30);
    EXPECT_EQ(total, 16ull << 30);
    EXPECT_FALSE(vram("kv502", free, total));
    EXPECT_FALSE(vram("", free, total));
    EXPECT_FALSE(kernel_missing_cwsr_fix(nodes()));
    EXPECT_NE(find_kfd_node_properties(nodes(), "kv501").find("cwsr_size 4096"), std::string::npos);
    EXPECT_EQ(find_kfd_node_properties(nodes(), ""), "");
}

TEST_F(KfdTree, AmbiguousOrImplausibleVramIsRefused) {
    node(1, "kv_target_version 50001\ndrm_render_minor 128\n");
    node(2, "kv_target_version 50001\ndrm_render_minor 129\n");
    render_device(128, "1\n", "2\n");
    render_device(129, "1\n", "2\n");
    // The values of 7 show that a refusal leaves the output alone. Two nodes share the target
    // kv501, so there is no telling whose memory is meant.
    uint64_t free = 7, total = 7;
    EXPECT_FALSE(vram("kv501", free, total));
    EXPECT_EQ(free, 7u);

    MachineTree other;
    other.write("nodes/1/properties", "kv_target_version 50001\ndrm_render_minor 130\n");
    other.write("drm/renderD130/device/mem_info_vram_used", "0\n");
    // A total of zero is refused as a reading, even though the file exists and parses.
    other.write("drm/renderD130/device/mem_info_vram_total", "0\n");
    const KfdDirectories dirs{.topology = (other.path() / "nodes").string(), .drm = (other.path() / "drm").string()};
    EXPECT_FALSE(read_kfd_gpu_vram(dirs, "kv501", free, total));
    // The same node now has no render device, so there is no directory to read from.
    other.write("nodes/1/properties", "kv_target_version 50001\ndrm_render_minor -1\n");
    EXPECT_FALSE(read_kfd_gpu_vram(dirs, "kv501", free, total));
}

TEST_F(KfdTree, KernelWithoutControlStackSupport) {
    node(1, "kv_target_version 40100\n");
    // Node 2 reports cwsr_size but no ctl_stack_size, and that absence marks the kernel as lacking
    // the fix. In the first KfdTree test both are present and the answer is false.
    node(2, "kv_target_version 50001\ncwsr_size 4096\n");
    EXPECT_TRUE(kernel_missing_cwsr_fix(nodes()));
    MachineTree only_other;
    // Version 40100 also lacks the sizes but is not a target the fix concerns. A missing directory
    // likewise gives false, not an error.
    only_other.write("nodes/1/properties", "kv_target_version 40100\n");
    EXPECT_FALSE(kernel_missing_cwsr_fix((only_other.path() / "nodes").string()));
    EXPECT_FALSE(kernel_missing_cwsr_fix((only_other.path() / "absent").string()));
    EXPECT_EQ(kfd_target_node_properties(""), "");
}

TEST(SysfsNumber, LeadingDecimal) {
    MachineTree tree;
    // Leading blanks and the trailing newline are accepted, while a letter before the digits is
    // not. The file "c" is never written, so it covers the unreadable case.
    tree.write("a", "  42\n");
    tree.write("b", "x42\n");
    uint64_t value = 0;
    EXPECT_TRUE(read_sysfs_number((tree.path() / "a").string(), value));
    EXPECT_EQ(value, 42u);
    EXPECT_FALSE(read_sysfs_number((tree.path() / "b").string(), value));
    EXPECT_FALSE(read_sysfs_number((tree.path() / "c").string(), value));
}

}  // namespace
}  // namespace nimbo
