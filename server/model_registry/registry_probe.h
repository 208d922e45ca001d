#pragma once
// Reachability of the two model hubs, as the automatic model source needs it.

#include <string>

#include "server/utils/http/http_client.h"

namespace nimbo {

inline constexpr const char* kHuggingFaceRegistry = "huggingface";
inline constexpr const char* kModelScopeRegistry = "modelscope";

// True when the hub answers the smallest useful listing (one model) with 200
// and a body of the expected shape: a JSON array from Hugging Face, a model
// list in an accepted envelope from ModelScope. Any other token than
// "huggingface" probes ModelScope. The hub's endpoint and token are used
// (HTTPS only); every failure (transport, time-out, cancellation, a body over
// 64 KiB, a wrong shape) counts as not reachable. Never throws, logs nothing.
bool probe_registry_reachable(const std::string& registry, int timeout_seconds, const utils::HttpRequestCancel& cancel);

}  // namespace nimbo
