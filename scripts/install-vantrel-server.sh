#!/usr/bin/env bash
# Installs the Node packages of vantrel-server (ONNX Runtime's Node binding, which ships the runtime
# library) exactly as vantrel/package-lock.json pins them, and prints the launcher's path.
# Idempotent: skipped while node_modules matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
# The CPU runtime is in the package; its install script would only fetch GPU providers.
ONNXRUNTIME_NODE_INSTALL=skip ./scripts/npm-ci-locked.sh vantrel --ignore-scripts
echo "$PWD/vantrel/vantrel-server"
