#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need (tools/packages.txt).
# Needs root: run as root, or as a user with sudo (the script then re-runs itself through
# sudo). The package registry is the only network it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -- "$PWD/tools/setup.sh" "$@"
  fi
  echo "setup: installing packages needs root, and there is no sudo here." >&2
  echo "       Run tools/setup.sh as root (for example: su -c tools/setup.sh), or install the" >&2
  echo "       packages listed in tools/packages.txt with your system's package manager." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2046
apt-get install -y -q --no-install-recommends $(grep -v -e "^#" -e "^[[:space:]]*$" tools/packages.txt)
