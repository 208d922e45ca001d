#!/usr/bin/env bash
# Prints the path of the llama-server that nimbarid is to run: the one NIMBARI_LLAMACPP_SYSTEM_BIN names,
# else the one on PATH, else the pinned build of scripts/build-llama-server.sh (built on first use, then
# reused from its cache without network access). run.sh puts its directory on PATH.
# Exits 1, saying why on standard error, when there is none and the build fails (no npm, no network).
set -euo pipefail

say() { echo "ensure-llama-server: $*" >&2; }

if [[ -n "${NIMBARI_LLAMACPP_SYSTEM_BIN:-}" ]]; then
  if [[ -x "$NIMBARI_LLAMACPP_SYSTEM_BIN" && ! -d "$NIMBARI_LLAMACPP_SYSTEM_BIN" ]]; then
    echo "$NIMBARI_LLAMACPP_SYSTEM_BIN"
    exit 0
  fi
  say "NIMBARI_LLAMACPP_SYSTEM_BIN names no program: $NIMBARI_LLAMACPP_SYSTEM_BIN"
fi
if found=$(command -v llama-server); then
  echo "$found"
  exit 0
fi
say "no llama-server on PATH: building the pinned one with scripts/build-llama-server.sh (once; about 13 minutes on 2 cores)"
if ! built=$("$(dirname "$0")/build-llama-server.sh"); then
  say "no llama-server: the build failed (it needs npm and network access the first time)"
  exit 1
fi
echo "$built"
