#!/usr/bin/env bash
# Installs the Debian packages the proxy benchmark needs besides the build and the test packages:
# nginx (the plain reverse proxy it measures against), wrk, perf, tcpdump and valgrind (whose callgrind
# counts instructions per chat). Not part of the test set-up: the benchmarks run by hand. Idempotent.
set -euo pipefail

PACKAGES=(nginx wrk linux-perf tcpdump valgrind)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
