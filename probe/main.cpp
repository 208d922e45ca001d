// nimbari-vexa-probe: lists the devices the Vexa GPU runtime sees, one line
// per device on standard output: the index, a tab, the PCI bus id, a tab,
// the name and a line feed. Exit status 0 when the runtime counted its
// devices, 2 when no runtime library loads, 3 when an entry point is missing
// or the count fails. It takes no arguments and writes nothing else.
//
// The runtime is loaded by absolute path from the system library directories
// only, so a same-named file beside the program or on LD_LIBRARY_PATH is
// never picked up.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kExitNoRuntime = 2;
constexpr int kExitBrokenRuntime = 3;
constexpr int kNameBufferSize = 256;
constexpr int kBusIdBufferSize = 64;

using GetDeviceCount = int (*)(int*);
using GetDeviceText = int (*)(char*, int, int);

std::vector<std::string> library_directories() {
#ifdef NIMBO_PROBE_TEST_LIBRARY_DIR
    // Test builds only: the fake runtime lives in a test directory.
    if (const char* dir = std::getenv("NIMBARI_VEXA_PROBE_LIBRARY_DIR")) return {dir};
#endif
    std::vector<std::string> dirs;
    const std::string multiarch = NIMBO_PROBE_MULTIARCH;
    if (!multiarch.empty()) {
        dirs.push_back("/lib/" + multiarch);
        dirs.push_back("/usr/lib/" + multiarch);
    }
    for (const char* dir : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) dirs.push_back(dir);
    return dirs;
}

void* load_runtime() {
    for (const char* name : {"libcorvanevexa64.so.7", "libcorvanevexa64.so.6"}) {
        for (const std::string& dir : library_directories()) {
            const std::string path = dir + "/" + name;
            if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        }
    }
    return nullptr;
}

void write_device_line(int index, const char* bus_id, const char* name) {
    std::string line = std::to_string(index);
    line += '\t';
    line.append(bus_id, strnlen(bus_id, kBusIdBufferSize));
    line += '\t';
    line.append(name, strnlen(name, kNameBufferSize));
    line += '\n';
    ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)written;  // nothing to report to
}

}  // namespace

int main() {
    void* runtime = load_runtime();
    if (runtime == nullptr) return kExitNoRuntime;
    auto count_devices = reinterpret_cast<GetDeviceCount>(dlsym(runtime, "vexaGetDeviceCount"));
    auto device_name = reinterpret_cast<GetDeviceText>(dlsym(runtime, "vexaDeviceGetName"));
    auto device_bus_id = reinterpret_cast<GetDeviceText>(dlsym(runtime, "vexaDeviceGetPCIBusId"));
    if (count_devices == nullptr || device_name == nullptr || device_bus_id == nullptr) return kExitBrokenRuntime;
    int count = 0;
    if (count_devices(&count) != 0) return kExitBrokenRuntime;
    char name[kNameBufferSize];
    char bus_id[kBusIdBufferSize];
    for (int i = 0; i < count; ++i) {
        std::memset(name, 0, sizeof name);
        device_name(name, kNameBufferSize, i);
        std::memset(bus_id, 0, sizeof bus_id);
        device_bus_id(bus_id, kBusIdBufferSize, i);
        write_device_line(i, bus_id, name);
    }
    return 0;
}
