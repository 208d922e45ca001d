#!/usr/bin/env bash
# Prints the path of the llama-server that nimbarid is to run: the one NIMBARI_LLAMACPP_SYSTEM_BIN names,
# else the one on PATH, else the pinned build of scripts/build-llama-server.sh (built on first use, then
# reused from its cache without network access). run.sh puts its directory on PATH.
# Exits 1, saying why on standard error, when there is none and the build fails (no npm, no network).
#
# With --plan it only prints, on one line, what it would do and an estimate of how long that takes, and
# builds nothing: run.sh says so before it starts building anything.
set -euo pipefail

PLAN=false
if [[ "${1:-}" == --plan ]]; then PLAN=true; fi
BUILD="$(dirname "$0")/build-llama-server.sh"
. "$(dirname "$0")/build-estimate.sh"

say() { echo "ensure-llama-server: $*" >&2; }
# The plan's line; in plan mode nothing more happens.
planned() {
  if $PLAN; then
    echo "$*"
    exit 0
  fi
}

if [[ -n "${NIMBARI_LLAMACPP_SYSTEM_BIN:-}" ]]; then
  if [[ -x "$NIMBARI_LLAMACPP_SYSTEM_BIN" && ! -d "$NIMBARI_LLAMACPP_SYSTEM_BIN" ]]; then
    planned "runs the llama-server NIMBARI_LLAMACPP_SYSTEM_BIN names: $NIMBARI_LLAMACPP_SYSTEM_BIN"
    echo "$NIMBARI_LLAMACPP_SYSTEM_BIN"
    exit 0
  fi
  say "NIMBARI_LLAMACPP_SYSTEM_BIN names no program: $NIMBARI_LLAMACPP_SYSTEM_BIN"
fi
if found=$(command -v llama-server); then
  planned "runs the llama-server on PATH: $found"
  echo "$found"
  exit 0
fi
if cached=$("$BUILD" --cached); then
  planned "reuses the pinned llama-server built before: $cached"
  say "no llama-server on PATH: reusing the pinned build at $cached"
  echo "$cached"
  exit 0
fi
# 9 minutes of CPU time (3.1 minutes on 3 busy cores) to 13 (760 s of CPU time over 9.4 minutes on 2 cores of
# a shared machine under load); 58 s on 15 cores, where its longest steps bound it.
jobs=${NIMBO_LLAMA_JOBS:-$(nproc)}
estimate="with $jobs jobs (NIMBO_LLAMA_JOBS sets how many): $(build_estimate 9 13 1 "$jobs")"
planned "builds the pinned llama-server with scripts/build-llama-server.sh, once, $estimate; it needs npm and network access"
say "no llama-server on PATH: building the pinned one with scripts/build-llama-server.sh, once, $estimate"
if ! built=$("$BUILD"); then
  say "no llama-server: the build failed (it needs npm and network access the first time)"
  exit 1
fi
echo "$built"
