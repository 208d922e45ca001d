#!/usr/bin/env bash
# Installs what is missing, builds nimbarid and starts it with its default settings, with a llama-server
# for its models on PATH (scripts/ensure-llama-server.sh: the one the machine has, else the pinned build).
# Extra arguments go to nimbarid (for example --port 13305 or --host 0.0.0.0).
# It first says what it will build and an estimate of how long each build takes.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${NIMBO_BUILD_DIR:-build/release}
JOBS=${NIMBO_JOBS:-$(nproc)}

say() { echo "run.sh: $*" >&2; }
. scripts/build-estimate.sh

say "before nimbarid starts, this run:"
if [[ -x "$BUILD_DIR/nimbarid" ]]; then
  say "  reuses nimbarid in $BUILD_DIR, rebuilding only what changed"
else
  # Without a compiler cache: 29 minutes of CPU time (9.7 minutes on 3 busy cores) to 41 (2,479 s of CPU
  # time over 24.5 minutes on 2 cores of a shared machine under load); 2 min 46 s on 15 cores, where the
  # longest unity batch and the link, about 2 minutes together, bound it.
  say "  builds nimbarid into $BUILD_DIR with $JOBS jobs (NIMBO_JOBS sets how many): $(build_estimate 29 41 2 "$JOBS");" \
    "more on a busy machine, less with a filled compiler cache"
fi
say "  $(./scripts/ensure-llama-server.sh --plan)"

./scripts/install-deps.sh

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/nimbarid-ccache}
# Paths relative to the checkout, so clones and worktrees in other directories share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target nimbarid
# Without one, the server still starts: models then need a backend it installs from the release host.
if LLAMA_SERVER=$(./scripts/ensure-llama-server.sh); then
  PATH="$(dirname "$LLAMA_SERVER"):$PATH"
  echo "run.sh: llama-server: $LLAMA_SERVER" >&2
fi
exec "$BUILD_DIR/nimbarid" --no-broadcast "$@"
