/*
 * Reads PCI devices, memory figures and driver versions from text files and symlinks below one
 * root directory. Slot text is parsed first, then a device's directory is read into a PciDevice,
 * and only the full listing goes on to sort the devices and give them names. The filtered lists
 * and the driver search by name start from that listing, while a bus id lookup reads a single
 * device and leaves its names empty. The root string is the only state kept between calls.
 */
#include "server/utils/machine/sysfs_devices.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo::utils {

namespace fs = std::filesystem;

namespace {

// The whole text must be hexadecimal digits: "1g" is refused because parsing stops early, and so
// is a "0x" prefix, which from_chars does not skip.
std::optional<uint64_t> parse_hex(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

struct Slot {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
};

// "DDDD:BB:DD.F" or "BB:DD.F".
std::optional<Slot> parse_slot(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0, colon;
    // Splits off what stands before each colon: "0000:03:00.0" leaves "0000" and "03" in parts and
    // "00.0" in last, while "03:00.0" leaves only "03", so the domain becomes 0.
    while ((colon = text.find(':', start)) != std::string::npos) {
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    const std::string last = text.substr(start);
    const size_t dot = last.find('.');
    if (dot == std::string::npos || parts.empty() || parts.size() > 2) return std::nullopt;
    Slot slot;
    auto domain = parts.size() == 2 ? parse_hex(parts[0]) : std::optional<uint64_t>(0);
    auto bus = parse_hex(parts.back());
    auto device = parse_hex(std::string_view(last).substr(0, dot));
    auto function = parse_hex(std::string_view(last).substr(dot + 1));
    // These limits are the field widths of a PCI address (16, 8, 5 and 3 bits). They also keep
    // each number within the digits format_pci_bus_id pads to, so every bus id has the same
    // length.
    if (!domain || !bus || !device || !function || *domain > 0xffff || *bus > 0xff || *device > 0x1f || *function > 0x7)
        return std::nullopt;
    slot.domain = static_cast<unsigned>(*domain);
    slot.bus = static_cast<unsigned>(*bus);
    slot.device = static_cast<unsigned>(*device);
    slot.function = static_cast<unsigned>(*function);
    return slot;
}

std::string slot_name(const Slot& s) { return format_pci_bus_id(s.domain, s.bus, s.device, s.function); }

// Vendors whose name matters for device matching when no id database exists.
const std::map<uint32_t, std::string>& known_vendors() {
    static const std::map<uint32_t, std::string> vendors = {
        {0x10de, "NVIDIA Corporation"},
        {0x1002, "Advanced Micro Devices, Inc. [AMD/ATI]"},
        {0x1022, "Advanced Micro Devices, Inc. [AMD]"},
        {0x8086, "Intel Corporation"},
    };
    return vendors;
}

// Fills vendor and device names from a pci.ids database under the root.
void name_devices(const std::string& root, std::vector<PciDevice>& devices) {
    // The built-in names go in first so that they remain when the database is absent or lacks the
    // vendor; a database entry found below overwrites them.
    for (auto& d : devices) {
        auto it = known_vendors().find(d.vendor_id);
        if (it != known_vendors().end()) d.vendor_name = it->second;
    }
    std::ifstream db;
    for (const char* rel : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
        db.open(fs::path(root) / rel);
        if (db) break;
        db.clear();
    }
    if (!db) return;
    // Collecting the vendor ids present lets the loop pass over the blocks of other vendors
    // without comparing each line with every device.
    std::set<uint32_t> vendors;
    for (const auto& d : devices) vendors.insert(d.vendor_id);
    std::string line;
    uint32_t vendor = 0;
    bool wanted = false;
    while (std::getline(db, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("C ", 0) == 0) break;  // the class section follows the vendors
        // A line without a leading tab opens a vendor block, and the device lines after it belong
        // to that vendor. The vendor and wanted variables carry this from line to line, so the
        // file has to be read in order.
        if (line[0] != '\t') {
            auto id = parse_hex(std::string_view(line).substr(0, 4));
            wanted = id && vendors.count(static_cast<uint32_t>(*id));
            if (!wanted) continue;
            vendor = static_cast<uint32_t>(*id);
            for (auto& d : devices)
                if (d.vendor_id == vendor) d.vendor_name = trim(line.substr(4));
        } else if (wanted && line.size() > 5 && line[1] != '\t') {
            auto id = parse_hex(std::string_view(line).substr(1, 4));
            if (!id) continue;
            for (auto& d : devices)
                if (d.vendor_id == vendor && d.device_id == *id) d.device_name = trim(line.substr(5));
        }
    }
}

}  // namespace

std::string PciDevice::display_name() const {
    if (vendor_name.empty()) return device_name;
    if (device_name.empty()) return vendor_name;
    return vendor_name + " " + device_name;
}

std::string format_pci_bus_id(unsigned domain, unsigned bus, unsigned device, unsigned function) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%x", domain, bus, device, function);
    return buf;
}

DeviceProperties::DeviceProperties(std::string root) : root_(std::move(root)) {}

std::string DeviceProperties::path(const std::string& relative) const {
    // relative_path drops a leading slash; without that, joining an absolute path would replace
    // the root, and "/sys/x" under "/fixture" would leave the fixture tree.
    return (fs::path(root_) / fs::path(relative).relative_path()).string();
}

std::string DeviceProperties::read_string(const std::string& relative_path) const {
    std::ifstream in(path(relative_path));
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return trim(ss.str());
}

uint64_t DeviceProperties::read_uint64(const std::string& relative_path) const {
    const std::string text = read_string(relative_path);
    if (text.empty()) return 0;
    std::string_view digits = text;
    int base = 10;
    // "0x10de" loses its prefix and is read in base 16 as 4318. A bare "0x" is too short for this
    // branch and fails the decimal parse below.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) {
        LOG_WARNING("Sysfs") << "Failed to parse uint64 property: " << relative_path << " = '" << text << "'";
        return 0;
    }
    return value;
}

std::optional<PciDevice> DeviceProperties::read_pci_device(const std::string& slot_text) const {
    // Parsing comes before the text is joined into a path, so only hexadecimal digits, colons and
    // a dot get that far.
    auto slot = parse_slot(slot_text);
    if (!slot) return std::nullopt;
    const std::string dir = "sys/bus/pci/devices/" + slot_text;
    std::error_code ec;
    if (!fs::exists(path(dir), ec)) return std::nullopt;
    PciDevice d;
    d.slot = slot_text;
    d.bus_id = slot_name(*slot);
    d.vendor_id = static_cast<uint32_t>(read_uint64(dir + "/vendor"));
    d.device_id = static_cast<uint32_t>(read_uint64(dir + "/device"));
    d.class_code = static_cast<uint32_t>(read_uint64(dir + "/class"));
    // The driver entry is a symlink whose target ends in the driver's name. An unbound device has
    // no such link, so the error leaves the name empty.
    auto driver = fs::read_symlink(path(dir + "/driver"), ec);
    if (!ec) d.driver = driver.filename().string();
    return d;
}

std::vector<PciDevice> DeviceProperties::pci_devices() const {
    std::vector<PciDevice> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path("sys/bus/pci/devices"), ec)) {
        if (auto d = read_pci_device(entry.path().filename().string())) out.push_back(std::move(*d));
    }
    // Bus ids are zero-padded lower-case hexadecimal of equal length, so comparing them as strings
    // gives numeric order.
    std::sort(out.begin(), out.end(), [](const PciDevice& a, const PciDevice& b) { return a.bus_id < b.bus_id; });
    name_devices(root_, out);
    return out;
}

std::vector<PciDevice> DeviceProperties::display_controllers() const {
    auto all = pci_devices();
    std::vector<PciDevice> out;
    for (auto& d : all)
        if (d.is_display()) out.push_back(std::move(d));
    return out;
}

std::vector<PciDevice> DeviceProperties::find_pci_devices(uint32_t vendor_id, std::optional<uint32_t> device_id) const {
    auto all = pci_devices();
    std::vector<PciDevice> out;
    for (auto& d : all)
        if (d.vendor_id == vendor_id && (!device_id || d.device_id == *device_id)) out.push_back(std::move(d));
    return out;
}

uint64_t DeviceProperties::meminfo_bytes(const std::string& field) const {
    std::ifstream in(path("proc/meminfo"));
    // The colon makes the field name match in full, so a longer name that starts the same is not
    // taken.
    const std::string prefix = field + ":";
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream fields(line.substr(prefix.size()));
        uint64_t kib = 0;
        // The file counts in units of 1024 bytes: "MemTotal: 16384 kB" gives 16777216.
        if (fields >> kib) return kib * 1024;
        return 0;
    }
    return 0;
}

uint64_t DeviceProperties::physical_memory_bytes() const { return meminfo_bytes("MemTotal"); }

uint64_t DeviceProperties::available_memory_bytes() const { return meminfo_bytes("MemAvailable"); }

std::string DeviceProperties::pci_bus_id_of_device(const std::string& device) const {
    if (device.empty()) return "";
    if (device.find('/') == std::string::npos) {
        // The text is tried as given first, since sysfs directory names carry the domain;
        // "03:00.0" finds no directory and is retried below as "0000:03:00.0".
        auto d = read_pci_device(device);
        if (d) return d->bus_id;
        // "03:00.0" names the device in domain 0.
        auto slot = parse_slot(device);
        if (!slot) return "";
        d = read_pci_device(slot_name(*slot));
        return d ? d->bus_id : "";
    }
    // A sysfs path: its real location ends in the PCI function it belongs to.
    std::error_code ec;
    fs::path real = fs::canonical(path(device), ec);
    if (ec) return "";
    // If the last component of the resolved path is not a PCI slot, parsing fails and the result
    // is empty.
    auto d = read_pci_device(real.filename().string());
    return d ? d->bus_id : "";
}

std::string DeviceProperties::driver_version_of(const std::string& driver) const {
    if (driver.empty()) return "";
    std::string version = read_string("sys/module/" + driver + "/version");
    if (!version.empty()) return version;
    // A driver built into the kernel tree carries the kernel's version.
    return read_string("proc/sys/kernel/osrelease");
}

std::string DeviceProperties::gpu_driver_version(const std::string& name) const {
    const std::string wanted = to_lower(name);
    // The search covers all PCI devices, not just display controllers, and the lowest bus id wins
    // when several match. That device decides the result even if its driver is empty.
    for (const auto& d : pci_devices()) {
        const std::string shown = to_lower(d.display_name());
        if (shown.empty()) continue;
        if (shown.find(wanted) != std::string::npos) return driver_version_of(d.driver);
    }
    return "";
}

std::string pci_bus_id_of_device(const std::string& device) { return DeviceProperties().pci_bus_id_of_device(device); }

}  // namespace nimbo::utils
