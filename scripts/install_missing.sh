#!/bin/sh
# Installs the Debian packages given as arguments that are not installed yet
# (apt-get, as root; an update of the package lists only when an install
# fails without one). Prints what it installs; says which packages are
# missing and fails when it is not run as root.
# Usage: scripts/install_missing.sh PACKAGE...
set -eu

missing=""
for p in "$@"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -n "$missing" ] || exit 0
echo "installing:$missing"
if [ "$(id -u)" != 0 ]; then
  echo "$(basename "$0"): these Debian packages are missing and installing them needs root:$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing ||
  { apt-get update && apt-get install -y --no-install-recommends $missing; }
