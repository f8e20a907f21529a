#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need (tools/packages.txt).
# Run as root on a fresh Debian machine; the package registry is the only network it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "setup: run as root (sudo tools/setup.sh)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2046
apt-get install -y -q --no-install-recommends $(grep -v -e "^#" -e "^[[:space:]]*$" tools/packages.txt)
