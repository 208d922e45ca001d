#!/usr/bin/env bash
# Installs the Node packages of tests/node (the official OpenAI, Anthropic and Ollama clients) exactly as
# package-lock.json pins them, skipped while node_modules matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
exec ./scripts/npm-ci-locked.sh tests/node
