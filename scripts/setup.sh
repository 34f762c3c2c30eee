#!/bin/sh
# Installs what the build and the tests need (Debian packages, as root) and
# builds the collector. Usage: scripts/setup.sh [BUILD_DIR] [extra cmake args]
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
[ $# -gt 0 ] && shift

# clang and its runtimes build the fuzz targets; procps gives the tests ps;
# debootstrap makes the roots of the clean-root tests; collector-read needs
# SQLite and OpenSSL's libcrypto (SHA-256), its tests and benchmark the
# sqlite3 shell.
PACKAGES="cmake make g++ pkg-config libboinc-app-dev libpugixml-dev googletest libgtest-dev boinc-client procps clang libclang-rt-dev debootstrap libsqlite3-dev sqlite3 libssl-dev"

"$ROOT/scripts/install_missing.sh" $PACKAGES

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
