#!/usr/bin/env bash
# Installs the Node packages of DIR exactly as its package-lock.json pins them (npm ci, with any
# further arguments). Idempotent: skipped while node_modules matches the lock file; npm's own cache
# in the home directory makes a reinstall local.
# Usage: npm-ci-locked.sh DIR [npm ci arguments ...]
set -euo pipefail
dir=$1
shift
cd "$dir"

if ! command -v npm >/dev/null 2>&1; then
  echo "npm-ci-locked: npm is missing (needed for $dir)" >&2
  exit 1
fi
want=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.nimbo-lock-sha256
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi
npm ci --silent --no-audit --no-fund --prefer-offline "$@" >&2
echo "$want" >"$stamp"
