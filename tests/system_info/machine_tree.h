#pragma once
// Fixture trees of /proc, /sys and /etc for the machines the system
// information tests describe, and a fake nvidia-smi on PATH.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo::testing {

class MachineTree {
public:
    std::string root() const { return dir_.str(); }
    const std::filesystem::path& path() const { return dir_.path(); }

    void write(const std::string& relative, const std::string& text) const { write_file(dir_ / relative, text); }

    void add_pci(const std::string& slot, const std::string& vendor, const std::string& device, const std::string& cls,
                 const std::string& driver) const {
        const std::string dir = "sys/bus/pci/devices/" + slot;
        write(dir + "/vendor", vendor + "\n");
        write(dir + "/device", device + "\n");
        write(dir + "/class", cls + "\n");
        if (driver.empty()) return;
        std::filesystem::create_directories(dir_ / "sys/bus/pci/drivers" / driver);
        std::filesystem::create_directory_symlink("../../drivers/" + driver, dir_ / dir / "driver");
    }

    // sys/class/drm/<card> leading to the PCI device, with a render node when asked.
    void add_drm_card(const std::string& card, const std::string& slot, bool render) const {
        std::filesystem::create_directories(dir_ / "sys/class/drm" / card);
        std::filesystem::create_directory_symlink("../../../bus/pci/devices/" + slot,
                                                  dir_ / "sys/class/drm" / card / "device");
        std::filesystem::create_directories(dir_ / "sys/bus/pci/devices" / slot / "drm" / card);
        if (render) std::filesystem::create_directories(dir_ / "sys/bus/pci/devices" / slot / "drm/renderD128");
    }

    // Two cores with two threads each, 16 GiB, Debian.
    void add_host() const {
        std::string cpuinfo;
        for (int cpu = 0; cpu < 4; ++cpu) {
            cpuinfo +=
                "processor\t: " + std::to_string(cpu) +
                "\nmodel name\t:   Test Processor 9000  \nphysical id\t: 0\ncore id\t\t: " + std::to_string(cpu / 2) +
                "\n\n";
            const std::string topology = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
            write(topology + "core_id", std::to_string(cpu / 2) + "\n");
            write(topology + "physical_package_id", "0\n");
        }
        write("proc/cpuinfo", cpuinfo);
        write("sys/devices/system/cpu/online", "0-3\n");
        write("proc/meminfo",
              "MemTotal:       16777216 kB\nMemFree:         1000000 kB\nMemAvailable:    8388608 kB\n");
        write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
        add_pci("0000:00:00.0", "0x8086", "0x1234", "0x060000", "");
    }

    // An NVIDIA GeForce RTX 3090 on the NVIDIA driver, and one RTX 4090 without it.
    void add_nvidia_gpus() const {
        add_pci("0000:01:00.0", "0x10de", "0x2204", "0x030000", "nvidia");
        add_pci("0000:02:00.0", "0x10de", "0x2684", "0x030000", "");
        write("sys/module/nvidia/version", "550.54.14\n");
        write("usr/share/misc/pci.ids",
              "10de  NVIDIA Corporation\n\t2204  GA102 [GeForce RTX 3090]\n\t2684  AD102 [GeForce RTX 4090]\n");
    }

    // An integrated Brevik 780M at c3:00.0, a discrete RX 7790 Ultra at
    // 03:00.0, both on the corvanegpu driver, and the Fennic NPU.
    void add_corvane_devices(bool npu_driver) const {
        add_pci("0000:c3:00.0", "0x1c4b", "0x1586", "0x030000", "corvanegpu");
        add_pci("0000:03:00.0", "0x1c4b", "0x7790", "0x030000", "corvanegpu");
        add_pci("0000:c4:00.1", "0x1c4d", "0x2b6e", "0x118000", npu_driver ? "fennic" : "");
        write("sys/module/corvanegpu/version", "7.1.2\n");
        write("sys/bus/pci/devices/0000:c3:00.0/mem_info_vram_total", "536870912\n");
        write("sys/bus/pci/devices/0000:c3:00.0/mem_info_gtt_total", "17179869184\n");
        write("sys/bus/pci/devices/0000:03:00.0/mem_info_vram_total", "25769803776\n");
        write("usr/share/misc/pci.ids", "1c4b  Corvane\n\t1586  Brevik 780M Graphics\n\t7790  Brevik RX 7790 Ultra\n");
    }

private:
    ScopedTempDir dir_;
};

// An executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// A fake nvidia-smi, first on PATH for its lifetime: prints gpus.csv for the
// GPU list, memory.csv for the memory query, 24564 for the total, and exits
// with the number in "status" (0 when absent).
class FakeNvidiaSmi {
public:
    FakeNvidiaSmi() : path_env_("PATH", dir_.str() + ":/usr/bin:/bin") {
        write_script(dir_ / "nvidia-smi",
                     "here=$(dirname \"$0\")\n"
                     "case \"$1\" in\n"
                     "  --query-gpu=index,*) cat \"$here/gpus.csv\" ;;\n"
                     "  --query-gpu=memory.total) echo 24564 ;;\n"
                     "  --query-gpu=memory.used,memory.total) cat \"$here/memory.csv\" ;;\n"
                     "esac\n"
                     "exit $(cat \"$here/status\" 2>/dev/null || echo 0)\n");
    }
    void gpus(const std::string& csv) const { write_file(dir_ / "gpus.csv", csv); }
    void memory(const std::string& csv) const { write_file(dir_ / "memory.csv", csv); }
    void status(int code) const { write_file(dir_ / "status", std::to_string(code) + "\n"); }

private:
    ScopedTempDir dir_;
    ScopedEnv path_env_;
};

}  // namespace nimbo::testing
