#include "server/utils/log.h"

int main() {
    LOG_INFO("Server") << "nimbarid version " << NIMBO_VERSION;
    return 0;
}
