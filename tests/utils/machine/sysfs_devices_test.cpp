/*
 * Builds a small /sys, /proc and pci.ids tree in a temporary directory and points DeviceProperties
 * at it, so device listing, bus id lookup, driver versions and memory sizes are checked without
 * relying on the host's hardware. The fixture writes the tree before a test body runs, and each
 * fixture test then makes its own reader from the tree's root. Expected values are the fixture's
 * own strings and numbers, so a change to the tree has to be matched in the tests. The last test
 * uses an empty root to pin down the answers when there is nothing to read.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "server/utils/machine/sysfs_devices.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;
using nimbo::utils::DeviceProperties;

namespace {

// A small /sys and /proc tree: an NVIDIA GPU with its driver module, an AMD
// GPU on an in-tree driver, a driverless NVIDIA display device, a bridge.
class DeviceTree : public ::testing::Test {
protected:
    void SetUp() override {
        add_pci("0000:00:00.0", "0x8086", "0x1234", "0x060000", "");
        add_pci("0000:03:00.0", "0x10de", "0x2204", "0x030000", "nvidia");
        // Slot c3 is written before 0a, while the listing test expects 03, 0a, c3, so the expected
        // order is by address and not by creation.
        add_pci("0000:c3:00.0", "0x1002", "0x744c", "0x030000", "amdgpu");
        // Subclass 02 still counts as a display controller because the leading class byte is 03;
        // the bridge has 06. Device 0x2684 is left out of pci.ids below, so its name falls back to
        // the vendor alone.
        add_pci("0000:0a:00.0", "0x10de", "0x2684", "0x030200", "");
        write("sys/module/nvidia/version", "550.54.14\n");
        write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
        write("proc/meminfo", "MemTotal:       16318712 kB\nMemFree:         1000 kB\nMemAvailable:    9000000 kB\n");
        // Tabs carry the structure: a vendor starts the line, a device has one tab, a subsystem
        // two. The "C 03" line ends the vendor part, so the "00" entry after it must not be taken
        // for a device of vendor 1002.
        write("usr/share/misc/pci.ids",
              "# comment\n"
              "10de  NVIDIA Corporation\n"
              "\t2204  GA102 [GeForce RTX 3090]\n"
              "\t\t10de 1454  subsystem line\n"
              "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
              "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
              "C 03  Display controller\n"
              "\t00  VGA compatible controller\n");
        fs::create_directories(root_ / "sys/class/drm/card0");
        // The target is relative to the link's own directory: three steps up from
        // sys/class/drm/card0 is sys. An absolute /sys target would leave the temporary tree for
        // the host's.
        fs::create_directory_symlink("../../../bus/pci/devices/0000:03:00.0", root_ / "sys/class/drm/card0/device");
        fs::create_directories(root_ / "sys/devices/usb1/1-1");
        fs::create_directories(root_ / "sys/class/misc");
        fs::create_directory_symlink("../../devices/usb1/1-1", root_ / "sys/class/misc/usbthing");
        // Text without a number, for the one read that has to log a parse failure.
        write("sys/bus/pci/devices/0000:03:00.0/bad_number", "abc\n");
    }
    void write(const std::string& rel, const std::string& text) { nimbo::testing::write_file(root_ / rel, text); }
    void add_pci(const std::string& slot, const std::string& vendor, const std::string& device, const std::string& cls,
                 const std::string& driver) {
        const std::string dir = "sys/bus/pci/devices/" + slot;
        write(dir + "/vendor", vendor + "\n");
        write(dir + "/device", device + "\n");
        write(dir + "/class", cls + "\n");
        // A device without a driver gets no link at all, rather than a link to an empty name.
        if (!driver.empty()) {
            fs::create_directories(root_ / "sys/bus/pci/drivers" / driver);
            fs::create_directory_symlink("../../drivers/" + driver, root_ / dir / "driver");
        }
    }

    nimbo::testing::ScopedTempDir tmp_;
    // Declared after tmp_ because members are initialised in declaration order and this one reads
    // tmp_.
    const fs::path root_{tmp_.path()};
};

}  // namespace

TEST(PciBusId, FormatIsLowerCaseHex) {
    EXPECT_EQ(nimbo::utils::format_pci_bus_id(0, 3, 0, 0), "0000:03:00.0");
    // The arguments are numbers and come back as hex digits: four for the domain, two each for bus
    // and device, one for the function.
    EXPECT_EQ(nimbo::utils::format_pci_bus_id(0, 0xc3, 0x1f, 7), "0000:c3:1f.7");
}

TEST_F(DeviceTree, ListsPciDevicesWithNamesAndDrivers) {
    DeviceProperties props(root_.string());
    auto displays = props.display_controllers();
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_EQ(displays[0].bus_id, "0000:03:00.0");
    EXPECT_EQ(displays[0].driver, "nvidia");
    EXPECT_EQ(displays[0].display_name(), "NVIDIA Corporation GA102 [GeForce RTX 3090]");
    EXPECT_EQ(displays[1].bus_id, "0000:0a:00.0");
    EXPECT_EQ(displays[1].driver, "");
    EXPECT_EQ(displays[1].display_name(), "NVIDIA Corporation");  // unknown device id
    EXPECT_EQ(displays[2].bus_id, "0000:c3:00.0");
    EXPECT_EQ(displays[2].vendor_id, 0x1002u);
    EXPECT_EQ(displays[2].device_id, 0x744cu);

    // Without a device id the vendor alone decides, so both 0x10de entries match, with or without
    // a driver.
    EXPECT_EQ(props.find_pci_devices(0x10de).size(), 2u);
    EXPECT_EQ(props.find_pci_devices(0x10de, 0x2684).size(), 1u);
    EXPECT_TRUE(props.find_pci_devices(0x1c4d, 0x2b6e).empty());
    // A kB in meminfo is 1024 bytes, so the total is 16318712 * 1024 = 16710361088. The available
    // figure comes from MemAvailable, not from the much smaller MemFree.
    EXPECT_EQ(props.physical_memory_bytes(), 16318712ull * 1024);
    EXPECT_EQ(props.available_memory_bytes(), 9000000ull * 1024);
}

TEST_F(DeviceTree, BusIdOfDevices) {
    DeviceProperties props(root_.string());
    // A full slot comes back unchanged, a slot without a domain gets 0000, and a path is looked up
    // under the root and followed through its link. Whatever does not end at an existing PCI
    // device gives an empty string.
    struct Case {
        std::string device;
        std::string bus_id;
    } cases[] = {
        {"0000:03:00.0", "0000:03:00.0"},
        {"c3:00.0", "0000:c3:00.0"},
        {"/sys/class/drm/card0/device", "0000:03:00.0"},
        {"/sys/class/misc/usbthing", ""},  // not on PCI
        {"0000:04:00.0", ""},              // no such device
        {"USB\\VID_1234", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(props.pci_bus_id_of_device(c.device), c.bus_id) << c.device;
}

TEST_F(DeviceTree, DriverVersionOfTheFirstMatchingDevice) {
    DeviceProperties props(root_.string());
    // The name matches as a part of the display name, ignoring case. The version comes from the
    // driver module's version file; amdgpu has none in this tree, so the kernel release stands in
    // for it.
    struct Case {
        std::string name;
        std::string version;
    } cases[] = {
        {"NVIDIA", "550.54.14"},
        {"geforce rtx 3090", "550.54.14"},
        {"Radeon RX 7900", "6.1.0-18-amd64"},  // in-tree driver
        {"Matrox", ""},
        {"", ""},  // the first named device is the bridge, which has no driver
    };
    for (const auto& c : cases) EXPECT_EQ(props.gpu_driver_version(c.name), c.version) << c.name;
}

TEST_F(DeviceTree, PropertyReaders) {
    DeviceProperties props(root_.string());
    nimbo::testing::LogCapture logs;
    EXPECT_EQ(props.read_uint64("sys/bus/pci/devices/0000:03:00.0/vendor"), 0x10deu);
    // The leading slash still means a path below the root, and the trailing newline of the file is
    // gone from the result.
    EXPECT_EQ(props.read_string("/sys/module/nvidia/version"), "550.54.14");
    EXPECT_EQ(props.read_uint64("sys/missing"), 0u);
    EXPECT_EQ(props.read_string("sys/missing"), "");
    // A missing file is an ordinary answer and stays silent. This has to be checked before the
    // next read, which does log.
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(props.read_uint64("sys/bus/pci/devices/0000:03:00.0/bad_number"), 0u);
    EXPECT_TRUE(logs.contains("Failed to parse uint64 property: "));
}

TEST(DeviceProperties, EmptyRootGivesEmptyAnswers) {
    nimbo::testing::ScopedTempDir root;
    DeviceProperties props(root.str());
    EXPECT_TRUE(props.pci_devices().empty());
    EXPECT_EQ(props.physical_memory_bytes(), 0u);
    EXPECT_EQ(props.available_memory_bytes(), 0u);
    EXPECT_EQ(props.gpu_driver_version("NVIDIA"), "");
}
