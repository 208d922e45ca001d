#pragma once
// Device properties for hardware discovery, read from /sys and /proc under a
// root directory ("/" on a real machine, a fixture tree in tests). Nothing is
// cached; every call reads afresh and failures give empty values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbo::utils {

struct PciDevice {
    std::string slot;    // as sysfs names it, e.g. "0000:03:00.0"
    std::string bus_id;  // "0000:03:00.0" in the shared bus-id form
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint32_t class_code = 0;  // 24-bit class, subclass, programming interface
    std::string driver;       // bound kernel driver; empty when none
    std::string vendor_name;
    std::string device_name;  // from the PCI id database when present

    bool is_display() const { return (class_code >> 16) == 0x03; }
    // "vendor device" as far as known; what name searches match against.
    std::string display_name() const;
};

class DeviceProperties {
public:
    explicit DeviceProperties(std::string root = "/");

    // Every PCI device, in slot order.
    std::vector<PciDevice> pci_devices() const;
    std::vector<PciDevice> display_controllers() const;
    // Devices of a vendor, and of one device id when given.
    std::vector<PciDevice> find_pci_devices(uint32_t vendor_id, std::optional<uint32_t> device_id = {}) const;
    // Installed memory in bytes (MemTotal); 0 when unknown.
    uint64_t physical_memory_bytes() const;
    // Memory available to new work without swapping, in bytes (MemAvailable); 0 when unknown.
    uint64_t available_memory_bytes() const;

    // A property file (relative to the root) as trimmed text; empty when unreadable.
    std::string read_string(const std::string& relative_path) const;
    // The same as a number (decimal, or hexadecimal with 0x); 0 when missing
    // or not a number, the latter with a warning.
    uint64_t read_uint64(const std::string& relative_path) const;

    // Bus id of a device given by slot name ("0000:03:00.0", "03:00.0") or by
    // a sysfs path that leads to a PCI device; empty for anything else.
    std::string pci_bus_id_of_device(const std::string& device) const;
    // Driver version of the first device whose name contains the text (ASCII
    // case ignored); empty when none matches or no version is known.
    std::string gpu_driver_version(const std::string& name) const;
    // Version of a kernel driver module (the kernel's release for an in-tree
    // driver); empty for an empty name.
    std::string driver_version_of(const std::string& driver) const;

private:
    std::string path(const std::string& relative) const;
    std::optional<PciDevice> read_pci_device(const std::string& slot) const;
    uint64_t meminfo_bytes(const std::string& field) const;

    std::string root_;
};

// "DDDD:BB:DD.F" with lower-case hexadecimal digits.
std::string format_pci_bus_id(unsigned domain, unsigned bus, unsigned device, unsigned function);

// On the real machine's root.
std::string pci_bus_id_of_device(const std::string& device);

}  // namespace nimbo::utils
