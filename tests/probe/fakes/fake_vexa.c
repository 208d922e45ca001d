/* A stand-in for the Vexa GPU runtime, built by the tests. FAKE_VEXA_MODE
 * chooses its answers at call time:
 *   ""           two devices
 *   zero         no devices
 *   count_fail   the device count reports an error
 *   long_name    one device whose name fills the whole buffer without a NUL
 * Built with FAKE_VEXA_WITHOUT_BUS_ID it lacks the bus-id entry point. */

#include <stdlib.h>
#include <string.h>

static const char* mode(void) {
    const char* value = getenv("FAKE_VEXA_MODE");
    return value ? value : "";
}

int vexaGetDeviceCount(int* count) {
    if (strcmp(mode(), "count_fail") == 0) return 100;
    if (strcmp(mode(), "zero") == 0)
        *count = 0;
    else if (strcmp(mode(), "long_name") == 0)
        *count = 1;
    else
        *count = 2;
    return 0;
}

int vexaDeviceGetName(char* name, int length, int device) {
    if (strcmp(mode(), "long_name") == 0) {
        memset(name, 'N', (size_t)length);
        return 0;
    }
    strncpy(name, device == 0 ? "Corvane Brevik RX 7790 Ultra" : "Corvane Brevik 780M Graphics", (size_t)length - 1);
    return 0;
}

#ifndef FAKE_VEXA_WITHOUT_BUS_ID
int vexaDeviceGetPCIBusId(char* bus_id, int length, int device) {
    strncpy(bus_id, device == 0 ? "0000:03:00.0" : "0000:C3:00.0", (size_t)length - 1);
    return 0;
}
#endif
