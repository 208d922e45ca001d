/* A stand-in for the NVIDIA management library, built by the tests. Its
 * behaviour is chosen through FAKE_NVML_MODE at call time:
 *   ""         two devices: an RTX 4090 with UUID, utilisation 37 and 8 GiB of
 *              which 2.5 GiB used, and an L4 whose UUID query fails
 *   init_fail  nvmlInit_v2 fails
 *   none       no devices
 *   name_fail  the first device's name cannot be read
 * Built with FAKE_NVML_WITHOUT_NAME it lacks nvmlDeviceGetName. */

#include <stdlib.h>
#include <string.h>

static int initialised;  // nvmlInit calls not yet matched by nvmlShutdown
static int devices[2];

static const char* mode(void) {
    const char* value = getenv("FAKE_NVML_MODE");
    return value ? value : "";
}

int fake_nvml_open_sessions(void) { return initialised; }

int nvmlInit_v2(void) {
    if (strcmp(mode(), "init_fail") == 0) return 1;
    ++initialised;
    return 0;
}

int nvmlShutdown(void) {
    --initialised;
    return 0;
}

int nvmlDeviceGetCount_v2(unsigned int* count) {
    *count = strcmp(mode(), "none") == 0 ? 0 : 2;
    return 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
    if (index > 1) return 2;
    *device = &devices[index];
    return 0;
}

#ifndef FAKE_NVML_WITHOUT_NAME
int nvmlDeviceGetName(void* device, char* name, unsigned int length) {
    if (device == &devices[0] && strcmp(mode(), "name_fail") == 0) return 3;
    strncpy(name, device == &devices[0] ? "NVIDIA GeForce RTX 4090" : "NVIDIA L4", length - 1);
    return 0;
}
#endif

int nvmlDeviceGetUUID(void* device, char* uuid, unsigned int length) {
    if (device != &devices[0]) return 3;
    strncpy(uuid, "GPU-8f2c", length - 1);
    return 0;
}

struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};

int nvmlDeviceGetUtilizationRates(void* device, struct Utilization* rates) {
    rates->gpu = device == &devices[0] ? 37 : 0;
    rates->memory = 5;
    return 0;
}

struct Memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

int nvmlDeviceGetMemoryInfo(void* device, struct Memory* memory) {
    const unsigned long long gib = 1ull << 30;
    memory->total = device == &devices[0] ? 8 * gib : 24 * gib;
    memory->used = device == &devices[0] ? gib * 5 / 2 : gib;
    memory->free = memory->total - memory->used;
    return 0;
}
