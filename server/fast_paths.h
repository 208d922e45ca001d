#pragma once
// The one switch over the server's fast paths. Each fast path (a scan sixteen
// bytes at a time, a cache of the last event, a body sent on as the client
// wrote it ...) has a plain path beside it that gives the same result; a build
// configured with NIMBO_PLAIN_PATHS takes every fast path out, so that the
// plain paths, the scalar branches of the SSE2 scans included, are compiled
// and tested too.
//
// A scan writes `#if NIMBO_SSE2 ... #else scalar #endif`; any other choice
// reads `if constexpr (kFastPaths)` or tests kFastPaths where the compiler
// folds it. It sits below utils/, whose scans read it, and includes nothing.

#if defined(__SSE2__) && !defined(NIMBO_PLAIN_PATHS)
#define NIMBO_SSE2 1
#include <emmintrin.h>
#else
#define NIMBO_SSE2 0
#endif

namespace nimbo {

#if defined(NIMBO_PLAIN_PATHS)
inline constexpr bool kFastPaths = false;
#else
inline constexpr bool kFastPaths = true;
#endif

}  // namespace nimbo
