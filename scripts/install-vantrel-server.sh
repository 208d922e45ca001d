#!/usr/bin/env bash
# Installs the Node packages of vantrel-server (ONNX Runtime's Node binding, which ships the runtime
# library) exactly as vantrel/package-lock.json pins them, and prints the launcher's path.
# Idempotent: skipped while node_modules matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/../vantrel"

if ! command -v npm >/dev/null 2>&1; then
  echo "install-vantrel-server: npm is missing" >&2
  exit 1
fi
want=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.nimbo-lock-sha256
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  # The CPU runtime is in the package; its install script would only fetch GPU providers.
  ONNXRUNTIME_NODE_INSTALL=skip npm ci --silent --no-audit --no-fund --prefer-offline --ignore-scripts >&2
  echo "$want" >"$stamp"
fi
echo "$PWD/vantrel-server"
