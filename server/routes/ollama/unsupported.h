#pragma once
// The Ollama operations the server does not offer: each answers 501
// {"error": "not supported by Nimbari"}, whatever the request holds, so that
// clients get a clear refusal and the documentation lists them.

#include "server/core/api_route.h"

namespace nimbo {

inline const RouteErrorDoc kOllamaUnsupportedError{ErrorKind::NotAvailable, "",
                                                   "Nimbari does not support this Ollama operation"};

// HEAD, GET and POST /api/blobs/{digest}; POST /api/copy, /api/create and /api/push.
RouteRecord make_ollama_blobs_route();
RouteRecord make_ollama_copy_route();
RouteRecord make_ollama_create_route();
RouteRecord make_ollama_push_route();

}  // namespace nimbo
