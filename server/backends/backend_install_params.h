#pragma once
// The release-asset naming of one recipe, which backend installation reads.
// The registry holds one process-lifetime record per recipe that installs
// anything and reads no field of it.

#include <string>

namespace nimbo {

struct BackendInstallParams {
    std::string recipe{};  // the recipe whose assets these are
};

}  // namespace nimbo
