#!/usr/bin/env bash
# Installs the Node packages of tests/node (the official OpenAI, Anthropic and Ollama clients) exactly as
# package-lock.json pins them. Idempotent: skipped while node_modules matches the lock file; npm's own
# cache in the home directory makes a reinstall local.
set -euo pipefail
cd "$(dirname "$0")/../tests/node"

if ! command -v npm >/dev/null 2>&1; then
  echo "install-node-tests: npm is missing" >&2
  exit 1
fi
want=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.nimbo-lock-sha256
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi
npm ci --silent --no-audit --no-fund --prefer-offline >&2
echo "$want" >"$stamp"
