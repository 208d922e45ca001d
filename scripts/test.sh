#!/usr/bin/env bash
# Installs what is missing, builds nimbarid and its tests with the sanitizers, runs every test, and
# runs the unit tests of the fast paths in a second build that takes them out (the plain paths).
set -euo pipefail
cd "$(dirname "$0")/.."

in_checkout=false
git rev-parse --is-inside-work-tree >/dev/null 2>&1 && in_checkout=true

# The layer rule (README, Layout): no include climbs to a higher floor.
if $in_checkout; then ./scripts/check-layers.sh; fi

./scripts/install-deps.sh

# Every C and C++ file is formatted with the repository's .clang-format (Debian's clang-format 14).
if $in_checkout; then
  CLANG_FORMAT=$(command -v clang-format-14 || command -v clang-format) || {
    echo "clang-format is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
  unformatted=$(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
    xargs -0 -P 4 -n 50 "$CLANG_FORMAT" --dry-run -Werror 2>&1 |
    grep -oE '^[^:]+:[0-9]+:[0-9]+: error' | cut -d: -f1 | sort -u) || true
  if [[ -n "$unformatted" ]]; then
    echo "Files that differ from clang-format (run clang-format -i on them):" >&2
    echo "$unformatted" >&2
    exit 1
  fi
fi

BUILD_DIR=${NIMBO_TEST_BUILD_DIR:-build/test}
JOBS=${NIMBO_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/nimbarid-ccache}
# Paths relative to the checkout, so clones and worktrees in other directories share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

# The real llama-server and the llama.cpp source (for its vocabulary files) for the tests that run
# models; built once into a cache outside the work tree. Without them those tests skip, saying why.
if [[ -z "${NIMBO_TEST_LLAMA_SERVER:-}" || -z "${NIMBO_TEST_LLAMA_SOURCE:-}" ]]; then
  if NIMBO_TEST_LLAMA_SERVER=$(./scripts/build-llama-server.sh) &&
    NIMBO_TEST_LLAMA_SOURCE=$(./scripts/build-llama-server.sh --source-dir); then
    export NIMBO_TEST_LLAMA_SERVER NIMBO_TEST_LLAMA_SOURCE
  else
    unset NIMBO_TEST_LLAMA_SERVER NIMBO_TEST_LLAMA_SOURCE
    echo "WARNING: llama-server could not be built; the tests that run it will be skipped" >&2
  fi
fi

# The real whisper-server for the speech tests, built the same way; without it they skip, saying why.
if [[ -z "${NIMBO_TEST_WHISPER_SERVER:-}" ]]; then
  if NIMBO_TEST_WHISPER_SERVER=$(./scripts/build-whisper-server.sh); then
    export NIMBO_TEST_WHISPER_SERVER
  else
    unset NIMBO_TEST_WHISPER_SERVER
    echo "WARNING: whisper-server could not be built; the tests that run it will be skipped" >&2
  fi
fi

# The official Node clients for the client SDK tests.
./scripts/install-node-tests.sh ||
  echo "WARNING: the Node client packages could not be installed; the Node tests will be skipped" >&2

# vantrel-server's ONNX Runtime, for the classification tests.
./scripts/install-vantrel-server.sh >/dev/null ||
  echo "WARNING: vantrel-server's packages could not be installed; the classification tests will be skipped" >&2

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DNIMBO_SANITIZE=ON -DNIMBO_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

# The plain paths: a second tree without the fast paths (server/fast_paths.h), not sanitized,
# builds only the unit tests of the files that hold fast paths and runs them, beside the sanitized
# tests, which mostly wait on children and sockets. With more than two cores it compiles on half of
# them, so that its compilers and the sanitized tests fit in memory together.
PLAIN_DIR=${NIMBO_PLAIN_BUILD_DIR:-build/plain}
PLAIN_LOG="$PLAIN_DIR.log"
PLAIN_JOBS=$((JOBS > 2 ? (JOBS + 1) / 2 : JOBS))
mkdir -p "$(dirname "$PLAIN_LOG")"
(
  cmake -S . -B "$PLAIN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBO_PLAIN_PATHS=ON -DNIMBO_BUILD_TESTS=ON >/dev/null &&
    cmake --build "$PLAIN_DIR" -j "$PLAIN_JOBS" --target nimbo_plain_paths_tests &&
    ctest --test-dir "$PLAIN_DIR" --output-on-failure -j "$PLAIN_JOBS"
) >"$PLAIN_LOG" 2>&1 &
plain_pid=$!

# A sanitizer report ends the test with an error, so ctest counts it as a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:halt_on_error=1:detect_leaks=1:exitcode=23}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:exitcode=24}
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@" || status=$?

plain_status=0
wait "$plain_pid" || plain_status=$?
echo "The plain paths' unit tests ($PLAIN_DIR):"
cat "$PLAIN_LOG"
if [[ $plain_status -ne 0 ]]; then
  echo "The plain paths' unit tests failed" >&2
  [[ $status -ne 0 ]] || status=$plain_status
fi
exit "$status"
