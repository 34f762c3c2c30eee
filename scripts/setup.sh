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

# collector-read's report: zlib packs its data; its browser test runs
# Chromium, and Node.js with npm (Debian's, unless the machine has its own),
# which also fetches the chart library.
PACKAGES="$PACKAGES zlib1g-dev chromium"
command -v node >/dev/null 2>&1 || PACKAGES="$PACKAGES nodejs"
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES npm"

"$ROOT/scripts/install_missing.sh" $PACKAGES

# The report's npm packages as its package-lock.json fixes them; nothing is
# fetched while node_modules holds what the lock says.
REPORT=$ROOT/reader/report
if ! cmp -s "$REPORT/package-lock.json" "$REPORT/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$REPORT" && npm ci --no-audit --no-fund)
  cp "$REPORT/package-lock.json" "$REPORT/node_modules/.installed-lock"
fi

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
