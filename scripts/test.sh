#!/bin/sh
# Installs what is missing (Debian packages, as root), builds, makes the app
# version a project ships (scripts/package.sh, into BUILD_DIR/app), and runs
# every test: the unit tests, the tests against the loopback fake client, the
# crash-restart torture test, the end-to-end tests (the shipped app version
# under Debian's real BOINC client) and the clean-root tests (the shipped app
# versions in Debian roots made with debootstrap, the download kept in
# BUILD_DIR/root/cache: x86-64, and aarch64 run by Debian's arm64 client
# through qemu, whose output file is printed); then the same tests (but the
# end-to-end and clean-root ones) built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and each fuzz target for a bounded time (FUZZ_SECONDS, 30 s by default); and
# the ARM builds' tests under qemu-user (scripts/test_arm.sh).
# Usage: scripts/test.sh [BUILD_DIR]
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}

start=$(date +%s)
# Runs a part of the test command and prints its wall time.
part() {
  what=$1
  shift
  t0=$(date +%s)
  "$@"
  echo "test: $what: $(( $(date +%s) - t0 )) s"
}
part "setup (packages, build)" "$ROOT/scripts/setup.sh" "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
part "package.sh (three app versions)" env PACKAGE_DIR="$BUILD/app" PACKAGE_BUILD="$BUILD" "$ROOT/scripts/package.sh"
part "ctest" ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"
# The work unit that Debian's arm64 client ran in its root under qemu
# (root_client_aarch64): the aarch64 app version's output file.
echo "test: the aarch64 app version's output under Debian's arm64 client ($BUILD/root/aarch64/artifacts/client_out):"
cat "$BUILD/root/aarch64/artifacts/client_out"
part "sanitizers" "$ROOT/scripts/sanitize.sh" "$BUILD-sanitize"
part "fuzzing" env FUZZ_BUILD="$BUILD-fuzz" "$ROOT/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}"
part "ARM builds under qemu-user" "$ROOT/scripts/test_arm.sh" "$BUILD"
echo "test: all passed in $(( $(date +%s) - start )) s"
