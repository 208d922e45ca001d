#pragma once
// Reachability of the two model hubs, as the automatic model source needs it.

#include <string>

#include "server/utils/http_client.h"

namespace nimbo {

inline constexpr const char* kHuggingFaceRegistry = "huggingface";
inline constexpr const char* kModelScopeRegistry = "modelscope";

// The hub's base URL: HF_ENDPOINT or MODELSCOPE_ENDPOINT when set, else the
// public endpoint.
std::string registry_endpoint(const std::string& registry);

// True when the hub's model listing answers 200 with a JSON body of the
// expected shape; every failure (transport, cancellation, parse) counts as
// not reachable.
bool probe_registry_reachable(const std::string& registry, int timeout_seconds, const utils::HttpRequestCancel& cancel);

}  // namespace nimbo
