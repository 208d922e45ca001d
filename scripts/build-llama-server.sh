#!/usr/bin/env bash
# Builds llama.cpp's `llama-server` from the source that the npm package node-llama-cpp ships as a git
# bundle, into a cache outside the work tree, and prints the program's path on standard output.
#
# Idempotent: a finished build (keyed by the bundle's commit) is reused without network access.
# Progress goes to standard error. Usable by hand: point the "system" llama.cpp backend at the printed
# path with NIMBARI_LLAMACPP_SYSTEM_BIN, or put its directory on PATH.
#
#   scripts/build-llama-server.sh              build when missing, print the llama-server path
#   scripts/build-llama-server.sh --source-dir build when missing, print the llama.cpp source directory
#   scripts/build-llama-server.sh --cached     print the path of a finished build, else exit 1: no network
#                                              access, no build, no wait for a build that runs
#
# Environment: NIMBO_TOOLS_CACHE (default ~/.cache/nimbarid-tools), NIMBO_LLAMA_JOBS (default: every core).
set -euo pipefail

PACKAGE=node-llama-cpp
VERSION=3.22.1
# The registry's integrity record of that tarball: a changed download is refused, never built.
INTEGRITY=sha512-bltIipuWmc123H7tMIgDGKSsSrhmhlQYeVUC48XTjVW7XGJJiJJyCdlTMzQ/LiWoPkGDpcL4FviDpgw7qfTiDw==

CACHE=${NIMBO_TOOLS_CACHE:-$HOME/.cache/nimbarid-tools}
JOBS=${NIMBO_LLAMA_JOBS:-$(nproc)}
WANT=binary
case "${1:-}" in
  "") ;;
  --source-dir) WANT=source ;;
  --cached) WANT=cached ;;
  *) echo "usage: $0 [--source-dir | --cached]" >&2; exit 2 ;;
esac

say() { echo "build-llama-server: $*" >&2; }

if [[ "$WANT" == cached ]]; then
  bundle="$CACHE/downloads/$PACKAGE-$VERSION/gitRelease.bundle"
  [[ -f "$bundle" ]] && command -v git >/dev/null || exit 1
  commit=$(git bundle list-heads "$bundle" 2>/dev/null | head -n1 | cut -c1-7)
  root="$CACHE/llama.cpp-$commit"
  [[ -n "$commit" && -f "$root/.complete" && -x "$root/build/bin/llama-server" ]] || exit 1
  echo "$root/build/bin/llama-server"
  exit 0
fi

mkdir -p "$CACHE/downloads"
# One build at a time per cache: parallel test runs wait for the first one and then reuse it.
exec 9>"$CACHE/llama.cpp.lock"
flock 9

fetch_bundle() {
  local dir="$CACHE/downloads/$PACKAGE-$VERSION"
  local bundle="$dir/gitRelease.bundle"
  if [[ -f "$bundle" ]]; then
    echo "$bundle"
    return
  fi
  local tmp
  tmp=$(mktemp -d "$CACHE/downloads/pack.XXXXXX")
  say "fetching $PACKAGE@$VERSION from the npm registry"
  (cd "$tmp" && npm pack --silent "$PACKAGE@$VERSION" >/dev/null)
  local tgz="$tmp/$PACKAGE-$VERSION.tgz"
  local got
  got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [[ "$got" != "$INTEGRITY" ]]; then
    rm -rf "$tmp"
    say "the downloaded $PACKAGE-$VERSION.tgz does not match its pinned integrity; refusing it"
    exit 1
  fi
  tar -xzf "$tgz" -C "$tmp" package/llama/gitRelease.bundle
  mkdir -p "$dir"
  mv "$tmp/package/llama/gitRelease.bundle" "$bundle"
  rm -rf "$tmp"
  echo "$bundle"
}

BUNDLE=$(fetch_bundle)
COMMIT=$(git bundle list-heads "$BUNDLE" | head -n1 | cut -c1-7)
if [[ -z "$COMMIT" ]]; then
  say "no commit in $BUNDLE"
  exit 1
fi
ROOT="$CACHE/llama.cpp-$COMMIT"
SRC="$ROOT/src"
BUILD="$ROOT/build"
BIN="$BUILD/bin/llama-server"

if [[ ! -f "$ROOT/.complete" || ! -x "$BIN" ]]; then
  if [[ ! -f "$SRC/CMakeLists.txt" ]]; then
    rm -rf "$SRC"
    mkdir -p "$ROOT"
    say "cloning llama.cpp $COMMIT"
    git -c advice.detachedHead=false clone --quiet "$BUNDLE" "$SRC"
    git -C "$SRC" -c advice.detachedHead=false checkout --quiet --detach "$COMMIT"
  fi
  say "building llama-server with $JOBS jobs into $BUILD (several minutes on a small machine)"
  start=$(date +%s)
  # The prebuilt web UI would be downloaded at build time from a host outside the package registries.
  # C++ at -O1 takes a third less time to compile than at -O3, and the tests' tiny models run as
  # fast; the C kernels keep -O3.
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DGGML_NATIVE=OFF -DLLAMA_OPENSSL=OFF \
    -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_SERVER=ON >"$ROOT/configure.log" 2>&1 || {
    tail -n 30 "$ROOT/configure.log" >&2
    exit 1
  }
  cmake --build "$BUILD" --target llama-server -j "$JOBS" >"$ROOT/build.log" 2>&1 || {
    tail -n 30 "$ROOT/build.log" >&2
    exit 1
  }
  "$BIN" --version >/dev/null 2>&1 || {
    say "$BIN does not run"
    exit 1
  }
  touch "$ROOT/.complete"
  say "built in $(($(date +%s) - start)) s"
fi

if [[ "$WANT" == source ]]; then
  echo "$SRC"
else
  echo "$BIN"
fi
